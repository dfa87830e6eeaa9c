// The sample log under examples/ and the big logs of the benchmarks.
#include <cstring>

#include "fixture.h"

namespace fixture {
namespace {

constexpr int kPage = 4096;

// The root pages in these two schema rows, 2 for the table and 4 for the index, must match the
// page numbers under which sample_log adds fruit_leaf and name_index_leaf.
Bytes first_page() {
  PageOptions options{kPage, kTableLeaf, 0, 100,
                      text_bytes("walscope sample: first page, 100-byte prefix")};
  Bytes table = record(
      {text_value("table"), text_value("fruit"), text_value("fruit"), integer_value(2),
       text_value(
           "CREATE TABLE fruit(id INTEGER PRIMARY KEY, name TEXT, weight REAL, photo BLOB)")});
  Bytes index = record({text_value("index"), text_value("fruit_name"), text_value("fruit"),
                        integer_value(4), text_value("CREATE INDEX fruit_name ON fruit(name)")});
  return btree_page(options, {table_leaf_cell(1, table, kPage), table_leaf_cell(2, index, kPage)});
}

// The rows are chosen for their value forms: null, integers of growing width up to INT64_MAX,
// reals, and empty text and blob. Row 1 has a 5-byte record header and a body of 0 + 0 + 3 + 2
// bytes, hence the "n: 10" that sample_test.cpp looks for.
Bytes fruit_leaf() {
  // At 5000 characters the text is longer than the whole page, so row 4 has to spill. Its cell
  // names page 6 as the first overflow page, which the sample test finds as "ov: 6".
  std::string long_text(5000, 'x');
  for (size_t i = 0; i < long_text.size(); i += 50) long_text[i] = '|';
  std::vector<Bytes> cells = {
      table_leaf_cell(
          1, record({null_value(), integer_value(1), text_value("fig"), blob_value({0xca, 0xfe})}),
          kPage),
      table_leaf_cell(
          2,
          record({integer_value(0), integer_value(-1), integer_value(300), integer_value(-70000),
                  integer_value(3000000000), real_value(3.5), text_value("pear")}),
          kPage),
      table_leaf_cell(3,
                      record({integer_value(-140737488355328), integer_value(INT64_MAX),
                              text_value(""), blob_value({})}),
                      kPage),
      table_leaf_cell(4, record({integer_value(4), text_value(long_text), null_value()}), kPage, 6),
      table_leaf_cell(
          5, record({integer_value(5), text_value("cherry"), real_value(0.25), null_value()}),
          kPage),
  };
  return btree_page({kPage, kTableLeaf, 0, 0, {}}, cells);
}

Bytes fruit_interior() {
  return btree_page({kPage, kTableInterior, 8, 0, {}},
                    {table_interior_cell(2, 5), table_interior_cell(7, 10)});
}

// Entries stand in key order, not rowid order, as an index leaf requires. Each number is the rowid
// of the fruit_leaf row that holds that name: cherry 5, fig 1, pear 2.
Bytes name_index_leaf() {
  std::vector<Bytes> cells = {
      index_leaf_cell(record({text_value("cherry"), integer_value(5)}), kPage),
      index_leaf_cell(record({text_value("fig"), integer_value(1)}), kPage),
      index_leaf_cell(record({text_value("pear"), integer_value(2)}), kPage),
  };
  return btree_page({kPage, kIndexLeaf, 0, 0, {}}, cells);
}

Bytes name_index_interior() {
  Bytes key = record({text_value("lime"), integer_value(12)});
  return btree_page({kPage, kIndexInterior, 9, 0, {}}, {index_interior_cell(4, key, kPage)});
}

// A table leaf filled with rows whose values change from frame to frame.
Bytes filler_page(int page_size, uint32_t frame) {
  std::vector<Bytes> cells;
  // The starting 16 covers the 8-byte leaf header with room to spare. Each row then costs its cell
  // plus a 2-byte pointer.
  size_t used = 16;
  for (uint32_t row = 0;; ++row) {
    int64_t rowid = int64_t{frame} * 64 + row;
    Bytes cell = table_leaf_cell(
        rowid,
        record({integer_value(rowid), text_value("row " + std::to_string(rowid)),
                real_value(rowid * 0.5), blob_value(Bytes(24, static_cast<uint8_t>(row)))}),
        page_size);
    // This is the only way out of the loop. The check comes before the push, so the first cell
    // that does not fit is dropped and the page stays within page_size.
    if (used + cell.size() + 2 > static_cast<size_t>(page_size)) break;
    used += cell.size() + 2;
    cells.push_back(cell);
  }
  return btree_page({page_size, kTableLeaf, 0, 0, {}}, cells);
}

}  // namespace

// Frame n carries page n, which lets the tests name a frame and a page by the same number. Only
// the last frame has a nonzero database size, 9, so the five frames form a single committed
// transaction.
Bytes sample_log() {
  Log log = new_log({kPage});
  add_frame(log, {1, 0}, first_page());
  add_frame(log, {2, 0}, fruit_leaf());
  add_frame(log, {3, 0}, fruit_interior());
  add_frame(log, {4, 0}, name_index_leaf());
  add_frame(log, {5, 9}, name_index_interior());
  return log.bytes;
}

// The page number is the rowid and the version is a stored value, so two images of the same page
// differ whenever their versions do. Tests that compare images byte for byte depend on that.
Bytes row_page(int page_size, uint32_t page, uint32_t version) {
  Bytes row = record({text_value("page " + std::to_string(page)), integer_value(version)});
  return btree_page({page_size, kTableLeaf, 0, 0, {}}, {table_leaf_cell(page, row, page_size)});
}

Bytes recovery_log() {
  constexpr int kSmallPage = 1024;
  Log log = new_log(recovery_options(kSmallPage));
  // The first generation: three transactions, all committed.
  struct {
    uint32_t page, db_size;
  } first[] = {{1, 0}, {2, 0}, {3, 3}, {2, 0}, {4, 4}, {3, 0}, {4, 4}};
  // The counter runs on through both generations, 1 to 7 and then 8 to 11, so no two frames hold
  // the same image. None matches the database file either, whose pages have version 0.
  uint32_t version = 0;
  for (auto f : first) add_frame(log, {f.page, f.db_size}, row_page(kSmallPage, f.page, ++version));
  // A checkpoint, then one committed transaction and one left unfinished;
  // frames 5 to 7 of the first generation stay past the break.
  restart_log(log, 0x1c3f7a55);
  struct {
    uint32_t page, db_size;
  } second[] = {{2, 0}, {5, 5}, {1, 0}, {3, 0}};
  for (auto f : second)
    add_frame(log, {f.page, f.db_size}, row_page(kSmallPage, f.page, ++version));
  return log.bytes;
}

Bytes file_header(int page_size, uint32_t pages, uint32_t text_encoding) {
  Bytes header = text_bytes("walscope test db");
  // The text is exactly 16 bytes long and ends where the page size begins. The resize zeroes the
  // rest, so the counters at 24 and 92 are equal and the page count at 28 counts as valid.
  header.resize(kFileHeaderSize, 0);
  // 65536 does not fit in 16 bits, so it is written as 1.
  put_be16(header, 16, page_size == 65536 ? 1 : static_cast<uint32_t>(page_size));
  // The payload fractions, fixed at 64, 32 and 32: with the page size they
  // tell a database header from other bytes.
  header[21] = 64;
  header[22] = 32;
  header[23] = 32;
  put_be32(header, 28, pages);
  put_be32(header, 56, text_encoding);
  return header;
}

// Page 1 alone carries the database header before its b-tree content. The header's page count is
// left at 0 here because one page cannot know it; database_file fills it in.
Bytes database_page(int page_size, uint32_t page, uint32_t version, uint32_t text_encoding) {
  if (page != 1) return row_page(page_size, page, version);
  Bytes row = record({text_value("page 1"), integer_value(version)});
  PageOptions options{page_size, kTableLeaf, 0, static_cast<int>(kFileHeaderSize),
                      file_header(page_size, 0, text_encoding)};
  return btree_page(options, {table_leaf_cell(1, row, page_size)});
}

Bytes database_file(int page_size, uint32_t pages, uint32_t text_encoding) {
  Bytes file;
  for (uint32_t p = 1; p <= pages; ++p) {
    Bytes page = database_page(page_size, p, 0, text_encoding);
    // Page 1 starts with the file header, so offset 28 in the page is also offset 28 in the file.
    if (p == 1) put_be32(page, 28, pages);
    file.insert(file.end(), page.begin(), page.end());
  }
  return file;
}

Bytes recovery_database() {
  return database_file(1024, 5);
}

bool write_big_recovery_log(std::FILE* out, int64_t bytes, int page_size, uint32_t working_set,
                            uint32_t db_pages) {
  Log log = new_log(recovery_options(page_size));
  if (std::fwrite(log.bytes.data(), 1, log.bytes.size(), out) != log.bytes.size()) return false;
  // The log header takes 32 bytes and each frame header 24; the division keeps whole frames only.
  // For 1000000 bytes and 4096-byte pages that is 999968 / 4120 = 242 frames.
  int64_t frames = (bytes - 32) / (page_size + 24);
  for (int64_t k = 1; k <= frames; ++k) {
    // A stride prime to the working set visits every page before repeating.
    uint32_t page = static_cast<uint32_t>((k * 7919) % working_set) + 1;
    // The last frame commits even when its number is not a multiple of 8, so the log does not end
    // in an unfinished transaction. This needs a nonzero db_pages, since 0 marks a frame without a
    // commit.
    bool commit = k % 8 == 0 || k == frames;
    Bytes f = make_frame(log, {page, commit ? db_pages : 0},
                         row_page(page_size, page, static_cast<uint32_t>(k)));
    if (std::fwrite(f.data(), 1, f.size(), out) != f.size()) return false;
  }
  return true;
}

bool write_big_log(std::FILE* out, int64_t bytes, int page_size) {
  Log log = new_log({page_size});
  if (std::fwrite(log.bytes.data(), 1, log.bytes.size(), out) != log.bytes.size()) return false;
  int64_t frames = (bytes - 32) / (page_size + 24);
  for (int64_t k = 1; k <= frames; ++k) {
    uint32_t frame = static_cast<uint32_t>(k);
    // Pages cycle through 2 to 1001, and every 50th frame commits with its own number as the
    // database size. Frame 50 writes page 52 and commits; frames after the last multiple of 50
    // stay uncommitted.
    Bytes f = make_frame(log, {frame % 1000 + 2, frame % 50 == 0 ? frame : 0},
                         filler_page(page_size, frame));
    if (std::fwrite(f.data(), 1, f.size(), out) != f.size()) return false;
  }
  return true;
}

}  // namespace fixture
