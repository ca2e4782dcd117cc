// Where the home directory is, for every combination of the home variables.

#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/home.hpp"
#include "support/support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// From the rows, HomeEnv holds HOME, QUARN_HOME, CORVEL_HOME, HADRIX_HOME and the working
// directory, in that order. `name` becomes the test's suffix.
struct ResolveCase {
  const char* name;
  HomeEnv env;
  const char* expected;
};

// This value means the variable is absent. An empty string is a separate value, though the table
// expects it to resolve the same way.
const std::optional<std::string> unset;

// The fixture is parameterized, so each ResolveCase runs as its own named test.
class HomeResolve : public ::testing::TestWithParam<ResolveCase> {};

// The result is compared as a string, so a slash kept or dropped at the end would fail the row.
TEST_P(HomeResolve, Resolves) {
  EXPECT_EQ(home_dir_in(GetParam().env).string(), GetParam().expected);
}

// The precedence is QUARN_HOME, then CORVEL_HOME, then HADRIX_HOME, then HOME plus ".quarn". An
// empty value is skipped. A legacy variable that names its own default folder, after tilde
// expansion and slash cleanup, resolves to HOME/.quarn rather than to that folder. Once
// CORVEL_HOME is set, HADRIX_HOME is not consulted. Relative values join the working directory,
// and with no HOME "~" expands to nothing, so "~/x" gives "/x".
INSTANTIATE_TEST_SUITE_P(
    Table, HomeResolve,
    ::testing::Values(
        ResolveCase{"Default", {"/u", unset, unset, unset, "/w"}, "/u/.quarn"},
        ResolveCase{"NoHomeNoCwd", {unset, unset, unset, unset, std::nullopt}, "/.quarn"},
        ResolveCase{"EmptyQuarnHomeIsUnset", {"/u", "", unset, unset, "/w"}, "/u/.quarn"},
        ResolveCase{"QuarnHomeAbsolute", {"/u", "/srv/q", unset, unset, "/w"}, "/srv/q"},
        ResolveCase{"QuarnHomeTilde", {"/u", "~", unset, unset, "/w"}, "/u"},
        ResolveCase{"QuarnHomeTildeSlash", {"/u", "~/x", unset, unset, "/w"}, "/u/x"},
        ResolveCase{"QuarnHomeRelative", {"/u", "rel/dir", unset, unset, "/w"}, "/w/rel/dir"},
        ResolveCase{"QuarnHomeTildeUserIsLiteral", {"/u", "~user/x", unset, unset, "/w"}, "/w/~user/x"},
        ResolveCase{"QuarnHomeWinsOverLegacy", {"/u", "/q", "/c", "/h", "/w"}, "/q"},
        ResolveCase{"NoHomeTilde", {unset, "~/x", unset, unset, "/w"}, "/x"},
        ResolveCase{"CorvelDefaultTilde", {"/u", unset, "~/.corvel", unset, "/w"}, "/u/.quarn"},
        ResolveCase{"CorvelDefaultAbsolute", {"/u", unset, "/u/.corvel", unset, "/w"}, "/u/.quarn"},
        ResolveCase{"CorvelDefaultTrailingSlash", {"/u", unset, "/u/.corvel/", unset, "/w"}, "/u/.quarn"},
        ResolveCase{"CorvelDefaultDoubleSlash", {"/u", unset, "/u//.corvel", unset, "/w"}, "/u/.quarn"},
        ResolveCase{"CorvelDefaultRelativeFromHome", {"/u", unset, ".corvel", unset, "/u"}, "/u/.quarn"},
        ResolveCase{"CorvelOther", {"/u", unset, "/elsewhere/c", unset, "/w"}, "/elsewhere/c"},
        ResolveCase{"CorvelHadrixDefaultIsOther", {"/u", unset, "/u/.hadrix", unset, "/w"}, "/u/.hadrix"},
        ResolveCase{"CorvelBeforeHadrix", {"/u", unset, "/c", "/h", "/w"}, "/c"},
        ResolveCase{"CorvelDefaultIgnoresHadrix", {"/u", unset, "~/.corvel", "/h", "/w"}, "/u/.quarn"},
        ResolveCase{"EmptyCorvelFallsToHadrix", {"/u", unset, "", "/h", "/w"}, "/h"},
        ResolveCase{"HadrixDefault", {"/u", unset, unset, "~/.hadrix/", "/w"}, "/u/.quarn"},
        ResolveCase{"HadrixOther", {"/u", unset, unset, "rel", "/w"}, "/w/rel"},
        ResolveCase{"HomeWithTrailingSlash", {"/u/", unset, "/u/.corvel", unset, "/w"}, "/u/.quarn"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only "~" alone and "~/" followed by a path expand. "~me" and "a~/b" stay literal and are joined
// to the working directory. "." and ".." are kept unresolved.
TEST(HomeFrom, ExpandsOnlyTheTwoTildeForms) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"~", "/home/me"},          {"~/", "/home/me/"},       {"~/a/b", "/home/me/a/b"},
      {"~me/a", "/cwd/~me/a"},    {"a~/b", "/cwd/a~/b"},     {"/abs", "/abs"},
      {".", "/cwd/."},            {"x/../y", "/cwd/x/../y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(home_from(c.value, "/home/me", "/cwd").string(), c.expected) << c.value;
  }
}

// HADRIX_HOME is cleared so a value in the test runner's own environment cannot change the
// results. CORVEL_HOME is set to its default location.
TEST(HomeDir, ReadsTheProcessEnvironment) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "user").string());
  ScopedEnv corvel("CORVEL_HOME", "~/.corvel");
  ScopedEnv hadrix("HADRIX_HOME", std::nullopt);
  {
    ScopedEnv quarn("QUARN_HOME", "");
    // An empty QUARN_HOME falls through to CORVEL_HOME. That points at the corvel default, so the
    // result is HOME/.quarn.
    EXPECT_EQ(home_dir(), tmp / "user" / ".quarn");
  }
  {
    ScopedEnv quarn("QUARN_HOME", "rel/dir");
    // A relative QUARN_HOME is joined to the process's real working directory.
    EXPECT_EQ(home_dir(), fs::current_path() / "rel/dir");
  }
  {
    // A change of environment shows at the next call: nothing is cached.
    ScopedEnv quarn("QUARN_HOME", std::nullopt);
    ScopedEnv corvel2("CORVEL_HOME", (tmp / "other").string());
    EXPECT_EQ(home_dir(), tmp / "other");
  }
  {
    ScopedEnv quarn("QUARN_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv corvel2("CORVEL_HOME", std::nullopt);
    // This is the live counterpart of the NoHomeNoCwd row: with nothing set, the result is the
    // root's ".quarn".
    EXPECT_EQ(home_dir(), fs::path("/.quarn"));
  }
}

// For an existing path, canonical follows links and removes "." and ".." parts. A path that does
// not exist, absolute or relative, comes back exactly as given. The result is a string.
TEST(Canonical, ResolvesLinksOrKeepsThePath) {
  TempDir tmp;
  fs::create_directories(tmp / "real/sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_EQ(quarn::canonical(tmp / "link/./sub/../sub"), (tmp / "real/sub").string());
  EXPECT_EQ(quarn::canonical(tmp / "missing/../x"), (tmp / "missing/../x").string());
  EXPECT_EQ(quarn::canonical("rel/none"), "rel/none");
  // Bytes that are not UTF-8 are replaced, one U+FFFD per bad part.
  EXPECT_EQ(quarn::canonical(tmp / "missing\xff\xfe"), (tmp / "missing").string() + "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A real folder with a bad byte tests the replacement on the branch where the path exists and is
  // resolved.
  fs::create_directory(tmp / "bad\xff");
  EXPECT_EQ(quarn::canonical(tmp / "bad\xff"), (tmp / "bad").string() + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarn
