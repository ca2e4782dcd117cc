// end_process: output is flushed, exit handlers and static destructors do not
// run (detached threads may still be using what they would destroy).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "shell/shell.hpp"

namespace quarn::shell {
namespace {

int g_pipe = -1;

TEST(EndProcess, FlushesOutputAndRunsNoExitHandlers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    g_pipe = fds[1];
    std::atexit([] { (void)!::write(g_pipe, "[exit handler]", 14); });
    std::thread([] { ::pause(); }).detach();  // still running at the end
    std::printf("printf text;");  // buffered: stdout is a pipe
    std::cout << "stream text;";
    end_process(7);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_NE(out.find("printf text;"), std::string::npos) << out;
  EXPECT_NE(out.find("stream text;"), std::string::npos) << out;
  EXPECT_EQ(out.find("[exit handler]"), std::string::npos) << out;
}

}  // namespace
}  // namespace quarn::shell
