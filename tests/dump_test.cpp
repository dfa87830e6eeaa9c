/*
 * Checks the exact text of hex dumps and frame dumps. The hex tests capture the output of hex_dump
 * for images in memory and compare single rows. The frame tests build a log, write it to a
 * temporary directory and run the whole program on it in process, so argument parsing and file
 * reading are exercised too. Expected rows are spelt out with their spacing, so a changed column
 * width or label fails here. The last test calls put_text directly.
 */
#include <gtest/gtest.h>

#include "io/output.h"
#include "io/text.h"
#include "report/frame_dump.h"
#include "support.h"

namespace {

using fixture::Bytes;

// The capture keeps a pointer to the local string, so it is switched off again before the function
// returns.
std::vector<std::string> dump_rows(const Bytes& image) {
  std::string out;
  walscope::set_output_capture(&out, nullptr);
  walscope::hex_dump(image.data(), static_cast<int>(image.size()));
  walscope::set_output_capture(nullptr, nullptr);
  return test::lines_of(out);
}

// The width follows the size itself, not the last offset: 4096 is 0x1000, four digits, although
// its last row starts at 0xff0.
TEST(HexDump, OffsetColumnWidensWithThePageSize) {
  struct {
    int size;
    const char* first;
    const char* last;
  } cases[] = {
      {512, " 000: ", " 1f0: "},
      {1024, " 000: ", " 3f0: "},
      {4096, " 0000: ", " 0ff0: "},
      {65536, " 00000: ", " 0fff0: "},
      {0x100000, " 000000: ", " 0ffff0: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rows = dump_rows(Bytes(c.size, 0));
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.size / 16));
    std::string zeros = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ................";
    EXPECT_EQ(rows.front(), c.first + zeros);
    EXPECT_EQ(rows.back(), c.last + zeros);
  }
}

TEST(HexDump, CharacterColumnShowsOnlyPrintableAscii) {
  Bytes image(1024, 0);
  const uint8_t last_row[16] = {0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x20, 0x77, 0x6f,
                                0x72, 0x6c, 0x64, 0x00, 0x7f, 0x80, 0xff, 0x0a};
  std::copy(last_row, last_row + 16, image.end() - 16);
  // The values on both sides of the limits of printable ASCII, 0x20 and 0x7e; those outside come
  // out as dots.
  const uint8_t edges[6] = {0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff};
  std::copy(edges, edges + 6, image.begin());
  std::vector<std::string> rows = dump_rows(image);
  ASSERT_EQ(rows.size(), 64u);
  EXPECT_EQ(rows.back(), " 3f0: 48 65 6c 6c 6f 20 77 6f 72 6c 64 00 7f 80 ff 0a Hello world.....");
  EXPECT_EQ(rows.front(), " 000: 1f 20 7e 7f 80 ff 00 00 00 00 00 00 00 00 00 00 . ~.............");
}

TEST(HexDump, ShortLastRowKeepsTheRowWidth) {
  // Byte 16 is 'a' + 16, or 'q'. Each of the 12 missing bytes takes three spaces in the hex column
  // and one in the text column.
  Bytes image(20);
  for (int i = 0; i < 20; ++i) image[i] = static_cast<uint8_t>('a' + i);
  std::vector<std::string> rows = dump_rows(image);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1],
            " 010: 71 72 73 74 " + std::string(12 * 3, ' ') + "qrst" + std::string(12, ' '));
  EXPECT_EQ(rows[0].size(), rows[1].size());
  EXPECT_EQ(dump_rows(Bytes(1, 0x41)), std::vector<std::string>{" 000: 41 " + std::string(45, ' ') +
                                                                "A" + std::string(15, ' ')});
}

TEST(FrameDump, PrintsOffsetsFieldsAndImage) {
  // A 32-byte page size keeps the whole expected frame readable.
  fixture::LogOptions options;
  // A frame is then 24 + 32 = 56 bytes, so frame 2 runs from 32 + 56 = 0x58 to 0x90.
  options.page_size = 32;
  fixture::Log log = fixture::new_log(options);
  Bytes image(32);
  for (int i = 0; i < 32; ++i) image[i] = static_cast<uint8_t>(0x30 + i);
  fixture::add_frame(log, {7, 0, true}, Bytes(32, 0));
  fixture::add_frame(log, {0xfffffffe, 3, true}, image);
  // Fixed values replace the computed checksums, so the expected text does not depend on them; the
  // dump prints what is stored.
  fixture::put_be32(log.bytes, 32 + 56 + 16, 0x01020304);
  fixture::put_be32(log.bytes, 32 + 56 + 20, 0xa0b0c0d0);
  test::TempDir dir;
  test::RunResult r = test::run_in_process({"walscope", dir.write("log", log.bytes), "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Pagesize: 32\n"
            "Available pages: 1..2\n"
            "Frame 2:   (offsets 0x58..0x90)\n"
            " 000: ff ff ff fe          -2  Page number\n"
            " 004: 00 00 00 03           3  DB size, or 0 for non-commit\n"
            " 008: 5a 17 c0 de  0x5a17c0de  Salt-1\n"
            " 00c: 0b ad ca fe  0x0badcafe  Salt-2\n"
            " 010: 01 02 03 04  0x01020304  Checksum-1\n"
            " 014: a0 b0 c0 d0  0xa0b0c0d0  Checksum-2\n"
            " 000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f 0123456789:;<=>?\n"
            " 010: 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f @ABCDEFGHIJKLMNO\n");
}

TEST(FrameDump, RangesDumpFramesBackToBack) {
  Bytes log = fixture::sample_log();
  test::TempDir dir;
  std::string path = dir.write("log", log);
  test::RunResult r = test::run_in_process({"walscope", path, "3..end"});
  std::vector<std::string> lines = test::lines_of(r.out);
  // Each frame: offsets line, six fields, 256 rows.
  ASSERT_EQ(lines.size(), 2u + 3 * 263);
  // Frame 3 starts after the 32-byte header and two frames of 4120 bytes, at 8272, or 0x2050.
  EXPECT_EQ(lines[2], "Frame 3:   (offsets 0x2050..0x3068)");
  EXPECT_EQ(lines[2 + 263], "Frame 4:   (offsets 0x3068..0x4080)");
  EXPECT_EQ(lines[2 + 2 * 263], "Frame 5:   (offsets 0x4080..0x5098)");
  EXPECT_EQ(lines[2 + 263 - 1].substr(0, 7), " 0ff0: ");
  EXPECT_EQ(r.out, test::run_in_process({"walscope", path, "3", "4", "5"}).out);
}

// An empty view may carry no data pointer; copying none of it must not
// hand that pointer to memcpy (the sanitizers stop the run if it does).
TEST(OutputAssembly, EmptyTextIsPutWithoutCopying) {
  char buffer[4] = {'x', 'y', 'z', 0};
  // The returned pointer is the position after the text, which for an empty one is where it
  // started.
  EXPECT_EQ(walscope::put_text(buffer, std::string_view()), buffer);
  EXPECT_EQ(walscope::put_text(buffer + 1, std::string_view("", 0)), buffer + 1);
  EXPECT_STREQ(buffer, "xyz");
}

}  // namespace
