// The test helpers themselves: they fail loudly rather than fall back.
#include "support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

using test::EnvSwap;

TEST(Support, TempDirThatCannotBeMadeFailsAndNamesNothing) {
  test::TempDir outer;
  // Never created, so mkdtemp fails for want of a parent directory.
  std::string missing = outer.path("missing");
  std::string named;
  {
    EnvSwap tmpdir("TMPDIR", missing);
    // Intercepts the failure the constructor adds, so the test passes only if that failure occurs
    // with this text.
    EXPECT_NONFATAL_FAILURE(
        {
          test::TempDir scratch;
          named = scratch.path("file");
        },
        "cannot make a scratch directory");
  }
  // Not /tmp, nor anything else that exists.
  EXPECT_EQ(named.rfind(missing + "/", 0), 0u) << named;
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0);
}

TEST(Support, TempDirIsMadeUnderTmpdirAndRemoved) {
  test::TempDir outer;
  std::string inner_path;
  {
    EnvSwap tmpdir("TMPDIR", outer.path(""));
    test::TempDir inner;
    inner.write("file", {1, 2, 3});
    // Kept outside the block because `inner` and its directory are gone when the block ends.
    // path("") ends in a slash, so the prefix check below matches whole directory names.
    inner_path = inner.path("");
    EXPECT_EQ(inner_path.rfind(outer.path(""), 0), 0u) << inner_path;
    struct stat st;
    EXPECT_EQ(stat(inner.path("file").c_str(), &st), 0);
  }
  struct stat st;
  EXPECT_NE(stat(inner_path.c_str(), &st), 0);
}

TEST(Support, JsonCheckSaysItNeedsJq) {
  test::TempDir empty;
  // With an empty directory as PATH the shell finds no jq, so the message comes back before any
  // parsing.
  EnvSwap path("PATH", empty.path(""));
  std::string said = test::json_lines_problem("{\"type\":\"log\"}\n");
  EXPECT_NE(said.find("need jq"), std::string::npos) << said;
}

}  // namespace
