/*
 * Turns version text into major, minor, patch, pre-release identifiers and build metadata, and
 * turns it back into text. Numbers with leading zeros and characters outside 0-9, A-Z, a-z and '-'
 * are rejected. compare ranks two parsed versions. same_version first strips every leading 'v'
 * from both texts, then compares them as versions, or as plain text when either one does not
 * parse.
 */
#include "updater/semver.hpp"

#include <charconv>

namespace quarn::updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A leading zero ("007") is refused before conversion; from_chars then refuses anything past
// 2^64-1, so "18446744073709551616" yields nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Splits `s` at dots; every part non-empty and made of identifier characters.
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  // Empty input, a leading or trailing dot, or "a..b" each produce an empty part and fail the
  // whole split.
  for (;;) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_ident_char(c)) return std::nullopt;
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string Semver::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<Semver> parse_semver(std::string_view text, bool allow_v) {
  if (allow_v && text.starts_with('v')) text.remove_prefix(1);
  Semver v;
  // Build is cut at the first '+', then pre-release at the first '-' of what is left, so
  // "1.2.3-rc.1+b.5" yields build "b.5" and pre {"rc","1"}, and "1.2.3-a-b" yields pre {"a-b"}.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1))) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& p : *pre) {
      if (is_digits(p) && !number(p)) return std::nullopt;  // numeric with a leading zero
    }
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text.remove_prefix(i < 2 ? dot + 1 : text.size());
  }
  return v;
}

std::strong_ordering compare(const Semver& a, const Semver& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release identifiers ranks above one with them, so 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // Every shared identifier matched, so the longer list wins: 1.0.0-rc < 1.0.0-rc.1.
  return a.pre.size() <=> b.pre.size();
}

bool same_version(std::string_view a, std::string_view b) {
  std::string x = without_v(std::string(a)), y = without_v(std::string(b));
  // Parsed with allow_v false because without_v already dropped every leading 'v'; when either
  // text is not a version, e.g. "beta", only equal stripped texts match, so "vbeta" equals "beta".
  auto u = parse_semver(x, false), v = parse_semver(y, false);
  if (u && v) return compare(*u, *v) == 0;
  return x == y;
}

std::string without_v(std::string text) {
  while (!text.empty() && text.front() == 'v') text.erase(0, 1);
  return text;
}

}  // namespace quarn::updater
