// Carving pages: rows written, then freed the way the database engine frees
// them (a freeblock header over a cell's first 4 bytes, neighbours merged, a
// cell at the content start given back to the gap, pages put on the
// freelist), and what must be found and what must not.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "analysis/carving/record_finder.h"
#include "fixture.h"

namespace {

using fixture::Bytes;
using fixture::Value;
using walscope::Affinity;
using walscope::CarveArea;
using walscope::CarvedRecord;
using walscope::CarvePage;
using walscope::CarveShape;
using walscope::TextEncoding;
using walscope::ValueKind;

constexpr int kPage = 1024;

int be16(const Bytes& b, size_t at) {
  return (b[at] << 8) | b[at + 1];
}

// t(id INTEGER PRIMARY KEY, name TEXT, n INTEGER)
CarveShape people() {
  return {3, {Affinity::integer, Affinity::text, Affinity::integer}, 0};
}

Bytes person(const std::string& name, int64_t n) {
  return fixture::record(
      {fixture::null_value(), fixture::text_value(name), fixture::integer_value(n)});
}

struct Row {
  int64_t rowid;
  Bytes record;
};

// A table leaf page and its cells, freed as the engine frees them.
struct TestPage {
  Bytes bytes;
  int header = 0;
  std::vector<int> offsets;  // per cell given, in the order given
  std::vector<int> sizes;
};

TestPage leaf_page(const std::vector<Row>& rows, int page_size = kPage,
                   uint8_t type = fixture::kTableLeaf, int header = 0) {
  std::vector<Bytes> cells;
  for (const Row& r : rows) {
    cells.push_back(type == fixture::kTableLeaf
                        ? fixture::table_leaf_cell(r.rowid, r.record, page_size)
                        : fixture::index_leaf_cell(r.record, page_size));
  }
  fixture::PageOptions options{page_size, type, 0, header, {}};
  TestPage page{fixture::btree_page(options, cells), header, {}, {}};
  for (size_t i = 0; i < cells.size(); ++i) {
    page.offsets.push_back(fixture::cell_offset(page.bytes, options, static_cast<int>(i)));
    page.sizes.push_back(static_cast<int>(cells[i].size()));
  }
  return page;
}

struct Block {
  int start;
  int size;
};

std::vector<Block> freeblocks(const TestPage& p) {
  std::vector<Block> blocks;
  for (int at = be16(p.bytes, p.header + 1); at != 0; at = be16(p.bytes, at))
    blocks.push_back({at, be16(p.bytes, at + 2)});
  return blocks;
}

// Frees [start, start+size) as the engine does: a block that follows a free
// block joins it with no header of its own, one that precedes a free block
// takes it in under a header of its own (the later header stays, stale), and
// free space at the content start goes back to the gap untouched.
void free_space(TestPage& p, int start, int size) {
  std::vector<Block> blocks = freeblocks(p);
  blocks.push_back({start, size});
  std::sort(blocks.begin(), blocks.end(), [](Block a, Block b) { return a.start < b.start; });
  std::vector<Block> merged;
  for (Block b : blocks) {
    if (!merged.empty() && merged.back().start + merged.back().size == b.start)
      merged.back().size += b.size;
    else
      merged.push_back(b);
  }
  int h = p.header;
  int content = be16(p.bytes, h + 5);
  if (!merged.empty() && merged.front().start == content) {
    fixture::put_be16(p.bytes, h + 5, static_cast<uint32_t>(content + merged.front().size));
    merged.erase(merged.begin());
  }
  fixture::put_be16(p.bytes, h + 1, merged.empty() ? 0 : static_cast<uint32_t>(merged[0].start));
  for (size_t i = 0; i < merged.size(); ++i) {
    uint32_t next = i + 1 < merged.size() ? static_cast<uint32_t>(merged[i + 1].start) : 0;
    fixture::put_be16(p.bytes, merged[i].start, next);
    fixture::put_be16(p.bytes, merged[i].start + 2, static_cast<uint32_t>(merged[i].size));
  }
}

// Deletes the cell given i-th: its pointer leaves the array, its bytes are freed.
void delete_cell(TestPage& p, int i) {
  int h = p.header;
  int count = be16(p.bytes, h + 3);
  int array = h + 8;
  for (int k = 0; k < count; ++k) {
    if (be16(p.bytes, array + 2 * k) != p.offsets[i]) continue;
    std::copy(p.bytes.begin() + array + 2 * (k + 1), p.bytes.begin() + array + 2 * count,
              p.bytes.begin() + array + 2 * k);
    fixture::put_be16(p.bytes, h + 3, static_cast<uint32_t>(count - 1));
    break;
  }
  free_space(p, p.offsets[i], p.sizes[i]);
}

std::vector<CarvedRecord> carve(const Bytes& bytes, const std::vector<CarveShape>& shapes,
                                bool live = false, CarvePage::Kind kind = CarvePage::btree,
                                TextEncoding encoding = TextEncoding::utf8, bool page_one = false) {
  CarvePage page;
  page.image = bytes.data();
  page.page_size = static_cast<int>(bytes.size());
  page.usable_size = page.page_size;
  page.is_page_one = page_one;
  page.kind = kind;
  page.carve_live_cells = live;
  std::vector<CarvedRecord> out;
  walscope::carve_page(page, shapes, encoding, out);
  return out;
}

std::string text_of(const CarvedRecord& r, size_t i) {
  return i < r.values.size() && r.values[i].kind == ValueKind::text ? r.values[i].bytes : "?";
}

int64_t int_of(const CarvedRecord& r, size_t i) {
  return i < r.values.size() && r.values[i].kind == ValueKind::integer ? r.values[i].integer : -999;
}

// The record is (null, name, n): the person row, whole.
void expect_person(const CarvedRecord& r, const std::string& name, int64_t n) {
  ASSERT_EQ(r.values.size(), 3u);
  EXPECT_EQ(r.values[0].kind, ValueKind::null);
  EXPECT_EQ(text_of(r, 1), name);
  EXPECT_EQ(int_of(r, 2), n);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.shape, 0);
}

TEST(CarveLive, CellsOfAnOlderImageDecodeWithTheirRowids) {
  TestPage p = leaf_page({{1, person("ann", 30)}, {2, person("bob", 41)}, {3, person("cy", 5)}});
  std::vector<CarvedRecord> found = carve(p.bytes, {people()}, true);
  ASSERT_EQ(found.size(), 3u);
  const char* names[] = {"ann", "bob", "cy"};
  int64_t ns[] = {30, 41, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].area, CarveArea::older_version);
    EXPECT_TRUE(found[i].has_rowid);
    EXPECT_EQ(found[i].rowid, i + 1);
    EXPECT_EQ(found[i].offset, p.offsets[i]);
    EXPECT_FALSE(found[i].rebuilt);
    expect_person(found[i], names[i], ns[i]);
  }
}

TEST(CarveLive, LiveCellsAreNotCarvedFromTheCurrentImage) {
  TestPage p = leaf_page({{1, person("ann", 30)}, {2, person("bob", 41)}});
  EXPECT_TRUE(carve(p.bytes, {people()}, false).empty());
}

TEST(CarveLive, TableLeafCellsReportEvenWhenNoShapeFits) {
  // Two text columns: the shape's integer alias cannot hold text.
  Bytes rec = fixture::record({fixture::text_value("x"), fixture::text_value("y")});
  TestPage p = leaf_page({{9, rec}});
  std::vector<CarvedRecord> found = carve(p.bytes, {people()}, true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].shape, -1);
  EXPECT_EQ(found[0].rowid, 9);
}

TEST(CarveLive, PageOneHasItsHeaderAtOffset100) {
  std::vector<Bytes> cells = {fixture::table_leaf_cell(4, person("dee", 2), kPage)};
  Bytes bytes = fixture::btree_page({kPage, fixture::kTableLeaf, 0, 100, Bytes(100, 0x41)}, cells);
  std::vector<CarvedRecord> found =
      carve(bytes, {people()}, true, CarvePage::btree, TextEncoding::utf8, true);
  ASSERT_EQ(found.size(), 1u);
  expect_person(found[0], "dee", 2);
}

// One row freed on its own: which bytes its freeblock header destroys depends
// on the varint lengths of its payload size and rowid.
struct FreedCase {
  const char* what;
  int64_t rowid;
  std::string name;
};

TEST(CarveFreeblock, OneFreedRowRebuiltWhateverItsVarintLengths) {
  const FreedCase cases[] = {
      {"short row: header size and alias serial type lost", 5, "bob"},
      {"two-byte rowid: header size lost", 200, "bob"},
      {"two-byte payload size: header size lost", 5, std::string(150, 'q')},
      {"two-byte payload size and rowid: prefix lost only", 300, std::string(150, 'q')},
      {"three-byte rowid: prefix lost only", 70000, "bob"},
      {"five-byte rowid: the header lands inside the rowid varint", int64_t{1} << 30, "bob"},
      {"nine-byte-free rowid just under 2^56", (int64_t{1} << 56) - 1, "eve"},
  };
  for (const FreedCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestPage p = leaf_page(
        {{1, person("ann", 30)}, {c.rowid, person(c.name, 77)}, {c.rowid + 1, person("cy", 5)}});
    delete_cell(p, 1);
    ASSERT_EQ(freeblocks(p).size(), 1u);
    std::vector<CarvedRecord> found = carve(p.bytes, {people()});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].area, CarveArea::freeblock);
    EXPECT_EQ(found[0].offset, p.offsets[1]);
    EXPECT_FALSE(found[0].has_rowid);
    expect_person(found[0], c.name, 77);
  }
}

TEST(CarveFreeblock, RowsDeletedInRowidOrderMergeWithStaleHeaders) {
  // Rowid 1 lies highest; each deletion puts a header below the block.
  std::vector<Row> rows;
  for (int i = 1; i <= 6; ++i) rows.push_back({i, person("name" + std::to_string(i), i * 11)});
  TestPage p = leaf_page(rows);
  for (int i = 0; i < 5; ++i) delete_cell(p, i);
  ASSERT_EQ(freeblocks(p).size(), 1u);
  std::vector<CarvedRecord> found = carve(p.bytes, {people()});
  ASSERT_EQ(found.size(), 5u);
  // Found from low addresses up: rowid 5 first.
  for (int k = 0; k < 5; ++k) {
    int i = 5 - k;
    EXPECT_EQ(found[k].offset, p.offsets[i - 1]);
    expect_person(found[k], "name" + std::to_string(i), i * 11);
  }
}

TEST(CarveFreeblock, CellsJoiningABlockBeforeThemKeepTheirRowids) {
  // Deleted from rowid 5 down: each freed cell follows the free block.
  std::vector<Row> rows;
  for (int i = 1; i <= 6; ++i) rows.push_back({i, person("n" + std::to_string(i), i)});
  TestPage p = leaf_page(rows);
  for (int i = 4; i >= 1; --i) delete_cell(p, i);
  ASSERT_EQ(freeblocks(p).size(), 1u);
  std::vector<CarvedRecord> found = carve(p.bytes, {people()});
  ASSERT_EQ(found.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    int rowid = 5 - k;
    expect_person(found[k], "n" + std::to_string(rowid), rowid);
    EXPECT_EQ(found[k].has_rowid, k > 0);  // only the lowest got a header
    if (k > 0) {
      EXPECT_EQ(found[k].rowid, rowid);
      EXPECT_FALSE(found[k].rebuilt);
    }
  }
}

TEST(CarveFreeblock, TwoSeparateBlocksAreEachCarved) {
  std::vector<Row> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back({i, person("p" + std::to_string(i), 100 + i)});
  TestPage p = leaf_page(rows);
  delete_cell(p, 1);
  delete_cell(p, 3);
  ASSERT_EQ(freeblocks(p).size(), 2u);
  std::vector<CarvedRecord> found = carve(p.bytes, {people()});
  ASSERT_EQ(found.size(), 2u);
  expect_person(found[0], "p4", 104);  // the lower address first
  expect_person(found[1], "p2", 102);
}

TEST(CarveGap, ACellFreedAtTheContentStartStaysWholeInTheGap) {
  TestPage p = leaf_page({{1, person("ann", 30)}, {2, person("bob", 41)}, {3, person("cy", 5)}});
  int content = be16(p.bytes, 5);
  delete_cell(p, 2);  // the last placed, lowest
  EXPECT_EQ(be16(p.bytes, 5), content + p.sizes[2]);
  EXPECT_TRUE(freeblocks(p).empty());
  std::vector<CarvedRecord> found = carve(p.bytes, {people()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].area, CarveArea::gap);
  EXPECT_TRUE(found[0].has_rowid);
  EXPECT_EQ(found[0].rowid, 3);
  expect_person(found[0], "cy", 5);
}

TEST(CarveGap, AMergedBlockTakenIntoTheGapKeepsItsStaleHeaders) {
  std::vector<Row> rows;
  for (int i = 1; i <= 4; ++i) rows.push_back({i, person("g" + std::to_string(i), i)});
  TestPage p = leaf_page(rows);
  delete_cell(p, 1);  // a block of its own
  delete_cell(p, 2);  // merges below it
  delete_cell(p, 3);  // at the content start: everything goes to the gap
  EXPECT_TRUE(freeblocks(p).empty());
  std::vector<CarvedRecord> found = carve(p.bytes, {people()});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].rowid, 4);
  EXPECT_TRUE(found[0].has_rowid);
  expect_person(found[0], "g4", 4);
  expect_person(found[1], "g3", 3);
  expect_person(found[2], "g2", 2);
  for (const CarvedRecord& r : found) EXPECT_EQ(r.area, CarveArea::gap);
}

TEST(CarveFreeblock, ARecordCutByALaterCellIsIncompleteWhenItsHeaderSurvives) {
  // Two-byte payload size and rowid: the header survives the freeblock header.
  TestPage p = leaf_page(
      {{1, person("ann", 30)}, {300, person(std::string(150, 'w'), 9)}, {301, person("cy", 5)}});
  delete_cell(p, 1);
  // A new cell of 100 bytes taken from the block's end.
  int start = p.offsets[1];
  int size = p.sizes[1];
  std::fill(p.bytes.begin() + start + size - 100, p.bytes.begin() + start + size, 0x5a);
  fixture::put_be16(p.bytes, start + 2, static_cast<uint32_t>(size - 100));
  std::vector<CarvedRecord> found = carve(p.bytes, {people()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].complete);
  ASSERT_EQ(found[0].values.size(), 3u);
  EXPECT_EQ(found[0].values[0].kind, ValueKind::null);
  EXPECT_TRUE(found[0].values[0].complete);
  // Header 5 bytes from start + 4: what is left of the 60-byte block is text.
  EXPECT_EQ(found[0].values[1].bytes, std::string(60 - 4 - 5, 'w'));
  EXPECT_FALSE(found[0].values[1].complete);
  EXPECT_FALSE(found[0].values[2].complete);
}

// t(id INTEGER PRIMARY KEY, b BLOB)
CarveShape files() {
  return {2, {Affinity::integer, Affinity::blob}, 0};
}

Bytes file(const Bytes& blob) {
  return fixture::record({fixture::null_value(), fixture::blob_value(blob)});
}

// Row 300 (a 150-byte blob) freed, then row 5 written into the end of its
// block and freed too: the blocks merge into one from row 300's start to
// row 5's end, whose header and length row 300's old bytes still give.
// Returns where row 5's cell starts.
int freed_into_freed(TestPage& p) {
  p = leaf_page({{1, file({1, 2, 3})}, {300, file(Bytes(150, 0xa7))}, {301, file({4})}});
  delete_cell(p, 1);
  Bytes later = fixture::table_leaf_cell(5, file({9, 8, 7, 6}), kPage);
  int later_at = p.offsets[1] + p.sizes[1] - static_cast<int>(later.size());
  std::copy(later.begin(), later.end(), p.bytes.begin() + later_at);
  return later_at;
}

std::vector<CarvedRecord> complete_records(const Bytes& bytes, const CarveShape& shape) {
  std::vector<CarvedRecord> complete;
  for (CarvedRecord& r : carve(bytes, {shape}))
    if (r.complete) complete.push_back(std::move(r));
  return complete;
}

TEST(CarveFreeblock, ARecordOverAWholeLaterCellIsNotReportedComplete) {
  TestPage p;
  int later_at = freed_into_freed(p);
  std::vector<CarvedRecord> complete = complete_records(p.bytes, files());
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].offset, later_at);
  EXPECT_TRUE(complete[0].has_rowid);
  EXPECT_EQ(complete[0].rowid, 5);
  ASSERT_EQ(complete[0].values.size(), 2u);
  EXPECT_EQ(complete[0].values[1].bytes, std::string("\x09\x08\x07\x06"));
}

TEST(CarveFreeblock, ARecordOverAStaleFreeblockHeaderIsNotReportedComplete) {
  // Row 5's cell got its own freeblock header when freed, before the merge
  // left it stale: it measures the bytes up to the merged block's end.
  TestPage p;
  int later_at = freed_into_freed(p);
  int block_end = p.offsets[1] + p.sizes[1];
  fixture::put_be16(p.bytes, later_at, 0);
  fixture::put_be16(p.bytes, later_at + 2, static_cast<uint32_t>(block_end - later_at));
  for (const CarvedRecord& r : complete_records(p.bytes, files()))
    EXPECT_GE(r.offset, later_at) << "a record from " << r.offset << " over the stale header";
}

TEST(CarveFreeblock, ARebuiltRecordCutByALaterCellIsNotReported) {
  TestPage p = leaf_page(
      {{1, person("ann", 30)}, {2, person(std::string(40, 'w'), 9)}, {3, person("cy", 5)}});
  delete_cell(p, 1);
  int start = p.offsets[1];
  int size = p.sizes[1];
  std::fill(p.bytes.begin() + start + size - 20, p.bytes.begin() + start + size, 0x5a);
  fixture::put_be16(p.bytes, start + 2, static_cast<uint32_t>(size - 20));
  EXPECT_TRUE(carve(p.bytes, {people()}).empty());
}

TEST(CarveFreeblock, ZeroedFreeSpaceYieldsNothing) {
  TestPage p = leaf_page({{1, person("ann", 30)}, {2, person("bob", 41)}, {3, person("cy", 5)}});
  delete_cell(p, 1);
  std::fill(p.bytes.begin() + p.offsets[1] + 4, p.bytes.begin() + p.offsets[1] + p.sizes[1], 0);
  EXPECT_TRUE(carve(p.bytes, {people()}).empty());
}

TEST(CarveFreeblock, RandomBytesInFreeSpaceYieldNothing) {
  std::mt19937 rng(20);
  for (int round = 0; round < 200; ++round) {
    TestPage p = leaf_page({{1, person("ann", 30)}});
    // A block of random bytes and a gap of random bytes.
    int content = be16(p.bytes, 5);
    for (int i = 8 + 2; i < content; ++i) p.bytes[i] = static_cast<uint8_t>(rng());
    int block = 400;
    fixture::put_be16(p.bytes, 1, static_cast<uint32_t>(block));
    fixture::put_be16(p.bytes, block, 0);
    fixture::put_be16(p.bytes, block + 2, 300);
    fixture::put_be16(p.bytes, 5, 100);
    std::vector<CarvedRecord> found = carve(p.bytes, {people()});
    for (const CarvedRecord& r : found) {
      std::string values;
      for (const auto& v : r.values) values += std::to_string(v.serial_type) + ":" + v.bytes + "|";
      EXPECT_FALSE(r.complete) << "round " << round << " at " << r.offset << " rebuilt "
                               << r.rebuilt << " rowid " << r.has_rowid << " " << values;
    }
  }
}

TEST(CarveShapes, AffinityPicksTheTableAndAmbiguityLeavesItOpen) {
  // u(id INTEGER PRIMARY KEY, a INTEGER, b TEXT) against people (text, integer).
  CarveShape other{3, {Affinity::integer, Affinity::integer, Affinity::text}, 0};
  CarveShape same = people();
  Bytes rec = person("zed", 4);
  TestPage p = leaf_page({{1, rec}, {2, rec}, {3, rec}});
  delete_cell(p, 1);
  std::vector<CarvedRecord> found = carve(p.bytes, {other, same});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].shape, 1);
  found = carve(p.bytes, {same, same});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].shape, -1);
  // A shape nothing fits: not reported at all.
  EXPECT_TRUE(carve(p.bytes, {other}).empty());
}

TEST(CarveShapes, AShapeWithMoreColumnsTakesAnOlderShorterRecord) {
  // A column added since: whole cells with fewer values still fit.
  CarveShape wider{4, {Affinity::integer, Affinity::text, Affinity::integer, Affinity::blob}, 0};
  TestPage p = leaf_page({{1, person("ann", 30)}});
  std::vector<CarvedRecord> found = carve(p.bytes, {wider}, true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].shape, 0);
  EXPECT_EQ(found[0].values.size(), 3u);
}

TEST(CarveShapes, NoAliasColumnRebuildsWhenTheFirstSerialTypeSurvives) {
  // t(a TEXT, b INTEGER): the first serial type is lost only on short rows.
  CarveShape plain{2, {Affinity::text, Affinity::integer}};
  Bytes rec = fixture::record({fixture::text_value("kept"), fixture::integer_value(1234)});
  TestPage p = leaf_page({{1, rec}, {500, rec}, {501, rec}});
  delete_cell(p, 1);
  std::vector<CarvedRecord> found = carve(p.bytes, {plain});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(text_of(found[0], 0), "kept");
  EXPECT_EQ(int_of(found[0], 1), 1234);
  EXPECT_TRUE(found[0].complete);
}

// A freed row of m(x NUMERIC, k INTEGER) whose freeblock header took x's
// serial type (a real, 8 bytes). c(n INTEGER, s TEXT) guesses 8 lost bytes
// an integer, and only m fits what follows; but m's own column guesses an
// integer or a real there, and the real is what the bytes show.
TEST(CarveShapes, TypesGuessedByOneShapesColumnsReadNoRowOfAnother) {
  CarveShape counts{2, {Affinity::integer, Affinity::text}};
  CarveShape measures{2, {Affinity::numeric, Affinity::integer}};
  Bytes rec = fixture::record({fixture::real_value(1234.5), fixture::integer_value(77)});
  TestPage p = leaf_page({{1, rec}, {2, rec}, {3, rec}});
  delete_cell(p, 1);
  std::vector<CarvedRecord> found = carve(p.bytes, {counts, measures});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].shape, 1);
  ASSERT_EQ(found[0].values.size(), 2u);
  EXPECT_EQ(found[0].values[0].kind, ValueKind::real);
  EXPECT_EQ(found[0].values[0].real, 1234.5);
  EXPECT_EQ(int_of(found[0], 1), 77);
  EXPECT_TRUE(found[0].complete);
}

// t(a, b INTEGER), a of no type: a freed row whose freeblock header took
// a's serial type. Past a number's lengths the lost value is text or a
// blob: text that reads as typed is taken as text; other bytes are any
// bytes at all, and the row is not reported.
TEST(CarveShapes, ALostValueOfAColumnOfNoTypeIsTextWhenItReadsAsTyped) {
  struct Case {
    const char* what;
    Value a;
    TextEncoding encoding;
    bool reported;
  };
  // Twelve bytes that are no UTF-8, and in UTF-16 six units of no script
  // typed text uses together.
  Bytes binary{0x9c, 0x51, 0xf3, 0x7e, 0x12, 0xd2, 0x41, 0x88, 0x05, 0xee, 0x6b, 0x30};
  const Case cases[] = {
      {"typed text", fixture::text_value("kept letters"), TextEncoding::utf8, true},
      {"a blob", fixture::blob_value(binary), TextEncoding::utf8, false},
      {"a blob that decodes as UTF-16", fixture::blob_value(binary), TextEncoding::utf16le, false}};
  CarveShape untyped{2, {Affinity::blob, Affinity::integer}};
  for (const Case& c : cases) {
    Bytes rec = fixture::record({c.a, fixture::integer_value(1234)});
    TestPage p = leaf_page({{1, rec}, {2, rec}, {3, rec}});
    delete_cell(p, 1);
    std::vector<CarvedRecord> found =
        carve(p.bytes, {untyped}, false, CarvePage::btree, c.encoding);
    ASSERT_EQ(found.size(), c.reported ? 1u : 0u) << c.what;
    if (!c.reported) continue;
    EXPECT_EQ(text_of(found[0], 0), "kept letters");
    EXPECT_EQ(int_of(found[0], 1), 1234);
    EXPECT_TRUE(found[0].complete);
  }
}

// Rows 1 and 2 of t(a, b INTEGER), a a real, freed in that order: row 2's
// block takes row 1's in, whose header stays inside. Read from row 2's
// start, a's lost type leaves two ends: row 1's stale header (a is 8
// bytes, a number) and the block's end (22 bytes, text or a blob). The
// readings a number's length allows come first; any bytes past them only
// when none holds.
TEST(CarveShapes, ALostValueOfAColumnOfNoTypeIsANumberBeforeItIsAnyBytes) {
  CarveShape untyped{2, {Affinity::blob, Affinity::integer}};
  Bytes one = fixture::record({fixture::real_value(99.25), fixture::integer_value(8)});
  Bytes two = fixture::record({fixture::real_value(1234.5), fixture::integer_value(7)});
  TestPage p = leaf_page({{1, one}, {2, two}, {3, one}});
  ASSERT_EQ(p.offsets[1] + p.sizes[1], p.offsets[0]);  // row 2 just before row 1
  delete_cell(p, 0);
  delete_cell(p, 1);
  std::vector<CarvedRecord> found = carve(p.bytes, {untyped});
  const CarvedRecord* row2 = nullptr;
  for (const CarvedRecord& r : found)
    if (r.offset == p.offsets[1]) row2 = &r;
  ASSERT_NE(row2, nullptr);
  ASSERT_EQ(row2->values.size(), 2u);
  EXPECT_EQ(row2->values[0].kind, ValueKind::real);
  EXPECT_EQ(row2->values[0].real, 1234.5);
  EXPECT_EQ(int_of(*row2, 1), 7);
  EXPECT_TRUE(row2->complete);
}

Value utf16le(const std::u16string& text) {
  Bytes body;
  for (char16_t u : text) {
    body.push_back(static_cast<uint8_t>(u & 0xff));
    body.push_back(static_cast<uint8_t>(u >> 8));
  }
  return {13 + 2 * body.size(), body};
}

TEST(CarveEncoding, TextMustDecodeInTheDatabaseEncoding) {
  auto row = [](const Value& text) {
    return fixture::record({fixture::null_value(), text, fixture::integer_value(3)});
  };
  struct Case {
    const char* what;
    Value text;
    TextEncoding encoding;
    bool found;
  };
  const Case cases[] = {
      {"UTF-16le text", utf16le(u"h\u00e9llo"), TextEncoding::utf16le, true},
      {"a lone surrogate", utf16le(std::u16string(1, char16_t(0xd800)) + u"ab"),
       TextEncoding::utf16le, false},
      {"an odd length in UTF-16", {13 + 2 * 3, {'a', 0, 'b'}}, TextEncoding::utf16le, false},
      {"UTF-16be text", {13 + 2 * 4, {0, 'h', 0x20, 0xac}}, TextEncoding::utf16be, true},
      {"UTF-16le bytes read as UTF-16be", utf16le(std::u16string(1, char16_t(0xdc00))),
       TextEncoding::utf16be, true},
      {"UTF-8 text", fixture::text_value("caf\xc3\xa9"), TextEncoding::utf8, true},
      {"a byte that is no UTF-8", fixture::text_value("ca\xff"), TextEncoding::utf8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPage p = leaf_page({{1, row(c.text)}, {2, row(c.text)}, {3, row(c.text)}});
    delete_cell(p, 1);
    std::vector<CarvedRecord> freed =
        carve(p.bytes, {people()}, false, CarvePage::btree, c.encoding);
    EXPECT_EQ(freed.size(), c.found ? 1u : 0u);
  }
}

TEST(CarveFreelist, ALeafPageKeepsItsLastImage) {
  TestPage p = leaf_page({{1, person("ann", 30)}, {2, person("bob", 41)}, {3, person("cy", 5)}});
  delete_cell(p, 1);
  std::vector<CarvedRecord> found = carve(p.bytes, {people()}, true, CarvePage::freelist_leaf);
  ASSERT_EQ(found.size(), 3u);
  for (const CarvedRecord& r : found) EXPECT_EQ(r.area, CarveArea::freelist);
  EXPECT_EQ(found[0].rowid, 1);
  EXPECT_EQ(found[1].rowid, 3);
  expect_person(found[2], "bob", 41);
  EXPECT_FALSE(found[2].has_rowid);
}

TEST(CarveFreelist, ATrunkPageLosesItsFirstBytesOnly) {
  std::vector<Row> rows;
  for (int i = 1; i <= 4; ++i) rows.push_back({i, person("t" + std::to_string(i), i)});
  TestPage p = leaf_page(rows);
  delete_cell(p, 1);
  // Next trunk 0, two leaves: 16 bytes overwritten.
  fixture::put_be32(p.bytes, 0, 0);
  fixture::put_be32(p.bytes, 4, 2);
  fixture::put_be32(p.bytes, 8, 17);
  fixture::put_be32(p.bytes, 12, 18);
  std::vector<CarvedRecord> found = carve(p.bytes, {people()}, true, CarvePage::freelist_trunk);
  ASSERT_EQ(found.size(), 4u);
  // Found from low addresses up: 4, 3, then the freed 2, then 1.
  int64_t rowids[] = {4, 3, 0, 1};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(found[k].area, CarveArea::freelist);
    EXPECT_EQ(found[k].has_rowid, rowids[k] != 0);
    if (rowids[k] != 0) {
      EXPECT_EQ(found[k].rowid, rowids[k]);
    }
  }
  expect_person(found[2], "t2", 2);
}

TEST(CarveKinds, AnUnknownPageIsCarvedOnlyWhenItsHeaderReadsAsABtreePage) {
  TestPage p = leaf_page({{1, person("ann", 30)}, {2, person("bob", 41)}, {3, person("cy", 5)}});
  delete_cell(p, 1);
  EXPECT_EQ(carve(p.bytes, {people()}, false, CarvePage::unknown).size(), 1u);
  p.bytes[0] = 0x07;  // no b-tree page type: an overflow or pointer page, say
  EXPECT_TRUE(carve(p.bytes, {people()}, true, CarvePage::unknown).empty());
}

TEST(CarveFreeblock, AChainThatLoopsEndsAtTheLoop) {
  TestPage p = leaf_page({{1, person("ann", 30)}, {2, person("bob", 41)}, {3, person("cy", 5)}});
  delete_cell(p, 1);
  fixture::put_be16(p.bytes, p.offsets[1], static_cast<uint32_t>(p.offsets[1]));
  std::vector<CarvedRecord> found = carve(p.bytes, {people()});
  ASSERT_EQ(found.size(), 1u);
  expect_person(found[0], "bob", 41);
}

TEST(CarveFreelist, ATrunkWithACountPastThePageYieldsNothing) {
  TestPage p = leaf_page({{1, person("ann", 30)}});
  fixture::put_be32(p.bytes, 4, 0xffffffff);
  EXPECT_TRUE(carve(p.bytes, {people()}, true, CarvePage::freelist_trunk).empty());
}

// t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID: key first.
CarveShape keyed() {
  return {2, {Affinity::text, Affinity::integer}, -1, true};
}

TEST(CarveWithoutRowid, IndexPagesAreCarvedOnlyForAWithoutRowidShape) {
  Bytes rec = fixture::record({fixture::text_value("key1"), fixture::integer_value(5)});
  TestPage p = leaf_page({{0, rec}}, kPage, fixture::kIndexLeaf);
  std::vector<CarvedRecord> found = carve(p.bytes, {keyed()}, true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].has_rowid);
  EXPECT_EQ(found[0].shape, 0);
  EXPECT_EQ(text_of(found[0], 0), "key1");
  // An ordinary index's entries are not rows.
  EXPECT_TRUE(carve(p.bytes, {people()}, true).empty());
}

// A WITHOUT ROWID table's key never holds NULL; in a column of integer
// affinity text can be stored, but in free space it is most often a piece
// of a longer value: such a key is believed only in a cell an image names.
TEST(CarveWithoutRowid, AKeyColumnHoldsWhatItsTableCanStore) {
  CarveShape w{3, {Affinity::integer, Affinity::text, Affinity::integer}, -1, true, 1};
  struct Case {
    const char* what;
    Value key;
    bool live_reported;   // a cell of an older image
    bool freed_reported;  // the same cell given back to the gap
  };
  const Case cases[] = {
      {"an integer key", fixture::integer_value(12), true, true},
      {"a NULL key", fixture::null_value(), false, false},
      {"text in the INTEGER key", fixture::text_value("12 apples"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto entry = [](const Value& key) {
      return fixture::record(
          {key, fixture::text_value("a name of some length"), fixture::integer_value(77)});
    };
    TestPage p = leaf_page({{0, entry(fixture::integer_value(1))},
                            {0, entry(fixture::integer_value(2))},
                            {0, entry(c.key)}},
                           kPage, fixture::kIndexLeaf);
    EXPECT_EQ(carve(p.bytes, {w}, true).size(), c.live_reported ? 3u : 2u);
    delete_cell(p, 2);  // at the content start: back to the gap whole
    EXPECT_EQ(carve(p.bytes, {w}).size(), c.freed_reported ? 1u : 0u);
  }
}

TEST(CarveWithoutRowid, AFreedInteriorCellKeepsItsPayloadPastTheChild) {
  Bytes rec = fixture::record({fixture::text_value("inner"), fixture::integer_value(77)});
  std::vector<Bytes> cells = {fixture::index_interior_cell(3, rec, kPage),
                              fixture::index_interior_cell(4, rec, kPage)};
  fixture::PageOptions options{kPage, fixture::kIndexInterior, 9, 0, {}};
  Bytes bytes = fixture::btree_page(options, cells);
  // Free the first cell (highest) under a header of its own.
  int cell = fixture::cell_offset(bytes, options, 0);
  fixture::put_be16(bytes, 1, static_cast<uint32_t>(cell));
  fixture::put_be16(bytes, cell, 0);
  fixture::put_be16(bytes, cell + 2, static_cast<uint32_t>(cells[0].size()));
  fixture::put_be16(bytes, 3, 1);
  fixture::put_be16(bytes, 12, static_cast<uint32_t>(fixture::cell_offset(bytes, options, 1)));
  std::vector<CarvedRecord> found = carve(bytes, {keyed()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(text_of(found[0], 0), "inner");
  EXPECT_EQ(int_of(found[0], 1), 77);
  EXPECT_TRUE(found[0].complete);
}

// ---- what the engine never writes, found in free space

fixture::Value raw_value(uint64_t serial_type, Bytes body) {
  return {serial_type, std::move(body)};
}

TEST(CarvePlausibility, FreedRecordsStoredAsTheEngineNeverWouldAreNotReported) {
  struct Case {
    const char* what;
    fixture::Value name;
    fixture::Value n;
  };
  const Case cases[] = {
      {"an integer in more bytes than it needs", fixture::text_value("bob"), raw_value(2, {0, 5})},
      {"zero stored in a byte", fixture::text_value("bob"), raw_value(1, {0})},
      {"one stored in a byte", fixture::text_value("bob"), raw_value(1, {1})},
      {"a NaN", fixture::text_value("bob"), raw_value(7, {0x7f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {"text with a control character",
       fixture::text_value("b\x01"
                           "b"),
       fixture::integer_value(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes odd = fixture::record({fixture::null_value(), c.name, c.n});
    // A three-byte rowid: the freeblock header leaves the record header whole.
    TestPage p = leaf_page({{1, person("ann", 30)}, {70000, odd}, {70001, person("cy", 5)}});
    // As a live cell of an older image it is a row like any other.
    EXPECT_EQ(carve(p.bytes, {people()}, true).size(), 3u);
    delete_cell(p, 1);
    EXPECT_TRUE(carve(p.bytes, {people()}).empty());
  }
}

// What bytes misread from free space give, and rows seldom hold: reals of
// no usual size (the exponent of other bytes read as a real is spread over
// the whole range), an integral real where the column stores it as an
// integer, and in UTF-16 text read a byte off, Latin text with units of two
// other scripts inside (a value read across a header), text read as a blob.
TEST(CarvePlausibility, FreedValuesThatMisreadBytesGiveAreNotReported) {
  Value shifted{13 + 2 * 8, {0, 'a', 0, 'b', 0, 'c', 0, 'd'}};  // units 0x6100, 0x6200 ...
  Value utf16_in_blob = fixture::blob_value({0, 'a', 0, 'b', 0, 'c'});
  struct Case {
    const char* what;
    Affinity affinity;  // of the value's column
    Value value;
    TextEncoding encoding;
    bool reported;
  };
  const Case cases[] = {
      {"a real of a size rows hold", Affinity::real, fixture::real_value(1234.5),
       TextEncoding::utf8, true},
      {"a real near 1e200", Affinity::real, fixture::real_value(1e200), TextEncoding::utf8, false},
      {"a real near 1e-200", Affinity::real, fixture::real_value(1e-200), TextEncoding::utf8,
       false},
      {"an integral real in an integer column", Affinity::integer, fixture::real_value(3.0),
       TextEncoding::utf8, false},
      {"an integral real in a numeric column", Affinity::numeric, fixture::real_value(-8.0),
       TextEncoding::utf8, false},
      {"an integral real in an untyped column", Affinity::blob, fixture::real_value(3.0),
       TextEncoding::utf8, true},
      {"a real with a fraction in an integer column", Affinity::integer, fixture::real_value(2.5),
       TextEncoding::utf8, true},
      {"UTF-16 text of one script", Affinity::text, utf16le(u"\u4e2d\u6587\u5b57"),
       TextEncoding::utf16le, true},
      {"UTF-16 Latin text with accents", Affinity::text, utf16le(u"h\u00e9llo w\u00f6rld"),
       TextEncoding::utf16le, true},
      {"UTF-16 Latin text with one other script, and a dash", Affinity::text,
       utf16le(u"ab \u4e2d\u6587 \u2014 cd"), TextEncoding::utf16le, true},
      {"UTF-16 Latin text with units of two other scripts inside", Affinity::text,
       utf16le(u"ab\u4e2d\u0707cd"), TextEncoding::utf16le, false},
      {"UTF-16 text read a byte off", Affinity::text, shifted, TextEncoding::utf16le, false},
      {"a blob holding UTF-16 text", Affinity::blob, utf16_in_blob, TextEncoding::utf16le, false},
      {"the same blob in a UTF-8 database", Affinity::blob, utf16_in_blob, TextEncoding::utf8,
       true},
      {"a blob of other bytes", Affinity::blob, fixture::blob_value({0x10, 0x20, 0x30, 0x40}),
       TextEncoding::utf16le, true},
      // The engine keeps integral reals of REAL columns that fit six bytes as integers.
      {"an integral real in a real column", Affinity::real, fixture::real_value(13.0),
       TextEncoding::utf8, false},
      {"an integral real past six bytes in a real column", Affinity::real,
       fixture::real_value(1e18), TextEncoding::utf8, true},
      // A page's own structure read as a blob: a cell pointer array, interior cells.
      {"a blob of descending cell offsets", Affinity::blob,
       fixture::blob_value(
           {0x03, 0xf0, 0x03, 0xc8, 0x03, 0xa0, 0x03, 0x78, 0x03, 0x50, 0x03, 0x28}),
       TextEncoding::utf8, false},
      {"the same offsets a byte off", Affinity::blob,
       fixture::blob_value({0x11, 0x03, 0xf0, 0x03, 0xc8, 0x03, 0xa0, 0x03, 0x78, 0x03, 0x50}),
       TextEncoding::utf8, false},
      {"a blob of interior cells", Affinity::blob,
       fixture::blob_value({0, 0, 0, 5, 0x81, 0x10, 0, 0, 0, 7, 0x81, 0x20, 0, 0, 0, 9, 0x30}),
       TextEncoding::utf8, false},
      {"a blob of offsets too far apart for cells", Affinity::blob,
       fixture::blob_value(
           {0x03, 0xf0, 0x0c, 0xc8, 0x14, 0xa0, 0x1c, 0x78, 0x24, 0x50, 0x2c, 0x28}),
       TextEncoding::utf8, true},
      // Text read as a number: every byte of a long integer printable.
      {"an integer whose six bytes are ASCII text", Affinity::integer,
       fixture::integer_value(0x6174206f7264), TextEncoding::utf8, false},
      {"an integer of six other bytes", Affinity::integer, fixture::integer_value(0x6174206f0264),
       TextEncoding::utf8, true},
      {"an integer of three ASCII bytes", Affinity::integer, fixture::integer_value(0x616263),
       TextEncoding::utf8, true},
      {"a blob with two interior cells", Affinity::blob,
       fixture::blob_value({0, 0, 0, 5, 0x81, 0x10, 0, 0, 0, 7, 0x81, 0x20, 0x41, 0x42, 0x43}),
       TextEncoding::utf8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CarveShape shape{3, {Affinity::integer, c.affinity, Affinity::integer}, 0};
    Bytes rec = fixture::record({fixture::null_value(), c.value, fixture::integer_value(77)});
    // A three-byte rowid: the freeblock header leaves the record header whole.
    TestPage p = leaf_page({{1, rec}, {70000, rec}, {70001, rec}});
    // As a live cell of an older image it is a row like any other.
    EXPECT_EQ(carve(p.bytes, {shape}, true, CarvePage::btree, c.encoding).size(), 3u);
    delete_cell(p, 1);
    std::vector<CarvedRecord> freed = carve(p.bytes, {shape}, false, CarvePage::btree, c.encoding);
    EXPECT_EQ(freed.size(), c.reported ? 1u : 0u);
    if (c.reported && freed.size() == 1) {
      EXPECT_EQ(int_of(freed[0], 2), 77);
    }
  }
}

// A record whose first bytes the freeblock header took and that holds a
// few bytes more is what most short runs of free bytes read as: not
// reported, though the scan moves past it to the record after.
TEST(CarvePlausibility, AFreedRecordOfAFewBytesIsNotReported) {
  CarveShape counts{2, {Affinity::integer, Affinity::integer}, 0};
  Bytes tiny = fixture::record({fixture::null_value(), fixture::integer_value(300)});
  Bytes longer = fixture::record({fixture::null_value(), fixture::integer_value(300000000000)});
  ASSERT_LT(tiny.size(), 6u);
  ASSERT_GE(longer.size(), 6u);
  for (bool small : {true, false}) {
    SCOPED_TRACE(small ? "five bytes" : "ten bytes");
    const Bytes& rec = small ? tiny : longer;
    TestPage p = leaf_page({{1, rec}, {2, rec}, {3, rec}});
    delete_cell(p, 1);
    EXPECT_EQ(carve(p.bytes, {counts}).size(), small ? 0u : 1u);
  }
}

TEST(CarvePlausibility, AFreedRecordWithFewerValuesThanTheTableIsNotReported) {
  CarveShape wider{4, {Affinity::integer, Affinity::text, Affinity::integer, Affinity::blob}, 0};
  TestPage p = leaf_page({{1, person("ann", 30)}, {70000, person("bob", 41)}});
  delete_cell(p, 1);
  EXPECT_TRUE(carve(p.bytes, {wider}).empty());
  ASSERT_EQ(carve(p.bytes, {people()}).size(), 1u);
}

TEST(CarveFreelist, ATrunkTailRebuildsHeadersOnlyOnceAStoredOneShowsRecords) {
  for (bool keep_whole_cells : {true, false}) {
    SCOPED_TRACE(keep_whole_cells ? "whole cells left" : "the freed cell alone");
    TestPage p = leaf_page({{1, person("ann", 30)}, {2, person("bob", 41)}, {3, person("cy", 5)}});
    delete_cell(p, 1);  // bob: a short cell, its header size and alias type overwritten
    if (!keep_whole_cells) {
      for (int i : {0, 2})
        std::fill(p.bytes.begin() + p.offsets[i], p.bytes.begin() + p.offsets[i] + p.sizes[i], 0);
    }
    fixture::put_be32(p.bytes, 0, 0);
    fixture::put_be32(p.bytes, 4, 0);
    std::vector<CarvedRecord> found = carve(p.bytes, {people()}, true, CarvePage::freelist_trunk);
    if (!keep_whole_cells) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    // From low addresses up: cy, the freed bob, ann.
    ASSERT_EQ(found.size(), 3u);
    expect_person(found[0], "cy", 5);
    expect_person(found[1], "bob", 41);
    EXPECT_FALSE(found[1].has_rowid);
    expect_person(found[2], "ann", 30);
    EXPECT_EQ(found[2].rowid, 1);
  }
}

TEST(CarveWithoutRowid, AFreedRecordWithATwoBytePayloadSizeLosesItsFirstSerialType) {
  // (k INTEGER PRIMARY KEY, note TEXT, n INTEGER) WITHOUT ROWID
  CarveShape notes{3, {Affinity::integer, Affinity::text, Affinity::integer}, -1, true};
  auto note = [](int64_t k, int64_t n) {
    return fixture::record({fixture::integer_value(k), fixture::text_value(std::string(150, 'n')),
                            fixture::integer_value(n)});
  };
  TestPage p = leaf_page({{0, note(5, 1000)}, {0, note(7, 2000)}, {0, note(9, 3000)}}, kPage,
                         fixture::kIndexLeaf);
  delete_cell(p, 1);
  std::vector<CarvedRecord> found = carve(p.bytes, {notes});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].offset, p.offsets[1]);
  EXPECT_TRUE(found[0].rebuilt);
  EXPECT_FALSE(found[0].has_rowid);
  EXPECT_EQ(int_of(found[0], 0), 7);
  EXPECT_EQ(text_of(found[0], 1), std::string(150, 'n'));
  EXPECT_EQ(int_of(found[0], 2), 2000);
  EXPECT_TRUE(found[0].complete);
}

TEST(CarveWithoutRowid, AShortFreedRecordLosesTwoSerialTypesAndTheKeyDecides) {
  // (k INTEGER PRIMARY KEY, n INTEGER, r REAL) WITHOUT ROWID: under 128
  // bytes the payload size takes one byte, so the freeblock header covers
  // the header size and the first two serial types. Their lengths split the
  // bytes before the real many ways; the integers' minimal widths and the
  // page's live keys leave one. A value of no bytes is null, 0 or 1 alike:
  // reported missing, a null standing in its place.
  CarveShape shape{3, {Affinity::integer, Affinity::integer, Affinity::real}, -1, true};
  auto row = [](int64_t k, int64_t n) {
    return fixture::record(
        {fixture::integer_value(k), fixture::integer_value(n), fixture::real_value(2.5)});
  };
  struct Case {
    const char* what;
    std::vector<int64_t> keys;
    int64_t n;
    int freed;  // which row is deleted
    bool found;
    bool missing = false;  // the second value reported missing
  };
  const Case cases[] = {
      {"a key inside the live keys", {5, 7, 9}, -42692962633436, 1, true},
      {"a two-byte value after a one-byte key", {50, 70, 90}, 30000, 1, true},
      {"a key past the live keys", {5, 9, 7}, -42692962633436, 1, false},
      {"a key of no bytes (0 or 1)", {0, 1, 2}, -42692962633436, 1, false},
      {"a value of no bytes (null, 0 or 1)", {5, 7, 9}, 1, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows;
    for (int64_t k : c.keys) rows.push_back({0, row(k, c.n)});
    TestPage p = leaf_page(rows, kPage, fixture::kIndexLeaf);
    delete_cell(p, c.freed);
    std::vector<CarvedRecord> found = carve(p.bytes, {shape});
    ASSERT_EQ(found.size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    EXPECT_EQ(found[0].offset, p.offsets[static_cast<size_t>(c.freed)]);
    EXPECT_TRUE(found[0].rebuilt);
    EXPECT_EQ(int_of(found[0], 0), c.keys[static_cast<size_t>(c.freed)]);
    ASSERT_EQ(found[0].values.size(), 3u);
    if (c.missing) {
      EXPECT_EQ(found[0].missing_value, 1);
      EXPECT_EQ(found[0].values[1].kind, ValueKind::null);
      // Types 8 and 9 (0, 1) fit an integer column, and null: none decides.
      EXPECT_EQ(found[0].missing_types, (std::vector<int64_t>{0, 8, 9}));
    } else {
      EXPECT_EQ(found[0].missing_value, -1);
      EXPECT_EQ(int_of(found[0], 1), c.n);
    }
    EXPECT_EQ(found[0].values[2].real, 2.5);
    EXPECT_TRUE(found[0].complete);
  }
}

// The same record freed past the live keys, at either end of the page: the
// separators of the page's parents bound the keys it ever held, and a key
// between them holds the split. An open end (the tree's first or last
// leaf) bounds nothing.
TEST(CarveWithoutRowid, AKeyPastTheLiveKeysIsReadWhenTheParentsSeparatorsBoundIt) {
  CarveShape shape{3, {Affinity::integer, Affinity::integer, Affinity::real}, -1, true};
  auto row = [](int64_t k) {
    return fixture::record({fixture::integer_value(k), fixture::integer_value(-42692962633436),
                            fixture::real_value(2.5)});
  };
  struct Case {
    const char* what;
    std::vector<int64_t> keys;  // the middle one freed
    bool bounded;
    bool after_open, before_open;
    int64_t after, before;
    bool found;
  };
  const Case cases[] = {
      {"no bounds known", {5, 9, 7}, false, true, true, 0, 0, false},
      {"above the live keys, below the next separator", {5, 9, 7}, true, false, false, 4, 12, true},
      {"equal to the next separator", {5, 9, 7}, true, false, false, 4, 9, false},
      {"above the live keys on the last leaf", {5, 9, 7}, true, false, true, 4, 0, false},
      {"below the live keys, above the separator before",
       {7, 3, 9},
       true,
       false,
       false,
       2,
       10,
       true},
      {"equal to the separator before", {7, 3, 9}, true, false, false, 3, 10, false},
      {"below the live keys on the first leaf", {7, 3, 9}, true, true, false, 0, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows;
    for (int64_t k : c.keys) rows.push_back({0, row(k)});
    TestPage p = leaf_page(rows, kPage, fixture::kIndexLeaf);
    delete_cell(p, 1);
    CarvePage page;
    page.image = p.bytes.data();
    page.page_size = page.usable_size = kPage;
    page.kind = CarvePage::btree;
    page.key_bounded = c.bounded;
    page.keys_after_open = c.after_open;
    page.keys_before_open = c.before_open;
    page.keys_after = c.after;
    page.keys_before = c.before;
    std::vector<CarvedRecord> found;
    walscope::carve_page(page, {shape}, TextEncoding::utf8, found);
    ASSERT_EQ(found.size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    EXPECT_EQ(found[0].offset, p.offsets[1]);
    EXPECT_EQ(int_of(found[0], 0), c.keys[1]);
    EXPECT_EQ(int_of(found[0], 1), -42692962633436);
    EXPECT_TRUE(found[0].complete);
  }
}

TEST(CarveWithoutRowid, ABlobAfterALostKeyIsReadOnlyWhenNoOtherTypeFits) {
  // (k INTEGER PRIMARY KEY, b BLOB, r REAL) WITHOUT ROWID: the key read
  // from the page's range holds the split; the bytes after it are a blob
  // only when they cannot be text (nor a number of their length). Bytes that
  // read as another type too are text when they look like written text, else
  // reported missing: short text and a blob, or an integer and a blob, look
  // alike.
  CarveShape shape{3, {Affinity::integer, Affinity::blob, Affinity::real}, -1, true};
  enum Outcome : uint8_t { blob, text, missing };
  struct Case {
    const char* what;
    Bytes blob;
    Outcome outcome;
    std::vector<int64_t> types;  // the types it may have had, when missing
  };
  const Case cases[] = {
      {"bytes no text holds", {0x00, 0xff, 0x10, 0x80, 0x7f}, blob, {}},
      {"bytes that read as short text too", {'a', 'b', 'c', 'd', 'e'}, missing, {23, 22}},
      {"bytes that read as an integer too", {0x12, 0x34, 0x56}, missing, {3, 18}},
      {"bytes that read as written text", {'a', 'b', 'c', ' ', 'd', 'e', 'f'}, text, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows;
    for (int64_t k : {5, 7, 9})
      rows.push_back({0, fixture::record({fixture::integer_value(k), fixture::blob_value(c.blob),
                                          fixture::real_value(2.5)})});
    TestPage p = leaf_page(rows, kPage, fixture::kIndexLeaf);
    delete_cell(p, 1);
    std::vector<CarvedRecord> found = carve(p.bytes, {shape});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(int_of(found[0], 0), 7);
    ASSERT_EQ(found[0].values.size(), 3u);
    EXPECT_EQ(found[0].values[2].real, 2.5);
    EXPECT_EQ(found[0].missing_value, c.outcome == missing ? 1 : -1);
    EXPECT_EQ(found[0].missing_types, c.types);
    // A missing value keeps its bytes under a blob's type, so the real after it still lines up.
    EXPECT_EQ(found[0].values[1].kind, c.outcome == text ? ValueKind::text : ValueKind::blob);
    EXPECT_EQ(found[0].values[1].bytes, std::string(c.blob.begin(), c.blob.end()));
  }
}

TEST(CarveShapes, AnEightByteFirstValueOfANumericColumnIsReadOnlyWhenOneReadingHolds) {
  // t(a NUMERIC, b TEXT): a short row loses the first serial type. Eight
  // bytes are an integer or a real; an integral real that fits an integer
  // the column would have stored as one, a subnormal is an integer's bytes.
  // Both readings left, a real of few digits and a usual size shows it is
  // one; otherwise the value is reported missing.
  CarveShape shape{2, {Affinity::numeric, Affinity::text}};
  enum Outcome : uint8_t { integer, real, missing };
  struct Case {
    const char* what;
    Value first;
    Outcome outcome;
    int64_t integer = 0;  // what is read as an integer
  };
  const Case cases[] = {
      {"an integer whose bytes read as -2.0", fixture::integer_value(INT64_MIN / 2), integer,
       INT64_MIN / 2},
      {"an integer whose bytes read as a subnormal", fixture::integer_value(int64_t{1} << 50),
       integer, int64_t{1} << 50},
      {"a real of few digits", fixture::real_value(2.5), real},
      {"a real of many digits", fixture::real_value(0.1 + 0.2), missing},
      {"a real too large for a row's", fixture::real_value(3e20), missing},
      // 0x4004000000000000 is the real 2.5: the bytes alone cannot say.
      {"an integer whose bytes read as a real of few digits",
       fixture::integer_value(0x4004000000000000), real},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes rec = fixture::record({c.first, fixture::text_value("note")});
    TestPage p = leaf_page({{1, rec}, {2, rec}, {3, rec}});
    delete_cell(p, 1);
    std::vector<CarvedRecord> found = carve(p.bytes, {shape});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(text_of(found[0], 1), "note");
    const walscope::RowValue& v = found[0].values[0];
    // The real's or integer's eight bytes, as stored.
    std::string stored(c.first.body.begin(), c.first.body.end());
    switch (c.outcome) {
      case integer:
        EXPECT_EQ(found[0].missing_value, -1);
        EXPECT_EQ(int_of(found[0], 0), c.integer);
        break;
      case real:
        EXPECT_EQ(found[0].missing_value, -1);
        ASSERT_EQ(v.kind, ValueKind::real);
        EXPECT_EQ(v.real, 2.5);
        break;
      case missing:
        EXPECT_EQ(found[0].missing_value, 0);
        EXPECT_EQ(found[0].missing_types, (std::vector<int64_t>{6, 7}));
        EXPECT_EQ(v.kind, ValueKind::blob);
        EXPECT_EQ(v.bytes, stored);
        break;
    }
  }
}

TEST(CarveShapes, AZeroLengthFirstValueIsReportedMissing) {
  // t(a NUMERIC, b TEXT, c INTEGER), no alias: a one-byte payload size and
  // rowid put the freeblock header over the header size and a's serial type.
  // A value of no bytes leaves nothing to tell null, 0 and 1 apart (nor ''
  // and x'' where the column takes them): a null stands in for it, marked
  // missing with the types it may have had, and b and c are read.
  struct Case {
    const char* what;
    Affinity first;
    Value value;
    std::vector<int64_t> types;
  };
  const Case cases[] = {
      {"a null in a numeric column", Affinity::numeric, fixture::null_value(), {0, 8, 9}},
      {"a zero in a numeric column", Affinity::numeric, fixture::integer_value(0), {0, 8, 9}},
      {"a one in an integer column", Affinity::integer, fixture::integer_value(1), {0, 8, 9}},
      {"empty text in a text column", Affinity::text, fixture::text_value(""), {0, 13}},
      {"an empty blob in an untyped column",
       Affinity::blob,
       fixture::blob_value({}),
       {0, 8, 9, 13, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CarveShape shape{3, {c.first, Affinity::text, Affinity::integer}};
    Bytes rec =
        fixture::record({c.value, fixture::text_value("pencil"), fixture::integer_value(300)});
    TestPage p = leaf_page({{1, rec}, {2, rec}, {3, rec}});
    delete_cell(p, 1);
    std::vector<CarvedRecord> found = carve(p.bytes, {shape});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].offset, p.offsets[1]);
    EXPECT_FALSE(found[0].has_rowid);
    EXPECT_TRUE(found[0].rebuilt);
    EXPECT_TRUE(found[0].complete);
    EXPECT_EQ(found[0].missing_value, 0);
    EXPECT_EQ(found[0].missing_types, c.types);
    ASSERT_EQ(found[0].values.size(), 3u);
    EXPECT_EQ(found[0].values[0].kind, ValueKind::null);
    EXPECT_EQ(text_of(found[0], 1), "pencil");
    EXPECT_EQ(int_of(found[0], 2), 300);
  }
}

TEST(CarveShapes, AnUntypedFirstValueOfANumbersLengthIsReadByWhatItsBytesShow) {
  // t(a, b TEXT): eight lost-type bytes in a column that takes anything are
  // an integer, a real, text or a blob. Text that reads as words and a real
  // of few digits show their type; other bytes are reported missing.
  CarveShape shape{2, {Affinity::blob, Affinity::text}};
  enum Outcome : uint8_t { text, real, missing };
  struct Case {
    const char* what;
    Value first;
    Outcome outcome;
    std::vector<int64_t> types;  // when missing
  };
  const Case cases[] = {
      {"eight letters", fixture::text_value("abcdefgh"), text, {}},
      {"a real of few digits", fixture::real_value(-12.375), real, {}},
      // 0x11 is a control character: no text. As a real, 0x1122... is
      // 2^(0x112 - 1023), about 1e-225: of no size rows hold, not a reading.
      {"an integer", fixture::integer_value(0x1122334455667788), missing, {6, 28}},
      {"eight bytes no other type holds",
       fixture::blob_value({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
       missing,
       {6, 28}},
      // 0x40 0x59 ... is a real near 100 with many digits: a real of its
      // size, so an integer, a real or a blob.
      {"eight bytes of a real's size",
       fixture::integer_value(0x4059123456789abc),
       missing,
       {6, 7, 28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes rec = fixture::record({c.first, fixture::text_value("note")});
    TestPage p = leaf_page({{1, rec}, {2, rec}, {3, rec}});
    delete_cell(p, 1);
    std::vector<CarvedRecord> found = carve(p.bytes, {shape});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(text_of(found[0], 1), "note");
    const walscope::RowValue& v = found[0].values[0];
    std::string stored(c.first.body.begin(), c.first.body.end());
    EXPECT_EQ(found[0].missing_value, c.outcome == missing ? 0 : -1);
    EXPECT_EQ(found[0].missing_types, c.types);
    switch (c.outcome) {
      case text:
        EXPECT_EQ(text_of(found[0], 0), "abcdefgh");
        break;
      case real:
        ASSERT_EQ(v.kind, ValueKind::real);
        EXPECT_EQ(v.real, -12.375);
        break;
      case missing:
        // The bytes kept under a blob's type of their length.
        EXPECT_EQ(v.kind, ValueKind::blob);
        EXPECT_EQ(v.bytes, stored);
        break;
    }
  }
}

TEST(CarveWithoutRowid, AnOverflowingRecordThatLostItsFirstTypeTakesItsKeyFromThePage) {
  // (k INTEGER PRIMARY KEY, t TEXT) WITHOUT ROWID on a 512-byte page: a
  // 400-byte text overflows, and every key length gives the same local part
  // (the page's minimum, (500 * 32 / 255) - 23 = 39 bytes), so the end cannot split the key from
  // the text. The key read must lie among the page's live keys.
  constexpr int kSmallPage = 512;
  CarveShape shape{2, {Affinity::integer, Affinity::text}, -1, true};
  struct Case {
    const char* what;
    std::vector<int64_t> keys;
    bool found;
  };
  const Case cases[] = {
      {"a key between the live keys", {20, 30, 40}, true},
      {"a key past the live keys", {20, 40, 30}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> records;
    std::vector<Bytes> cells;
    for (int64_t k : c.keys) {
      records.push_back(
          fixture::record({fixture::integer_value(k), fixture::text_value(std::string(400, 'q'))}));
    }
    // Payload 405 bytes (a 4-byte header: its size, 1, and 813 in two
    // bytes; then 1 + 400): 39 local, the rest on page 9.
    ASSERT_EQ(records[1].size(), 405u);
    std::vector<Row> rows;
    for (const Bytes& r : records) rows.push_back({0, r});
    std::vector<Bytes> built;
    for (const Bytes& r : records) built.push_back(fixture::index_leaf_cell(r, kSmallPage, 9));
    ASSERT_EQ(built[1].size(), 2u + 39u + 4u);
    fixture::PageOptions options{kSmallPage, fixture::kIndexLeaf, 0, 0, {}};
    TestPage p{fixture::btree_page(options, built), 0, {}, {}};
    for (size_t i = 0; i < built.size(); ++i) {
      p.offsets.push_back(fixture::cell_offset(p.bytes, options, static_cast<int>(i)));
      p.sizes.push_back(static_cast<int>(built[i].size()));
    }
    delete_cell(p, 1);
    std::vector<CarvedRecord> found = carve(p.bytes, {shape});
    ASSERT_EQ(found.size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    EXPECT_EQ(found[0].offset, p.offsets[1]);
    EXPECT_EQ(int_of(found[0], 0), c.keys[1]);
    EXPECT_EQ(found[0].overflow_page, 9u);
    EXPECT_EQ(found[0].payload_size, 405);
    EXPECT_FALSE(found[0].complete);
    EXPECT_EQ(found[0].missing_value, -1);
  }
}

TEST(CarveGap, ARecordAfterZeroedBytesIsFound) {
  TestPage p = leaf_page({{1, person("ann", 30)}, {2, person("bob", 41)}});
  // The gap zeroed from the pointer array to bob's cell, bob freed into it.
  int pointers_end = p.header + 8 + 2 * 2;
  std::fill(p.bytes.begin() + pointers_end, p.bytes.begin() + p.offsets[1], 0);
  delete_cell(p, 1);
  std::vector<CarvedRecord> found = carve(p.bytes, {people()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].area, CarveArea::gap);
  EXPECT_EQ(found[0].rowid, 2);
  expect_person(found[0], "bob", 41);
}

constexpr int kSmall = 512;

TEST(CarveOverflow, AFreedRowNamesItsChainAndIsFinishedFromIt) {
  std::string long_text(1000, 'L');
  for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);
  Bytes rec = person(long_text, 12);
  std::vector<Bytes> cells = {fixture::table_leaf_cell(1, person("a", 1), kSmall),
                              fixture::table_leaf_cell(7, rec, kSmall, 40),
                              fixture::table_leaf_cell(8, person("b", 2), kSmall)};
  fixture::PageOptions options{kSmall, fixture::kTableLeaf, 0, 0, {}};
  TestPage p{fixture::btree_page(options, cells), 0, {}, {}};
  for (int i = 0; i < 3; ++i) {
    p.offsets.push_back(fixture::cell_offset(p.bytes, options, i));
    p.sizes.push_back(static_cast<int>(cells[i].size()));
  }
  delete_cell(p, 1);
  std::vector<CarvedRecord> found = carve(p.bytes, {people()});
  ASSERT_EQ(found.size(), 1u);
  CarvedRecord& r = found[0];
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.payload_size, static_cast<int64_t>(rec.size()));
  EXPECT_EQ(r.overflow_page, 40u);
  int64_t local = fixture::local_size(static_cast<int64_t>(rec.size()), kSmall, true);
  EXPECT_EQ(r.record_bytes.size(), static_cast<size_t>(local));

  // The rest: 508 bytes a page.
  Bytes rest(rec.begin() + local, rec.end());
  Bytes first(rest.begin(), rest.begin() + 508);
  Bytes second(rest.begin() + 508, rest.end());
  Bytes page40 = fixture::overflow_page(kSmall, 41, first);
  Bytes page41 = fixture::overflow_page(kSmall, 0, second);
  int tail = 0;
  // A last page that names another does not continue it.
  Bytes wrong = fixture::overflow_page(kSmall, 99, second);
  CarvedRecord copy = r;
  ASSERT_TRUE(walscope::carve_overflow_step(copy, page40.data(), kSmall, TextEncoding::utf8, tail));
  EXPECT_FALSE(walscope::carve_overflow_step(copy, wrong.data(), kSmall, TextEncoding::utf8, tail));
  EXPECT_FALSE(copy.complete);

  ASSERT_TRUE(walscope::carve_overflow_step(r, page40.data(), kSmall, TextEncoding::utf8, tail));
  EXPECT_EQ(tail, -1);
  EXPECT_EQ(r.overflow_page, 41u);
  ASSERT_TRUE(walscope::carve_overflow_step(r, page41.data(), kSmall, TextEncoding::utf8, tail));
  EXPECT_EQ(tail, 4 + static_cast<int>(second.size()));
  EXPECT_EQ(r.overflow_page, 0u);
  expect_person(r, long_text, 12);
  EXPECT_FALSE(walscope::carve_overflow_step(r, page41.data(), kSmall, TextEncoding::utf8, tail));
}

TEST(CarveOverflow, TheUnusedEndOfALastPageIsCarvedAsFreeBytes) {
  Bytes cell = fixture::table_leaf_cell(6, person("tail", 66), kSmall);
  Bytes page = fixture::overflow_page(kSmall, 0, Bytes(100, 'x'));
  std::copy(cell.begin(), cell.end(), page.begin() + 300);
  CarvePage view{page.data(), kSmall, kSmall, false, CarvePage::unknown, false};
  std::vector<CarvedRecord> out;
  walscope::carve_free_bytes(view, 104, kSmall, CarveArea::overflow_tail, {people()},
                             TextEncoding::utf8, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].area, CarveArea::overflow_tail);
  EXPECT_EQ(out[0].offset, 300);
  EXPECT_EQ(out[0].rowid, 6);
  expect_person(out[0], "tail", 66);
}

TEST(CarveRecordSpan, ValuesStopAtTheEndOfTheBytes) {
  Bytes rec = person("abcdef", 300);
  std::string bytes(rec.begin(), rec.end() - 4);  // the integer and two text bytes gone
  std::vector<walscope::RecordValue> values;
  walscope::decode_record_span(bytes, values);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].bytes, "abcd");
  EXPECT_FALSE(values[1].complete);
  EXPECT_FALSE(values[2].complete);
}

// Any bytes, any page kind, any shapes: nothing is read outside the page
// (run under the address sanitizer) and what is reported holds together.
TEST(CarveProperty, RandomAndMangledPagesNeverCrash) {
  std::mt19937 rng(7);
  std::vector<Row> rows;
  for (int i = 1; i <= 8; ++i) rows.push_back({i * 37, person(std::string(i * 9, 'r'), i)});
  TestPage base = leaf_page(rows, 512);
  for (int i = 0; i < 8; i += 2) delete_cell(base, i);
  std::vector<CarveShape> shapes = {people(), keyed(), CarveShape{1, {}, -1}, CarveShape{}};
  const CarvePage::Kind kinds[] = {CarvePage::btree, CarvePage::freelist_trunk,
                                   CarvePage::freelist_leaf, CarvePage::unknown};
  for (int round = 0; round < 3000; ++round) {
    int size = round % 3 == 0 ? 512 : static_cast<int>(rng() % 700);
    Bytes bytes(static_cast<size_t>(size));
    if (round % 2 == 0 && size == 512) {
      bytes = base.bytes;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 16); ++k)
        bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    } else {
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
      if (size > 0) bytes[0] = static_cast<uint8_t>(std::vector<int>{2, 5, 10, 13}[rng() % 4]);
    }
    CarvePage page{bytes.empty() ? nullptr : bytes.data(),
                   size,
                   size - static_cast<int>(rng() % 40),
                   rng() % 8 == 0,
                   kinds[rng() % 4],
                   rng() % 2 == 0};
    std::vector<CarvedRecord> out;
    walscope::carve_page(page, shapes, static_cast<TextEncoding>(1 + rng() % 3), out);
    walscope::carve_free_bytes(page, static_cast<int>(rng() % 800) - 50,
                               static_cast<int>(rng() % 800) - 50, CarveArea::overflow_tail, shapes,
                               TextEncoding::utf8, out);
    for (CarvedRecord& r : out) {
      EXPECT_GE(r.offset, 0);
      EXPECT_LT(r.offset, size);
      if (r.overflow_page == 0) continue;
      int tail = 0;
      walscope::carve_overflow_step(r, bytes.data(), size, TextEncoding::utf8, tail);
    }
  }
}

}  // namespace
