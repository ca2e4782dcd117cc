/*
 * Runs the update steps: `check_feed` reads the release feed over https, and `install_release`
 * checks the key and the signature's form before any network use, streams the archive into a
 * temporary file while hashing it, and verifies it. It then either hands the archive's path to the
 * administrator step, or unpacks, syncs and exchanges it itself. `Remover` guards each temporary
 * path so any early return removes what was made. `temp_name` and `clean_leftovers` share the name
 * scheme that lets a later install find a dead one's leftovers.
 */
#include "updater/engine.hpp"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include "sys/fd.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "updater/limits.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;


// Removes a path when it goes out of scope, unless released.
class Remover {
 public:
  // Removes the path and everything under it in the destructor; an empty path removes nothing.
  // Copies are deleted, so two guards never own one path.
  explicit Remover(fs::path p) : path_(std::move(p)) {}
  ~Remover() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

 private:
  fs::path path_;
};

// The buffer starts at the input's length, which decoded Base64 never exceeds, and shrinks to the
// decoded length; spaces, tabs and line breaks in the text are skipped.
std::optional<std::string> decode_base64(const std::string& text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(), text.size(),
                        " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// `write` may take only part of a block: 10 bytes taken as 6 and then 4 go round the loop twice.
// An interrupted call is retried.
Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Could not save the update: " + sys::error_text(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// The caps come from build settings, so default options already enforce them.
EngineOptions::EngineOptions()
    : max_download(max_download_bytes()), extract{max_extracted_bytes(), max_archive_entries()} {}

std::string signed_for_other_version(const std::string& signed_version, const std::string& announced) {
  return "The update was signed for version " + signed_version + " but the update endpoint announced version " +
         announced + ". The endpoint response may have been tampered with to force installing a different release.";
}

std::string download_too_large(std::uint64_t max) {
  return "The update is larger than the largest download allowed (" + std::to_string(max) + " bytes)";
}

Status check_endpoint(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return fail("relative URL without a base");
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return fail(kInsecureEndpoint);
  return {};
}

// A 204, or a release that is not newer than the current version, gives nothing; any other status
// outside 200–299 is an invalid feed.
Result<std::optional<Release>> check_feed(const std::string& url, const EngineOptions& options) {
  if (auto st = check_endpoint(url); !st) return fail(st.error());
  auto answer = get_feed(url, max_feed_bytes, std::string(kInvalidFeed), options.http);
  if (!answer) return fail(answer.error());
  if (answer->status == 204) return std::optional<Release>();
  if (answer->status < 200 || answer->status >= 300) return fail(std::string(kInvalidFeed));
  auto release = parse_release(answer->body, options.platform_keys);
  if (!release) return fail(release.error());
  if (!newer(*release, options.current_version)) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

// The atomic counter is shared by every call of the process. Example: dir "/opt", bundle
// "/opt/App", kind "download", pid 4321, first call: "/opt/.App.download-4321-0".
fs::path temp_name(const fs::path& dir, const fs::path& bundle, const char* kind) {
  static std::atomic<unsigned> counter{0};
  return dir / ("." + bundle.filename().string() + "." + kind + "-" + std::to_string(getpid()) + "-" +
                std::to_string(counter++));
}

void clean_leftovers(const fs::path& bundle) {
  std::error_code ec;
  std::string prefix = "." + bundle.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(bundle.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string rest = name.substr(prefix.size());
    for (const char* kind : {"download-", "update-"}) {
      if (!rest.starts_with(kind)) continue;
      std::string ids = rest.substr(std::strlen(kind));
      int pid = 0;
      // `stoi` reads the leading digits: "4321-0" gives 4321. A name with no number after the kind
      // throws and is skipped.
      try {
        pid = std::stoi(ids);
      } catch (...) {
        continue;
      }
      // Only entries of other processes that no longer run are removed; a live process may be in
      // the middle of an install.
      if (pid > 0 && pid != getpid() && !sys::process_exists(static_cast<std::uint32_t>(pid))) {
        std::error_code rm;
        fs::remove_all(entry.path(), rm);
      }
    }
  }
}

Status install_release(const Release& release, const fs::path& bundle, const EngineOptions& options) {
  auto stage = [&](Stage s) {
    if (options.on_stage) options.on_stage(s);
  };
  // The endpoint, the build's key, and the signature's form and key identifier are all checked
  // before anything is fetched.
  if (auto st = check_endpoint(release.url); !st) return fail(st.error());
  auto key = minisign::parse_public_key_file_base64(options.pubkey);
  if (!key) return fail("The update key of this build is not a minisign public key");
  auto sig_text = decode_base64(release.signature);
  if (!sig_text) return fail(kSignatureFailed);
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return fail(kSignatureFailed);
  if (sig->id != key->id) return fail(kOtherKey);

  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return fail("The application bundle is not a folder");
  fs::path parent = bundle.parent_path();
  bool privileged = !(options.exchangeable ? options.exchangeable(bundle) : bundle_exchangeable(bundle));
  fs::path admin_program = options.admin_program;
  if (privileged) {
    if (admin_program.empty()) {
      auto exe = sys::exe_path();
      if (!exe) return fail("Could not find this program: " + exe.error());
      admin_program = *exe;
    }
    // Refused before anything is downloaded.
    if (auto st = check_root_program(admin_program, bundle); !st) return st;
  }
  clean_leftovers(bundle);

  // Where the download and the new tree go: beside the bundle, or a private
  // folder when only the administrator may write there.
  fs::path work = parent;
  std::optional<Remover> private_dir;
  if (privileged) {
    // mkdtemp fills in the X's and makes a folder that only this user can enter; `private_dir`
    // removes it, with its contents, on every return.
    std::string templ = (fs::temp_directory_path(ec) / "quarn-update-XXXXXX").string();
    if (!mkdtemp(templ.data())) return fail("Could not make a temporary folder: " + sys::error_text(errno));
    work = templ;
    private_dir.emplace(work);
  }

  fs::path download_path = temp_name(work, bundle, "download");
  Remover download_guard(download_path);
  // O_EXCL and O_NOFOLLOW refuse an existing name or a link, so the archive lands only in a file
  // that this call created.
  sys::Fd file(::open(download_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return fail("Could not save the update: " + sys::error_text(errno));

  minisign::ContentHasher hasher;
  std::string sink_error;
  // Writes each block and hashes it only for the prehashed form. A write error goes into
  // `sink_error`, which `download` reports after the false return ends the transfer.
  auto sink = [&](const char* data, size_t size) {
    if (auto st = write_all(file.get(), data, size); !st) {
      sink_error = st.error();
      return false;
    }
    if (sig->prehashed) hasher.update(data, size);
    stage(Stage::Downloading);
    return true;
  };
  if (auto st = download(release.url, options.max_download, download_too_large(options.max_download), sink,
                         sink_error, options.http);
      !st) {
    return st;
  }

  // The prehashed form uses the hash taken while downloading; the legacy form reads the file again
  // through its descriptor.
  auto verdict = sig->prehashed ? minisign::verify_prehashed(*key, *sig, hasher.final())
                                : minisign::verify_fd(*key, *sig, file.get());
  if (verdict == minisign::Verdict::OtherKey) return fail(kOtherKey);
  if (verdict != minisign::Verdict::Valid) return fail(kSignatureFailed);
  if (options.require_signed_version) {
    auto signed_version = minisign::trusted_field(sig->trusted_comment, "version");
    if (!signed_version) return fail(kUnsignedVersion);
    if (!same_version(*signed_version, release.version)) {
      return fail(signed_for_other_version(without_v(*signed_version), release.version));
    }
  }
  stage(Stage::Verified);

  if (privileged) {
    // Root checks and unpacks the archive again by itself: what is handed
    // over is only its path, with the signature beside it.
    file.reset();
    // `sig_guard` removes the signature file once the administrator step returns.
    fs::path sig_path = download_path.string() + ".minisig";
    Remover sig_guard(sig_path);
    if (auto st = sys::write_file_mode(sig_path, *sig_text, 0600); !st) {
      return fail("Could not save the update: " + st.error());
    }
    return ask_administrator(options.pkexec, admin_program, download_path, bundle);
  }

  // `work` is the bundle's own folder here, so the tree and the bundle share a file system for the
  // exchange.
  fs::path tree = temp_name(work, bundle, "update");
  Remover tree_guard(tree);
  if (!fs::create_directory(tree, ec)) return fail("Could not make a temporary folder: " + ec.message());
  fs::permissions(tree, fs::perms::owner_all, ec);
  if (auto st = extract_bundle(file.get(), tree, options.extract, [&] { stage(Stage::Extracting); }); !st) {
    return st;
  }
  // The archive is closed and unlinked as soon as it is unpacked, before the sync.
  file.reset();
  ::unlink(download_path.c_str());

  // The new tree reaches the disk before the exchange makes it the bundle: a
  // power loss right after must not leave a bundle of empty files.
  if (auto st = sys::sync_file_system(tree); !st) return fail("Could not save the update: " + st.error());

  // Afterwards `tree / kBundleName` holds the previous bundle.
  if (auto st = sys::exchange(tree / kBundleName, bundle); !st) {
    return fail("Could not put the update in place: " + st.error());
  }
  stage(Stage::Exchanged);
  if (options.on_exchanged) options.on_exchanged(tree);
  return {};  // tree_guard removes the old bundle, now inside the temporary folder, unless it was kept
}

}  // namespace quarn::updater
