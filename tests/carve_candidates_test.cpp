// The live-row set carving checks every copy against: what was added is
// found and nothing else, whether the hashes stay in memory or go to the
// temporary file in runs merged there.
#include "analysis/carving/carve_candidates.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "io/syscalls.h"

namespace {

using walscope::candidates::live_set_add;
using walscope::candidates::live_set_has;
using walscope::candidates::live_set_has_many;
using walscope::candidates::live_set_seal;
using walscope::candidates::LiveSet;
using walscope::candidates::Place;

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
      // Past 64 Ki hashes a sort is sorted by their bits, in memory and in runs.
      {"sorted by bits", size_t{1} << 20, 100000, false},
      {"runs sorted by bits", 66000, 140000, true},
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

// ---- the places of carved records

namespace cand = walscope::candidates;

using Where = std::tuple<int, uint32_t, int>;  // frame, page, offset

std::vector<Where> where(const std::vector<Place>& places) {
  std::vector<Where> out;
  for (const Place& p : places) out.emplace_back(p.frame, p.page, p.offset);
  return out;
}

// Entries 0..4; 1 merged into 0 and 3 into 2 into 4. Each entry's places
// come out with those merged into it: frames in order, then the database
// file (frame 0), each by page and offset; one copy of the place left out.
TEST(CarvePlaces, GroupedByTheEntryTheyEndInInOrderInMemoryOrSpilled) {
  for (size_t memory : {size_t{1} << 20, size_t{4}}) {
    SCOPED_TRACE(memory);
    cand::EntryTable t;
    t.places.memory_places = memory;
    for (uint64_t row = 0; row < 5; ++row) ASSERT_EQ(cand::entry_add(t, row, 0), row);
    struct Seen {
      uint32_t entry;
      Place place;
    };
    const Seen seen[] = {
        {0, {0, 9, 100}}, {1, {3, 9, 50}}, {0, {2, 9, 40}},  {0, {2, 9, 40}},  // repeated: once
        {2, {1, 7, 10}},  {3, {0, 7, 10}}, {4, {5, 2, 300}}, {3, {1, 7, 10}},
        {1, {2, 8, 40}},  {0, {3, 9, 50}}, {4, {1, 7, 10}},  {2, {1, 7, 900}},
    };
    for (const Seen& s : seen) ASSERT_TRUE(cand::append_place(t, s.entry, s.place));
    EXPECT_EQ(t.places.count, 11u);
    EXPECT_EQ(t.places.fd >= 0, memory == 4);
    t.entries[1].merged_into = 0;
    t.entries[3].merged_into = 2;
    t.entries[2].merged_into = 4;
    ASSERT_TRUE(cand::group_places(t));
    std::vector<Place> got;
    ASSERT_TRUE(cand::places_of(t, 0, {2, 9, 40}, got));
    EXPECT_EQ(where(got), (std::vector<Where>{{2, 8, 40}, {3, 9, 50}, {3, 9, 50}, {0, 9, 100}}));
    // Of two equal places one is left out.
    ASSERT_TRUE(cand::places_of(t, 4, {1, 7, 10}, got));
    EXPECT_EQ(where(got),
              (std::vector<Where>{{1, 7, 10}, {1, 7, 10}, {1, 7, 900}, {5, 2, 300}, {0, 7, 10}}));
    ASSERT_TRUE(cand::places_of(t, 1, {0, 0, 0}, got));
    EXPECT_TRUE(got.empty());
  }
}

// An entry's places spanning many blocks of the spilled sequence, between
// others': all of them, none of the neighbours'.
TEST(CarvePlaces, AnEntryWithManyPlacesSpilledGetsThemAll) {
  cand::EntryTable t;
  t.places.memory_places = 100;
  for (uint64_t row = 0; row < 3; ++row) ASSERT_EQ(cand::entry_add(t, row, 0), row);
  for (int k = 0; k < 3000; ++k)
    ASSERT_TRUE(
        cand::append_place(t, static_cast<uint32_t>(k % 3 == 0 ? 1 : k % 2 * 2), {1 + k, 2, 3}));
  ASSERT_TRUE(cand::group_places(t));
  std::vector<Place> got;
  ASSERT_TRUE(cand::places_of(t, 1, {1, 2, 3}, got));
  ASSERT_EQ(got.size(), 999u);  // 1000 places, the first left out
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].frame, static_cast<int>(4 + 3 * i));
  ASSERT_TRUE(cand::places_of(t, 0, {0, 0, 0}, got));
  EXPECT_EQ(got.size(), 1000u);
  ASSERT_TRUE(cand::places_of(t, 2, {0, 0, 0}, got));
  EXPECT_EQ(got.size(), 1000u);
}

}  // namespace

// ---- the best copies' bytes

namespace {

std::string record_bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 131 + i * 7) & 0xff);
  return s;
}

struct StoreCase {
  const char* what;
  size_t memory;
  size_t chunk;
  bool spilled;
};

}  // namespace

// Copies read back as they were stored, in memory or once their chunks
// went to the file; a copy larger than a chunk gets one of its own.
TEST(CarveStore, CopiesReadBackWhereverTheyLie) {
  const StoreCase cases[] = {
      {"in memory", size_t{1} << 20, 4096, false},
      {"past the memory", 600, 256, true},
      {"no memory", 0, 100, true},
  };
  const size_t lengths[] = {1, 40, 255, 256, 257, 1000, 3, 99, 100, 101, 0, 512};
  for (const StoreCase& k : cases) {
    SCOPED_TRACE(k.what);
    cand::RecordStore st;
    st.memory = k.memory;
    st.chunk = k.chunk;
    std::vector<cand::Entry> entries(3 * std::size(lengths));
    for (size_t i = 0; i < entries.size(); ++i) {
      cand::store_record(st, entries[i], record_bytes(lengths[i % std::size(lengths)], int(i)));
      ASSERT_TRUE(entries[i].stored) << i;
    }
    EXPECT_EQ(st.fd >= 0, k.spilled);
    EXPECT_LE(st.held, k.memory + std::max<size_t>(k.chunk, 1000));
    // Read back in any order, each view whole until the next read.
    for (size_t n = 0; n < entries.size(); ++n) {
      size_t i = (n * 7) % entries.size();
      EXPECT_EQ(cand::stored_record(st, entries[i]),
                record_bytes(lengths[i % std::size(lengths)], int(i)))
          << i;
    }
    EXPECT_FALSE(st.failed);
  }
}

// A file that cannot be made or written stores no more copies: the second
// pass finds them again, so nothing is lost and nothing is said. Those
// stored before read back.
TEST(CarveStore, AFileThatFailsStoresNoMoreCopies) {
  for (bool no_file : {true, false}) {
    SCOPED_TRACE(no_file ? "no temporary file" : "writes fail");
    cand::RecordStore st;
    st.memory = 0;
    st.chunk = 64;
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
    std::vector<cand::Entry> entries(4);
    for (size_t i = 0; i < entries.size(); ++i)
      cand::store_record(st, entries[i], record_bytes(60, int(i)));
    std::string err = testing::internal::GetCapturedStderr();
    walscope::sys_mkstemp = saved_mkstemp;
    walscope::sys_pwrite = saved_pwrite;
    EXPECT_EQ(err, "");
    // The first chunk filled stays in memory; no later copy is stored.
    ASSERT_TRUE(entries[0].stored);
    EXPECT_FALSE(entries[1].stored);
    EXPECT_FALSE(entries[3].stored);
    EXPECT_EQ(cand::stored_record(st, entries[0]), record_bytes(60, 0));
    // Nor one that would fit what is left of the chunk in memory: the
    // records stored are all found before those that are not.
    cand::Entry small;
    cand::store_record(st, small, record_bytes(2, 9));
    EXPECT_FALSE(small.stored);
    EXPECT_FALSE(st.failed);
  }
}

// A copy the file cannot give back fails the store, said once.
TEST(CarveStore, AFileThatCannotBeReadFailsTheStore) {
  cand::RecordStore st;
  st.memory = 0;
  st.chunk = 64;
  std::vector<cand::Entry> entries(3);
  for (size_t i = 0; i < entries.size(); ++i)
    cand::store_record(st, entries[i], record_bytes(60, int(i)));
  ASSERT_GE(st.fd, 0);
  auto saved_pread = walscope::sys_pread;
  walscope::sys_pread = [](int, void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  testing::internal::CaptureStderr();
  std::string_view first = cand::stored_record(st, entries[0]);
  std::string_view second = cand::stored_record(st, entries[1]);
  std::string err = testing::internal::GetCapturedStderr();
  walscope::sys_pread = saved_pread;
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(st.failed);
  EXPECT_NE(err.find("Input/output error"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

// ---- records without their table or rowid

namespace {

// An entry of the values `body`, of table `table` (-1: undecided), with
// rowid `rowid` (-1: lost). Rows are told apart by the keys the store uses.
struct Partial {
  uint64_t body;
  int table;
  int64_t rowid;
};

struct PartialCase {
  const char* what;
  std::vector<Partial> entries;
  std::vector<uint32_t> ends_in;  // the entry each ends in, merges followed
};

uint32_t end_of(const cand::EntryTable& t, uint32_t i) {
  while (t.entries[i].merged_into != cand::kNone) i = t.entries[i].merged_into;
  return i;
}

}  // namespace

TEST(CarveMerge, APartialRecordJoinsTheOneWholeRecordOfItsValues) {
  const PartialCase cases[] = {
      {"no table: the one table's row", {{7, 0, 5}, {7, -1, 5}}, {0, 0}},
      {"no table: two tables' rows stay apart", {{7, 0, 5}, {7, 1, 5}, {7, -1, 5}}, {0, 1, 2}},
      {"no table: another rowid is another row", {{7, 0, 5}, {7, -1, 6}}, {0, 1}},
      {"no rowid: the one row of its table", {{7, 0, 5}, {7, 1, 9}, {7, 0, -1}}, {0, 1, 0}},
      {"no rowid: two rows of its table stay apart", {{7, 0, 5}, {7, 0, 6}, {7, 0, -1}}, {0, 1, 2}},
      {"no rowid: no row of its table", {{7, 1, 5}, {7, 0, -1}}, {0, 1}},
      {"neither: the one row of any table", {{7, 1, 5}, {7, -1, -1}}, {0, 0}},
      {"neither: two rows stay apart", {{7, 1, 5}, {7, 0, 6}, {7, -1, -1}}, {0, 1, 2}},
      {"neither: first its table, then the one row of that table",
       {{7, 0, -1}, {7, 0, 5}, {7, -1, -1}},
       {1, 1, 1}},
      {"other values never join", {{7, 0, 5}, {8, -1, 5}, {8, 0, -1}}, {0, 1, 2}},
      {"many equal rows and one without its rowid",
       {{7, 0, 1}, {7, 0, 2}, {7, 0, 3}, {7, 0, 4}, {7, 0, -1}},
       {0, 1, 2, 3, 4}},
      {"many equal rows, one of another table without its rowid",
       {{7, 0, 1}, {7, 0, 2}, {7, 0, 3}, {7, 1, 4}, {7, 1, -1}},
       {0, 1, 2, 3, 3}},
  };
  for (const PartialCase& k : cases) {
    SCOPED_TRACE(k.what);
    cand::EntryTable t;
    for (const Partial& p : k.entries) {
      bool has_rowid = p.rowid >= 0;
      uint64_t row = cand::row_hash(p.body, has_rowid, p.rowid);
      uint32_t i = cand::entry_add(t, row, p.table);
      ASSERT_NE(i, cand::kNone);
      t.entries[i].body = p.body;
      t.entries[i].has_rowid = has_rowid;
      t.entries[i].rowid = has_rowid ? p.rowid : 0;
    }
    cand::merge_partial_records(t);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < t.entries.size(); ++i) got.push_back(end_of(t, i));
    EXPECT_EQ(got, k.ends_in);
  }
}

// The entry joined takes the better copy of the two.
TEST(CarveMerge, TheJoinedEntryKeepsTheBetterCopy) {
  cand::EntryTable t;
  uint32_t whole = cand::entry_add(t, cand::row_hash(7, true, 5), 0);
  uint32_t partial = cand::entry_add(t, cand::row_hash(7, true, 5), -1);
  for (uint32_t i : {whole, partial}) {
    t.entries[i].body = 7;
    t.entries[i].has_rowid = true;
    t.entries[i].rowid = 5;
  }
  t.entries[whole].rank = 9;
  t.entries[whole].best_place = {4, 2, 100};
  t.entries[partial].rank = 1;
  t.entries[partial].best_place = {0, 3, 200};
  t.entries[partial].origin = 11;
  cand::merge_partial_records(t);
  ASSERT_EQ(t.entries[partial].merged_into, whole);
  EXPECT_EQ(t.entries[whole].rank, 1);
  EXPECT_EQ(where({t.entries[whole].best_place}), (std::vector<Where>{{0, 3, 200}}));
  EXPECT_EQ(t.entries[whole].origin, 11u);
}

// Entries over many blocks and growths of the slots: each found by its row
// and table, and only so.
TEST(CarveEntries, EachFoundByItsRowAndTable) {
  cand::EntryTable t;
  const uint32_t n = 10000;
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(cand::entry_add(t, scrambled(i / 2), static_cast<int>(i % 2) - 1), i);
    t.entries[i].rowid = i;
  }
  ASSERT_EQ(t.entries.size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t found = cand::entry_find(t, scrambled(i / 2), static_cast<int>(i % 2) - 1);
    ASSERT_EQ(found, i);
    EXPECT_EQ(t.entries[found].rowid, i);
  }
  EXPECT_EQ(cand::entry_find(t, scrambled(n), 0), cand::kNone);
  EXPECT_EQ(cand::entry_find(t, scrambled(1), 1), cand::kNone);
}
