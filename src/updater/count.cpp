/*
 * Decides whether this installation may be counted and with which identity. The identity is a
 * random version-4 UUID kept in "install-id" in the home folder and created on first need; a
 * "no-install-count" file there opts out. ID_LOCK serializes every read, creation and removal of
 * these two files. place_lock guards the hooks stored by `set_count_place`; `count_now` copies
 * them and calls them outside the lock.
 */
#include "updater/count.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "daemon/home.hpp"
#include "sys/files.hpp"
#include "sys/system.hpp"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;

// Guards the install-id and no-install-count files, but only among threads of this process.
std::mutex ID_LOCK;

std::mutex place_lock;
CountPlace& place_hooks() {
  static CountPlace hooks;
  return hooks;
}

// Reads at most 256 bytes; a missing file gives an empty string, which fails validation and so
// leads to a new id.
std::string read_small(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  char buf[256];
  f.read(buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(f.gcount()));
}

// A file that is already gone counts as success, so repeated calls are harmless.
Status remove_if_there(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return {};
}

}  // namespace

void set_count_place(CountPlace place) {
  std::lock_guard lock(place_lock);
  place_hooks() = std::move(place);
}

// Accepts only the lowercase canonical version-4 form: dashes at 8, 13, 18 and 23, a '4' at 14,
// and 8, 9, a or b at 19; any uppercase letter fails.
bool valid_install_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<std::string> uuid_v4() {
  std::ifstream f("/dev/urandom", std::ios::binary);
  unsigned char b[16];
  if (!f || !f.read(reinterpret_cast<char*>(b), sizeof b) || f.gcount() != 16) {
    return fail("Could not read /dev/urandom");
  }
  // Sets byte 6's high nibble to 4 and byte 8's top bits to 10. These become the characters at 14
  // and 19 of the output, so every generated id passes `valid_install_id`.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

std::string count_os() {
  auto v = sys::product_version();
  if (!v || !valid_utf8(*v)) return {};
  // Keeps only the text before the first NUL; with no NUL, find returns npos and the whole value
  // is kept.
  auto nul = v->find('\0');
  return std::string(trim_space(std::string_view(*v).substr(0, nul)));
}

bool counting(const fs::path& home) {
  std::error_code ec;
  auto st = fs::symlink_status(home / "no-install-count", ec);
  // If the status cannot be read, counting stays on.
  if (ec) return true;
  return !fs::exists(st);
}

std::optional<Count> count_now_in(const fs::path& home, std::string_view version, bool in_applications,
                                  bool settled, const std::string& os) {
  // Checked before the lock is taken: with no placement or before settling, no file is touched.
  if (!in_applications || !settled) return std::nullopt;
  std::lock_guard lock(ID_LOCK);
  if (!counting(home)) return std::nullopt;
  std::string id(trim_space(read_small(home / "install-id")));
  if (!valid_install_id(id)) {
    auto fresh = uuid_v4();
    if (!fresh) return std::nullopt;
    id = *fresh;
    // If the new id cannot be written, nothing is counted this time.
    if (!sys::write_file_atomic(home, "install-id", id + "\n", 0600)) return std::nullopt;
  }
  return Count{id, std::string(version), os};
}

std::optional<Count> count_now(std::string_view version) {
  CountPlace hooks;
  {
    std::lock_guard lock(place_lock);
    hooks = place_hooks();
  }
  // A hook that was never set counts as false.
  bool placed = hooks.in_applications && hooks.in_applications();
  bool settled = hooks.settled && hooks.settled();
  return count_now_in(home_dir(), version, placed, settled, count_os());
}

Status set_install_count(const fs::path& home, bool settled, bool on, const std::optional<std::string>& problem) {
  // Before settling, the refusal carries the caller's problem text when one is given.
  if (!settled) {
    if (!problem) {
      return fail("Quarn can't keep this choice until its home folder is set up. Try again once Quarn has started.");
    }
    return fail("Quarn can't keep this choice yet. " + *problem);
  }
  if (auto st = set_counting(home, on); !st) {
    return fail("Quarn couldn't keep this choice in " + home.string() + " (" + st.error() + ").");
  }
  return {};
}

Status set_counting(const fs::path& home, bool on) {
  std::lock_guard lock(ID_LOCK);
  if (on) return remove_if_there(home / "no-install-count");
  // Opting out deletes the id first, so opting back in later creates a fresh one.
  if (auto st = remove_if_there(home / "install-id"); !st) return st;
  return sys::write_file_mode(home / "no-install-count", kNoCountText, 0644);
}

}  // namespace quarn::updater
