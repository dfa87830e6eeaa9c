// Snapshots of the database at a commit: which frame or file supplies each
// page, the size at the commit, and the database header that page 1 holds.
#include "decode/state/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/start.h"
#include "decode/log/frame_index.h"
#include "io/database_header.h"
#include "support.h"

namespace {

using fixture::Bytes;
using walscope::PageOrigin;

// The recovery example opened as the tool opens it: generation two holds
// frame 1 (page 2), frame 2 (page 5, commit of 5 pages), then frames 3
// (page 1) and 4 (page 3) uncommitted; frames 5 to 7 are stale.
class RecoveryPair : public ::testing::Test {
 protected:
  // The request carries raw c_str() pointers, so both path strings have to stay alive until
  // open_inputs returns. The ASSERTs stop the setup at the first failure, and gtest then skips the
  // test body, so no test runs on half-opened inputs.
  void SetUp() override {
    std::string log = dir_.write("log", fixture::recovery_log());
    std::string db = dir_.write("db", fixture::recovery_database());
    walscope::StartRequest request;
    request.log_path = log.c_str();
    request.options.db_path = db.c_str();
    ASSERT_EQ(walscope::open_inputs(request, inputs_), walscope::StartResult::ready);
    ASSERT_EQ(inputs_.log.page_size, 1024);
    ASSERT_EQ(inputs_.log.frame_count, 7);
    // The tests read the index through index_, so it has to be built here, after the inputs are
    // open and before any test body runs.
    ASSERT_TRUE(walscope::need_frame_index(inputs_));
  }
  // gtest calls this even when an ASSERT in SetUp failed, so close_inputs can meet inputs that
  // were never fully opened.
  void TearDown() override { walscope::close_inputs(inputs_); }
  // Where each page 1..pages of the snapshot comes from: frame number, 0 for
  // the database file, -1 when missing.
  std::vector<int> origins(const walscope::Snapshot& s, uint32_t pages) {
    std::vector<int> out;
    // Pages count from 1. The caller may ask for more pages than the snapshot has, and those past
    // its end come out as -1.
    for (uint32_t p = 1; p <= pages; ++p) {
      // Starts at 0 for each page, so a page that no frame supplies can't show the frame number of
      // the page before it.
      int frame = 0;
      PageOrigin origin = walscope::snapshot_origin(s, p, frame);
      out.push_back(origin == PageOrigin::missing ? -1 : frame);
    }
    return out;
  }
  // Declared before inputs_ and therefore destroyed after it: the directory outlives the inputs
  // opened from it.
  test::TempDir dir_;
  walscope::Inputs inputs_;
  // These are references into inputs_, not copies, so they show what SetUp puts there after the
  // fixture has been constructed.
  walscope::DatabaseFile& db_ = inputs_.db;
  walscope::FrameIndex& index_ = inputs_.index;
};

// Frame 5 is the first stale one, so it is the break. Frames 3 and 4 come before it but end in no
// commit, which leaves frame 2 as the last commit. Searching back from 7 therefore passes 7 to 3
// and lands on 2, while from 1 there is no commit to find and the answer is 0. The transaction
// that frame 2 commits began at frame 1.
TEST_F(RecoveryPair, IndexKnowsTheBreakAndTheLastCommit) {
  EXPECT_EQ(index_.break_frame, 5);
  EXPECT_EQ(index_.last_commit, 2);
  EXPECT_EQ(walscope::commit_at_or_before(index_, 7), 2);
  EXPECT_EQ(walscope::commit_at_or_before(index_, 1), 0);
  EXPECT_EQ(walscope::transaction_start(index_, 2), 1);
  EXPECT_EQ(walscope::frame_info(index_, 6).state, walscope::FrameState::stale);
}

TEST_F(RecoveryPair, SnapshotTakesTheLatestAppliedFrameElseTheFile) {
  walscope::Snapshot at_commit, alone, tail;
  ASSERT_TRUE(walscope::snapshot_at(index_, &db_, 2, walscope::TextEncoding::unknown, at_commit));
  EXPECT_EQ(at_commit.db_pages, 5u);
  // Page 2 comes from frame 1 and page 5 from frame 2; pages 1, 3 and 4 fall through to the file.
  // Page 6 lies past the five pages of the commit, so it is missing although a file is given.
  EXPECT_EQ(origins(at_commit, 6), (std::vector<int>{0, 1, 0, 0, 2, -1}));
  // Commit 0 stands for the state before any frame: the database file on its own.
  ASSERT_TRUE(walscope::snapshot_at(index_, &db_, 0, walscope::TextEncoding::unknown, alone));
  EXPECT_EQ(alone.db_pages, 5u);  // the header's page count
  EXPECT_EQ(origins(alone, 5), (std::vector<int>{0, 0, 0, 0, 0}));
  // Frames 3 and 4 belong to no commit, so only an overlay can show them. They replace pages 1 and
  // 3, and the other pages keep the origin they have in at_commit.
  ASSERT_TRUE(walscope::snapshot_overlay(at_commit, 3, 4, tail));
  EXPECT_EQ(origins(tail, 5), (std::vector<int>{3, 1, 4, 0, 2}));
  // A frame past the break is never laid over, whatever the range asks.
  walscope::Snapshot past;
  // The range runs to 7 but the break is at 5, so only frames 3 and 4 take effect and the origins
  // match those of the overlay 3..4.
  ASSERT_TRUE(walscope::snapshot_overlay(at_commit, 3, 7, past));
  EXPECT_EQ(origins(past, 5), (std::vector<int>{3, 1, 4, 0, 2}));
}

TEST_F(RecoveryPair, ReadGivesTheBytesOfItsOrigin) {
  walscope::Snapshot s;
  ASSERT_TRUE(walscope::snapshot_at(index_, &db_, 2, walscope::TextEncoding::unknown, s));
  walscope::SnapshotPage page;
  ASSERT_TRUE(walscope::snapshot_read(s, 5, page));
  EXPECT_EQ(page.origin, PageOrigin::frame);
  Bytes log = fixture::recovery_log();
  // The page image follows the 24-byte frame header, so the comparison starts that far into frame
  // 2.
  size_t at = fixture::frame_at(1024, 2) + 24;
  EXPECT_EQ(Bytes(page.image.data(), page.image.data() + 1024),
            Bytes(log.begin() + at, log.begin() + at + 1024));
  // The same page object is used again: the second read has to replace both the origin and the
  // bytes left by the first.
  ASSERT_TRUE(walscope::snapshot_read(s, 4, page));
  EXPECT_EQ(page.origin, PageOrigin::database_file);
  Bytes db = fixture::recovery_database();
  EXPECT_EQ(Bytes(page.image.data(), page.image.data() + 1024),
            Bytes(db.begin() + 3 * 1024, db.begin() + 4 * 1024));
  // Neither frame 1 nor frame 2 writes page 1, so this header comes from the file. It reserves no
  // bytes, which makes the whole 1024 usable.
  EXPECT_TRUE(s.header.found);
  EXPECT_FALSE(s.header_assumed);
  EXPECT_EQ(s.usable_size, 1024);
}

// The file's pages are read in runs while they are wanted upwards or
// downwards (a walk that takes children last to first), with a few skipped:
// whatever the order, each read gives its own page's bytes.
TEST_F(RecoveryPair, FilePagesReadInAnyOrderGiveTheirOwnBytes) {
  Bytes db = fixture::recovery_database();
  // The orders cover straight down, down with gaps and then up, straight up, mixed jumps, and one
  // that returns to pages 5 and 1 after reading others.
  const std::vector<std::vector<uint32_t>> orders = {
      {5, 4, 3, 2, 1}, {5, 3, 1, 2, 4}, {1, 2, 3, 4, 5}, {4, 5, 1, 3, 2}, {5, 1, 4, 2, 3, 5, 1}};
  for (const std::vector<uint32_t>& order : orders) {
    // Each order gets a new snapshot, so its first read does not build on reads made through the
    // snapshot of the order before.
    walscope::Snapshot s;
    ASSERT_TRUE(walscope::snapshot_at(index_, &db_, 0, walscope::TextEncoding::unknown, s));
    for (uint32_t p : order) {
      walscope::SnapshotPage page;
      ASSERT_TRUE(walscope::snapshot_read(s, p, page));
      ASSERT_EQ(page.origin, PageOrigin::database_file);
      // Page p starts at (p - 1) * 1024: page 1 at 0, page 5 at 4096. The size_t factor makes the
      // product a size_t.
      size_t at = (p - 1) * size_t{1024};
      EXPECT_EQ(Bytes(page.image.data(), page.image.data() + 1024),
                Bytes(db.begin() + static_cast<std::ptrdiff_t>(at),
                      db.begin() + static_cast<std::ptrdiff_t>(at + 1024)))
          << "page " << p << " of order starting " << order[0] << "," << order[1];
    }
  }
}

TEST_F(RecoveryPair, WithoutTheDatabaseFilePagesAreMissingAndTheHeaderAssumed) {
  walscope::Snapshot s;
  ASSERT_TRUE(walscope::snapshot_at(index_, nullptr, 2, walscope::TextEncoding::unknown, s));
  // Only the two pages written by frames 1 and 2 can be supplied; the rest have no source, though
  // they lie within the five pages of the commit.
  EXPECT_EQ(origins(s, 5), (std::vector<int>{-1, 1, -1, -1, 2}));
  EXPECT_TRUE(s.header_assumed);
  // The snapshot settles on UTF-8 when page 1 is missing, whereas effective_text_encoding on its
  // own answers unknown in that case, as its table below shows.
  EXPECT_EQ(s.encoding, walscope::TextEncoding::utf8);
  walscope::Snapshot alone;
  ASSERT_TRUE(walscope::snapshot_at(index_, nullptr, 0, walscope::TextEncoding::unknown, alone));
  // With neither a commit nor a file there is nothing to take a size from, so the count is 0.
  EXPECT_EQ(alone.db_pages, 0u);
}

// Starts from a valid header of 4096-byte pages and a count of 10, then overwrites single bytes.
// Offsets are not checked, so they must lie inside the header, and a later pair for the same
// offset wins.
Bytes header_with(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  Bytes h = fixture::file_header(4096, 10);
  for (auto [at, value] : bytes) h[at] = value;
  return h;
}

TEST(DatabaseHeader, RecognisedByItsFieldsAlone) {
  // Bytes 16 and 17 hold the page size, high byte first: 0x10 0x00 is 4096 and 0x02 0x00 is 512.
  // Changing only byte 17 to 1 gives 0x1001, or 4097, which is no power of two. Since 65536 does
  // not fit in 16 bits, the value 1 stands for it. Byte 20 is the reserve taken off the page size:
  // 4096 - 32 = 4064. A header that is not recognised reports 0 for both sizes.
  struct Case {
    const char* what;
    Bytes bytes;
    bool found;
    int page_size;
    int usable;
  } cases[] = {
      {"plain", header_with({}), true, 4096, 4096},
      {"65536 written as 1", header_with({{16, 0}, {17, 1}}), true, 65536, 65536},
      {"512", header_with({{16, 2}, {17, 0}}), true, 512, 512},
      {"not a power of two", header_with({{16, 0x10}, {17, 1}}), false, 0, 0},
      {"256 is too small", header_with({{16, 1}, {17, 0}}), false, 0, 0},
      {"fraction changed", header_with({{22, 33}}), false, 0, 0},
      {"first bytes are not looked at", header_with({{0, 'X'}, {15, 0xff}}), true, 4096, 4096},
      {"reserved bytes", header_with({{20, 32}}), true, 4096, 4064},
      {"512 less 32 reserved: 480, enough", header_with({{16, 2}, {17, 0}, {20, 32}}), true, 512,
       480},
      {"512 less 33 reserved: 479, too few, the whole page",
       header_with({{16, 2}, {17, 0}, {20, 33}}), true, 512, 512},
  };
  for (const Case& c : cases) {
    walscope::DatabaseHeader h = walscope::decode_database_header(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(h.found, c.found) << c.what;
    EXPECT_EQ(h.page_size, c.page_size) << c.what;
    EXPECT_EQ(h.usable_size, c.usable) << c.what;
  }
  Bytes h = header_with({});
  // A header takes 100 bytes, so 99 are refused even though their content is valid.
  EXPECT_FALSE(walscope::decode_database_header(h.data(), 99).found);
}

// Pages read with another size than the header names keep its reserve only
// where at least 480 bytes are left.
TEST(DatabaseHeader, UsableSizeOfPagesOfAnotherSize) {
  Bytes h = header_with({{20, 100}});
  walscope::DatabaseHeader header = walscope::decode_database_header(h.data(), h.size());
  ASSERT_EQ(header.reserved, 100);
  // 1024 - 100 = 924 and 580 - 100 = 480, which is just enough. 579 - 100 would leave 479, so the
  // reserve is dropped and the whole page counts. A default header takes nothing off.
  EXPECT_EQ(walscope::usable_size_of(header, 1024), 924);
  EXPECT_EQ(walscope::usable_size_of(header, 580), 480);
  EXPECT_EQ(walscope::usable_size_of(header, 579), 579);
  EXPECT_EQ(walscope::usable_size_of(walscope::DatabaseHeader(), 512), 512);
}

TEST(DatabaseHeader, PageCountTrustedOnlyWhenValidForTheChangeCounter) {
  Bytes h = header_with({});
  fixture::put_be32(h, 24, 7);  // change counter
  fixture::put_be32(h, 92, 7);  // valid for
  // Captures h by reference, so each call decodes the header as the latest put_be32 left it.
  auto pages = [&](int64_t file_size) {
    return walscope::database_file_pages(walscope::decode_database_header(h.data(), h.size()),
                                         file_size, 4096);
  };
  // The two counters agree, so the header's count of 10 stands, although the file is only three
  // pages long.
  EXPECT_EQ(pages(3 * 4096), 10u);
  fixture::put_be32(h, 92, 6);
  // The counters now differ (7 and 6), so the file's length decides: 12388 / 4096 gives 3, and the
  // 100 bytes left over make no page.
  EXPECT_EQ(pages(3 * 4096 + 100), 3u);
  fixture::put_be32(h, 92, 7);
  // A stored count of 0 is not taken as a size even with matching counters; the length gives 2
  // instead.
  fixture::put_be32(h, 28, 0);
  EXPECT_EQ(pages(2 * 4096), 2u);
}

// --encoding stands over page 1; page 1's 4-byte field names 1 UTF-8,
// 2 UTF-16le, 3 UTF-16be, and any other value reads as UTF-8; without a
// page 1 nothing names one.
TEST(DatabaseHeader, TextEncodingFromTheOptionElsePageOne) {
  using walscope::TextEncoding;
  struct Case {
    const char* what;
    TextEncoding option;
    // Passed separately because a field of 0 can't tell a page 1 with no encoding set from having
    // no page 1: the first reads as UTF-8, the second as unknown.
    bool page_one;
    // The whole 4-byte value has to match. 0x02000000 would pass for 2 if the bytes were taken in
    // the wrong order, and 0x00000102 if only the last byte were looked at.
    uint32_t field;
    TextEncoding expected;
  } cases[] = {
      {"UTF-8", TextEncoding::unknown, true, 1, TextEncoding::utf8},
      {"UTF-16le", TextEncoding::unknown, true, 2, TextEncoding::utf16le},
      {"UTF-16be", TextEncoding::unknown, true, 3, TextEncoding::utf16be},
      {"not yet set", TextEncoding::unknown, true, 0, TextEncoding::utf8},
      {"past the three", TextEncoding::unknown, true, 4, TextEncoding::utf8},
      {"2 in a higher byte", TextEncoding::unknown, true, 0x02000000, TextEncoding::utf8},
      {"2 plus a higher byte", TextEncoding::unknown, true, 0x00000102, TextEncoding::utf8},
      {"no page 1", TextEncoding::unknown, false, 0, TextEncoding::unknown},
      {"the option over page 1", TextEncoding::utf16be, true, 2, TextEncoding::utf16be},
      {"the option over a field naming none", TextEncoding::utf16le, true, 9,
       TextEncoding::utf16le},
      {"the option without page 1", TextEncoding::utf8, false, 0, TextEncoding::utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes page = fixture::file_header(4096, 10, c.field);
    uint32_t field = walscope::text_encoding_field(page.data(), page.size());
    // The raw field comes back unchanged even when it names no encoding; turning it into one is
    // left to effective_text_encoding.
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(walscope::effective_text_encoding(c.option, c.page_one, field), c.expected);
  }
  // The field lies at bytes 56 to 59: fewer bytes hold none.
  Bytes page = fixture::file_header(4096, 10, 2);
  EXPECT_EQ(walscope::text_encoding_field(page.data(), 59), 0u);
  EXPECT_EQ(walscope::text_encoding_field(page.data(), 60), 2u);
}

}  // namespace

namespace {

// Two commits of page 2; the database file already holds the second image
// on page 2, as a checkpoint that ran before the files were copied leaves it.
TEST(DatabaseNewerThan, NamesTheLaterFrameTheFileAlreadyHolds) {
  constexpr int kPage = 1024;
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  Bytes first = fixture::row_page(kPage, 2, 1), second = fixture::row_page(kPage, 2, 2);
  // The braces give the page number and the database size at the commit. All three frames carry a
  // size of 3, so each is a commit of its own and any of them can serve as end_commit.
  fixture::add_frame(log, {2, 3}, first);
  fixture::add_frame(log, {3, 3}, fixture::row_page(kPage, 3, 1));
  fixture::add_frame(log, {2, 3}, second);
  // At commit 1, page 2 comes from frame 1, while the full state takes it from frame 3. If the
  // file already has frame 3's bytes, the answer is 3; if it has frame 1's, the answer is 0. With
  // end_commit 3 no later frame is left to find, so the same file gives 0.
  struct Case {
    const char* what;
    Bytes page2_in_file;
    int end_commit;
    int expected;
  } cases[] = {
      {"file holds frame 3's image", second, 1, 3},
      {"file holds the old image", first, 1, 0},
      {"end at the last commit", second, 3, 0},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    Bytes db = fixture::database_file(kPage, 3);
    // Page 2 starts one page into the file, at offset kPage.
    std::copy(c.page2_in_file.begin(), c.page2_in_file.end(), db.begin() + kPage);
    std::string log_path = dir.write("log", log.bytes), db_path = dir.write("db", db);
    walscope::StartRequest request;
    request.log_path = log_path.c_str();
    request.options.db_path = db_path.c_str();
    walscope::Inputs inputs;
    ASSERT_EQ(walscope::open_inputs(request, inputs), walscope::StartResult::ready);
    ASSERT_EQ(inputs.log.frame_count, 3);
    const walscope::FrameIndex* index = walscope::need_frame_index(inputs);
    ASSERT_TRUE(index);
    walscope::Snapshot at_end, full;
    ASSERT_TRUE(walscope::snapshot_at(*index, &inputs.db, c.end_commit,
                                      walscope::TextEncoding::unknown, at_end));
    // The second state covers every commit in the log, so comparing it with at_end brings out the
    // frames written after end_commit.
    ASSERT_TRUE(walscope::snapshot_at(*index, &inputs.db, index->last_commit,
                                      walscope::TextEncoding::unknown, full));
    EXPECT_EQ(walscope::database_newer_than(at_end, full), c.expected) << c.what;
    walscope::close_inputs(inputs);
  }
}

// Page 1 changes from commit to commit: each state reads the reserve and the
// encoding of its own page 1, whether made afresh, advanced or laid over
// another. The database file's page 1 has none reserved and UTF-8; frame 2
// writes 32 reserved and UTF-16le, frame 5 none and UTF-16be.
struct Expected {
  int usable;
  walscope::TextEncoding encoding;
};

class PageOneByState : public ::testing::Test {
 protected:
  static constexpr int kPage = 1024;
  // Byte 20 of page 1 is the reserve: 32 there leaves 1024 - 32 = 992 usable bytes.
  static Bytes page_one(int reserved, uint32_t encoding) {
    Bytes page = fixture::database_page(kPage, 1, 1, encoding);
    page[20] = static_cast<uint8_t>(reserved);
    return page;
  }
  void SetUp() override {
    fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
    fixture::add_frame(log, {2, 3}, fixture::row_page(kPage, 2, 1));
    // The commit size of 0 marks a frame that does not end its transaction. Frame 3 commits it, so
    // the commits in this log are 1, 3, 4 and 5, and the new page 1 first counts at commit 3.
    fixture::add_frame(log, {1, 0}, page_one(32, 2));
    fixture::add_frame(log, {3, 3}, fixture::row_page(kPage, 3, 1));
    fixture::add_frame(log, {2, 3}, fixture::row_page(kPage, 2, 2));
    fixture::add_frame(log, {1, 3}, page_one(0, 3));
    log_ = dir_.write("log", log.bytes);
    db_ = dir_.write("db", fixture::database_file(kPage, 3));
    walscope::StartRequest request;
    request.log_path = log_.c_str();
    request.options.db_path = db_.c_str();
    ASSERT_EQ(walscope::open_inputs(request, inputs_), walscope::StartResult::ready);
    ASSERT_TRUE(walscope::need_frame_index(inputs_));
    ASSERT_EQ(inputs_.index.last_commit, 5);
  }
  void TearDown() override { walscope::close_inputs(inputs_); }
  // Uses EXPECT, so one mismatch does not hide the others; the caller's SCOPED_TRACE tells which
  // case failed.
  static void expect_header(const walscope::Snapshot& s, Expected e) {
    EXPECT_TRUE(s.header.found);
    EXPECT_EQ(s.usable_size, e.usable);
    EXPECT_EQ(s.encoding, e.encoding);
  }
  test::TempDir dir_;
  std::string log_, db_;
  walscope::Inputs inputs_;
};

constexpr Expected kFromFile{1024, walscope::TextEncoding::utf8};
constexpr Expected kFromFrame2{992, walscope::TextEncoding::utf16le};
constexpr Expected kFromFrame5{1024, walscope::TextEncoding::utf16be};

TEST_F(PageOneByState, EachCommitReadsItsOwnPageOne) {
  // Commits 0 and 1 come before frame 2, so the file's page 1 still holds. Commit 4 writes only
  // page 2 and so keeps the page 1 of frame 2, until frame 5 replaces it.
  struct Case {
    int commit;
    Expected expected;
  } cases[] = {
      {0, kFromFile}, {1, kFromFile}, {3, kFromFrame2}, {4, kFromFrame2}, {5, kFromFrame5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit);
    walscope::Snapshot s;
    ASSERT_TRUE(walscope::snapshot_at(inputs_.index, &inputs_.db, c.commit,
                                      walscope::TextEncoding::unknown, s));
    expect_header(s, c.expected);
  }
}

TEST_F(PageOneByState, AnAdvancedStateReadsTheNewPageOne) {
  walscope::Snapshot s;
  ASSERT_TRUE(
      walscope::snapshot_at(inputs_.index, &inputs_.db, 1, walscope::TextEncoding::unknown, s));
  // Each step starts at the frame after the commit reached before it: 1, then 2..3, 4..4 and 5..5.
  // The middle step brings no page 1, so the values from frame 2 must survive it.
  struct Step {
    int first, commit;
    Expected expected;
  } steps[] = {{2, 3, kFromFrame2}, {4, 4, kFromFrame2}, {5, 5, kFromFrame5}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.commit);
    ASSERT_TRUE(walscope::snapshot_advance(s, step.first, step.commit));
    expect_header(s, step.expected);
  }
}

TEST_F(PageOneByState, AnOverlayReadsItsOwnPageOneElseItsBase) {
  struct Case {
    int base_commit, first, last;
    Expected expected;
  } cases[] = {
      {1, 2, 3, kFromFrame2},  // page 1 among the overlay's frames
      {1, 4, 4, kFromFile},    // the base's, from the file
      {3, 4, 4, kFromFrame2},  // the base's, from a frame
      {4, 5, 5, kFromFrame5},  // the overlay's over the base's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base_commit << " " << c.first << ".." << c.last);
    walscope::Snapshot base, overlay;
    ASSERT_TRUE(walscope::snapshot_at(inputs_.index, &inputs_.db, c.base_commit,
                                      walscope::TextEncoding::unknown, base));
    ASSERT_TRUE(walscope::snapshot_overlay(base, c.first, c.last, overlay));
    expect_header(overlay, c.expected);
  }
}

// --encoding stands over every page 1, whichever the state reads.
TEST_F(PageOneByState, TheEncodingOptionStandsOverEachPageOne) {
  // The page 1 of these three states names UTF-8, UTF-16le and UTF-16be in turn. Commits 3 and 5
  // are the telling ones, since at commit 0 the file names UTF-8 anyway.
  for (int commit : {0, 3, 5}) {
    walscope::Snapshot s;
    ASSERT_TRUE(
        walscope::snapshot_at(inputs_.index, &inputs_.db, commit, walscope::TextEncoding::utf8, s));
    EXPECT_EQ(s.encoding, walscope::TextEncoding::utf8) << commit;
  }
}

}  // namespace
