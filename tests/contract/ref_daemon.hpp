#pragma once
// The reference daemon (daemon-ref/) run as a real process for a test, and a
// small HTTP client for its web interface.
//
// A `RefDaemon` owns a temporary folder holding the daemon's home and, for
// the source layout, a runtime folder laid out like the bundle's (BUILD and
// quarn/ with links to the daemon's files). It starts
// `<node> <runtime>/quarn/cli.mjs start` with QUARN_HOME set for the child
// only, waits until the daemon answers a ping, and stops it by its own pid
// (SIGTERM, then SIGKILL if it lingers) when the object goes away, whatever
// the test did.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "daemon/rpc.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"
#include "util/result.hpp"

namespace quarn::testing {

// The build identifier written into the runtime made from the sources.
inline constexpr const char* kRefBuild = "0.1.24+contract";

class RefDaemon {
 public:
  RefDaemon();
  ~RefDaemon();
  RefDaemon(const RefDaemon&) = delete;
  RefDaemon& operator=(const RefDaemon&) = delete;

  // Lays out a runtime from daemon-ref/ in the source tree (its "BUILD"
  // holds kRefBuild between white space) and starts the daemon on it with
  // the first node in PATH.
  Status start_from_sources();
  // Starts the daemon of an existing runtime folder with `node`.
  Status start(const fs::path& runtime, const fs::path& node);

  // Sends SIGTERM and waits up to 10 s (then SIGKILL); the exit status.
  Result<sys::ExitStatus> stop();

  const fs::path& dir() const { return dir_.path(); }
  const fs::path& home() const { return home_; }
  fs::path socket() const { return home_ / "daemon.sock"; }
  pid_t pid() const { return child_.pid(); }
  // What the first ping answered.
  const PingInfo& info() const { return info_; }
  // The daemon's output so far (standard output and error).
  std::string output() const;

 private:
  TempDir dir_;
  fs::path home_;
  fs::path log_;
  sys::Child child_;
  PingInfo info_;
};

// The first executable "node" in PATH; empty when there is none.
fs::path node_in_path();

// One HTTP/1.1 exchange with 127.0.0.1:`port` over a plain socket
// ("Connection: close", the Host header "127.0.0.1:PORT"), read to the end
// within 10 seconds.
struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};
Result<HttpReply> http(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {},
                       const std::string& body = "");

}  // namespace quarn::testing
