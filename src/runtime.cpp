/*
 * Locates the runtime inside an application bundle, writes the home's command scripts, and
 * installs a system-wide link to them with administrator rights. The resources directory comes
 * from the shell's resolver or from the canonical executable path. `bundled` and `agent_app` check
 * that the expected files exist there. `write_bin` and `repoint_legacy_bin` build script text with
 * `bin_script` and replace files atomically through `write_script`. `start_install_command` reads
 * INSTALLED, so INSTALLED must already be set. It builds an osascript or pkexec argv and runs it
 * on its own thread through the injected runner; `run_captured` is the default runner, and every
 * outcome except a cancelled prompt is reported through `post`.
 */
#include "runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sys/fd.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "util/thread.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Becomes the second line of every script `bin_script` writes. `repoint_legacy_bin` recognises its
// own scripts by a prefix of this line, so changing the start of the text stops existing scripts
// from being recognised.
constexpr std::string_view kMarker =
    "# Written by Quarn.app: runs the app's Quarn. Hooks and the quarn command point here.";
// Title of every failure notification.
constexpr std::string_view kCouldNotInstall = "Couldn't install the quarn command";

// pkexec's exit status when the user dismissed the authentication dialog.
constexpr int kPkexecDismissed = 126;

using sys::error_text;

// A fixed ASCII set, so the result never depends on the locale; bytes at or above 0x80 never count
// as space.
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims ASCII white space only and returns a copy. An all-space or empty input gives an empty
// string.
std::string trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> read_text(const fs::path& path) {
  // Binary mode, so line endings reach the caller untranslated.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Only a failure to open or a bad input stream gives nullopt. An empty file gives an empty
  // string, because the copy sets failbit on the output stream, not on `in`.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Invalid sequences become U+FFFD, one for each maximal invalid subpart, so a
// notification body is always valid UTF-8.
std::string utf8_lossy(std::string_view s) {
  // Appended once for each rejected lead byte and once for each incomplete sequence.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // ASCII is copied byte for byte.
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    // `lo`..`hi` is the allowed range for the first continuation byte only. The lead bytes below
    // narrow it to reject overlong forms (E0, F0), surrogates (ED) and values above the Unicode
    // maximum (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      // Continuation bytes seen without a lead byte, the overlong leads C0 and C1, and F5 to FF
      // each become one replacement and consume one byte.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    for (int k = 0; k < need; ++k) {
      if (j >= s.size()) break;
      auto c = static_cast<unsigned char>(s[j]);
      // A continuation byte out of range ends the sequence without consuming that byte; `i = j`
      // below re-reads it as a new lead.
      if (c < lo || c > hi) break;
      ++j;
      // Every continuation byte after the first uses the full 80..BF range.
      lo = 0x80, hi = 0xBF;
    }
    // Example: E2 82 followed by 'A' gives need=2, but j stops at i+2. That emits one replacement,
    // and then 'A' is copied on the next pass. A sequence cut off by the end of input is replaced
    // the same way.
    if (j - i == static_cast<size_t>(need) + 1) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

// The second line of a text, lines ending at a line feed (a carriage return
// before it dropped, the last line's ending optional).
std::optional<std::string_view> second_line(std::string_view text) {
  // Examples: "a\nb\r\nc" gives "b", "a\nb" gives "b", and both "a\n" and "a" give nullopt.
  size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first_end + 1);
  if (rest.empty()) return std::nullopt;
  size_t end = rest.find('\n');
  if (end == std::string_view::npos) return rest;
  std::string_view line = rest.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string shell_command(const fs::path& stable, std::string_view ln_flags) {
  // Only `stable` is shell-quoted; the target path is appended as it stands. The `&&` means ln
  // runs only when mkdir succeeds.
  std::string cmd = "mkdir -p /usr/local/bin && ln ";
  cmd += ln_flags;
  cmd += ' ';
  cmd += sh_quote(stable.native());
  cmd += ' ';
  cmd += SYSTEM_COMMAND;
  return cmd;
}

}  // namespace

// ---- Finding the runtime ----------------------------------------------------

std::optional<fs::path> resources_of_executable(const fs::path& exe) {
  std::error_code ec;
  // Resolving links means a symlink to the executable still finds the real bundle. A missing or
  // unresolvable path gives nullopt.
  fs::path real = fs::canonical(exe, ec);
  if (ec) return std::nullopt;
  if (!in_app_bundle(real)) return std::nullopt;
  // The executable's grandparent is "Contents"; "Resources" sits beside "MacOS".
  return real.parent_path().parent_path() / "Resources";
}

bool in_app_bundle(const fs::path& exe) {
  // Example: "/A/X.app/Contents/MacOS/x" is true. A short relative path yields empty file names
  // and so false.
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  return macos.filename() == "MacOS" && contents.filename() == "Contents" &&
         contents.parent_path().extension() == ".app";
}

std::optional<fs::path> resource_dir(const ResourceResolver& shell_resolver) {
  // An empty resolver, or one returning nullopt, falls back to the executable rule.
  if (shell_resolver) {
    if (auto dir = shell_resolver()) return dir;
  }
  auto exe = sys::exe_path();
  if (!exe) return std::nullopt;
  return resources_of_executable(*exe);
}

std::optional<std::pair<fs::path, std::string>> bundled(const fs::path& resources) {
  fs::path runtime = resources / "runtime";
  auto text = read_text(runtime / "BUILD");
  if (!text) return std::nullopt;
  // Example: BUILD containing "  42\n" gives "42". A blank file is rejected on the next line.
  std::string build = trim(*text);
  if (build.empty()) return std::nullopt;
  std::error_code ec;
  // With the error_code overload, a stat error counts as "not a regular file" instead of throwing.
  if (!fs::is_regular_file(runtime / "node", ec)) return std::nullopt;
  if (!fs::is_regular_file(runtime / "quarn" / "cli.mjs", ec)) return std::nullopt;
  return std::pair{runtime, std::move(build)};
}

std::optional<fs::path> agent_app(const fs::path& runtime_dir) {
  fs::path app = runtime_dir / "Quarn Agent.app";
  std::error_code ec;
  // Requires the agent's executable, not just the bundle directory.
  if (fs::is_regular_file(app / "Contents" / "MacOS" / "quarn-agent", ec)) return app;
  return std::nullopt;
}

bool is_translocated(const fs::path& bundle) {
  // The substring test runs first, so a translocated path never needs the file-system query.
  if (bundle.native().find("/AppTranslocation/") != std::string::npos) return true;
  return sys::read_only_volume(bundle);
}

// ---- The command scripts ----------------------------------------------------

std::string sh_quote(std::string_view text) {
  // Example: it's becomes 'it'\''s', and an empty text becomes ''. Inside single quotes the shell
  // expands nothing, so any path survives as one word.
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string bin_script(const fs::path& stable, const fs::path& runtime_dir) {
  // Three lines: shebang, marker, command. The assignment before `exec` sets QUARN_STABLE_BIN only
  // for that command. `exec` replaces the shell with node, so node receives signals and its exit
  // status is the script's. "$@" passes the arguments unchanged.
  std::string text = "#!/bin/sh\n";
  text += kMarker;
  text += '\n';
  text += "QUARN_STABLE_BIN=";
  text += sh_quote(stable.native());
  text += " exec ";
  text += sh_quote((runtime_dir / "node").native());
  text += ' ';
  text += sh_quote((runtime_dir / "quarn" / "cli.mjs").native());
  text += " \"$@\"\n";
  return text;
}

Status write_script(const fs::path& dir, std::string_view name, std::string_view contents) {
  // The leading dot hides the temporary file. The pid keeps two processes from sharing a temporary
  // name, and O_TRUNC clears a stale one left by the same pid.
  std::string tmp_name = ".";
  tmp_name += name;
  tmp_name += ".tmp-" + std::to_string(sys::own_pid());
  fs::path tmp = dir / tmp_name;
  fs::path target = dir / name;

  sys::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (fd.get() < 0) return fail(error_text(errno));
  // Closes the descriptor before unlinking, so the temporary file never stays behind on any
  // failure after open.
  auto give_up = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(error_text(err));
  };
  while (!contents.empty()) {
    // Loops because write may take fewer bytes than offered; EINTR retries the same write.
    ssize_t n = ::write(fd.get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  // Set explicitly: the mode given to open is cut by the umask.
  if (::fchmod(fd.get(), 0755) != 0) return give_up(errno);
  // Released first so the Fd object does not close the descriptor a second time; a close error is
  // still reported.
  if (::close(fd.release()) != 0) return give_up(errno);
  // The rename stays within one directory, so readers see either the old script or the whole new
  // one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(errno);
  return {};
}

Result<fs::path> write_bin(const fs::path& home, const fs::path& runtime_dir) {
  fs::path bin = home / "bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return fail(ec.message());
  fs::path stable = bin / "quarn";
  std::string text = bin_script(stable, runtime_dir);
  // Stops at the first failure, which can leave "quarn" written and "corvel" not.
  for (std::string_view name : {"quarn", "corvel"}) {
    if (auto written = write_script(bin, name, text); !written) return fail(written.error());
  }
  return stable;
}

Result<bool> repoint_legacy_bin(const fs::path& old_home, const fs::path& home,
                                const fs::path& runtime_dir) {
  std::error_code old_ec, home_ec;
  fs::path old_real = fs::canonical(old_home, old_ec);
  fs::path home_real = fs::canonical(home, home_ec);
  // Returns false only when both homes resolve and are equal. If either fails to resolve, the code
  // goes on, and a missing old script then gives false below.
  if (!old_ec && !home_ec && old_real == home_real) return false;

  fs::path script = old_home / "bin" / "corvel";
  auto text = read_text(script);
  // A missing or unreadable script is not an error: nothing to repoint.
  if (!text) return false;
  auto line = second_line(*text);
  // Accepts both marker prefixes, so scripts from the earlier name are also recognised.
  if (!line || !(line->starts_with("# Written by Quarn.app") ||
                 line->starts_with("# Written by Corvel.app"))) {
    return false;
  }
  // The legacy script is named as its own stable path.
  std::string wanted = bin_script(script, runtime_dir);
  // An up-to-date script is left untouched and reported as unchanged.
  if (wanted == *text) return false;
  if (auto written = write_script(old_home / "bin", "corvel", wanted); !written) {
    return fail(written.error());
  }
  return true;
}

// ---- The system-wide command ------------------------------------------------

std::string install_command_script(const fs::path& stable) {
  std::string escaped;
  // Backslash and double quote are escaped for the AppleScript string literal; the single quotes
  // from `sh_quote` pass through as they are.
  for (char c : shell_command(stable, "-sfh")) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

std::vector<std::string> install_command_pkexec(const fs::path& stable) {
  // `sh -c` runs mkdir and ln together as root under one authorisation.
  return {"/usr/bin/pkexec", "/bin/sh", "-c", shell_command(stable, "-sfn")};
}

Result<CommandOutput> run_captured(const std::vector<std::string>& argv) {
  // An empty argv has no program to run.
  if (argv.empty()) return fail(error_text(EINVAL));
  sys::Command command;
  command.program = argv[0];
  command.args.assign(argv.begin() + 1, argv.end());
  command.in = sys::Stdio::null();
  command.out = sys::Stdio::piped();
  command.err = sys::Stdio::piped();
  auto child = sys::spawn(std::move(command));
  if (!child) return fail(child.error());

  // Both streams at once: a child that fills one pipe while we wait on the
  // other would never finish.
  CommandOutput result;
  std::array<pollfd, 2> fds{pollfd{child->stdout_pipe().get(), POLLIN, 0},
                            pollfd{child->stderr_pipe().get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  char buf[4096];
  while (open_streams > 0) {
    // A poll error other than EINTR ends reading early, keeping what was read so far; the child is
    // still waited for.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Closed streams are set to -1, which poll ignores. `revents` also reports hang-up, and the
      // read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // An interrupted read is retried on the next poll.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  // Both read ends are closed before the wait.
  child->stdout_pipe().reset();
  child->stderr_pipe().reset();

  auto status = child->wait();
  if (!status) return fail(status.error());
  if (status->code) {
    result.status = *status->code;
  } else if (status->signal) {
    // Example: killed by SIGTERM (15) gives 143. With neither a code nor a signal, the status
    // stays at -1.
    result.status = 128 + *status->signal;
  }
  return result;
}

void install_command(const std::vector<std::string>& argv, const CommandRunner& run,
                     const PostNotification& post) {
  auto done = run(argv);
  // Failure to start reports the runner's error text.
  if (!done) {
    post(std::string(kCouldNotInstall), done.error());
    return;
  }
  if (done->status == 0) {
    post("The quarn command is installed", "Open a new terminal and run quarn.");
    return;
  }
  // Decoded lossily, so the notification body is always valid UTF-8.
  std::string err = utf8_lossy(done->err);
#if defined(__APPLE__)
  bool cancelled = err.find("-128") != std::string::npos;
#else
  bool cancelled = done->status == kPkexecDismissed;
#endif
  // A cancelled prompt posts nothing.
  if (cancelled) return;
  // The body is the trimmed error output, which can be empty.
  post(std::string(kCouldNotInstall), trim(err));
}

void start_install_command(CommandRunner run, PostNotification post) {
  const Installed* installed = INSTALLED.get();
  // The no-command notice is posted on the caller's thread, with nothing spawned.
  if (!installed) {
    post(std::string(kCouldNotInstall),
         "This copy of Quarn has no bundled command. Move Quarn to Applications and open it "
         "again.");
    return;
  }
#if defined(__APPLE__)
  std::vector<std::string> argv{"/usr/bin/osascript", "-e",
                                install_command_script(installed->stable_bin)};
#else
  std::vector<std::string> argv = install_command_pkexec(installed->stable_bin);
#endif
  // `argv` is built on the caller's thread and moved into the thread along with `run` and `post`,
  // which are then called only from there.
  spawn_thread([argv = std::move(argv), run = std::move(run), post = std::move(post)] {
    install_command(argv, run, post);
  });
}

}  // namespace quarn
