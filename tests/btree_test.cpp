#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "decode/page/cell.h"
#include "decode/page/record.h"
#include "io/output.h"
#include "report/cell_text.h"
#include "report/page_map.h"
#include "support.h"

namespace {

using fixture::Bytes;
using fixture::PageOptions;

const std::string kKeyLine = " key: lx=left-child n=payload-size r=rowid\n";

// The image seen as a page of `page_size` bytes (0: the image's own size).
walscope::PageView view_of(const Bytes& image, uint8_t type, int page_size = 0) {
  walscope::PageView view;
  // A page size other than the image's lets a test apply one page's limits to bytes of another
  // length.
  view.page_size = page_size > 0 ? page_size : static_cast<int>(image.size());
  view.image.bytes.reset(new uint8_t[image.size() + 1]);
  // memcpy must not be given a null pointer even for zero bytes, and an empty vector may hold one.
  if (!image.empty()) std::memcpy(view.image.data(), image.data(), image.size());
  view.image.size = static_cast<int>(image.size());
  view.image.ok = true;
  view.type = type;
  return view;
}

// The b-tree report of `frame`, whose page is `page`; earlier frames are zero pages.
std::string btree_report(const Bytes& page, int page_size, int frame, const std::string& letters,
                         int* status = nullptr) {
  // Expects `frame` to be 1 or more; the filler pages put `page` at just that frame.
  std::vector<Bytes> images(frame - 1, Bytes(page_size, 0));
  images.push_back(page);
  test::TempDir dir;
  std::string path = dir.write("log", test::log_with_pages(page_size, images).bytes);
  test::RunResult r =
      test::run_in_process({"walscope", path, std::to_string(frame) + "b" + letters});
  if (status) *status = r.status;
  // Drops the first two lines of output, so that the report begins at its own title; output with
  // fewer than two line ends gives an empty string.
  size_t body = r.out.find('\n', r.out.find('\n') + 1);
  return body == std::string::npos ? "" : r.out.substr(body + 1);
}

// Every varint reader on the same bytes: the page view's and the zero-filling
// reader read a varint cut by the end as if zeros followed; the strict
// readers do not read it at all.
TEST(Varint, EveryReaderOnOneToNineBytesAndACutEnd) {
  struct {
    Bytes bytes;
    int64_t value;
    int length;
    bool whole;  // the varint ends within the bytes
  } cases[] = {
      {{0x7f, 0x55}, 127, 1, true},
      {{0x81, 0x00, 0x55}, 128, 2, true},
      {{0x81, 0x80, 0x00, 0x55}, 16384, 3, true},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x55}, 1, 9, true},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x55}, -1, 9, true},
      {{0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x55}, INT64_MIN, 9, true},
      {{0x00, 0x55}, 0, 1, true},
      {{0x81, 0x81}, (1 << 14) | (1 << 7), 3, false},  // the missing third byte reads as zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    walscope::Varint in_page = walscope::read_varint(view_of(c.bytes, 13), 0);
    EXPECT_EQ(in_page.value, c.value);
    EXPECT_EQ(in_page.length, c.length);
    std::string bytes(c.bytes.begin(), c.bytes.end());
    walscope::Varint filled = walscope::read_varint_in(bytes, 0, true);
    EXPECT_EQ(filled.value, c.value);
    EXPECT_EQ(filled.length, c.length);
    walscope::Varint strict = walscope::read_varint_in(bytes, 0, false);
    EXPECT_EQ(strict.length, c.whole ? c.length : 0);
    if (c.whole) {
      EXPECT_EQ(strict.value, c.value);
    }
    size_t pos = 0;
    int64_t value = 7;
    EXPECT_EQ(walscope::read_varint_at(bytes, pos, value), c.whole);
    EXPECT_EQ(value, c.whole ? c.value : 7);
    if (c.whole) {
      EXPECT_EQ(pos, static_cast<size_t>(c.length));
    }
  }
}

TEST(Varint, PositionsOutsideTheBytesReadAsZerosOrNotAtAll) {
  std::string two = {static_cast<char>(0x81), static_cast<char>(0x81)};
  // Before the bytes, zeros: a one-byte zero.
  walscope::Varint before = walscope::read_varint_in(two, -5, true);
  EXPECT_EQ(before.value, 0);
  EXPECT_EQ(before.length, 1);
  EXPECT_EQ(walscope::read_varint_in(two, -5, false).length, 0);
  EXPECT_EQ(walscope::read_varint_in(two, INT64_MAX, true).length, 1);
  size_t pos = 1;
  int64_t value = 7;
  EXPECT_FALSE(walscope::read_varint_at(two, pos, value));
  EXPECT_EQ(value, 7);
}

// A payload up to max_local stays whole. Beyond it, min_local + (payload - min_local) mod (page
// size - 4) is kept if that fits, else min_local. On a 512-byte table leaf these are 477 and 39:
// 600 keeps 39 + 561 mod 508 = 92, while 478 would keep 478, which is too much, and falls back to
// 39. A negative payload comes back unchanged.
TEST(LocalSize, FollowsThePayloadLimits) {
  struct {
    int page_size;
    bool table_leaf;
    int64_t payload;
    int64_t local;
  } cases[] = {
      {512, true, 477, 477},
      {512, true, 478, 39},
      {512, true, 600, 92},
      {512, true, 985, 477},  // the spilled size lands exactly on max_local: kept
      {512, false, 102, 102},
      {512, false, 103, 39},
      {1024, true, 989, 989},
      {1024, true, 2000, 980},
      {1024, false, 230, 230},
      {1024, false, 231, 103},
      {4096, true, 4061, 4061},
      {4096, true, 4062, 489},
      {4096, true, 5000, 908},
      {4096, false, 1002, 1002},
      {4096, false, 1003, 489},
      {65536, true, 65501, 65501},
      {65536, true, 100000, 34468},
      {65536, false, 16422, 16422},
      {65536, false, 16423, 8199},
      {4096, true, -5, -5},
      {4096, false, INT64_MIN, INT64_MIN},
      // Damaged geometry: no divisor, a negative divisor, sums past the 64-bit range.
      {4, true, 0, -24},
      {4, false, 1000, -24},
      {3, true, 0, -24},
      {1, true, INT64_MAX, -24},
      {2, false, INT64_MAX, -24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.page_size << " " << c.table_leaf << " " << c.payload);
    EXPECT_EQ(walscope::local_payload_size(c.payload, c.page_size, c.table_leaf), c.local);
    // The fixture that builds the test cells works out the split itself; both must agree wherever
    // the input is sound, or later tests would build cells the decoder reads differently.
    if (c.page_size >= 512 && c.payload >= 0) {
      EXPECT_EQ(fixture::local_size(c.payload, c.page_size, c.table_leaf), c.local);
    }
  }
}

struct CellCase {
  int page_size;
  uint8_t type;
  Bytes cell;
  std::string text;
  // Counts the cell's bytes outside the payload, the overflow page number included although it
  // lies after it: 2 for the size 5000, 1 for the rowid and 4 for the overflow page make 7.
  int prefix_bytes;
  int64_t local_size;
};

TEST(Cell, ItemsFollowThePageType) {
  // 5000 bytes on a 4096-byte leaf keep 489 + 4511 mod 4092 = 908.
  Bytes big_payload(5000, 0);
  Bytes big_cell = fixture::table_leaf_cell(1, big_payload, 4096, 77);
  // 1003 is one byte above the index limit, and the formula gives 1003 again, so only the minimum
  // of 489 stays.
  Bytes index_cell = fixture::index_leaf_cell(Bytes(1003, 0), 4096, 9);
  // 39 + (985 - 39) mod 508 = 477, max_local itself: kept, with ov: right after.
  Bytes at_max_local = fixture::table_leaf_cell(1, Bytes(985, 0), 512, 258);
  CellCase cases[] = {
      {4096, 5, {0, 0, 0, 7, 0x78}, "lx: 7 r: 120 ", 5, 0},
      {4096, 13, {33, 5}, "n: 33 r: 5 ", 2, 33},
      {4096, 2, {0, 0, 0, 3, 12}, "lx: 3 n: 12 ", 5, 12},
      {4096, 10, {12}, "n: 12 ", 1, 12},
      {4096, 13, big_cell, "n: 5000 r: 1 ov: 77 ", 7, 908},
      {4096, 10, index_cell, "n: 1003 ov: 9 ", 6, 489},
      {512, 13, {0x83, 0x5d, 1}, "n: 477 r: 1 ", 3, 477},  // exactly max_local: no overflow
      {512, 13, at_max_local, "n: 985 r: 1 ov: 258 ", 7, 477},
      {4096, 13, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 3}, "n: -1 r: 3 ", 10, -1},
      {4096, 0, {0xff, 0xff, 0xff, 0xfe, 4}, "lx: -2 n: 4 ", 5, 4},  // types up to 5 start with a
                                                                     // child
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes image(8, 0);
    image.insert(image.end(), c.cell.begin(), c.cell.end());
    // The image is 4096 bytes even for the 512-byte cases; the limits come from the page size
    // given to the view.
    image.resize(4096, 0);
    walscope::CellLayout layout = walscope::decode_cell(view_of(image, c.type, c.page_size), 8);
    walscope::format_cell_items(layout);
    EXPECT_STREQ(walscope::cell_text.c_str(), c.text.c_str());
    EXPECT_EQ(layout.prefix_bytes, c.prefix_bytes);
    EXPECT_EQ(layout.local_size, c.local_size);
  }
}

// Puts the cell at byte 16 of a zero-filled page and returns its items and summary as one line,
// the way a report shows them.
std::string summary(const Bytes& cell, int page_size = 4096, uint8_t type = 13) {
  Bytes image(16, 0);
  image.insert(image.end(), cell.begin(), cell.end());
  image.resize(page_size, 0);
  walscope::PageView view = view_of(image, type);
  walscope::CellLayout layout = walscope::decode_cell(view, 16);
  walscope::format_cell_items(layout);
  std::vector<walscope::SummaryItem> items;
  walscope::summarise_record(view, layout, walscope::kSummaryLimit, items);
  // Appends to the text that format_cell_items began, so the two calls cannot change places.
  walscope::format_summary(items);
  return walscope::cell_text.c_str();
}

Bytes leaf(const Bytes& payload, int64_t rowid = 5) {
  return fixture::table_leaf_cell(rowid, payload, 4096);
}
Bytes raw_record(const Bytes& header_types, const Bytes& body) {
  // The header size counts its own byte. It is written as a single byte, so this serves only for
  // fewer than 127 bytes of types.
  Bytes r = {static_cast<uint8_t>(header_types.size() + 1)};
  for (uint8_t type : header_types) r.push_back(type);
  for (uint8_t byte : body) r.push_back(byte);
  return r;
}

TEST(Record, SummarisesEveryValueType) {
  using fixture::integer_value;
  // The payload is 11 bytes: a header of 5 and values of 0, 1, 3 and 2. The null shows as a star.
  Bytes example = fixture::record(
      {fixture::null_value(), {1, {1}}, fixture::text_value("abc"), fixture::blob_value({1, 2})});
  EXPECT_EQ(summary(leaf(example)), "n: 11 r: 5 *,1,txt(3),blob(2)");
  struct {
    Bytes types;
    Bytes body;
    const char* text;
  } cases[] = {
      {{1, 2}, {0xff, 0xff, 0xfe}, "n: 6 r: 5 -1,-2"},
      {{3, 4}, {0x80, 0, 0, 0x7f, 0xff, 0xff, 0xff}, "n: 10 r: 5 -8388608,2147483647"},
      {{5, 6},
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0},
       "n: 17 r: 5 -2,-9223372036854775808"},
      {{5}, {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff}, "n: 8 r: 5 140737488355327"},
      {{7, 8, 9, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 0x2a}, "n: 14 r: 5 real,0,1,42"},
      {{10, 9}, {}, "n: 3 r: 5 ,1"},
      {{9, 11}, {}, "n: 3 r: 5 1,"},
      {{9, 10, 11, 9}, {}, "n: 5 r: 5 1,,,1"},
      {{12, 13, 14, 15}, {0x41, 0x42}, "n: 7 r: 5 blob(0),txt(0),blob(1),txt(1)"},
      {{0x81, 0x00}, {}, "n: 3 r: 5 blob(58)"},  // a two-byte serial type, its body not on the page
      {{}, {}, "n: 1 r: 5 "},                    // no serial types
  };
  // Types 1 to 6 are big-endian integers of 1, 2, 3, 4, 6 and 8 bytes; 8 and 9 are the constants 0
  // and 1 and take no body. Types 10 and 11 show as nothing between their commas. From 12 on, even
  // types are blobs of (type - 12) / 2 bytes and odd ones texts of (type - 13) / 2, so 81 00,
  // which is 128, is a blob of 58.
  for (const auto& c : cases) EXPECT_EQ(summary(leaf(raw_record(c.types, c.body))), c.text);
}

TEST(Record, HeaderOutsideTheLocalPayloadShowsNothing) {
  // Header size 9 but only 3 payload bytes on the page.
  EXPECT_EQ(summary({3, 1, 9, 1, 1}), "n: 3 r: 1 ");
  EXPECT_EQ(summary({3, 1, 0, 1, 1}), "n: 3 r: 1 ");  // header size 0
  // Nine ff bytes read as a header size of -1.
  Bytes negative = {3, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(summary(negative), "n: 3 r: 1 ");
}

TEST(Record, OverflowingPayloadShowsValuesStartingAtOrBeforeTheLocalEnd) {
  // 600 bytes on a 512-byte page keep 92 locally: a 6-byte header and an
  // 86-byte blob end exactly there, so the 4-byte integer after them is read
  // from the overflow page number that follows, and the text is not reached.
  Bytes payload =
      fixture::record({fixture::blob_value(Bytes(86, 7)), fixture::integer_value(10000000),
                       fixture::text_value(std::string(504, 't'))});
  // A header of 6, then 86 + 4 + 504; the sizes matter, as the integer has to begin exactly where
  // the 92 local bytes end.
  ASSERT_EQ(payload.size(), 600u);
  EXPECT_EQ(summary(fixture::table_leaf_cell(1, payload, 512, 258), 512),
            "n: 600 r: 1 ov: 258 blob(86),258");
}

TEST(Record, IndexCellsAreSummarisedToo) {
  // 3 header bytes, 3 of text and 1 for the integer give n: 7. Index cells have no rowid, so no r:
  // item appears.
  Bytes payload = fixture::record({fixture::text_value("key"), fixture::integer_value(-3)});
  EXPECT_EQ(summary(fixture::index_leaf_cell(payload, 4096), 4096, 10), "n: 7 txt(3),-3");
  EXPECT_EQ(summary(fixture::index_interior_cell(9, payload, 4096), 4096, 2),
            "lx: 9 n: 7 txt(3),-3");
}

TEST(Record, LongSummariesAreCutAtTheTextBuffer) {
  // 900 nulls print 1799 characters; the text stops at the buffer's end.
  Bytes types(900, 0);
  Bytes payload = {0x87, 0x06};  // header size 902: the varint and 900 types
  payload.insert(payload.end(), types.begin(), types.end());
  std::string text = summary(leaf(payload));
  // One character of the capacity stays free for the terminating zero.
  EXPECT_EQ(text.size(), walscope::CellText::kCapacity - 1);
  EXPECT_EQ(text.substr(0, 16), "n: 902 r: 5 *,*,");
}

// One header line as the report prints it: offset and bytes padded to 16 columns, the value
// right-aligned in 9.
std::string field(const char* offset_and_bytes, int value, const char* label) {
  char line[200];
  snprintf(line, sizeof line, " %-16s   %9d  %s\n", offset_and_bytes, value, label);
  return line;
}

TEST(PageReport, FrameOneReadsTheHeaderAfterThePrefix) {
  // The page header starts at byte 100, yet the report counts header offsets from 000, while the
  // cell offsets stay counted from the start of the page.
  PageOptions options{512, fixture::kTableLeaf, 0, 100, fixture::text_bytes("prefix")};
  Bytes page = fixture::btree_page(options, {fixture::table_leaf_cell(3, Bytes(10, 0), 512),
                                             fixture::table_leaf_cell(4, Bytes(20, 0), 512)});
  // Cells sit at 512 - 12 = 0x1f4 and 0x1f4 - 22 = 0x1de.
  std::string expected = "Decode of btree page 1:\n" + field("000: 0d", 13, "table leaf") +
                         field("001: 00 00", 0, "Offset to first freeblock") +
                         field("003: 00 02", 2, "Number of cells on this page") +
                         field("005: 01 de", 478, "Offset to cell content area") +
                         field("007: 00", 0, "Fragmented byte count") + kKeyLine +
                         " 1f4: cell[0] n: 10 r: 3 \n" + " 1de: cell[1] n: 20 r: 4 \n";
  EXPECT_EQ(btree_report(page, 512, 1, ""), expected);
}

TEST(PageReport, InteriorPageShowsTheRightChild) {
  PageOptions options{1024, fixture::kTableInterior, 0x01020304, 0, {}};
  // A left child of 4 bytes and a one-byte rowid make 5, so the cell lies at 1024 - 5 = 1019, or
  // 3fb.
  Bytes page = fixture::btree_page(options, {fixture::table_interior_cell(7, 120)});
  std::string expected = "Decode of btree page 3:\n" + field("000: 05", 5, "table interior node") +
                         field("001: 00 00", 0, "Offset to first freeblock") +
                         field("003: 00 01", 1, "Number of cells on this page") +
                         field("005: 03 fb", 1019, "Offset to cell content area") +
                         field("007: 00", 0, "Fragmented byte count") +
                         field("008: 01 02 03 04", 16909060, "Right child") + kKeyLine +
                         " 3fb: cell[0] lx: 7 r: 120 \n";
  EXPECT_EQ(btree_report(page, 1024, 3, "c"),
            expected);  // "c" adds nothing to table interior cells
}

TEST(PageReport, ZeroPageIsUnknownWithoutAKeyLine) {
  std::string expected = "Decode of btree page 2:\n" + field("000: 00", 0, "unknown") +
                         field("001: 00 00", 0, "Offset to first freeblock") +
                         field("003: 00 00", 0, "Number of cells on this page") +
                         field("005: 00 00", 0, "Offset to cell content area") +
                         field("007: 00", 0, "Fragmented byte count");
  EXPECT_EQ(btree_report(Bytes(512, 0), 512, 2, "c"), expected);
  // Frame 0 and frames past the end read as zero pages too.
  test::TempDir dir;
  std::string path = dir.write("log", test::log_with_pages(512, {Bytes(512, 0xee)}).bytes);
  // The log holds a single frame filled with ee, so neither frame 0 nor frame 9 can take its bytes
  // from there; both are still reported and the run ends with status 0.
  test::RunResult r = test::run_in_process({"walscope", path, "0b1", "9bm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Decode of btree page 0:\n" + field("000: 00", 0, "unknown")),
            std::string::npos);
  EXPECT_NE(r.out.find(" 1c0: " + std::string(64, '.') + "\n"), std::string::npos);
}

// 14 payload bytes with a one-byte size and a one-byte rowid make 16, which puts the cell at 1f0.
Bytes sixteen_byte_cell_page() {
  return fixture::btree_page({512, fixture::kTableLeaf, 0, 0, {}},
                             {fixture::table_leaf_cell(1, Bytes(14, 0), 512)});
}

TEST(PageMap, MarksHeaderPointersAndCells) {
  std::string dots(64, '.');
  // 8 header bytes and one two-byte pointer take the first 10 of the 64 positions in a row.
  std::string expected_map = " 000: HHHHHHHHPP" + std::string(54, '.') + "\n";
  for (int row = 0x40; row < 0x1c0; row += 0x40) {
    char line[80];
    snprintf(line, sizeof line, " %03x: %s\n", row, dots.c_str());
    expected_map += line;
  }
  // 48 dots lead up to 1f0; the cell's 16 bytes are a bracket, its index, 13 stars and a bracket.
  expected_map += " 1c0: ................................................[0*************]\n";
  std::string report = btree_report(sixteen_byte_cell_page(), 512, 2, "m");
  EXPECT_NE(report.find(" 1f0: cell[0] n: 14 r: 1 \n" + expected_map), std::string::npos) << report;
  // Nothing may follow the map, so it has to be the very end of the report.
  EXPECT_EQ(report.substr(report.size() - expected_map.size()), expected_map);
}

TEST(PageMap, OptionLettersSelectWhatIsShown) {
  Bytes page = fixture::btree_page(
      {512, fixture::kTableLeaf, 0, 0, {}},
      {fixture::table_leaf_cell(1, fixture::record({fixture::integer_value(9)}), 512)});
  std::string plain = btree_report(page, 512, 2, "");
  std::string content = btree_report(page, 512, 2, "c");
  EXPECT_NE(content.find("cell[0] n: 3 r: 1 9\n"), std::string::npos);
  EXPECT_EQ(plain.find(" 000: HH"), std::string::npos);
  // Capital letters select nothing, so this equals the plain report. Below, an unknown letter is
  // skipped and neither order nor repetition matters.
  EXPECT_EQ(btree_report(page, 512, 2, "CM"), plain);
  EXPECT_EQ(btree_report(page, 512, 2, "xcm"), btree_report(page, 512, 2, "mc"));
  EXPECT_NE(btree_report(page, 512, 2, "cmcm").find(" 000: HHHHHHHHPP"), std::string::npos);
}

TEST(PageMap, FrameOnePrefixAndWideOffsets) {
  std::string first = btree_report(Bytes(512, 0), 512, 1, "m");
  // The 100 prefix bytes fill one row of 64 and 36 of the next; the header's 8 and 20 free bytes
  // complete it.
  EXPECT_NE(first.find(" 000: " + std::string(64, '1') + "\n 040: " + std::string(36, '1') +
                       "HHHHHHHH" + std::string(20, '.') + "\n"),
            std::string::npos);
  // Row offsets have at least three hex digits and grow to four at 1000, without padding the rows
  // before.
  std::string wide = btree_report(Bytes(8192, 0), 8192, 2, "m");
  EXPECT_NE(
      wide.find("\n fc0: " + std::string(64, '.') + "\n 1000: " + std::string(64, '.') + "\n"),
      std::string::npos);
}

TEST(PageMap, ExtentsCoverPrefixLocalPartAndOverflowNumber) {
  // 600 bytes on a 512-byte page: a 2-byte size, a 1-byte rowid, 92 local
  // bytes and a 4-byte overflow page number make a 99-byte extent.
  Bytes overflowing = fixture::table_leaf_cell(1, Bytes(600, 'x'), 512, 3);
  ASSERT_EQ(overflowing.size(), 99u);
  Bytes leaf = fixture::btree_page({512, fixture::kTableLeaf, 0, 0, {}}, {overflowing});
  std::string map = btree_report(leaf, 512, 2, "m");
  // The cell spans 0x19d to 0x1ff: 29 bytes into row 0x180, then the whole of row 0x1c0.
  EXPECT_NE(map.find(" 180: " + std::string(29, '.') + "[0" + std::string(33, '*') +
                     "\n 1c0: " + std::string(63, '*') + "]\n"),
            std::string::npos)
      << map;
  // Interior cells include their 4-byte left child; the header takes 12 bytes.
  Bytes interior =
      fixture::btree_page({512, fixture::kTableInterior, 9, 0, {}},
                          {fixture::table_interior_cell(2, 5), fixture::table_interior_cell(3, 6)});
  map = btree_report(interior, 512, 2, "m");
  // An interior header is 12 bytes, and the two pointers add 4.
  EXPECT_NE(map.find(" 000: " + std::string(12, 'H') + "PPPP" + std::string(48, '.') + "\n"),
            std::string::npos);
  // Cells are laid down from the page's end, so cell 0 comes last; each is 4 + 1 = 5 bytes.
  EXPECT_NE(map.find(" 1c0: " + std::string(54, '.') + "[1**][0**]\n"), std::string::npos) << map;
}

TEST(PageMap, CellIndexDigitsNeedRoom) {
  // Drives mark_cell directly on a bare 64-byte map, as cells this short or out of place are hard
  // to get from a real page. Every mark uses index 10, whose two digits need room between the
  // brackets.
  walscope::PageView view = view_of(Bytes(64, 0), 13);
  walscope::PageMap map;
  ASSERT_TRUE(walscope::create_page_map(map, view, 64));
  std::fill(map.chars.get(), map.chars.get() + 64, '.');
  auto mark = [&](int offset, int extent) {
    walscope::CellLayout layout;
    layout.prefix_bytes = 2;
    // Goes below zero for extents under 2; only the sum of the two parts is meant to count.
    layout.local_size = extent - 2;
    walscope::mark_cell(map, offset, 10, layout);
  };
  mark(0, 2);
  mark(4, 3);
  mark(8, 4);
  mark(16, 1);
  mark(20, 0);  // nothing to show: left unmarked
  mark(62, 6);  // runs past the map: clipped
  mark(-3, 5);  // starts before the map: clipped
  std::string shown(map.chars.get(), 64);
  // Extent 4 just holds [10], extent 3 has no room for both digits and shows a star, and extent 1
  // keeps only the closing bracket. The first two characters come from the last mark: it covers -3
  // to 1, so its final "*]" replaces the "[]" that the first mark left.
  EXPECT_EQ(shown.substr(0, 24), "*]..[*].[10]....].......");
  // The closing bracket and one digit would fall at 64 and beyond, so they are dropped.
  EXPECT_EQ(shown.substr(60), "..[1");
}

TEST(DamagedPage, OffsetsOutsideTheImageReadAsZeros) {
  Bytes page(512, 0);
  page[0] = 13;
  page[4] = 2;  // two cells
  // The first pointer leads far past the 512 bytes, the second to zero bytes inside the page; both
  // give the same items.
  fixture::put_be16(page, 8, 0xfff0);
  fixture::put_be16(page, 10, 0x0010);
  std::string report = btree_report(page, 512, 2, "cm");
  EXPECT_NE(report.find(" fff0: cell[0] n: 0 r: 0 \n 010: cell[1] n: 0 r: 0 \n"),
            std::string::npos);
  // On frame 1 an offset inside the 100-byte prefix lies before the image.
  Bytes first(512, 0);
  // With the 100-byte prefix in front, the type is at byte 100, the low byte of the cell count at
  // 104 and the first pointer at 108.
  first[100] = 13;
  first[104] = 1;
  fixture::put_be16(first, 108, 0x0010);
  report = btree_report(first, 512, 1, "cm");
  EXPECT_NE(report.find(" 010: cell[0] n: 0 r: 0 \n"), std::string::npos);
  // A cell of size 0 and rowid 0 still has two prefix bytes, and its brackets are drawn over the
  // prefix marks at 10 hex.
  EXPECT_NE(report.find(" 000: 1111111111111111[]1111"), std::string::npos);
}

TEST(DamagedPage, HugeCellCountAndNegativePayloads) {
  Bytes page(512, 0xff);
  page[0] = 13;  // 0xffff cells: the pointer array runs far past the page
  std::string report = btree_report(page, 512, 2, "cm");
  // (512 - 8) / 2 = 252 pointer slots fit after the leaf header; the other
  // 0xffff - 252 = 65283 cells have none and are counted on one line.
  std::vector<std::string> lines = test::lines_of(report);
  EXPECT_EQ(lines.size(), 6u + 1 + 252 + 1 + 8);
  ASSERT_GT(lines.size(), 6u + 1 + 252);
  EXPECT_EQ(lines[6 + 252].substr(0, 17), " ffff: cell[251] ");  // the last slot, 0xffff
  EXPECT_EQ(lines[6 + 1 + 252],
            " 65283 more cells the header claims have no pointer slot in the page: not decoded");
  // A negative payload size: no overflow item, no summary, no map mark.
  Bytes cell = {0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01};
  Bytes negative = fixture::btree_page({512, fixture::kTableLeaf, 0, 0, {}}, {cell});
  report = btree_report(negative, 512, 2, "cm");
  EXPECT_NE(report.find(" 1f6: cell[0] n: -9223372036854775808 r: 1 \n"), std::string::npos);
  EXPECT_NE(report.find(" 1c0: " + std::string(64, '.')), std::string::npos);
}

// Under --json the count is a field of the page's object; a page whose
// cells all have slots has no such field.
TEST(DamagedPage, CellsPastThePageAreCountedInTheJsonPageObject) {
  Bytes page(1024, 0);
  page[0] = 5;                       // table interior: 12-byte header
  fixture::put_be16(page, 3, 1000);  // (1024 - 12) / 2 = 506 slots
  test::TempDir dir;
  std::string path = dir.write("log", test::log_with_pages(1024, {Bytes(1024, 0), page}).bytes);
  test::RunResult r = test::run_in_process({"walscope", "--json", path, "2b"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u + 1 + 506);
  EXPECT_NE(lines[1].find(R"("right_child":0,"cells_past_page":494})"), std::string::npos)
      << lines[1];
  fixture::put_be16(page, 3, 506);  // every slot within the page: as before
  path = dir.write("log2", test::log_with_pages(1024, {Bytes(1024, 0), page}).bytes);
  r = test::run_in_process({"walscope", "--json", path, "2b"});
  lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u + 1 + 506);
  EXPECT_EQ(lines[1].find("cells_past_page"), std::string::npos);
}

TEST(DamagedPage, TinyPageSizesNeverReadOutsideTheImage) {
  for (int size : {1, 2, 3, 4, 5, 8, 11, 12, 13, 40, 99, 100, 101, 111}) {
    SCOPED_TRACE(size);
    Bytes page(size, 0xff);
    // Odd sizes are leaves and even ones interior pages, so both header lengths meet pages too
    // short to hold them. The other bytes are ff, which makes counts and pointers as large as they
    // can be.
    page[0] = size % 2 ? 13 : 5;
    int status = -1;
    std::string report = btree_report(page, size, 2, "cm", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(report.rfind("Decode of btree page 2:\n", 0), 0u);
    // On frame 1 the first 100 bytes are prefix: sizes up to 100 leave no b-tree bytes at all, 101
    // leaves one.
    std::string first = btree_report(page, size, 1, "cm", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(first.rfind("Decode of btree page 1:\n", 0), 0u);
  }
}

TEST(DamagedPage, PageOneBelowThePrefixIsAllPrefix) {
  test::TempDir dir;
  std::string path = dir.write("log", test::log_with_pages(64, {Bytes(64, 0xff)}).bytes);
  // "header" follows in the same run to show that the words after an empty page are still carried
  // out.
  test::RunResult r = test::run_in_process({"walscope", path, "1bcm", "header"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The image is empty: its header reads as zeros, and the map is all "1".
  std::string expected = "Decode of btree page 1:\n" + field("000: 00", 0, "unknown") +
                         field("001: 00 00", 0, "Offset to first freeblock") +
                         field("003: 00 00", 0, "Number of cells on this page") +
                         field("005: 00 00", 0, "Offset to cell content area") +
                         field("007: 00", 0, "Fragmented byte count") +
                         " 000: " + std::string(64, '1') + "\nWAL Header:\n";
  EXPECT_EQ(r.out.substr(r.out.find("Decode")).substr(0, expected.size()), expected);
}

// The b-tree report of a log whose frames carry these database pages.
std::string report_of_frames(const std::vector<std::pair<uint32_t, Bytes>>& frames, int frame,
                             const std::string& letters) {
  // Unlike btree_report, the caller chooses each frame's database page number, so a page's place
  // in the log and its number can differ.
  fixture::Log log = fixture::new_log({512});
  for (const auto& [page, image] : frames) fixture::add_frame(log, {page, 0}, image);
  test::TempDir dir;
  test::RunResult r = test::run_in_process(
      {"walscope", dir.write("log", log.bytes), std::to_string(frame) + "b" + letters});
  EXPECT_EQ(r.status, 0);
  // Every caller's output must contain a report title, as substr throws when find returns npos.
  return r.out.substr(r.out.find("Decode"));
}

TEST(PageReport, TheFileHeaderIsSkippedOnDatabasePageOneWhereverItLies) {
  // The prefix is filled with ee, so a header read from byte 0 would not show type 0d.
  PageOptions first{512, fixture::kTableLeaf, 0, 100, Bytes(100, 0xee)};
  Bytes page_one = fixture::btree_page(first, {fixture::table_leaf_cell(3, Bytes(10, 0), 512)});
  PageOptions plain{512, fixture::kTableLeaf, 0, 0, {}};
  Bytes page_two = fixture::btree_page(plain, {fixture::table_leaf_cell(4, Bytes(20, 0), 512)});
  // Page 1 in frame 3: header at page byte 100, prefix in the map, cell at
  // its stored offset 512 - 12 = 0x1f4.
  std::string later = report_of_frames({{2, page_two}, {3, page_two}, {1, page_one}}, 3, "m");
  EXPECT_NE(later.find(field("000: 0d", 13, "table leaf")), std::string::npos);
  EXPECT_NE(later.find(" 1f4: cell[0] n: 10 r: 3 \n"), std::string::npos);
  EXPECT_NE(later.find(" 040: " + std::string(36, '1') + "HHHHHHHHPP"), std::string::npos);
  // Page 2 in frame 1: read from page byte 0 (its cell is at 512 - 22 = 0x1ea).
  std::string first_frame = report_of_frames({{2, page_two}}, 1, "m");
  EXPECT_NE(first_frame.find(" 1ea: cell[0] n: 20 r: 4 \n"), std::string::npos);
  EXPECT_NE(first_frame.find(" 000: HHHHHHHHPP"), std::string::npos);
}

}  // namespace
