// A stand-in for the daemon and for terminal holders in the agent's tests.
// Mode from AGENT_CHILD_MODE or the first argument, report file from
// AGENT_CHILD_REPORT or the second argument. The report gets "pid", "argv",
// "fds", "sigblk", "sigign" lines and then "ready"; signals received are
// appended as "TERM" / "INT" lines.
//   exit:N        exit with N
//   wait          wait for signals at their default actions
//   term-exit:N   exit N on SIGTERM, N+1 on SIGINT
//   ignore-term   note SIGTERM and go on running
//   print         write "holder-out" to stdout and "holder-err" to stderr, then wait
//   selfkill      kill itself with SIGKILL

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

int report_fd = -1;
int exit_base = 0;

void note(const char* text) {
  if (report_fd >= 0) (void)!write(report_fd, text, std::strlen(text));
}

void on_term_exit(int sig) {
  note(sig == SIGTERM ? "TERM\n" : "INT\n");
  _exit(sig == SIGTERM ? exit_base : exit_base + 1);
}

void on_term_note(int) { note("TERM\n"); }

std::string status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return line.substr(std::strlen(name));
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("AGENT_CHILD_MODE");
  const char* report = std::getenv("AGENT_CHILD_REPORT");
  if (!mode && argc > 1) mode = argv[1];
  if (!report && argc > 2) report = argv[2];
  if (!mode) return 99;

  // Never outlive a test that broke off by long.
  alarm(120);

  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += std::string(" ") + e->d_name;
    }
    closedir(d);
  }
  std::string text = "pid " + std::to_string(getpid()) + "\nargv";
  for (int i = 0; i < argc; ++i) text += std::string("|") + argv[i];
  text += "\nfds" + fds + "\nsigblk " + status_field("SigBlk:\t") + "\nsigign " + status_field("SigIgn:\t") + "\n";

  std::string m = mode;
  if (m.rfind("term-exit:", 0) == 0) {
    exit_base = std::atoi(m.c_str() + 10);
    signal(SIGTERM, on_term_exit);
    signal(SIGINT, on_term_exit);
  } else if (m == "ignore-term") {
    signal(SIGTERM, on_term_note);
  }
  if (report) report_fd = open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  note(text.c_str());
  note("ready\n");

  if (m.rfind("exit:", 0) == 0) return std::atoi(m.c_str() + 5);
  if (m == "selfkill") raise(SIGKILL);
  if (m == "print") {
    std::fputs("holder-out\n", stdout);
    std::fflush(stdout);
    std::fputs("holder-err\n", stderr);
  }
  for (;;) pause();
}
