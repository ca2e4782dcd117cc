// Telling a daemon's command line from holders, keepers, the desktop
// application and everything else.

#include <gtest/gtest.h>

#include "daemon/home.hpp"

namespace quarn {
namespace {

using K = CommandKind;

// Each row pairs a raw command line with the kind expected back. The lines are C strings, so tabs,
// trailing newlines and the two-byte no-break space reach the classifier byte for byte.
struct CommandCase {
  const char* line;
  CommandKind kind;
};

// The table fixes the precedence. A leading holder name or a holder script wins over the daemon
// pattern. A quarn or corvel desktop binary wins too, but hadrix-desktop does not. A daemon needs
// a cli.mjs or cli.ts token, or a shell script under "/bin/" with an exact tool name, followed
// somewhere later by the exact lowercase token "start". Keeper markers such as "--kept", "--keep"
// and "--rekept" count, but "--kept=1" and "---kept" do not.
TEST(ClassifyCommand, Table) {
  const CommandCase cases[] = {
      // Daemons.
      {"/Applications/Quarn.app/Contents/Resources/runtime/node "
       "/Applications/Quarn.app/Contents/Resources/runtime/quarn/cli.mjs start",
       K::Daemon},
      {"/usr/bin/node /opt/quarn/cli.mjs start --port 0 --foreground", K::Daemon},
      {"node cli.mjs start", K::Daemon},
      {"bun /src/quarn/cli.ts start", K::Daemon},
      {"/bin/sh /Users/me/.quarn/bin/quarn start", K::Daemon},
      {"/bin/bash /Users/me/.corvel/bin/corvel start", K::Daemon},
      {"/bin/sh /x/bin/hadrix start", K::Daemon},
      {"  node /q/cli.mjs\tstart \n", K::Daemon},
      {"node /q/cli.mjs\xC2\xA0start", K::Daemon},  // NBSP is white space too
      {"node /q/cli.mjs status x start y /q/cli.mjs start", K::Daemon},  // a later start counts
      {"node start /q/cli.mjs start", K::Daemon},
      // Not the daemon rule.
      {"node /q/cli.mjs", K::Other},
      {"node /q/cli.mjs status", K::Other},
      {"node /q/cli.mjs restart", K::Other},
      {"node /q/cli.mjs Start", K::Other},
      {"node /q/cli.mjs start-daemon", K::Other},
      {"start /q/cli.mjs", K::Other},
      {"start", K::Other},
      {"node /q/mycli.mjs start", K::Other},
      {"node /q/cli.mjs.bak start", K::Other},
      {"node /q/cli.mjs/ start", K::Other},
      {"node /q/cli.js start", K::Other},
      {"/bin/sh /x/bin/quarnx start", K::Other},
      {"/bin/sh bin/quarn start", K::Other},  // needs the "/" before bin
      {"/bin/sh /x/bin/quarn.sh start", K::Other},
      {"", K::Other},
      {"   \n", K::Other},
      // Holders come first.
      {"quarn-holder /q/cli.mjs start", K::Holder},
      {"corvel-holder", K::Holder},
      {"hadrix-holder --sid abc", K::Holder},
      {"quarn-holderx node /q/cli.mjs start", K::Holder},
      {"node /q/holder.mjs /q/cli.mjs start", K::Holder},
      {"node /q/cli.mjs start --script=holder.mjs", K::Holder},
      {"/usr/bin/quarn-holder /q/cli.mjs start", K::Daemon},  // only a leading name counts
      // Desktop applications.
      {"/Applications/Quarn.app/Contents/MacOS/quarn-desktop /q/cli.mjs start", K::Desktop},
      {"/x/Corvel.app/Contents/MacOS/corvel-desktop --autostart", K::Desktop},
      {"/x/Hadrix.app/Contents/MacOS/hadrix-desktop /q/cli.mjs start", K::Daemon},
      // Keepers in keep mode.
      {"/q/Quarn Agent.app/Contents/MacOS/quarn-agent --kept", K::Keeper},
      {"node /q/cli.mjs start --keep", K::Keeper},
      {"node /q/cli.mjs --rekept start", K::Keeper},
      {"node /q/cli.mjs start --kept=1", K::Daemon},
      {"node /q/cli.mjs start ---kept", K::Daemon},
  };
  // The line is printed between brackets on failure, so leading or trailing white space in a
  // failing case can be seen.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_command(c.line), c.kind) << "command line: [" << c.line << "]";
  }
}

// The test needs no process table. Both checks are expected to answer false for pids 0 and 1 on
// any machine.
TEST(PidIsQuarn, LowPidsAreNeverOurs) {
  EXPECT_FALSE(pid_is_quarn(0));
  EXPECT_FALSE(pid_is_quarn(1));
  EXPECT_FALSE(stoppable(0));
  EXPECT_FALSE(stoppable(1));
}

}  // namespace
}  // namespace quarn
