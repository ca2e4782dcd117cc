// Dropped-file lists (text/uri-list) to paths.
#include "shell/shell.hpp"

namespace quarn::shell {

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // A last line without a newline empties the rest, which ends the loop.
    list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    if (!line.starts_with("file://")) continue;
    line.remove_prefix(7);
    // Only "localhost" is dropped, so the slash stays and the path still passes the next check.
    if (line.starts_with("localhost/")) line.remove_prefix(9);
    if (!line.starts_with('/')) continue;  // another host
    // The path ends at the first '?' or '#'.
    line = line.substr(0, line.find_first_of("?#"));
    std::string path;
    bool ok = true;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '%') {
        path += line[i];
        continue;
      }
      // A truncated or non-hex escape drops the whole entry: "/%4" fails because i + 2 reaches the
      // size, while "/%41" passes.
      if (i + 2 >= line.size() || hex(line[i + 1]) < 0 || hex(line[i + 2]) < 0) {
        ok = false;
        break;
      }
      // Two hex digits give one byte, so "%20" is 2 × 16 + 0 = 32, a space.
      char c = static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
      // An escaped NUL ("%00") drops the entry rather than cutting the path short.
      if (c == '\0') {
        ok = false;
        break;
      }
      path += c;
      i += 2;
    }
    if (ok) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace quarn::shell
