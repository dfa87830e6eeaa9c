/*
 * Checks the log's size arithmetic, its block reads and the exact text of its field lines and
 * header report against values worked out by hand. The geometry tests call the functions directly,
 * the block tests read a ten-byte file opened by a fixture, and the header tests run the whole
 * program in process. Output capture is shared state: a test that sets it must reset it with null
 * pointers before going on, or later output would land in strings that no longer exist.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "cli/start.h"
#include "io/block_reader.h"
#include "io/log_file.h"
#include "io/output.h"
#include "report/field_line.h"
#include "support.h"

namespace {

using fixture::Bytes;

// The low three bytes are read big-endian. The zero rule applies after the top byte is dropped, so
// ff 00 00 00 also gives 1024, and 7 comes back as it is, with no power-of-two check.
TEST(Geometry, PageSizeIgnoresTheTopByteAndMapsZeroTo1024) {
  struct {
    uint8_t bytes[4];
    int page_size;
  } cases[] = {
      {{0x00, 0x00, 0x10, 0x00}, 4096}, {{0x00, 0x01, 0x00, 0x00}, 65536},
      {{0x00, 0x00, 0x00, 0x00}, 1024}, {{0x7f, 0x00, 0x10, 0x00}, 4096},
      {{0xff, 0x00, 0x00, 0x00}, 1024}, {{0x00, 0xff, 0xff, 0xff}, 0xffffff},
      {{0x00, 0x00, 0x00, 0x07}, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(walscope::page_size_from_header(c.bytes), c.page_size);
}

// A 32-byte file header comes first, then frames of 24 bytes plus a page: 4120 bytes for 4096-byte
// pages. One byte short gives no frame, and 100 bytes left over add none.
TEST(Geometry, FrameCountCountsWholeFramesOnly) {
  EXPECT_EQ(walscope::frame_count_for_size(32, 4096), 0);
  EXPECT_EQ(walscope::frame_count_for_size(32 + 4120 - 1, 4096), 0);
  EXPECT_EQ(walscope::frame_count_for_size(32 + 4120 + 100, 4096), 1);
  EXPECT_EQ(walscope::frame_count_for_size(32 + 3 * 1048, 1024), 3);
  // About 53 GB of one-byte pages: more frames than an int holds, capped.
  EXPECT_EQ(walscope::frame_count_for_size(32 + 25 * (int64_t{INT_MAX} + 10), 1), INT_MAX);
}

// Frames count from 1, so frame 3 starts at 32 + 2 * 4120 = 8272, which is 0x2050. The expected
// value is widened before it is multiplied, because the product is far beyond 32 bits.
TEST(Geometry, FrameOffsetsAre64Bit) {
  EXPECT_EQ(walscope::frame_offset(4096, 1), 32);
  EXPECT_EQ(walscope::frame_offset(4096, 3), 0x2050);
  EXPECT_EQ(walscope::frame_offset(0xffffff, INT_MAX),
            32 + (int64_t{INT_MAX} - 1) * (0xffffff + 24));
}

class BlockReader : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.write("ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    walscope::StartRequest request;
    request.log_path = path_.c_str();
    // Ten bytes cannot hold the 32-byte header, hence this result. The tests still read through
    // inputs_.log afterwards, so opening must leave the file usable even when it reports a short
    // log.
    ASSERT_EQ(walscope::open_inputs(request, inputs_), walscope::StartResult::log_too_short);
  }
  void TearDown() override { walscope::close_inputs(inputs_); }
  // Compares by the block's own size, so a short or long block fails the caller's check as well as
  // wrong bytes.
  Bytes read(int64_t offset, int size) {
    walscope::Block b = walscope::read_block(inputs_.log, offset, size);
    EXPECT_TRUE(b.ok);
    return Bytes(b.data(), b.data() + b.size);
  }
  test::TempDir dir_;
  std::string path_;
  walscope::Inputs inputs_;
};

// Offset 6 leaves four real bytes, then four zeros. Reading wholly past the end, even at 2^62,
// still succeeds, and a size of zero gives an empty block.
TEST_F(BlockReader, ReadsZerosPastTheEndOfTheFile) {
  EXPECT_EQ(read(6, 8), (Bytes{7, 8, 9, 10, 0, 0, 0, 0}));
  EXPECT_EQ(read(0, 10), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(read(100, 3), (Bytes{0, 0, 0}));
  EXPECT_EQ(read(int64_t{1} << 62, 2), (Bytes{0, 0}));
  EXPECT_EQ(read(3, 0), Bytes{});
}

// The range -2 to 3 overlaps the file's first four bytes, yet these come back as zeros too.
TEST_F(BlockReader, ReadsNothingAtANegativeOffset) {
  EXPECT_EQ(read(-2, 6), (Bytes{0, 0, 0, 0, 0, 0}));
}

TEST_F(BlockReader, NegativeSizeIsMemoryExhaustion) {
  std::string out, err;
  walscope::set_output_capture(&out, &err);
  walscope::Block b = walscope::read_block(walscope::LogFile(), 0, -1);
  walscope::set_output_capture(nullptr, nullptr);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(err, "Out of memory...\n");
}

// The offset is both the index into the buffer and the number printed at the start of the line.
std::string field_line(const Bytes& buffer, int offset, int width, bool as_hex, const char* label) {
  std::string out;
  walscope::set_output_capture(&out, nullptr);
  walscope::print_field(buffer.data(), offset, width, as_hex, label);
  walscope::set_output_capture(nullptr, nullptr);
  return out;
}

// Unused byte slots are padded with three blanks each, and a hex or decimal value normally fills
// twelve columns, so the labels line up.
TEST(FieldLine, MatchesTheDocumentedLines) {
  Bytes header = {0x37, 0x7f, 0x06, 0x82, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00};
  EXPECT_EQ(field_line(header, 0, 4, true, "Magic.  0x377f0682 (le) or 0x377f0683 (be)"),
            " 000: 37 7f 06 82  0x377f0682  Magic.  0x377f0682 (le) or 0x377f0683 (be)\n");
  EXPECT_EQ(field_line(header, 8, 4, false, "Database page size"),
            " 008: 00 00 10 00        4096  Database page size\n");
  Bytes page = {0x0d, 0x00, 0x00, 0x00, 0x03};
  EXPECT_EQ(field_line(page, 0, 1, false, "table leaf"),
            " 000: 0d                   13  table leaf\n");
  EXPECT_EQ(field_line(page, 3, 2, false, "Number of cells on this page"),
            " 003: 00 03                 3  Number of cells on this page\n");
}

TEST(FieldLine, ValuesAreSignedAndHexAlwaysHasEightDigits) {
  const std::string slot(3, ' ');  // an unused byte slot
  EXPECT_EQ(field_line({0xff, 0xff, 0xff, 0xff}, 0, 4, false, "x"),
            " 000: ff ff ff ff" + slot + "       -1  x\n");
  EXPECT_EQ(field_line({0x80, 0, 0, 0}, 0, 4, false, "x"),
            " 000: 80 00 00 00" + slot + "-2147483648  x\n");
  EXPECT_EQ(field_line({0x0d}, 0, 1, true, "x"),
            " 000: 0d" + slot + slot + slot + "  0x0000000d  x\n");
  EXPECT_EQ(field_line({0x81, 0x02, 0x03}, 0, 3, true, "y"),
            " 000: 81 02 03" + slot + "  0x00810203  y\n");
  std::string label(300, 'L');
  label += "  two  blanks";
  Bytes wide(0x1234 + 4, 0);
  EXPECT_EQ(field_line(wide, 0x1234, 2, false, label.c_str()),
            " 1234: 00 00" + slot + slot + slot + "        0  " + label + "\n");
}

// Builds the expected text without print_field. The input must hold at least 32 bytes.
std::string header_block(const Bytes& h) {
  char line[200];
  std::string out = "WAL Header:\n";
  auto add = [&](int off, bool hex, const char* label) {
    uint32_t v = (uint32_t{h[off]} << 24) | (h[off + 1] << 16) | (h[off + 2] << 8) | h[off + 3];
    int n = snprintf(line, sizeof line, " %03x: %02x %02x %02x %02x", off, h[off], h[off + 1],
                     h[off + 2], h[off + 3]);
    snprintf(line + n, sizeof line - n, hex ? "  0x%08x  %s\n" : "   %9d  %s\n", v, label);
    out += line;
  };
  add(0, true, "Magic.  0x377f0682 (le) or 0x377f0683 (be)");
  add(4, false, "File format");
  add(8, false, "Database page size");
  add(12, false, "Checkpoint sequence number");
  add(16, true, "Salt-1");
  add(20, true, "Salt-2");
  add(24, true, "Checksum-1");
  add(28, true, "Checksum-2");
  return out;
}

TEST(HeaderReport, PrintsTheEightFieldsTwiceWhenAskedTwice) {
  test::TempDir dir;
  fixture::LogOptions options;
  options.page_size = 1024;
  options.checkpoint = 7;
  fixture::Log log = fixture::new_log(options);
  std::string path = dir.write("log", log.bytes);
  test::RunResult r = test::run_in_process({"walscope", path, "header", "header"});
  std::string block = header_block(log.bytes);
  EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..0\n" + block + block);
  EXPECT_EQ(r.status, 0);
  // Pins one line of the helper's text to a literal, so the helper and the program cannot agree on
  // a shared mistake.
  EXPECT_NE(block.find(" 00c: 00 00 00 07           7  Checkpoint sequence number\n"),
            std::string::npos);
}

// The report prints all four bytes as a signed number, so 0x80001000 shows as -2147479552, while
// the run drops the top byte and uses 4096.
TEST(HeaderReport, ShowsTheWholePageSizeFieldWhileTheRunUsesItsRule) {
  test::TempDir dir;
  struct {
    uint32_t field;
    const char* line;
    int page_size;
  } cases[] = {
      {0, " 008: 00 00 00 00           0  Database page size\n", 1024},
      {0x7f001000, " 008: 7f 00 10 00   2130710528  Database page size\n", 4096},
      {0x80001000, " 008: 80 00 10 00   -2147479552  Database page size\n", 4096},
  };
  for (const auto& c : cases) {
    Bytes log = fixture::new_log({}).bytes;
    fixture::put_be32(log, 8, c.field);
    test::RunResult r = test::run_in_process({"walscope", dir.write("log", log), "header"});
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("Pagesize: " + std::to_string(c.page_size) + "\n", 0), 0u);
  }
}

}  // namespace
