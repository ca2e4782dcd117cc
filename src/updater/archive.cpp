#include "updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;

const std::string kRefused = "The update archive holds something other than one Quarn application bundle";

std::string refused(const std::string& why) { return kRefused + " (" + why + ")"; }

// `name` split into components; nullopt when it is absolute, empty or holds
// "..". "." components are dropped.
std::optional<std::vector<std::string>> components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Whether a symbolic link at `entry` (components) pointing at `target` stays
// inside the bundle folder (the first component).
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(entry.begin(), entry.end() - 1);  // the link's folder
  while (!target.empty()) {
    auto slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.size() <= 1) return false;  // would leave Quarn.app
      at.pop_back();
    } else {
      at.emplace_back(part);
    }
  }
  return !at.empty();
}

// Whether the link at `link` (a path relative to `root`) resolves beneath
// `root`, following every link met on the way as the system would: the text
// of one link may stay inside while the links it goes through lead out
// ("b -> a/.." with "a -> .."). A component that does not exist ends the
// links to follow; the rest is taken as written.
bool resolves_beneath(const fs::path& root, const fs::path& link) {
  std::vector<std::string> at;  // where the resolution stands, below root
  for (const auto& part : link.parent_path()) {
    if (part != ".") at.push_back(part.string());
  }
  std::error_code ec;
  std::vector<std::string> pending;  // components still to walk, last first
  auto push_text = [&](const std::string& text) {
    std::vector<std::string> parts;
    std::string_view rest(text);
    while (!rest.empty()) {
      auto slash = rest.find('/');
      parts.emplace_back(rest.substr(0, slash));
      rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  auto target = fs::read_symlink(root / link, ec);
  if (ec || target.empty() || target.string().front() == '/') return false;
  push_text(target.string());
  int hops = 1;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (const auto& a : at) here /= a;
    here /= part;
    if (fs::is_symlink(fs::symlink_status(here, ec))) {
      if (++hops > 40) return false;  // a loop, or deeper than the system follows
      auto next = fs::read_symlink(here, ec);
      if (ec || next.empty() || next.string().front() == '/') return false;
      push_text(next.string());
      continue;
    }
    at.push_back(std::move(part));
  }
  return true;
}

// Every link under `bundle` resolved beneath it; the first that leads out.
std::optional<std::string> link_leading_out(const fs::path& bundle) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    fs::path rel = it->path().lexically_relative(bundle);
    if (!resolves_beneath(bundle, rel)) return (fs::path(kBundleName) / rel).string();
  }
  if (ec) return std::string(kBundleName);
  return std::nullopt;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string text_of(archive* a, const char* what) {
  const char* e = archive_error_string(a);
  return std::string(what) + ": " + (e ? e : "unknown error");
}

}  // namespace

std::optional<std::string> plist_string(std::string_view text, std::string_view key) {
  // Info.plist files of ours are plain: <key>K</key> then <string>V</string>.
  std::string pattern = "<key>\\s*" + std::regex_replace(std::string(key), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "\\s*</key>\\s*<string>([^<]*)</string>";
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, std::regex(pattern))) return std::nullopt;
  return m[1].str();
}

Status extract_bundle(int fd, const fs::path& into, const ExtractLimits& limits,
                      const std::function<void()>& on_entry) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return fail("Could not unpack the update: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entries are written at `into` joined with their (checked, relative)
  // names, so the paths handed to libarchive are absolute by construction:
  // its no-absolute-paths flag would refuse them all. The relative-name check
  // below stands in for it.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_TIME);
  if (lseek(fd, 0, SEEK_SET) != 0) return fail("Could not unpack the update: the download cannot be read");
  if (archive_read_open_fd(in.get(), fd, 1 << 20) != ARCHIVE_OK) {
    return fail(text_of(in.get(), "Could not unpack the update"));
  }

  std::uint64_t entries = 0, bytes = 0;
  bool saw_bundle = false;
  std::set<std::string> links;  // the links written so far, by their names
  std::vector<char> buf;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(text_of(in.get(), "Could not unpack the update"));
    if (++entries > limits.max_entries) return fail(refused("too many entries"));

    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto parts = components(name);
    if (!parts) return fail(refused("the name \"" + name + "\" leaves the archive"));
    if ((*parts)[0] != kBundleName) return fail(refused("\"" + name + "\" lies outside Quarn.app"));
    if (archive_entry_hardlink(entry)) return fail(refused("\"" + name + "\" is a hard link"));
    mode_t type = archive_entry_filetype(entry);
    mode_t mode = archive_entry_perm(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return fail(refused("\"" + name + "\" is a device, FIFO or socket"));
    }
    if (mode & (S_ISUID | S_ISGID | S_ISVTX)) return fail(refused("\"" + name + "\" has a set-id bit"));
    // Nothing is written through a link of the archive itself (libarchive's
    // secure-symlinks flag would refuse it too, with a less exact text).
    std::string prefix;
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
      prefix += (i ? "/" : "") + (*parts)[i];
      if (links.contains(prefix)) {
        return fail(refused("\"" + name + "\" lies under the link \"" + prefix + "\""));
      }
    }
    if (type == AE_IFLNK) {
      std::string joined;
      for (const auto& p : *parts) joined += (joined.empty() ? "" : "/") + p;
      links.insert(joined);
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target)) {
        return fail(refused("the link \"" + name + "\" points outside Quarn.app"));
      }
    }
    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0 || bytes + static_cast<std::uint64_t>(size) > limits.max_bytes) {
      return fail(refused("it unpacks to more than " + std::to_string(limits.max_bytes) + " bytes"));
    }
    if (parts->size() == 1) {
      if (type != AE_IFDIR) return fail(refused("Quarn.app is not a folder"));
      saw_bundle = true;
    }

    std::string target = (into / name).string();
    archive_entry_set_pathname(entry, target.c_str());
    // Nothing of the bundle is writable by anyone but its owner.
    archive_entry_set_perm(entry, mode & ~mode_t(S_IWGRP | S_IWOTH));
    archive_entry_set_uid(entry, getuid());
    archive_entry_set_gid(entry, getgid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(text_of(out.get(), "Could not unpack the update"));
    }
    if (type == AE_IFREG) {
      for (;;) {
        const void* block = nullptr;
        size_t len = 0;
        la_int64_t offset = 0;
        r = archive_read_data_block(in.get(), &block, &len, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail(text_of(in.get(), "Could not unpack the update"));
        bytes += len;
        if (bytes > limits.max_bytes) {
          return fail(refused("it unpacks to more than " + std::to_string(limits.max_bytes) + " bytes"));
        }
        if (archive_write_data_block(out.get(), block, len, offset) != ARCHIVE_OK) {
          return fail(text_of(out.get(), "Could not unpack the update"));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(text_of(out.get(), "Could not unpack the update"));
    }
    if (on_entry) on_entry();
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(text_of(out.get(), "Could not unpack the update"));
  if (!saw_bundle && !fs::is_directory(into / kBundleName)) return fail(refused("no Quarn.app"));
  // Each link's text was checked as it came; resolved together, links can
  // still lead out, so every one is followed now, before anything uses them.
  if (auto out_link = link_leading_out(into / kBundleName)) {
    return fail(refused("the link \"" + *out_link + "\" points outside Quarn.app"));
  }
  return check_bundle(into / kBundleName);
}

Status check_bundle(const fs::path& bundle) {
  std::error_code ec;
  auto not_ours = [](const std::string& why) { return fail(refused(why)); };
  fs::path plist = bundle / "Contents" / "Info.plist";
  if (!fs::is_regular_file(fs::symlink_status(plist, ec))) return not_ours("no Contents/Info.plist");
  std::ifstream f(plist, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  if (text.size() > (1 << 20)) return not_ours("Info.plist is too large");
  if (plist_string(text, "CFBundleIdentifier") != kBundleIdentifier) {
    return not_ours("the bundle is not dev.quarn.desktop");
  }
  auto exe_name = plist_string(text, "CFBundleExecutable");
  if (!exe_name || exe_name->empty() || exe_name->find('/') != std::string::npos || *exe_name == "..") {
    return not_ours("Info.plist names no executable");
  }
  fs::path exe = bundle / "Contents" / "MacOS" / *exe_name;
  auto st = fs::symlink_status(exe, ec);
  if (!fs::is_regular_file(st) || (st.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return not_ours("its executable is missing");
  }
  fs::path runtime = bundle / "Contents" / "Resources" / "runtime";
  if (!fs::is_directory(fs::symlink_status(runtime, ec)) || !fs::exists(runtime / "node", ec) ||
      !fs::is_regular_file(runtime / "quarn" / "cli.mjs", ec)) {
    return not_ours("its runtime is missing");
  }
  return {};
}

}  // namespace quarn::updater
