/*
 * Finds the running executable's path through /proc/self/exe and trims components off paths.
 */
#include "self.hpp"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {

std::optional<std::string> self_exe() {
  char buf[PATH_MAX + 1];
  // readlink does not terminate the buffer, so the string is built from n; a longer path is cut at
  // PATH_MAX.
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> image_path() {
  auto path = self_exe();
  if (!path) return std::nullopt;
  static constexpr std::string_view deleted = " (deleted)";
  struct stat st;
  // The mark is dropped only when no file by the full name exists.
  if (path->ends_with(deleted) && lstat(path->c_str(), &st) != 0) {
    path->resize(path->size() - deleted.size());
  }
  return path;
}

std::optional<std::string> strip_components(std::string path, int count) {
  for (int i = 0; i < count; ++i) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    path.resize(slash);
  }
  return path;
}

}  // namespace agent
