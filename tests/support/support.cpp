/*
 * Implements the shared test helpers: a self-removing temporary folder, a scoped environment
 * variable, a polling wait, whole-file reads and writes, and the source and build tree lookups.
 */
#include "support/support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarn::testing {

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, hence the mutable string. canonical then resolves any
  // symlinks in the temporary path.
  std::string tmpl = (fs::temp_directory_path() / "qt.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are added back to the top folder so a test that locked it still lets remove_all
  // run. Errors are collected in ec, so nothing throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is captured before the change, so the destructor can restore it or unset a name
  // that had none.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

bool poll_until(std::function<bool()> done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // done is checked before the deadline, so a zero limit still calls it once, and it runs once
    // more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

static fs::path env_path(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset and falls back to the build-time default.
  return fs::path(v && *v ? v : fallback);
}

fs::path source_dir() { return env_path("QUARN_SOURCE_DIR", QUARN_SOURCE_DIR_DEFAULT); }
fs::path build_dir() { return env_path("QUARN_BUILD_DIR", QUARN_BUILD_DIR_DEFAULT); }

}  // namespace quarn::testing
