#pragma once
// The updater's test bench: a real HTTPS feed on 127.0.0.1 (a test authority
// made here with openssl, trusted only by the options the tests pass), a
// test signing key and a second key, bundles made on disk, releases made with
// scripts/release.sh, and a byte-for-byte snapshot of a tree.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "sys/process.hpp"
#include "updater/engine.hpp"

namespace updater_test {

namespace fs = std::filesystem;
using quarn::testing::read_file;
using quarn::testing::write_file;

struct Ran {
  int code = -1;
  std::string out;
};
// Runs a command to its end (at most 60 s), collecting its standard output.
Ran run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {});

// The HTTPS server and the keys, one per test program.
class Feed {
 public:
  static Feed& get();
  ~Feed();

  std::string url(const std::string& path) const;  // "https://127.0.0.1:PORT/" + path
  const fs::path& www() const { return www_; }
  const fs::path& ca() const { return ca_; }
  const fs::path& key() const { return key_; }              // the trusted secret key
  const fs::path& other_key() const { return other_key_; }  // another key pair's secret key
  const std::string& pubkey() const { return pubkey_; }     // the trusted key, configuration form
  // Engine options: version 0.1.24, the trusted key, the test authority.
  quarn::updater::EngineOptions options() const;

 private:
  Feed();
  quarn::testing::TempDir dir_;
  fs::path www_, ca_, key_, other_key_;
  std::string pubkey_;
  int port_ = 0;
  quarn::sys::Child server_;
};

// A bundle of this product at `app`: Info.plist with `version`, the
// executable (a script naming the version), the runtime, a link inside, and
// `extra_bytes` of random data in "Contents/Resources/payload".
void make_bundle(const fs::path& app, const std::string& version, std::size_t extra_bytes = 0);

// Every entry under `root`: path -> type, mode and content (or link target).
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root);

// The names in `dir`.
std::vector<std::string> names_in(const fs::path& dir);

// A release of `app` made by scripts/release.sh under www/<name>/, signed
// with `key` (the trusted key by default); the feed's address.
std::string make_release(const fs::path& app, const std::string& name, std::optional<fs::path> key = {});

// Signs `file` into `file`.minisig with the trusted comment `comment`.
void sign(const fs::path& file, const std::string& comment, const fs::path& key, bool legacy = false);

std::string base64_of(const std::string& bytes);

// Writes www/<name>/latest.json for the archive www/<name>/<archive> with
// the signature text `signature` (its Base64 goes in), version `version`.
std::string write_feed(const std::string& name, const std::string& archive, const std::string& version,
                       const std::string& signature);

}  // namespace updater_test
