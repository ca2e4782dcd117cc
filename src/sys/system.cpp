/*
 * Answers questions about this process and machine with plain system calls and files. The
 * executable path comes from the /proc/self/exe link, and process existence from sending signal 0.
 * `product_version` hands the text of the first os-release file that opens to
 * `product_version_from`, which does all the parsing.
 */
#include "sys/system.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include "sys/fd.hpp"

namespace quarn::sys {

Result<std::filesystem::path> exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t own_uid() { return static_cast<std::uint32_t>(::getuid()); }

bool process_exists(std::uint32_t pid) {
  // kill(0) or a negative pid_t would address a group, not one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // Any failure other than ESRCH, such as EPERM, means the process exists.
  return errno != ESRCH;
}

std::optional<std::string> product_version_from(const std::string& os_release) {
  std::istringstream in(os_release);
  std::string line;
  std::optional<std::string> found;
  // Every line is scanned, so the last VERSION_ID wins; an empty value resets the result to
  // nullopt.
  while (std::getline(in, line)) {
    // Strips a trailing carriage return, so files with CRLF line ends parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    static constexpr std::string_view key = "VERSION_ID=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    // Quotes are removed only when both ends match: "12" and '12' give 12, while "12' stays as
    // written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  return found;
}

std::optional<std::string> product_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path, std::ios::binary);
    // Only a file that fails to open moves on to the next one; the first that opens decides, even
    // when it has no VERSION_ID.
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return product_version_from(text.str());
  }
  return std::nullopt;
}

}  // namespace quarn::sys
