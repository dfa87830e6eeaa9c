// The live-row set carving checks every copy against: what was added is
// found and nothing else, whether the hashes stay in memory or go to the
// temporary file in runs merged there.
#include "analysis/carving/carve_candidates.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "io/syscalls.h"

namespace {

using walscope::candidates::live_set_add;
using walscope::candidates::live_set_has;
using walscope::candidates::live_set_has_many;
using walscope::candidates::live_set_seal;
using walscope::candidates::LiveSet;

uint64_t scrambled(uint64_t i) {
  uint64_t z = i * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  return z ^ (z >> 31);
}

struct LiveCase {
  const char* what;
  size_t memory_hashes;
  uint64_t added;
  bool spilled;
};

TEST(CarveLiveSet, FindsWhatWasAddedAndNothingElseInMemoryOrSpilled) {
  const LiveCase cases[] = {
      {"empty", 64, 0, false},
      {"one", 64, 1, false},
      {"within memory", 4096, 3000, false},
      {"exactly the memory", 1000, 1000, false},
      {"two runs", 1000, 1001, true},
      {"many runs", 512, 20000, true},
  };
  for (const LiveCase& k : cases) {
    SCOPED_TRACE(k.what);
    LiveSet s;
    s.memory_hashes = k.memory_hashes;
    std::set<uint64_t> distinct;
    for (uint64_t i = 0; i < k.added; ++i) {
      // Every third hash added twice, across runs: the set holds it once.
      uint64_t h = scrambled(i % 3 == 0 ? i / 3 : i);
      distinct.insert(h);
      ASSERT_TRUE(live_set_add(s, h));
    }
    ASSERT_TRUE(live_set_seal(s));
    EXPECT_EQ(s.fd >= 0, k.spilled);
    EXPECT_EQ(s.count, distinct.size());
    for (uint64_t h : distinct) ASSERT_TRUE(live_set_has(s, h)) << h;
    for (uint64_t i = 0; i < 2000; ++i) {
      uint64_t other = scrambled(i + (uint64_t{1} << 40));
      if (distinct.count(other) == 0) {
        ASSERT_FALSE(live_set_has(s, other)) << other;
      }
    }
    // A batch answers as the single lookups do.
    std::vector<uint64_t> batch{scrambled(1), scrambled(2), scrambled(uint64_t{1} << 41), 0};
    bool found[4];
    live_set_has_many(s, batch.data(), 4, found);
    for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(found[i], live_set_has(s, batch[i])) << i;
    EXPECT_FALSE(s.failed);
  }
}

// Hash 0 and hash 1 are one: the slot mark of the hash sets before.
TEST(CarveLiveSet, ZeroIsKeptAsOne) {
  LiveSet s;
  ASSERT_TRUE(live_set_add(s, 0));
  ASSERT_TRUE(live_set_seal(s));
  EXPECT_TRUE(live_set_has(s, 0));
  EXPECT_TRUE(live_set_has(s, 1));
  EXPECT_FALSE(live_set_has(s, 2));
}

// A set past its memory that can write no file fails, and says so once;
// it never answers as though the rows it lost were not live.
TEST(CarveLiveSet, AFileThatCannotBeWrittenFailsTheSet) {
  for (bool no_file : {true, false}) {
    SCOPED_TRACE(no_file ? "no temporary file" : "writes fail");
    LiveSet s;
    s.memory_hashes = 4;
    auto saved_mkstemp = walscope::sys_mkstemp;
    auto saved_pwrite = walscope::sys_pwrite;
    if (no_file) {
      walscope::sys_mkstemp = [](char*) {
        errno = EACCES;
        return -1;
      };
    } else {
      walscope::sys_pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
      };
    }
    testing::internal::CaptureStderr();
    bool added = true;
    for (uint64_t i = 1; i <= 10; ++i) added = live_set_add(s, scrambled(i)) && added;
    std::string err = testing::internal::GetCapturedStderr();
    walscope::sys_mkstemp = saved_mkstemp;
    walscope::sys_pwrite = saved_pwrite;
    EXPECT_FALSE(added);
    EXPECT_TRUE(s.failed);
    EXPECT_FALSE(live_set_seal(s));
    EXPECT_FALSE(live_set_has(s, scrambled(1)));
    EXPECT_NE(err.find(no_file ? "can't make a temporary file in" : "No space left"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

}  // namespace
