/*
 * Resolves the daemon's home directory from the environment, reads the process id held in its lock
 * file, and decides from a process's command line whether it is a daemon. A small UTF-8 decoder
 * underlies the text helpers: validation, lossy repair, trimming and word splitting all step
 * through `decode`, and each treats an ill-formed sequence as one non-space unit of its maximal
 * prefix. `home_dir` snapshots the environment into a `HomeEnv` and `home_dir_in` applies the
 * precedence; `home_lock_pid` hands the file's bytes to `parse_lock`; `stoppable` runs "/bin/ps"
 * and hands its output to `classify_command`. Nothing is kept between calls.
 */
#include "daemon/home.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Unset gives nullopt; an empty value is kept here and dropped later by `set_and_not_empty`.
std::optional<std::string> env_var(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

bool set_and_not_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Components of a path with empty and "." parts dropped, so "/a//b/" and
// "/a/./b" compare equal to "/a/b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    std::string s = part.string();
    // An empty part comes from a trailing slash; a "." is kept only as the first part, so "./x"
    // still differs from "x".
    if (s.empty() || (s == "." && !first)) continue;
    out.push_back(std::move(s));
    first = false;
  }
  return out;
}

// One earlier product's variable: its default home leads to ours.
fs::path legacy_home(const std::string& value, const fs::path& user_home, const fs::path& cwd,
                     const char* default_name) {
  fs::path p = home_from(value, user_home, cwd);
  // Only a value that resolves to the old default under the user home is redirected to ".quarn"
  // there; any other value is used as resolved.
  if (components(p) == components(user_home / default_name)) return user_home / ".quarn";
  return p;
}

// Decodes one code point at `i`; the length of the well-formed sequence, or
// the length of its maximal ill-formed start (at least 1) with ok = false.
struct Decoded {
  // The decoded code point, or U+FFFD when the sequence is ill-formed.
  char32_t cp;
  // Bytes consumed, at least 1, so every scanning loop advances.
  size_t len;
  bool ok;
};
Decoded decode(std::string_view s, size_t i) {
  // Bytes are read as unsigned so the range tests below hold whatever the signedness of char.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 are not accepted as lead bytes: they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    cp = c & 0x0F;
    // After E0 the second byte must be at least A0 (no overlong three-byte form); after ED at most
    // 9F, which excludes the surrogates U+D800 to U+DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    cp = c & 0x07;
    // After F0 the second byte must be at least 90 (no overlong four-byte form); after F4 at most
    // 8F, which caps the result at U+10FFFF. F5 and above fall to the else branch.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an invalid lead byte consumes exactly one byte.
    return {0xFFFD, 1, false};
  }
  for (size_t k = 1; k < need; ++k) {
    // A sequence cut off by the end consumes the lead and the continuations seen so far:
    // "\xE2\x82" at the end gives len 2.
    if (i + k >= s.size()) return {0xFFFD, k, false};
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed, so it is decoded again as a fresh start: "\xE2A" gives
    // U+FFFD with len 1, then 'A'.
    if (d < l || d > h) return {0xFFFD, k, false};
    // Six payload bits per continuation byte: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, need, true};
}

bool is_space(char32_t c) {
  // The Unicode white-space code points: tab to carriage return, space, NEL, no-break space, the
  // Ogham mark, the general-punctuation spaces and the line and paragraph separators.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Words split at Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    Decoded d = decode(text, i);
    // Ill-formed bytes count as non-space, so they stay inside the word around them.
    bool space = d.ok && is_space(d.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  // The last word is not followed by a space and is closed here.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

bool parse_unsigned(std::string_view s, std::uint64_t& out) {
  // One leading '+' is accepted, which `from_chars` would reject; the digit check then rejects
  // '-', spaces and a second sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // More than 64 bits fails with an error code, so "18446744073709551616" is rejected.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    // Fails at the first ill-formed sequence; empty input is valid.
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    if (d.ok) {
      out.append(bytes.substr(i, d.len));
    } else {
      // Each maximal ill-formed prefix becomes one replacement character: "\xE2\x82A" gives U+FFFD
      // followed by "A".
      out.append("\xEF\xBF\xBD");
    }
    i += d.len;
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode(text, begin);
    // Ill-formed bytes end the leading run, just as any non-space does.
    if (!d.ok || !is_space(d.cp)) break;
    begin += d.len;
  }
  // Scan forward, remembering where the last non-space ended.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    Decoded d = decode(text, i);
    i += d.len;
    // `end` moves past each non-space unit, so trailing space is dropped and inner space kept; an
    // all-space input gives begin == end and an empty result.
    if (!d.ok || !is_space(d.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

fs::path home_from(std::string_view value, const fs::path& user_home, const fs::path& cwd) {
  fs::path p;
  // Only "~" and "~/..." are expanded; "~user/x" stays literal and, being relative, is joined to
  // `cwd`.
  if (value == "~") {
    p = user_home;
  } else if (value.starts_with("~/")) {
    p = user_home / fs::path(std::string(value.substr(2)));
  } else {
    p = fs::path(std::string(value));
  }
  // A relative value such as "data" with cwd "/tmp" gives "/tmp/data".
  if (p.is_relative()) p = cwd / p;
  return p;
}

fs::path home_dir_in(const HomeEnv& env) {
  // An unset HOME makes the default home "/.quarn".
  fs::path user_home = env.home ? fs::path(*env.home) : fs::path("/");
  fs::path cwd = env.cwd ? *env.cwd : fs::path("/");
  // QUARN_HOME wins, then the two older variables in this fixed order; empty values are skipped.
  if (set_and_not_empty(env.quarn_home)) return home_from(*env.quarn_home, user_home, cwd);
  if (set_and_not_empty(env.corvel_home)) {
    return legacy_home(*env.corvel_home, user_home, cwd, ".corvel");
  }
  if (set_and_not_empty(env.hadrix_home)) {
    return legacy_home(*env.hadrix_home, user_home, cwd, ".hadrix");
  }
  return user_home / ".quarn";
}

fs::path home_dir() {
  HomeEnv env;
  env.home = env_var("HOME");
  env.quarn_home = env_var("QUARN_HOME");
  env.corvel_home = env_var("CORVEL_HOME");
  env.hadrix_home = env_var("HADRIX_HOME");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // When the working directory cannot be read, `cwd` stays unset and relative values resolve
  // against "/".
  if (!ec) env.cwd = cwd;
  return home_dir_in(env);
}

std::string canonical(const fs::path& path) {
  std::string text = path.string();
  // With a null buffer realpath allocates its result, which must be freed; when it fails, for
  // example for a missing path, the unresolved text is kept.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    text = real;
    std::free(real);
  }
  // Made lossy so the result is always UTF-8.
  return lossy_utf8(text);
}

std::optional<std::uint32_t> parse_lock(std::string_view bytes) {
  // A lock that is not UTF-8 is rejected before any JSON parsing.
  if (!valid_utf8(bytes)) return std::nullopt;
  std::string_view text = trim_space(bytes);
  std::uint64_t pid = 0;
  // Parsing without exceptions: bytes that are not JSON give a value that is not an object, and a
  // bare number is not an object either, so both fall to the plain decimal parse.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_object()) {
    auto it = json.find("pid");
    if (it == json.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      pid = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      pid = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  } else if (!parse_unsigned(text, pid)) {
    return std::nullopt;
  }
  // Rejects 0, 1 and anything above the largest 32-bit value: "{\"pid\": 42}" gives 42, "+7" gives
  // 7, "1" gives nothing.
  if (pid < 2 || pid > 4294967295ULL) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::uint32_t> home_lock_pid(const fs::path& home) {
  fs::path lock = home / "daemon.lock";
  // Non-blocking open: a fifo in the lock's place reads as empty instead of
  // waiting for a writer.
  sys::Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A missing or unreadable lock means no pid.
  if (!fd) return std::nullopt;
  std::string bytes;
  char buf[4096];
  while (true) {
    // Reads to end of file and retries on EINTR; any other read error means no pid.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return parse_lock(bytes);
}

CommandKind classify_command(std::string_view command_line) {
  std::string_view text = trim_space(command_line);
  // An empty or all-space line is Other.
  if (text.empty()) return CommandKind::Other;
  // Holder names count only at the start of the line; "holder.mjs" counts anywhere.
  for (std::string_view holder : {"quarn-holder", "corvel-holder", "hadrix-holder"}) {
    if (text.starts_with(holder)) return CommandKind::Holder;
  }
  if (text.find("holder.mjs") != std::string_view::npos) return CommandKind::Holder;
  // The desktop executables' bundle paths count anywhere in the line.
  for (std::string_view app : {"/Contents/MacOS/quarn-desktop", "/Contents/MacOS/corvel-desktop"}) {
    if (text.find(app) != std::string_view::npos) return CommandKind::Desktop;
  }
  auto ws = words(text);
  for (auto w : ws) {
    // The keeper flags must be whole words, and they win over a daemon "start" on the same line.
    if (w == "--keep" || w == "--kept" || w == "--rekept") return CommandKind::Keeper;
  }
  // A daemon is the word "start" right after a CLI script or bin path: "node /opt/q/cli.mjs start"
  // gives Daemon, while a bare "quarn start" has no "/bin/" prefix and gives Other.
  for (size_t i = 1; i < ws.size(); ++i) {
    if (ws[i] != "start") continue;
    std::string_view before = ws[i - 1];
    auto slash = before.rfind('/');
    std::string_view last = slash == std::string_view::npos ? before : before.substr(slash + 1);
    if (last == "cli.mjs" || last == "cli.ts") return CommandKind::Daemon;
    for (std::string_view bin : {"/bin/quarn", "/bin/corvel", "/bin/hadrix"}) {
      if (before.ends_with(bin)) return CommandKind::Daemon;
    }
  }
  return CommandKind::Other;
}

std::optional<std::string> ps_command_line(std::uint32_t pid) {
  sys::Command ps;
  ps.program = "/bin/ps";
  // "command=" prints the command line without a header.
  ps.args = {"-o", "command=", "-p", std::to_string(pid)};
  ps.in = sys::Stdio::null();
  ps.out = sys::Stdio::piped();
  ps.err = sys::Stdio::null();
  auto child = sys::spawn(std::move(ps));
  if (!child) return std::nullopt;
  sys::Fd out = std::move(child->stdout_pipe());
  // Output is read to its end before waiting, so a long line cannot fill the pipe and stall ps.
  std::string bytes = sys::read_all(out.get());
  (void)child->wait();
  // A pid ps does not know gives an empty string, which classifies as Other; only a failed spawn
  // gives nullopt.
  return std::string(trim_space(lossy_utf8(bytes)));
}

bool pid_is_quarn(std::uint32_t pid) {
  // 0 and 1 are refused without running ps.
  if (pid <= 1) return false;
  auto line = ps_command_line(pid);
  return line && classify_command(*line) == CommandKind::Daemon;
}

// The own-pid test comes first, so this process is never stoppable and ps is not run for it.
bool stoppable(std::uint32_t pid) { return pid != sys::own_pid() && pid_is_quarn(pid); }

}  // namespace quarn
