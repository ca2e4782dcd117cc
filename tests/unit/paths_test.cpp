// Comparing paths as written.

#include "util/paths.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

// Paths are compared as text: repeated slashes, a trailing slash and "." parts are ignored. ".."
// is kept as written, and a relative path never equals an absolute one, so "a" differs from "./a".
TEST(SamePath, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a//b/", "/a/b", true},
      {"/a/./b", "/a/b", true},
      {"/a/b/.", "/a/b", true},
      {"/home/u/.corvel", "/home/u//.corvel/", true},
      {"./a", "./a", true},
      {"a", "./a", false},
      {"/a/b", "/a/c", false},
      {"/a/b", "/a/b/c", false},
      {"/a/../a/b", "/a/b", false},  // ".." is not resolved
      {"a/b", "/a/b", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    // Every row is also checked with its arguments swapped, so the comparison must be symmetric.
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace quarn
