#pragma once
// Test support shared by the unit, component and end-to-end tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quarn::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away. Short on purpose: Unix socket paths
// are limited to 107 bytes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rest) const { return path_ / rest; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime
// of the object and restores the earlier value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `done` every `every` until it holds or `limit` has passed; true when
// it held. Tests wait this way, never by sleeping and hoping.
bool poll_until(std::function<bool()> done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);

// The source tree and build tree, from the environment CTest sets.
fs::path source_dir();
fs::path build_dir();

}  // namespace quarn::testing
