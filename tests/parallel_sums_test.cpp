// Frames summed apart (on a second thread) and joined in order give the
// running checksum, and recovery classifies frames as it does on one thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "cli/start.h"
#include "decode/log/recovery.h"
#include "io/checksum.h"
#include "io/format.h"
#include "io/stream_reader.h"
#include "support.h"

namespace {

using fixture::Bytes;

// Checks that checksums taken from zero over separate pieces, then joined in order, equal one
// running checksum, first on plain buffers and then through a frame stream with and without its
// helper thread. The stream tests write random logs and open them through OpenLog. The recovery
// test builds a log of two generations, damages one byte, and classifies it with and without the
// helper; expected_states works out the answer on its own, so the two runs cannot agree on a
// shared mistake. The generators have fixed seeds, which makes a failure repeatable.
Bytes random_bytes(std::mt19937& random, size_t size) {
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Frame k of a log of `page_size`: 24 header bytes and the page.
Bytes random_frame(std::mt19937& random, int page_size) {
  return random_bytes(random, 24 + static_cast<size_t>(page_size));
}

// 20, 1, 7 and 4100 are not multiples of the 8 bytes in a checksum unit, so pages that end partway
// through a unit are covered too.
constexpr int kPageSizes[] = {512, 65536, 20, 1, 7, 1000, 4096, 4100};

TEST(ParallelSums, FramesSummedApartAndJoinedEqualTheRunningChecksum) {
  std::mt19937 random(16);
  for (int page_size : kPageSizes) {
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(std::to_string(page_size) + (swapped ? " swapped" : " native"));
      // Both sides start from the same random sums, so the jump has to carry an earlier state
      // across the very first frame.
      fixture::Sums plain{static_cast<uint32_t>(random()), static_cast<uint32_t>(random())};
      walscope::ChecksumState joined{swapped, plain.s0, plain.s1};
      // The jump depends on the page size alone, so one serves all five frames.
      walscope::ChecksumJump jump = walscope::frame_jump(page_size);
      for (int k = 0; k < 5; ++k) {
        Bytes frame = random_frame(random, page_size);
        // The fixture's own running sums over the frame's first 8 bytes and page.
        plain = fixture::checksum(frame.data(), 8, swapped, plain);
        // Bytes 8 to 23 of the frame are left out: they hold the salts and the stored checksums,
        // which the sums do not cover.
        plain =
            fixture::checksum(frame.data() + 24, static_cast<size_t>(page_size), swapped, plain);
        // frame_sums is given no earlier state, so frames could be summed in any order; only the
        // joins have to follow frame order.
        walscope::FrameSums own = walscope::frame_sums(frame.data(), page_size, swapped);
        walscope::checksum_join(joined, jump, own.s0, own.s1);
        EXPECT_EQ(joined.s0, plain.s0) << "frame " << k;
        EXPECT_EQ(joined.s1, plain.s1) << "frame " << k;
      }
    }
  }
}

TEST(ParallelSums, AnySplitOfTheUnitsJoins) {
  std::mt19937 random(17);
  for (bool swapped : {false, true}) {
    for (int units : {1, 2, 63, 128, 129, 1000, 8193}) {
      SCOPED_TRACE(std::to_string(units) + (swapped ? " swapped" : " native"));
      Bytes data = random_bytes(random, static_cast<size_t>(units) * 8);
      // The cut falls anywhere from 0 to units inclusive, so either part may be empty.
      int cut = static_cast<int>(random() % static_cast<uint32_t>(units + 1));
      fixture::Sums whole = fixture::checksum(data.data(), data.size(), swapped, {3, 5});
      walscope::ChecksumState first{swapped, 3, 5};
      walscope::checksum_update(first, data.data(), cut * 8, false);
      // The second part starts from zero because the join adds in the effect of the state before
      // it; starting it from the first part's sums would count them twice.
      walscope::ChecksumState rest{swapped, 0, 0};
      walscope::checksum_update(rest, data.data() + cut * 8, (units - cut) * 8, false);
      // The jump spans the second part, not the first: with 63 units cut at 20, the first sums are
      // carried over 43 units.
      walscope::checksum_join(first, walscope::checksum_jump(units - cut), rest.s0, rest.s1);
      EXPECT_EQ(first.s0, whole.s0);
      EXPECT_EQ(first.s1, whole.s1);
    }
  }
}

TEST(ParallelSums, JumpOverNoUnitsLeavesTheState) {
  walscope::ChecksumState state{false, 7, 9};
  walscope::checksum_join(state, walscope::checksum_jump(0), 0, 0);
  EXPECT_EQ(state.s0, 7u);
  EXPECT_EQ(state.s1, 9u);
  // One unit: s0 += w0 + s1, s1 += w1 + s0 with zero words is [1 1; 1 2].
  walscope::checksum_join(state, walscope::checksum_jump(1), 0, 0);
  // The first sum becomes 7 + 9 = 16, and the second adds that new value: 9 + 16 = 25. Adding the
  // old 7 would give 16.
  EXPECT_EQ(state.s0, 16u);
  EXPECT_EQ(state.s1, 25u);
}

// The bytes opened as a log, as the tool opens one, for the life of the object.
class OpenLog {
 public:
  // The bytes must have a header that open_inputs accepts as ready, and page_size must be what
  // that header says.
  OpenLog(const Bytes& bytes, int page_size) {
    std::string path = dir_.write("log", bytes);
    walscope::StartRequest request;
    request.log_path = path.c_str();
    EXPECT_EQ(walscope::open_inputs(request, inputs_), walscope::StartResult::ready);
    EXPECT_EQ(inputs_.log.page_size, page_size);
  }
  ~OpenLog() { walscope::close_inputs(inputs_); }
  const walscope::LogFile& log() const { return inputs_.log; }

 private:
  // Members outlive the destructor's body, so the inputs are closed while the directory object
  // still exists.
  test::TempDir dir_;
  walscope::Inputs inputs_;
};

// A log header (not checked by the stream beyond its page size) and
// `frames` random frames.
Bytes random_log(std::mt19937& random, int page_size, int frames) {
  // 32 header bytes, then 24 bytes and a page per frame: 2000 frames of 512-byte pages take 32 +
  // 2000 * 536 = 1072032 bytes.
  Bytes log = random_bytes(random, 32 + static_cast<size_t>(frames) * (page_size + 24));
  // The page size goes big-endian into bytes 8 to 11, so 512 is stored as 0, 0, 2, 0. The rest of
  // the header stays random.
  for (int i = 0; i < 4; ++i)
    log[8 + i] = static_cast<uint8_t>(uint32_t(page_size) >> (24 - 8 * i));
  return log;
}

TEST(ParallelSums, StreamHandsOutEveryFrameInOrderWithItsSums) {
  std::mt19937 random(18);
  // Sizes give 489, 5957 and 3 frames a chunk: several chunks on each thread.
  const struct {
    // The chunk counts agree with 262144 bytes a chunk: 262144 / 536 = 489 whole frames, 262144 /
    // 44 = 5957 and 262144 / 65560 = 3. The last case, one frame and the zeros after it, fits in a
    // single chunk.
    int page_size, frames;
  } cases[] = {{512, 2000}, {20, 20000}, {65536, 13}, {4096, 1}};
  for (const auto& c : cases) {
    Bytes log = random_log(random, c.page_size, c.frames);
    OpenLog open_log(log, c.page_size);
    for (bool helper : {false, true}) {
      for (bool swapped : {false, true}) {
        SCOPED_TRACE(std::to_string(c.page_size) + (helper ? " helper" : " alone") +
                     (swapped ? " swapped" : " native"));
        walscope::FrameStream stream;
        // One frame past the file reads as zeros.
        ASSERT_TRUE(
            walscope::stream_open_summed(stream, open_log.log(), 1, c.frames + 1, swapped, helper));
        int k = 0, expected = 0;
        walscope::FrameSums sums;
        bool all_match = true;
        while (const uint8_t* frame = walscope::stream_next_summed(stream, k, sums)) {
          ++expected;
          ASSERT_EQ(k, expected);
          // Starts as zeros and is left so for the frame past the end, whose sums are then zero in
          // either byte order.
          Bytes want(static_cast<size_t>(c.page_size) + 24, 0);
          if (k <= c.frames) {
            size_t at = fixture::frame_at(c.page_size, k);
            std::copy(log.begin() + at, log.begin() + at + want.size(), want.begin());
          }
          // Summed from zero for each frame, since the stream hands out a frame's own sums and not
          // the running ones.
          fixture::Sums plain = fixture::checksum(want.data(), 8, swapped, {});
          plain = fixture::checksum(want.data() + 24, c.page_size, swapped, plain);
          bool match = std::equal(want.begin(), want.end(), frame) && sums.s0 == plain.s0 &&
                       sums.s1 == plain.s1;
          // Only the first differing frame is reported; one early slip could otherwise print
          // thousands of failures.
          if (!match && all_match) ADD_FAILURE() << "frame " << k << " differs";
          all_match = all_match && match;
        }
        // Catches a stream that ends too soon, which the checks inside the loop would miss.
        EXPECT_EQ(expected, c.frames + 1);
      }
    }
  }
}

TEST(ParallelSums, PlainReadsAfterSummedOnesGoOnInOrder) {
  std::mt19937 random(19);
  const int page_size = 512, frames = 2000;
  Bytes log = random_log(random, page_size, frames);
  OpenLog open_log(log, page_size);
  walscope::FrameStream stream;
  ASSERT_TRUE(walscope::stream_open_summed(stream, open_log.log(), 1, frames, false, true));
  int k = 0, expected = 0;
  walscope::FrameSums sums;
  // Summed through the first chunks, plain for a while, then summed again.
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(walscope::stream_next_summed(stream, k, sums));
  // With 489 frames a chunk, frame 700 lies in the second chunk (490 to 978) and frame 1300 in the
  // third (979 to 1467), so both changes of call happen partway through a chunk.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(walscope::stream_next(stream, k));
  expected = 1300;
  EXPECT_EQ(k, expected);
  while (const uint8_t* frame = walscope::stream_next_summed(stream, k, sums)) {
    ASSERT_EQ(k, ++expected);
    size_t at = fixture::frame_at(page_size, k);
    ASSERT_TRUE(std::equal(log.begin() + at, log.begin() + at + page_size + 24, frame));
    fixture::Sums plain = fixture::checksum(frame, 8, false, {});
    plain = fixture::checksum(frame + 24, page_size, false, plain);
    ASSERT_EQ(sums.s0, plain.s0) << k;
    ASSERT_EQ(sums.s1, plain.s1) << k;
  }
  EXPECT_EQ(expected, frames);
}

TEST(ParallelSums, StreamClosedEarlyStopsItsHelper) {
  std::mt19937 random(20);
  const int page_size = 512, frames = 3000;
  Bytes log = random_log(random, page_size, frames);
  OpenLog open_log(log, page_size);
  // Stops before any read, after one frame, on the last frame of the first chunk, on the first of
  // the second, and inside the fourth (1468 to 1956).
  for (int taken : {0, 1, 489, 490, 1500}) {
    walscope::FrameStream stream;
    ASSERT_TRUE(walscope::stream_open_summed(stream, open_log.log(), 1, frames, true, true));
    int k = 0;
    walscope::FrameSums sums;
    for (int i = 0; i < taken; ++i) ASSERT_TRUE(walscope::stream_next_summed(stream, k, sums));
    EXPECT_EQ(k, taken);
    // Opened again over another range, then dropped: the helpers stop and join.
    ASSERT_TRUE(walscope::stream_open_summed(stream, open_log.log(), 100, frames, true, true));
    ASSERT_TRUE(walscope::stream_next_summed(stream, k, sums));
    // The first frame is the new range's, so no chunk prepared for the old range is handed out.
    EXPECT_EQ(k, 100);
  }
}

// Two generations of 1024-byte pages, 250 frames a read chunk: the first
// generation's 600 frames, then 300 of the second written over frames 1..300.
// A commit ends every eighth frame of each.
constexpr int kPage = 1024;
// At 250 frames a chunk the file takes three chunks, and the second generation ends at frame 300,
// inside the second.
constexpr int kFirstGeneration = 600;
constexpr int kSecondGeneration = 300;

// 7 and 41 share no factor, so 41 frames in a row of the second generation carry 41 different
// pages, and a page comes back 41 frames later: frames 1 and 42 both carry page 8.
uint32_t page_of(int generation, int k) {
  return generation == 1 ? k % 37 + 1 : (k * 7) % 41 + 1;
}

fixture::Log two_generations(uint32_t magic) {
  fixture::LogOptions options = fixture::recovery_options(kPage);
  options.magic = magic;
  fixture::Log log = fixture::new_log(options);
  auto write = [&](int generation, int frames) {
    for (int k = 1; k <= frames; ++k) {
      // A nonzero size marks a commit. 300 is not a multiple of 8, so the second generation's last
      // commit is frame 296 and frames 297 to 300 stay uncommitted.
      uint32_t db_size = k % 8 == 0 ? 41 : 0;
      fixture::add_frame(log, {page_of(generation, k), db_size},
                         fixture::row_page(kPage, page_of(generation, k), generation * 1000 + k));
    }
  };
  write(1, kFirstGeneration);
  fixture::restart_log(log, 0x13572468);
  write(2, kSecondGeneration);
  return log;
}

// "state" or "state:reason" per frame, worked out from the rules for a
// break at frame `broken` of the second generation (reason `why`).
std::string expected_states(int broken, const std::string& why) {
  // Rounds down to the last commit before the break: 270 gives 269 / 8 * 8 = 264, and 2 gives 0,
  // so nothing is applied.
  int applied = (broken - 1) / 8 * 8;
  std::string states;
  for (int k = 1; k <= kFirstGeneration; ++k) {
    std::string state;
    if (k <= applied) {
      bool later = false;
      // Only applied frames can supersede one; an uncommitted frame with the same page leaves it
      // current. With 296 applied, frames 256 to 296 are current and 255 is superseded by 296.
      for (int j = k + 1; j <= applied; ++j) later = later || page_of(2, j) == page_of(2, k);
      state = later ? "superseded" : "current";
    } else if (k < broken) {
      state = "uncommitted";
    } else if (k == broken) {
      state = why;
    } else if (k <= kSecondGeneration) {
      // Not reached when the break is at 301, because the frames after it are all the first
      // generation's.
      state = "invalid:after-break";
    } else {
      state = "stale:earlier-generation";
    }
    states += (k > 1 ? "," : "") + state;
  }
  return states;
}

struct Classified {
  std::string states;
  walscope::RecoverySummary summary;
};

Classified classify(const walscope::LogFile& log, bool helper_thread) {
  walscope::RecoveryScan scan;
  // Set before recovery_begin, which gets no other word of whether to use the helper.
  scan.helper_thread = helper_thread;
  Classified c;
  EXPECT_TRUE(walscope::recovery_begin(scan, log, log.frame_count));
  walscope::FrameRecord r;
  while (walscope::recovery_next(scan, r)) {
    const char* reason = walscope::reason_name(r.reason);
    c.states += (c.states.empty() ? "" : ",") + std::string(walscope::state_name(r.state)) +
                (reason ? std::string(":") + reason : "");
  }
  // Copied once recovery_next has returned false, so it sums up the whole scan.
  c.summary = scan.summary;
  return c;
}

TEST(ParallelRecovery, ClassifiesAsOneThreadDoesAcrossChunksAndGenerations) {
  // damaged_byte counts from the frame's start: 12 is in salt-2, 16 and 23 are in the two stored
  // checksum words, and 24 on is the page. The two words are damaged apart so that a comparison of
  // only one is caught. Salts lie outside the summed bytes, so the salt case is found by the salt
  // comparison alone.
  const struct {
    const char* name;
    int broken;        // frame where the chain breaks
    int damaged_byte;  // within that frame, flipped; -1: none
    const char* why;
  } cases[] = {
      {"no damage: the first generation breaks the chain", 301, -1, "stale:salt"},
      {"a page byte in the helper's first chunk", 270, 24 + 100, "invalid:checksum"},
      {"the second checksum word alone", 270, 23, "invalid:checksum"},
      {"the first checksum word alone", 270, 16, "invalid:checksum"},
      {"the last frame of the first chunk", 250, 24 + kPage - 1, "invalid:checksum"},
      {"the first frame of the second chunk", 251, 24, "invalid:checksum"},
      {"the second frame, in the first chunk", 2, 24 + 5, "invalid:checksum"},
      {"salt-2 in the second chunk", 260, 12, "invalid:salt"},
  };
  for (uint32_t magic : {fixture::kMagicLittle, fixture::kMagicBig}) {
    fixture::Log log = two_generations(magic);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (magic == fixture::kMagicBig ? ", big" : ", little"));
      // A fresh copy for each case, so that damage does not pile up.
      Bytes bytes = log.bytes;
      if (c.damaged_byte >= 0)
        bytes[fixture::frame_at(kPage, c.broken) + static_cast<size_t>(c.damaged_byte)] ^= 0x40;
      OpenLog open_log(bytes, kPage);
      ASSERT_EQ(open_log.log().frame_count, kFirstGeneration);
      Classified alone = classify(open_log.log(), false);
      Classified helped = classify(open_log.log(), true);
      // The single-thread run is held to the worked-out states first, which tells a wrong rule
      // apart from a fault in the helper.
      EXPECT_EQ(alone.states, expected_states(c.broken, c.why));
      EXPECT_EQ(helped.states, alone.states);
      EXPECT_EQ(helped.summary.applied_frames, (c.broken - 1) / 8 * 8);
      EXPECT_EQ(helped.summary.applied_frames, alone.summary.applied_frames);
      EXPECT_EQ(helped.summary.pages, alone.summary.pages);
      for (int i = 0; i < walscope::kFrameStates; ++i)
        EXPECT_EQ(helped.summary.states[i], alone.summary.states[i]);
    }
  }
}

}  // namespace
