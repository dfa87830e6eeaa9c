// Which frames recovery applies and why, worked out from the recovery rules
// for logs built frame by frame.
#include "decode/log/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "cli/start.h"
#include "decode/log/recovery_view.h"
#include "io/format.h"
#include "support.h"

namespace {

using fixture::Bytes;
using fixture::Log;

// Builds write-ahead logs frame by frame, damages or restarts them, and compares how recovery
// classifies their frames with strings worked out by hand. Most tests go through classify(), which
// writes the bytes to a temporary file, runs the recovery scan, then derives the same answer from
// the frame index and requires the two to agree. A Tally turns the records of either route into
// text, so records must reach it in frame order. The PastTheEnd tests run the whole command
// instead and search what it prints.
struct Classified {
  std::string states;        // "state" or "state:reason" per frame, comma-separated
  std::string transactions;  // "first-last state db_size pages" per transaction
  walscope::RecoverySummary summary;
};

// States and transactions, built up frame by frame.
struct Tally {
  Classified c;
  // Carries the open transaction from one record to the next, so a Tally serves one pass over one
  // log.
  walscope::TransactionCutter cutter;
  walscope::Transaction t;
  // Formats t, so it has to run right after a cutter call that returned true. Frames 1 and 2
  // committing a database of 5 pages become "1-2 applied 5 2".
  void add_transaction() {
    c.transactions += (c.transactions.empty() ? "" : ", ") + std::to_string(t.first_frame) + "-" +
                      std::to_string(t.last_frame) + " " + transaction_state_name(t.state) + " " +
                      std::to_string(t.db_size) + " " + std::to_string(t.pages);
  }
  void add(const walscope::FrameRecord& r) {
    const char* reason = walscope::reason_name(r.reason);
    // reason_name gives null for a frame without a reason, and then the state stands alone:
    // "current", but "stale:salt".
    c.states += (c.states.empty() ? "" : ",") + std::string(walscope::state_name(r.state)) +
                (reason ? std::string(":") + reason : "");
    if (walscope::transaction_add(cutter, r, t)) add_transaction();
  }
  // The last transaction may still be open when the records run out, so this has to be called once
  // after the last add. With no records at all the states string stays empty.
  Classified finish() {
    if (walscope::transaction_finish(cutter, t)) add_transaction();
    return c;
  }
};

// Compares field by field so that a failure names the field. A field added to RecoverySummary
// needs its own line here, or the view of the index goes unchecked for it.
void expect_same_summary(const walscope::RecoverySummary& a, const walscope::RecoverySummary& b) {
  EXPECT_EQ(a.header, b.header);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.applied_frames, b.applied_frames);
  EXPECT_EQ(a.applied_transactions, b.applied_transactions);
  EXPECT_EQ(a.pages, b.pages);
  EXPECT_EQ(a.db_size, b.db_size);
  for (int i = 0; i < walscope::kFrameStates; ++i) EXPECT_EQ(a.states[i], b.states[i]) << i;
  EXPECT_EQ(a.trailing_bytes, b.trailing_bytes);
}

// Frames 1..end (-1: all) by a recovery scan that stops at `end`. The
// recovery words derive the same from the index of the whole log: that view
// must agree on every state, transaction and count.
Classified classify(const Bytes& log, int end = -1) {
  // The directory lasts until the function returns, so the log file is still there when
  // close_inputs runs.
  test::TempDir dir;
  std::string path = dir.write("log", log);
  walscope::StartRequest request;
  request.log_path = path.c_str();
  walscope::Inputs inputs;
  EXPECT_NE(walscope::open_inputs(request, inputs), walscope::StartResult::failed);
  // A negative end stands for the whole log. Zero is a real limit and gives no frames.
  int last = end < 0 ? inputs.log.frame_count : end;
  walscope::RecoveryScan scan;
  EXPECT_TRUE(walscope::recovery_begin(scan, inputs.log, last));
  Tally scanned;
  walscope::FrameRecord r;
  while (walscope::recovery_next(scan, r)) scanned.add(r);
  Classified c = scanned.finish();
  // Copied after the loop, so that it covers all the frames the scan returned.
  c.summary = scan.summary;

  walscope::RecoveryView view;
  // The limit goes to recovery_view and not to the index. A small end therefore also tests that
  // commits behind it do not change the states of the frames before it.
  const walscope::FrameIndex* index = walscope::need_frame_index(inputs);
  EXPECT_TRUE(index && walscope::recovery_view(*index, last, view));
  // The function returns a value, so it cannot use the ASSERT macros, and a failed EXPECT goes on.
  // The pointer is tested again here so that a missing index is reported without being used, and
  // close_inputs still runs.
  if (index) {
    Tally derived;
    // Frames are numbered from 1. The loop goes by the view's own count, so a wrong count also
    // shows as a states string of another length.
    for (int k = 1; k <= view.summary.frames; ++k) derived.add(walscope::view_frame(view, k));
    Classified v = derived.finish();
    EXPECT_EQ(v.states, c.states) << "the view of the index";
    EXPECT_EQ(v.transactions, c.transactions) << "the view of the index";
    expect_same_summary(view.summary, c.summary);
  }
  walscope::close_inputs(inputs);
  return c;
}

// The image is fixed at 1024 bytes and so fits logs of that page size. Tests with other page sizes
// make their own images.
Bytes page_image(uint32_t page, uint32_t version) {
  return fixture::row_page(1024, page, version);
}

// One frame to append. A db_size other than zero makes it a commit that leaves the database at
// that many pages; zero leaves the transaction open.
struct FramePlan {
  uint32_t page;
  uint32_t db_size;
};

void add_frames(Log& log, const std::vector<FramePlan>& frames) {
  // Being static, the version goes on rising across calls and tests, so the image bytes depend on
  // which tests ran before. Expected values must rest on states and counts, not on image content.
  static uint32_t version = 0;
  for (const FramePlan& f : frames)
    fixture::add_frame(log, {f.page, f.db_size}, page_image(f.page, ++version));
}

// The page size has to stay equal to the one in page_image.
Log new_recovery_log() {
  return fixture::new_log(fixture::recovery_options(1024));
}

TEST(Recovery, TheExampleLogRestartedAfterACheckpoint) {
  // Second generation: pages 2 and 5 committed (db 5), 1 and 3 unfinished;
  // frames 5 to 7 are the first generation's, past the break.
  Classified c = classify(fixture::recovery_log());
  EXPECT_EQ(c.states,
            "current,current,uncommitted,uncommitted,stale:salt,stale:earlier-generation,"
            "stale:earlier-generation");
  // Frame 5 stands apart from frames 6 and 7 because it is a commit itself, of 4 pages, and a
  // commit ends its transaction even among stale frames.
  EXPECT_EQ(c.transactions, "1-2 applied 5 2, 3-4 uncommitted 0 2, 5-5 stale 4 1, 6-7 stale 4 2");
  const walscope::RecoverySummary& s = c.summary;
  EXPECT_EQ(s.header, walscope::HeaderVerdict::ok);
  EXPECT_EQ(s.applied_frames, 2);
  EXPECT_EQ(s.applied_transactions, 1);
  EXPECT_EQ(s.pages, 2);
  EXPECT_EQ(s.db_size, 5u);
  EXPECT_EQ(s.trailing_bytes, 0);
}

TEST(Recovery, BreaksAndTheirReasons) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;  // applied to a log of five frames
    const char* states;
    int applied;
  };
  // Frames: page 1, 2 (commit db 2), 3, 2, 4 (commit db 4).
  const size_t f4 = fixture::frame_at(1024, 4);
  // In a frame header salt-1 ends at byte 11, salt-2 at byte 15 and the second checksum word at
  // byte 23; the image starts at byte 24. The log header takes 32 bytes, so 32 + 19 is in frame
  // 1's checksum. Flipping the last bit of salt-1 turns 731798529 into 731798528, a lower value as
  // an earlier generation has, so that frame is stale; a changed salt-2 makes it invalid.
  const Case cases[] = {
      {"intact", [](Bytes&) {}, "current,superseded,current,current,current", 5},
      {"image byte of frame 4", [&](Bytes& b) { b[f4 + 24 + 500] ^= 1; },
       "current,current,uncommitted,invalid:checksum,invalid:after-break", 2},
      {"salt-2 of frame 4", [&](Bytes& b) { b[f4 + 15] ^= 1; },
       "current,current,uncommitted,invalid:salt,invalid:after-break", 2},
      {"salt-1 of frame 4", [&](Bytes& b) { b[f4 + 11] ^= 1; },
       "current,current,uncommitted,stale:salt,invalid:after-break", 2},
      {"page number of frame 4", [&](Bytes& b) { fixture::put_be32(b, f4, 0); },
       "current,current,uncommitted,invalid:page-zero,invalid:after-break", 2},
      {"second stored checksum word of frame 4", [&](Bytes& b) { b[f4 + 23] ^= 1; },
       "current,current,uncommitted,invalid:checksum,invalid:after-break", 2},
      {"stored checksum of frame 1", [](Bytes& b) { b[32 + 19] ^= 1; },
       "invalid:checksum,invalid:after-break,invalid:after-break,invalid:after-break,"
       "invalid:after-break",
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Log log = new_recovery_log();
    // Frame 4 rewrites page 2, which supersedes frame 2 in the intact log. When frame 4 is
    // damaged, the commit in frame 5 is lost with it, so frame 2 is current again and the intact
    // frame 3 is left uncommitted.
    add_frames(log, {{1, 0}, {2, 2}, {3, 0}, {2, 0}, {4, 4}});
    // The damage comes after all frames are added, so the stored checksums still describe the
    // undamaged bytes.
    k.damage(log.bytes);
    Classified c = classify(log.bytes);
    EXPECT_EQ(c.states, k.states);
    EXPECT_EQ(c.summary.applied_frames, k.applied);
  }
}

// An open transaction whose writer rewrote one of its own frames in place:
// that frame fails its checksum, later frames of the generation follow the
// break, and frames with a page number and zero salts and checksums are the
// transaction's too, their checksums pending. Anything else keeps its
// classification.
TEST(Recovery, FramesWithChecksumsPendingAfterAnInPlaceRewrite) {
  struct Case {
    const char* name;
    std::function<void(Log&)> tail;  // after frames 1, 2 (commit db 2), 3, 4
    const char* states;
    const char* transactions;
  };
  auto pending = [](Log& log, uint32_t page) {
    fixture::add_pending_frame(log, page, page_image(page, 900 + page));
  };
  // Appends a frame as the generation before would have left it, with salt-1 one lower. The salt
  // is put back afterwards, so that frames added later belong to the current generation again.
  auto other_generation = [](Log& log, uint32_t page) {
    uint32_t salt1 = log.salt1;
    log.salt1 = salt1 - 1;
    fixture::add_frame(log, {page, 0}, page_image(page, 800));
    log.salt1 = salt1;
  };
  // Frames with pending checksums have zero salts, so salt-1 changes in front of them and cuts the
  // list there. That is why the second case has 3-4 and 5-6 as two entries although both are
  // uncommitted.
  const Case cases[] = {
      {"frame 3 rewritten, two pending",
       [&](Log& log) {
         fixture::rewrite_image_in_place(log, 3, page_image(3, 700));
         pending(log, 5);
         pending(log, 2);
       },
       "current,current,invalid:checksum,invalid:after-break,uncommitted:checksums-pending,"
       "uncommitted:checksums-pending",
       "1-2 applied 2 2, 3-4 invalid 0 2, 5-6 uncommitted 0 2"},
      {"the pending frames right after the last valid one",
       [&](Log& log) {
         pending(log, 5);
         pending(log, 6);
       },
       "current,current,uncommitted,uncommitted,uncommitted:checksums-pending,"
       "uncommitted:checksums-pending",
       "1-2 applied 2 2, 3-4 uncommitted 0 2, 5-6 uncommitted 0 2"},
      {"an earlier generation's frame ends the transaction",
       [&](Log& log) {
         // The break is now at frame 4, so frame 3 stays valid and merely lacks its commit. Frame
         // 7 is built just like frame 5, yet it is stale, because the older frame 6 has ended the
         // transaction.
         fixture::rewrite_image_in_place(log, 4, page_image(4, 700));
         pending(log, 5);
         other_generation(log, 6);
         pending(log, 7);
       },
       "current,current,uncommitted,invalid:checksum,uncommitted:checksums-pending,"
       "stale:earlier-generation,stale:earlier-generation",
       "1-2 applied 2 2, 3-3 uncommitted 0 1, 4-4 invalid 0 1, 5-5 uncommitted 0 1, "
       "6-6 stale 0 1, 7-7 stale 0 1"},
      {"a break of another salt is no rewrite",
       [&](Log& log) {
         // Here the chain breaks on a salt and not on a checksum. Nothing points to a rewritten
         // frame, so the pending frame behind it is not counted as part of the open transaction.
         other_generation(log, 5);
         pending(log, 6);
       },
       "current,current,uncommitted,uncommitted,stale:salt,stale:earlier-generation",
       "1-2 applied 2 2, 3-4 uncommitted 0 2, 5-5 stale 0 1, 6-6 stale 0 1"},
      // A zeroed frame (page zero) is none of the transaction's and ends it.
      {"a frame of page zero ends it",
       [&](Log& log) {
         fixture::rewrite_image_in_place(log, 3, page_image(3, 700));
         // Page 0 gives a frame whose page number is zero as well as its salts. It stays on the
         // invalid side of the break, and the proper pending frame after it no longer counts.
         pending(log, 0);
         pending(log, 5);
       },
       "current,current,invalid:checksum,invalid:after-break,invalid:after-break,"
       "stale:earlier-generation",
       "1-2 applied 2 2, 3-4 invalid 0 2, 5-5 invalid 0 1, 6-6 stale 0 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Log log = new_recovery_log();
    // Frames 3 and 4 have no commit, so each case begins with an open transaction behind an
    // applied one.
    add_frames(log, {{1, 0}, {2, 2}, {3, 0}, {4, 0}});
    k.tail(log);
    Classified c = classify(log.bytes);
    EXPECT_EQ(c.states, k.states);
    EXPECT_EQ(c.transactions, k.transactions);
    // No tail adds a commit, so the applied part ends at frame 2 in all the cases.
    EXPECT_EQ(c.summary.applied_frames, 2);
  }
}

TEST(Recovery, LogsLongerThanOneReadChunk) {
  // 300 frames of 1048 bytes: past the first 256 KiB read (frame 251
  // straddles its end). A commit every 10 frames; pages 1..300.
  constexpr int kFrames = 300;
  // Frame 251 starts at 32 + 250 x 1048 = 262032 and the first 256 KiB end at 262144, inside its
  // image. The applied count falls back to the last commit before the damage: 250 for frame 251,
  // 280 for frame 285.
  const struct {
    const char* name;
    int damaged;  // frame whose image byte is flipped, or 0
    int applied;
  } cases[] = {{"intact", 0, 300}, {"straddling frame", 251, 250}, {"past the chunk", 285, 280}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Log log = new_recovery_log();
    for (int f = 1; f <= kFrames; ++f) {
      uint32_t page = static_cast<uint32_t>(f);
      // A commit gives its own page number as the database size, and no page is written twice. So
      // no applied frame is superseded, and the size after recovery equals the number of applied
      // frames.
      fixture::add_frame(log, {page, f % 10 == 0 ? page : 0}, page_image(page, page));
    }
    // Guards the premise of the test: a log that fits into one read would pass without crossing a
    // chunk.
    ASSERT_GT(log.bytes.size(), size_t{256} * 1024);
    if (k.damaged) log.bytes[fixture::frame_at(1024, k.damaged) + 24 + 1000] ^= 1;
    std::string expected;
    for (int f = 1; f <= kFrames; ++f) {
      // The order of the conditions matters. With frame 285 damaged, 1 to 280 are current, 281 to
      // 284 uncommitted, 285 has the bad checksum and the rest follow the break. With frame 251
      // damaged nothing is uncommitted, since frame 250 is a commit.
      const char* state = f <= k.applied                ? "current"
                          : !k.damaged || f < k.damaged ? "uncommitted"
                          : f == k.damaged              ? "invalid:checksum"
                                                        : "invalid:after-break";
      expected += (f > 1 ? "," : "") + std::string(state);
    }
    Classified c = classify(log.bytes);
    EXPECT_EQ(c.states, expected);
    EXPECT_EQ(c.summary.applied_frames, k.applied);
    EXPECT_EQ(c.summary.db_size, static_cast<uint32_t>(k.applied));
  }
}

TEST(Recovery, IndexesLongerThanOneBlockOfFrames) {
  // The frame index keeps its frames in blocks of 65,536 and the scan's
  // copy of the valid ones goes block by block: 70,000 frames of 512-byte
  // pages, a commit every 8, and a damaged frame in the second block.
  test::TempDir dir;
  std::string path = dir.path("big");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(out);
  constexpr int64_t kFrames = 70000;
  // The size asked for is the 32-byte header and 70,000 frames of 536 bytes, 37,520,032 bytes in
  // all.
  ASSERT_TRUE(fixture::write_big_recovery_log(out, 32 + kFrames * (512 + 24), 512, 300, 400));
  // Buffered data may reach the file only at this call, so its result is checked as well; a short
  // file would change the number of frames.
  ASSERT_EQ(std::fclose(out), 0);
  Bytes log = test::read_file(path);
  // Zero leaves the log intact. Frame 69001 comes right after the commit in frame 69000 (8625 x
  // 8), so damage there loses just the frames from 69001 on.
  for (int damaged : {0, 69001}) {
    SCOPED_TRACE(damaged);
    Bytes bytes = log;
    if (damaged) bytes[fixture::frame_at(512, damaged) + 24 + 100] ^= 1;
    Classified c = classify(bytes);
    EXPECT_EQ(c.summary.frames, kFrames);
    // The division rounds down to the last commit. 70,000 is a multiple of 8, so the intact log
    // applies in full.
    EXPECT_EQ(c.summary.applied_frames, damaged ? 69000 : kFrames / 8 * 8);
  }
}

TEST(Recovery, ZeroedFramesAfterALengtheningTruncateAreInvalid) {
  Log log = new_recovery_log();
  add_frames(log, {{1, 1}, {2, 2}});
  // The file grows to where frame 5 would start, which adds exactly two frames of zeros and no
  // trailing bytes.
  log.bytes.resize(fixture::frame_at(1024, 5), 0);
  Classified c = classify(log.bytes);
  // The zero salts give the reason for frame 3, although its page number is zero too. Both zeroed
  // frames carry page 0, so their entry in the transaction list counts one page for two frames.
  EXPECT_EQ(c.states, "current,current,invalid:salt,invalid:after-break");
  EXPECT_EQ(c.transactions, "1-1 applied 1 1, 2-2 applied 2 1, 3-4 invalid 0 1");
  EXPECT_EQ(c.summary.applied_transactions, 2);
}

TEST(Recovery, HeadersThatDoNotCountApplyNothing) {
  struct Case {
    fixture::LogOptions options;
    walscope::HeaderVerdict verdict;
  };
  // Starts from options recovery accepts and applies one change, so that the verdict has a single
  // cause.
  auto with = [](auto change) {
    fixture::LogOptions o = fixture::recovery_options(1024);
    change(o);
    return o;
  };
  // The low bytes of 0x01000400 are 0x400, a good page size of 1024, so that case fails just
  // because of its top byte.
  const Case cases[] = {
      {with([](auto& o) { o.magic = 0x377f0684; }), walscope::HeaderVerdict::magic},
      {with([](auto& o) { o.format = 3007001; }), walscope::HeaderVerdict::format},
      // The whole field counts: a top byte start-up ignores, 1000, below 512, above 65536.
      {with([](auto& o) { o.page_size_field = 0x01000400; }), walscope::HeaderVerdict::page_size},
      {with([](auto& o) { o.page_size = 1000; }), walscope::HeaderVerdict::page_size},
      {with([](auto& o) { o.page_size = 256; }), walscope::HeaderVerdict::page_size},
      {with([](auto& o) { o.page_size = 131072; }), walscope::HeaderVerdict::page_size},
      {with([](auto& o) { o.valid_header_checksum = false; }),
       walscope::HeaderVerdict::header_checksum},
      {with([](auto& o) { o.magic = fixture::kMagicBig; }), walscope::HeaderVerdict::ok},
      // The smallest and largest page sizes; 65536 is stored whole (00 01 00 00),
      // and a field of 1 is one-byte pages, not 65536.
      {with([](auto& o) { o.page_size = 512; }), walscope::HeaderVerdict::ok},
      {with([](auto& o) { o.page_size = 65536; }), walscope::HeaderVerdict::ok},
      {with([](auto& o) { o.page_size = 1; }), walscope::HeaderVerdict::page_size},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(walscope::header_verdict_name(k.verdict));
    Log log = fixture::new_log(k.options);
    // The image takes its size from the log, since the page sizes here run from 1 to 131072. Both
    // frames are commits of different pages, so both are current once the header counts.
    for (uint32_t page = 1; page <= 2; ++page)
      fixture::add_frame(log, {page, page}, Bytes(log.page_size, static_cast<uint8_t>(page)));
    Classified c = classify(log.bytes);
    EXPECT_EQ(c.summary.header, k.verdict);
    bool ok = k.verdict == walscope::HeaderVerdict::ok;
    // Frames under a rejected header are still counted and listed, with the header as their
    // reason.
    EXPECT_EQ(c.states, ok ? "current,current" : "invalid:header,invalid:header");
    EXPECT_EQ(c.summary.applied_frames, ok ? 2 : 0);
  }
}

TEST(Recovery, EndLooksAtTheLogAsItStoodWhenFrameNWasWritten) {
  // Frames: page 1, 2 (commit 2), 2, 3 (commit 3), 1; then 60 torn bytes.
  Log log = new_recovery_log();
  add_frames(log, {{1, 0}, {2, 2}, {2, 0}, {3, 3}, {1, 0}});
  // Sixty bytes are less than a frame of 1048, so they stay trailing bytes.
  log.bytes.resize(log.bytes.size() + 60, 0xab);
  // Frame 3 rewrites page 2, but frame 2 stays current at end 3, because the newer image counts
  // only once frame 4 commits it. The trailing bytes appear just at end 5, where the whole log is
  // looked at.
  const struct {
    int end;
    const char* states;
    int applied;
    uint32_t db_size;
    int64_t trailing;
  } cases[] = {
      {0, "", 0, 0, 0},
      {1, "uncommitted", 0, 0, 0},
      {2, "current,current", 2, 2, 0},
      {3, "current,current,uncommitted", 2, 2, 0},
      {4, "current,superseded,current,current", 4, 3, 0},
      {5, "current,superseded,current,current,uncommitted", 4, 3, 60},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.end);
    Classified c = classify(log.bytes, k.end);
    EXPECT_EQ(c.states, k.states);
    EXPECT_EQ(c.summary.applied_frames, k.applied);
    EXPECT_EQ(c.summary.db_size, k.db_size);
    EXPECT_EQ(c.summary.trailing_bytes, k.trailing);
  }
}

TEST(Recovery, EndBeforeACommitThatShrinksTheDatabase) {
  // Frames: page 3 (commit of 3 pages), page 1 (commit of 2 pages). Page 3
  // lies past the end once the second commit applies.
  Log log = new_recovery_log();
  add_frames(log, {{3, 3}, {1, 2}});
  // At end 1 the database has 3 pages and page 3 is its last. At end 2 it has 2 pages, so frame 1
  // drops out although no later frame carries page 3; the count of pages is 1, not 2.
  const struct {
    int end;
    const char* states;
    int64_t pages;
    uint32_t db_size;
  } cases[] = {
      {0, "", 0, 0},
      {1, "current", 1, 3},
      {2, "superseded:past-end,current", 1, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.end);
    Classified c = classify(log.bytes, k.end);
    EXPECT_EQ(c.states, k.states);
    EXPECT_EQ(c.summary.pages, k.pages);
    EXPECT_EQ(c.summary.db_size, k.db_size);
  }
}

TEST(Recovery, TransactionsAreCutWhereSaltOneOrTheGroupChanges) {
  // Three generations, each cut shorter: gen 3 (2 frames, one commit) over
  // gen 2's frames 3 to 5 (no commit among them) over gen 1's frames 6 and 7.
  Log log = new_recovery_log();
  add_frames(log, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 7}});
  // Writing starts again at frame 1. Each run is shorter than the one before it, which leaves the
  // tail of the older run in the file: frames 6 and 7 here, and later frames 3 to 5 of this run.
  fixture::restart_log(log, 0x22222222);
  add_frames(log, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}});
  fixture::restart_log(log, 0x33333333);
  add_frames(log, {{8, 8}, {9, 0}});
  Classified c = classify(log.bytes);
  EXPECT_EQ(c.states,
            "current,uncommitted,stale:salt,stale:earlier-generation,stale:earlier-generation,"
            "stale:earlier-generation,stale:earlier-generation");
  // Frames 3 to 5 stay together although their reasons differ. Between frames 5 and 6 the state
  // and the reason are the same, and the change of salt-1 alone makes the cut.
  EXPECT_EQ(c.transactions, "1-1 applied 8 1, 2-2 uncommitted 0 1, 3-5 stale 0 3, 6-7 stale 7 2");
}

// Frames of pages past the committed size, in the words that show them.

// Pages 1..5 committed at size 5, then pages 2 and 1 committed at size 2:
// the frames of pages 3, 4 and 5 are no reader's.
fixture::Log shrinking_log() {
  // Pages 1 and 2 get newer frames within the new size, while pages 3 to 5 have no newer frame;
  // the two ways of being superseded can so be told apart.
  return test::counting_log({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 5}, {2, 0}, {1, 2}});
}

TEST(PastTheEnd, FramesOfPagesPastTheCommittedSizeAreSuperseded) {
  test::TempDir dir;
  std::string path = dir.write("log", shrinking_log().bytes);
  test::RunResult r = test::run_in_process({"ws", path, "frames"});
  EXPECT_EQ(r.status, 0);
  // Frames 1 and 2 are replaced by frames 7 and 6 and show no reason; the frames of pages 3 to 5
  // show past-end. Joining the rows into one string also checks that they follow each other
  // directly.
  std::string expected = test::frame_row(1, 1, 0, "superseded") +
                         test::frame_row(2, 2, 0, "superseded") +
                         test::frame_row(3, 3, 0, "superseded", "past-end") +
                         test::frame_row(4, 4, 0, "superseded", "past-end") +
                         test::frame_row(5, 5, 5, "superseded", "past-end") +
                         test::frame_row(6, 2, 0, "current") + test::frame_row(7, 1, 2, "current");
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Distinct pages applied: 2\n"), std::string::npos);
  EXPECT_NE(r.out.find("Frames by state: current 2, superseded 5,"), std::string::npos);

  r = test::run_in_process({"ws", path, "page=4", "page=2", "stats", "commits"});
  EXPECT_NE(r.out.find("page 4 lies past the end of the database (2 pages)\n"), std::string::npos);
  // A page past the end must not also be reported as taken from a frame or from the database file.
  EXPECT_EQ(r.out.find("Reader takes page 4"), std::string::npos);
  EXPECT_NE(r.out.find("Reader takes page 2 from frame 6\n"), std::string::npos);
  EXPECT_NE(r.out.find("Distinct pages applied: 2\n"), std::string::npos);
  // commits counts every page its frames carry.
  EXPECT_NE(r.out.find("      1        5          5        5  applied\n"
                       "      6        7          2        2  applied\n"),
            std::string::npos);

  r = test::run_in_process({"ws", "--json", path, "page=4", "frames", "stats"});
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  EXPECT_NE(r.out.find(R"({"type":"page","page":4,"reader_frame":null,"past_end":true})"),
            std::string::npos);
  EXPECT_NE(r.out.find(R"("state":"superseded","reason":"past-end"})"), std::string::npos);
  // More than one object has a pages field, so the line of the right type is picked out first.
  EXPECT_NE(test::first_line_with(r.out, R"("type":"recovery")").find(R"("pages":2,)"),
            std::string::npos);
  EXPECT_NE(test::first_line_with(r.out, R"("type":"stats")").find(R"("pages":2,)"),
            std::string::npos);
}

TEST(PastTheEnd, TheCommitThatEndLeavesSetsTheSize) {
  test::TempDir dir;
  std::string path = dir.write("log", shrinking_log().bytes);
  // Leaving out frame 7 removes the commit that shrinks the database. Frame 6 is then unfinished,
  // the size is back at 5 pages, and page 4 can be read again.
  test::RunResult r = test::run_in_process({"ws", "--end=6", path, "frames", "page=4"});
  EXPECT_NE(r.out.find(test::frame_row(4, 4, 0, "current")), std::string::npos);
  EXPECT_NE(r.out.find("Distinct pages applied: 5\n"), std::string::npos);
  EXPECT_NE(r.out.find("Reader takes page 4 from frame 4\n"), std::string::npos);
}

TEST(PastTheEnd, RebuildStillTakesOnlyPagesWithinTheSize) {
  test::TempDir dir;
  fixture::Log log = shrinking_log();
  std::string path = dir.write("log", log.bytes);
  test::RunResult r = test::run_in_process({"ws", path, "rebuild=" + dir.path("out")});
  EXPECT_EQ(r.status, 0);
  // Page 1 from frame 7, page 2 from frame 6.
  Bytes expected = test::frame_image(log.bytes, 1024, 7);
  Bytes second = test::frame_image(log.bytes, 1024, 6);
  // The output goes by page number and not by frame number: page 1 comes first although its frame
  // is the later one. Two images of 1024 bytes make up the whole file, so pages 3 to 5 must be
  // absent.
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(test::read_file(dir.path("out")), expected);
}

}  // namespace
