/*
 * Pins the running checksum to worked sums and to the fixture's own implementation, then checks
 * what the program prints from it. The direct tests pass a ChecksumState, which carries the byte
 * order and both sums from call to call. The header and frame tests build a log image, run the
 * program on it through run_default and look at numbered output lines. Those numbers assume three
 * start-up lines, a title and eight header rows, so frame k is at index 11 + k when the header
 * sums match.
 */
#include "io/checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support.h"

namespace {

using fixture::Bytes;
using walscope::checksum_update;
using walscope::ChecksumState;

// Each 8-byte unit is two words: s0 += first + s1, then s1 += second + the new s0. From zero,
// words 1 and 2 give 1 and 3; words 3 and 4 then give 1 + 3 + 3 = 7 and 3 + 4 + 7 = 14.
TEST(Checksum, FoldsUnitsInEitherWordOrder) {
  const uint8_t units[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  ChecksumState native{false, 0, 0};
  checksum_update(native, units, 8, false);
  EXPECT_EQ(native.s0, 1u);
  EXPECT_EQ(native.s1, 3u);
  checksum_update(native, units + 8, 8, false);
  EXPECT_EQ(native.s0, 7u);
  EXPECT_EQ(native.s1, 14u);

  // In the other order the same bytes read as 0x01000000 and 0x02000000, and the second sum adds
  // both.
  ChecksumState swapped{true, 0, 0};
  checksum_update(swapped, units, 8, false);
  EXPECT_EQ(swapped.s0, 0x01000000u);
  EXPECT_EQ(swapped.s1, 0x03000000u);
}

TEST(Checksum, StartPicksTheOrderFromTheMagicAndClearsTheSums) {
  const uint8_t zeros[8] = {};
  ChecksumState state{false, 5, 6};
  // The start flag discards the 5 and 6 put in above. Had they been kept, eight zero bytes would
  // have left 5 + 6 = 11 and 6 + 11 = 17.
  checksum_update(state, zeros, 8, true);
  EXPECT_TRUE(state.swapped);
  EXPECT_EQ(state.s0, 0u);
  EXPECT_EQ(state.s1, 0u);

  state = {true, 5, 6};
  checksum_update(state, zeros, 0, false);  // no bytes, no change
  EXPECT_EQ(state.s0, 5u);
  EXPECT_EQ(state.s1, 6u);
}

TEST(Checksum, HeaderVectorsInBothOrders) {
  struct {
    uint8_t last_magic_byte;
    bool swapped;
    uint32_t s0, s1;
  } cases[] = {{0x82, false, 0x8a207c13, 0x1033f9b8}, {0x83, true, 0x157b208f, 0xbbf83418}};
  // The magic word m is followed by five zero words, so three units leave 5m and 8m modulo 2^32.
  // For m = 0x82067f37 that is 0x8a207c13 and 0x1033f9b8; for m = 0x377f0683 it is 0x157b208f and
  // 0xbbf83418.
  for (const auto& c : cases) {
    uint8_t header[24] = {0x37, 0x7f, 0x06, c.last_magic_byte};
    ChecksumState state;
    checksum_update(state, header, 24, true);
    EXPECT_EQ(state.swapped, c.swapped);
    EXPECT_EQ(state.s0, c.s0);
    EXPECT_EQ(state.s1, c.s1);
    // The fixture builder's own checksum agrees with the same vectors.
    fixture::Sums sums = fixture::checksum(header, 24, c.swapped, {});
    EXPECT_EQ(sums.s0, c.s0);
    EXPECT_EQ(sums.s1, c.s1);
  }
}

// Taking 0xffffffff as -1, s0 becomes -1 - 1 - 1 = -3 and s1 becomes -1 - 1 - 3 = -5, with the
// carry out of 32 bits dropped.
TEST(Checksum, SumsWrapAround) {
  const uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  ChecksumState state{false, 0xffffffff, 0xffffffff};
  checksum_update(state, ones, 8, false);
  EXPECT_EQ(state.s0, 0xfffffffdu);
  EXPECT_EQ(state.s1, 0xfffffffbu);
}

TEST(Checksum, PartialUnitIsPaddedWithZerosAndNothingPastItIsRead) {
  // Exactly 12 bytes on the heap: the sanitizer build catches any read past them.
  std::unique_ptr<uint8_t[]> data(new uint8_t[12]{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const uint8_t padded[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
  ChecksumState partial{false, 0, 0}, whole{false, 0, 0};
  checksum_update(partial, data.get(), 12, false);
  checksum_update(whole, padded, 16, false);
  EXPECT_EQ(partial.s0, whole.s0);
  EXPECT_EQ(partial.s1, whole.s1);
  ChecksumState only_eight{false, 0, 0};
  checksum_update(only_eight, data.get(), 8, false);
  EXPECT_NE(partial.s1, only_eight.s1);  // the trailing bytes count
}

// Runs the program with the file name as its sole argument and returns its standard output. A bad
// status or text on standard error fails the calling test but still returns, so callers that index
// lines check the count first.
std::string run_default(const Bytes& log) {
  test::TempDir dir;
  test::RunResult r = test::run_in_process({"walscope", dir.write("log", log)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(HeaderVerification, ZeroStoredChecksumsShowBothComputedSums) {
  for (uint8_t last : {uint8_t{0x82}, uint8_t{0x83}}) {
    Bytes log(32, 0);
    log[0] = 0x37, log[1] = 0x7f, log[2] = 0x06, log[3] = last;
    std::string out = run_default(log);
    std::vector<std::string> lines = test::lines_of(out);
    // The 24 summed bytes are those of the direct header test, so the same sums must appear. Both
    // stored words are zero and neither sum is, which adds two lines to the usual 12.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[2],
              last == 0x82 ? "Checksum byte order: native" : "Checksum byte order: swapped");
    EXPECT_EQ(lines[3], "WAL Header:");
    EXPECT_EQ(lines[12], last == 0x82 ? "**** cksum-1 mismatch: 0x8a207c13"
                                      : "**** cksum-1 mismatch: 0x157b208f");
    EXPECT_EQ(lines[13], last == 0x82 ? "**** cksum-2 mismatch: 0x1033f9b8"
                                      : "**** cksum-2 mismatch: 0xbbf83418");
  }
}

TEST(HeaderVerification, MismatchLinesAreIndependent) {
  Bytes log = fixture::new_log({}).bytes;
  EXPECT_EQ(run_default(log).find("****"), std::string::npos);
  // Bytes 24-27 hold checksum-1 and stay right.
  log[31] ^= 1;  // checksum-2 only
  std::string out = run_default(log);
  EXPECT_EQ(out.find("cksum-1 mismatch"), std::string::npos);
  EXPECT_NE(out.find("**** cksum-2 mismatch: 0x"), std::string::npos);
}

// Builds the expected listing line from the frame's own bytes, so it shows the stored sums, not
// computed ones. The format puts a blank before the status, and the blank stays when the status is
// empty.
std::string frame_line(int k, uint32_t page, uint32_t db_size, const fixture::Log& log,
                       const Bytes& frame, bool passes) {
  auto be = [&](int at) {
    // The top byte is widened to uint32_t first, because a promoted int would have 0x80 and above
    // shifted into its sign bit.
    return (uint32_t{frame[at]} << 24) | (frame[at + 1] << 16) | (frame[at + 2] << 8) |
           frame[at + 3];
  };
  char line[200];
  snprintf(line, sizeof line, "Frame %4d: %6d %6d 0x%08x,%08x 0x%08x,%08x %s", k, page, db_size,
           log.salt1, log.salt2, be(16), be(20), passes ? "" : "cksum-fail");
  return line;
}

TEST(FrameListing, ChainContinuesFromStoredSumsAfterAFailure) {
  for (uint32_t magic : {fixture::kMagicLittle, fixture::kMagicBig}) {
    fixture::LogOptions options;
    options.page_size = 512;
    options.magic = magic;
    fixture::Log log = fixture::new_log(options);
    std::vector<Bytes> frames;
    for (uint32_t k = 1; k <= 4; ++k) {
      Bytes image(512, static_cast<uint8_t>(k * 37));
      // Frame 2 gets a bad checksum. Frames 3 and 4 still pass because each frame is checked from
      // the sums stored in the one before it.
      frames.push_back(fixture::make_frame(log, {k + 10, k == 4 ? 4u : 0u, k != 2}, image));
      log.bytes.insert(log.bytes.end(), frames.back().begin(), frames.back().end());
    }
    std::vector<std::string> lines = test::lines_of(run_default(log.bytes));
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[1], "Available pages: 1..4");
    EXPECT_EQ(lines[2], magic == fixture::kMagicLittle ? "Checksum byte order: native"
                                                       : "Checksum byte order: swapped");
    for (int k = 1; k <= 4; ++k) {
      EXPECT_EQ(lines[11 + k], frame_line(k, k + 10, k == 4 ? 4 : 0, log, frames[k - 1], k != 2));
    }
    EXPECT_EQ(lines[12].back(),
              ' ');  // a passing frame ends with the blank before its empty status
  }
}

TEST(FrameListing, EitherStoredWordAloneFailsTheFrame) {
  // Bytes 16-19 of a frame header hold checksum-1, 20-23 checksum-2.
  for (size_t byte : {size_t{19}, size_t{23}}) {
    SCOPED_TRACE(byte);
    fixture::LogOptions options;
    options.page_size = 512;
    fixture::Log log = fixture::new_log(options);
    fixture::add_frame(log, {1, 1, true}, Bytes(512, 5));
    // The frame starts after the 32-byte log header, so this flips the low bit of log byte 51 or
    // 55, the last byte of one stored sum.
    log.bytes[32 + byte] ^= 1;
    std::vector<std::string> lines = test::lines_of(run_default(log.bytes));
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[12].substr(lines[12].size() - 10), "cksum-fail");
  }
}

TEST(FrameListing, FrameOneFollowsTheComputedHeaderSumsEvenOnAMismatch) {
  fixture::LogOptions options;
  options.page_size = 512;
  // Frame 1 passes although the stored header sums are wrong, because its chain begins with the
  // computed ones.
  options.valid_header_checksum = false;
  fixture::Log log = fixture::new_log(options);
  fixture::add_frame(log, {1, 1, true}, Bytes(512, 9));
  std::string out = run_default(log.bytes);
  EXPECT_NE(out.find("**** cksum-1 mismatch"), std::string::npos);
  EXPECT_NE(out.find("Frame    1:      1      1 0x"), std::string::npos);
  EXPECT_EQ(out.find("cksum-fail"), std::string::npos);
}

TEST(FrameListing, AllZeroFramesPassAfterZeroSums) {
  // An all-zero header sums to zero, so zero frames match their zero stored sums.
  Bytes log(32 + 2 * (1024 + 24), 0);
  std::string out = run_default(log);
  std::vector<std::string> lines = test::lines_of(out);
  // Two frames on top of the usual 12 lines, with no mismatch lines. A page size field of zero is
  // shown as 1024, hence the 1024 + 24 bytes a frame.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "Pagesize: 1024");
  EXPECT_EQ(lines[2], "Checksum byte order: swapped");
  EXPECT_EQ(lines[12], "Frame    1:      0      0 0x00000000,00000000 0x00000000,00000000 ");
  EXPECT_EQ(lines[13], "Frame    2:      0      0 0x00000000,00000000 0x00000000,00000000 ");
}

TEST(FrameListing, PageSizesThatAreNotWholeUnitsChainOverTheirLastBytes) {
  fixture::LogOptions options;
  options.page_size = 20;  // two whole units and a 4-byte rest
  fixture::Log log = fixture::new_log(options);
  for (uint32_t k = 1; k <= 2; ++k)
    fixture::add_frame(log, {k, 0, true}, Bytes(20, static_cast<uint8_t>(k)));
  EXPECT_EQ(run_default(log.bytes).find("cksum-fail"), std::string::npos);
  log.bytes[32 + 24 + 19] ^= 0x40;  // the last byte of frame 1's image
  std::vector<std::string> lines = test::lines_of(run_default(log.bytes));
  ASSERT_EQ(lines.size(), 14u);
  // Frame 1 fails because the 4-byte rest is part of its sum. Frame 2 passes because it continues
  // from frame 1's stored sums, which were not touched.
  EXPECT_EQ(lines[12].substr(lines[12].size() - 10), "cksum-fail");
  EXPECT_EQ(lines[13].back(), ' ');
}

TEST(FrameListing, NoFramesMeansOnlyTheHeader) {
  std::vector<std::string> lines = test::lines_of(run_default(fixture::new_log({}).bytes));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[1], "Available pages: 1..0");
  EXPECT_EQ(lines[11].substr(0, 5), " 01c:");
}

}  // namespace

namespace {

TEST(Checksum, AgreesWithTheSerialDefinitionAtAnyLength) {
  fixture::Bytes data(65536 + 40);
  uint32_t x = 7;
  // The fixed seed makes failures repeatable. Bits 16-23 are used because the lowest bits of such
  // a generator repeat after short cycles.
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 2200; ++n) lengths.push_back(n);
  for (size_t n : {4096, 4100, 8192, 65536, 65536 + 40}) lengths.push_back(n);
  for (auto kernel : {walscope::ChecksumKernel::portable, walscope::ChecksumKernel::vector}) {
    walscope::checksum_kernel = kernel;
    for (bool swapped : {false, true}) {
      for (size_t n : lengths) {
        // Non-zero starting sums show that a kernel carries in what earlier calls left.
        walscope::ChecksumState state{swapped, 0x12345678, 0x9abcdef0};
        walscope::checksum_update(state, data.data(), static_cast<int>(n), false);
        fixture::Sums expected =
            fixture::checksum(data.data(), n, swapped, {0x12345678, 0x9abcdef0});
        ASSERT_EQ(state.s0, expected.s0) << n << " bytes, swapped " << swapped;
        ASSERT_EQ(state.s1, expected.s1) << n << " bytes, swapped " << swapped;
      }
    }
  }
  // The kernel choice is global to the process, so tests that run later get the vector kernel.
  walscope::checksum_kernel = walscope::ChecksumKernel::vector;
}

}  // namespace
