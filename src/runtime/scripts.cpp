/*
 * Builds and writes the home's command scripts. `bin_script` produces a script that sets
 * QUARN_STABLE_BIN and execs the runtime's node on cli.mjs, and `write_script` replaces files
 * atomically with mode 0755. `write_bin` writes both names in the home. `repoint_legacy_bin`
 * rewrites an older home's script, but only when its second line carries a known marker and its
 * text differs.
 */
#include "runtime/scripts.hpp"

#include <optional>
#include <system_error>

#include "sys/files.hpp"
#include "sys/system.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// `repoint_legacy_bin` recognises its own scripts by a prefix of this line, so changing its start
// breaks recognition of existing scripts.
constexpr std::string_view kMarker =
    "# Written by Quarn.app: runs the app's Quarn. Hooks and the quarn command point here.";


// The second line of a text, lines ending at a line feed (a carriage return
// before it dropped, the last line's ending optional).
std::optional<std::string_view> second_line(std::string_view text) {
  // Examples: "a\nb\r\nc" gives "b", "a\nb" gives "b", and "a\n" gives nullopt.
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

}  // namespace

std::string sh_quote(std::string_view text) {
  // Example: it's becomes 'it'\''s'. Inside single quotes the shell expands nothing.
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
  std::string text = "#!/bin/sh\n";
  text += kMarker;
  text += '\n';
  text += "QUARN_STABLE_BIN=";
  text += sh_quote(stable.native());
  text += " exec ";
  text += sh_quote((runtime_dir / "node").native());
  text += ' ';
  text += sh_quote((runtime_dir / "quarn" / "cli.mjs").native());
  // "$@" passes the caller's arguments unchanged; `exec` makes node's exit status the script's.
  text += " \"$@\"\n";
  return text;
}

Status write_script(const fs::path& dir, std::string_view name, std::string_view contents) {
  return sys::write_file_atomic(dir, name, contents, 0755);
}

Result<fs::path> write_bin(const fs::path& home, const fs::path& runtime_dir) {
  fs::path bin = home / "bin";
  // The home is made first, as a private directory, before "bin" is created inside it.
  if (auto made = sys::make_private_dir(home); !made) return fail(made.error());
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return fail(ec.message());
  fs::path stable = bin / "quarn";
  std::string text = bin_script(stable, runtime_dir);
  // Stops at the first failure, which can leave "quarn" written but "corvel" not.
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
  // Continues whenever either home fails to resolve; a missing old script then gives false.
  if (!old_ec && !home_ec && old_real == home_real) return false;

  fs::path script = old_home / "bin" / "corvel";
  auto text = sys::read_file(script);
  if (!text) return false;
  auto line = second_line(*text);
  if (!line || !(line->starts_with("# Written by Quarn.app") ||
                 line->starts_with("# Written by Corvel.app"))) {
    return false;
  }
  // The legacy script is named as its own stable path.
  std::string wanted = bin_script(script, runtime_dir);
  // An up-to-date script is not rewritten.
  if (wanted == *text) return false;
  if (auto written = write_script(old_home / "bin", "corvel", wanted); !written) {
    return fail(written.error());
  }
  return true;
}

}  // namespace quarn
