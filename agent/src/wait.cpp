// Waiting for the holder, and re-executing a newer agent in place when an
// update has put one where this one was.
//
// The holder's exit is watched through a pidfd; poll's time-out is the
// replacement check interval, so an idle keeper wakes once per interval.
// Without a pidfd the keeper sleeps 250 ms at a time instead.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "agent.hpp"
#include "minisign.hpp"
#include "plist.hpp"
#include "self.hpp"
#include "small_file.hpp"
#include "trusted_key.hpp"

extern char** environ;

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int fallback_ms = 250;
constexpr size_t recent_max = 4;
// A signature file is a few hundred bytes; its trusted comment at most 8 KiB.
constexpr size_t signature_max = 16384;

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::optional<std::string> read_signature(const std::string& path) {
  return read_small_regular(path, signature_max);
}

// The bundle's Info.plist for an executable at ".../Contents/MacOS/name".
std::optional<std::string> info_plist_of(const std::string& executable) {
  auto contents = strip_components(executable, 2);
  if (!contents) return std::nullopt;
  return *contents + "/Info.plist";
}

class Keeper {
 public:
  Keeper(pid_t holder, const Holder& what) : holder_(holder), what_(what) {
    interval_ms_ = poll_interval_ms(std::getenv("QUARN_KEEPER_POLL_MS"));
    exe_ = image_path().value_or("");
    struct stat st;
    // The identity of the running image itself, which stays right even when
    // its file has been replaced already.
    checking_ = !exe_.empty() && stat("/proc/self/exe", &st) == 0;
    if (checking_) own_ = id_of(st);
    start_path_ = image_path().value_or(exe_);  // what the kernel reports
    if (!start_path_.empty()) recent_.push_back(start_path_);
    key_ = parse_public_key(trusted_public_key);
    watch();
  }

  ~Keeper() { unwatch(); }

  int run() {
    for (;;) {
      int status = 0;
      pid_t r = waitpid(holder_, &status, WNOHANG);
      if (r == holder_) return exit_status_of(status);
      if (r < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (wait_once()) check();
    }
  }

 private:
  // Arms the pidfd; without one, the keeper falls back to sleeping.
  void watch() {
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, holder_, 0));
    if (pidfd_ < 0) {
      // The holder may already be gone; the reap at the top of the loop
      // sees that. Either way, sleeping steps cover the wait.
      pidfd_ = -1;
    }
    next_check_ = Clock::now() + std::chrono::milliseconds(interval_ms_);
    elapsed_ms_ = 0;
  }

  void unwatch() {
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
  }

  // Waits for the holder's exit or the next check; true when a check is due.
  bool wait_once() {
    if (pidfd_ < 0) {
      timespec step{0, fallback_ms * 1000000L};
      nanosleep(&step, nullptr);
      if (!checking_) return false;
      elapsed_ms_ += fallback_ms;
      if (elapsed_ms_ < interval_ms_) return false;
      elapsed_ms_ = 0;
      return true;
    }
    int timeout = -1;
    if (checking_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check_ - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, interval_ms_));
    }
    pollfd fd{pidfd_, POLLIN, 0};
    int n = poll(&fd, 1, timeout);
    if (n < 0) {
      if (errno != EINTR) unwatch();
      return false;
    }
    if (n > 0 || !checking_) return false;
    auto now = Clock::now();
    if (now < next_check_) return false;
    next_check_ += std::chrono::milliseconds(interval_ms_);
    if (next_check_ <= now) next_check_ = now + std::chrono::milliseconds(interval_ms_);
    return true;
  }

  void remember(const std::string& path) {
    if (path.empty() || (!recent_.empty() && recent_.front() == path)) return;
    auto at = std::find(recent_.begin(), recent_.end(), path);
    if (at != recent_.end()) recent_.erase(at);
    recent_.push_front(path);
    if (recent_.size() > recent_max) recent_.pop_back();
  }

  void check() {
    if (auto now = image_path()) remember(*now);
    std::vector<std::string> candidates;
    auto consider = [&](const std::string& path) {
      if (path.empty() || std::find(candidates.begin(), candidates.end(), path) != candidates.end()) return;
      candidates.push_back(path);
    };
    consider(exe_);
    consider(start_path_);
    for (const auto& path : recent_) consider(path);
    for (const auto& path : candidates) {
      if (try_candidate(path)) return;
    }
  }

  // Re-executes `path` when it qualifies; returns true when it qualified but
  // could not be executed (the caller stops looking for this round).
  bool try_candidate(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FileId id = id_of(st);
    if (id == own_ || std::find(failed_.begin(), failed_.end(), id) != failed_.end()) return false;
    auto plist = info_plist_of(path);
    if (!plist || !speaks_keep_protocol(*plist)) return false;

    // What is verified is what gets executed: the file open here. Non-blocking,
    // so that whatever took the regular file's place since the stat cannot
    // hold the keeper in open.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !(id_of(opened) == id) || !S_ISREG(opened.st_mode)) {
      close(fd);
      return false;
    }
    auto signature = read_signature(path + ".minisig");
    if (!key_ || !signature || !verify_file(*key_, *signature, fd)) {
      close(fd);
      return false;
    }

    std::vector<std::string> args{path, "--rekept", std::to_string(holder_), what_.log, what_.name,
                                  what_.program};
    args.insert(args.end(), what_.args.begin(), what_.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    unwatch();
    syscall(SYS_execveat, fd, "", argv.data(), environ, AT_EMPTY_PATH);
    int err = errno;
    close(fd);
    std::fprintf(stderr, "quarn-agent: can't re-execute %s: %s\n", path.c_str(), std::strerror(err));
    failed_.push_back(id);
    watch();
    return true;
  }

  pid_t holder_;
  const Holder& what_;
  int interval_ms_ = 10000;
  bool checking_ = false;
  std::string exe_;         // the executable's path when waiting began
  std::string start_path_;  // the image's path when waiting began
  FileId own_{};
  std::deque<std::string> recent_;  // most recently seen image paths, newest first
  std::vector<FileId> failed_;      // candidates whose execution failed
  std::optional<PublicKey> key_;
  int pidfd_ = -1;
  Clock::time_point next_check_;
  int elapsed_ms_ = 0;
};

}  // namespace

int wait_for_holder(pid_t pid, const Holder& holder) {
  Keeper keeper(pid, holder);
  return keeper.run();
}

}  // namespace agent
