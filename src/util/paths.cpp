/*
 * Compares two paths by their component lists, built by path iteration with empty parts and
 * non-leading "." parts dropped.
 */
#include "util/paths.hpp"

#include <string>
#include <vector>

namespace quarn {

namespace {

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    // "./a" keeps its leading "." and so differs from "a".
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

}  // namespace quarn
