#include "decode/tree/btree_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decode/tree/tree_page.h"
#include "fixture.h"

namespace {

using fixture::Bytes;

// The view owns a copy of the image; the header is read last, as it is taken from those bytes.
walscope::BtreePage page_of(const Bytes& image) {
  walscope::BtreePage page;
  page.view.image.bytes.reset(new uint8_t[image.size()]);
  std::memcpy(page.view.image.data(), image.data(), image.size());
  page.view.image.size = static_cast<int>(image.size());
  page.view.image.ok = true;
  page.view.page_size = static_cast<int>(image.size());
  walscope::read_page_header(page.view);
  return page;
}

// Cells of a table leaf, stored offsets rewritten to `offsets` (cell indexes).
Bytes leaf_with_pointers(const std::vector<int>& cell_for_pointer) {
  fixture::PageOptions options{512, fixture::kTableLeaf, 0, 0, {}};
  std::vector<Bytes> cells = {
      fixture::table_leaf_cell(7, fixture::record({fixture::integer_value(42)}), 512),
      fixture::table_leaf_cell(8, fixture::record({fixture::text_value("ab")}), 512)};
  Bytes page = fixture::btree_page(options, cells);
  // Both offsets are read before the loop below overwrites the pointers they come from.
  int offsets[2] = {fixture::cell_offset(page, options, 0), fixture::cell_offset(page, options, 1)};
  size_t n = cell_for_pointer.size();
  // The cell count is big-endian in bytes 3 and 4, and the two-byte pointers start at byte 8; six
  // of them end at byte 20, far from the cells.
  page[3] = static_cast<uint8_t>(n >> 8);
  page[4] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) {
    int offset = offsets[cell_for_pointer[i]];
    page[8 + 2 * i] = static_cast<uint8_t>(offset >> 8);
    page[9 + 2 * i] = static_cast<uint8_t>(offset);
  }
  return page;
}

TEST(CellIterator, KeepsTheCellDecodedLastForRepeatedOffsets) {
  walscope::BtreePage page = page_of(leaf_with_pointers({0, 0, 0, 1, 1, 0}));
  walscope::CellRequest request;
  request.summary = true;
  request.summary_limit = 10;
  walscope::CellCursor cell;
  struct {
    bool fresh;
    // The sixth pointer names the first cell again yet is fresh, because only the cell decoded
    // last is kept and that was rowid 8.
    int64_t rowid;
  } expected[] = {{true, 7}, {false, 7}, {false, 7}, {true, 8}, {false, 8}, {true, 7}};
  for (const auto& e : expected) {
    ASSERT_EQ(walscope::next_cell(page, request, cell), walscope::CellStep::cell);
    SCOPED_TRACE(cell.index);
    EXPECT_EQ(cell.fresh, e.fresh);
    EXPECT_EQ(cell.items.rowid, e.rowid);
    ASSERT_EQ(cell.summary.size(), 1u);
    if (e.rowid == 7) {
      EXPECT_EQ(cell.summary[0].integer, 42);
    } else {
      EXPECT_EQ(cell.summary[0].kind, walscope::ValueKind::text);
    }
  }
  EXPECT_EQ(walscope::next_cell(page, request, cell), walscope::CellStep::end);
  // Reaching the end leaves the index on the last of the six cells.
  EXPECT_EQ(cell.index, 5);
}

TEST(CellIterator, EmptyPageEndsAtOnce) {
  // All zeros, so the cell count is 0.
  walscope::BtreePage page = page_of(Bytes(512, 0));
  walscope::CellCursor cell;
  EXPECT_EQ(walscope::next_cell(page, {}, cell), walscope::CellStep::end);
}

}  // namespace

namespace unaccounted {

constexpr int kPage = 512;

struct Piece {
  int at;
  int cells;  // a table leaf cell of this many text bytes, or 0: a free block
  int size;   // a free block's size
};

struct Layout {
  const char* name;
  std::vector<Piece> pieces;  // in pointer order for cells, in any order for free blocks
  int content_start;
  int fragmented;
  int64_t expected;  // bytes no cell or free block covers, beyond the fragments
};

// A 512-byte table leaf with the pieces where they say: cells of a text
// value at their offsets (pointers in the order given), free blocks chained
// in rising order.
Bytes leaf_of(const Layout& l, int& cell_bytes) {
  Bytes page(kPage, 0);
  page[0] = fixture::kTableLeaf;
  std::vector<Piece> blocks;
  int cells = 0;
  cell_bytes = 0;
  for (const Piece& p : l.pieces) {
    if (p.cells == 0) {
      blocks.push_back(p);
      continue;
    }
    Bytes cell = fixture::table_leaf_cell(
        cells + 1,
        fixture::record({fixture::text_value(std::string(static_cast<size_t>(p.cells), 'x'))}),
        kPage);
    std::memcpy(page.data() + p.at, cell.data(), cell.size());
    page[8 + 2 * cells] = static_cast<uint8_t>(p.at >> 8);
    page[9 + 2 * cells] = static_cast<uint8_t>(p.at);
    cell_bytes += static_cast<int>(cell.size());
    ++cells;
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const Piece& a, const Piece& b) { return a.at < b.at; });
  int link = 1;  // the header's first free block field, then each block's next
  for (const Piece& b : blocks) {
    page[static_cast<size_t>(link)] = static_cast<uint8_t>(b.at >> 8);
    page[static_cast<size_t>(link) + 1] = static_cast<uint8_t>(b.at);
    page[static_cast<size_t>(b.at)] = 0;  // the last block's next: none
    page[static_cast<size_t>(b.at) + 1] = 0;
    page[static_cast<size_t>(b.at) + 2] = static_cast<uint8_t>(b.size >> 8);
    page[static_cast<size_t>(b.at) + 3] = static_cast<uint8_t>(b.size);
    link = b.at;
  }
  page[3] = 0;
  page[4] = static_cast<uint8_t>(cells);
  page[5] = static_cast<uint8_t>(l.content_start >> 8);
  page[6] = static_cast<uint8_t>(l.content_start);
  page[7] = static_cast<uint8_t>(l.fragmented);
  return page;
}

// A cell of n text bytes: its length, its payload header's two bytes and
// the text, with rowid and payload size one byte each.
constexpr int cell_size(int n) {
  return 2 + 2 + n;
}

// Whatever order the pointers come in, the bytes counted are those the
// arithmetic of the layout gives, and the same as when every cell is taken
// one by one (the form for pages whose cells share bytes).
TEST(UnaccountedBytes, AnyPointerOrderCountsWhatTheLayoutLeaves) {
  const int a = 500 - cell_size(20);  // cells packed down from the end
  const int b = a - cell_size(30);
  const int c = b - cell_size(10);
  const int gap = c - 40;  // 40 bytes no piece covers
  const Layout layouts[] = {
      {"rising", {{c, 10, 0}, {b, 30, 0}, {a, 20, 0}}, c, 0, 12},
      {"falling", {{a, 20, 0}, {b, 30, 0}, {c, 10, 0}}, c, 0, 12},
      {"mixed", {{b, 30, 0}, {a, 20, 0}, {c, 10, 0}}, c, 0, 12},
      {"tail fragments counted", {{a, 20, 0}, {b, 30, 0}, {c, 10, 0}}, c, 12, 0},
      {"free block between", {{a, 20, 0}, {c, 10, 0}, {b, 0, cell_size(30)}}, c, 12, 0},
      {"lost cell before the cells", {{a, 20, 0}, {b, 30, 0}, {c, 10, 0}}, gap, 12, 40},
      {"free blocks at both ends",
       {{a, 20, 0}, {b, 30, 0}, {c, 0, cell_size(10)}, {500, 0, 12}},
       c,
       0,
       0},
      {"free block inside a cell", {{a, 20, 0}, {b, 30, 0}, {c, 10, 0}, {b + 10, 0, 8}}, c, 0, 12},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    int cell_bytes = 0;
    Bytes image = leaf_of(l, cell_bytes);
    walscope::PageView view;
    view.image = walscope::borrowed_block(image.data(), kPage);
    view.page_size = kPage;
    walscope::BtreeHeader h;
    ASSERT_TRUE(walscope::read_btree_header(view, 2, kPage, h));
    view.type = h.type;
    walscope::PageCells cells;
    std::vector<int> shared;
    ASSERT_EQ(walscope::find_shared_cells(view, h, kPage, cells, shared), 0);
    EXPECT_EQ(walscope::unaccounted_bytes(view, h, kPage, cells, shared), l.expected);
    std::vector<int> none(static_cast<size_t>(h.cells), -1);
    EXPECT_EQ(walscope::unaccounted_bytes(view, h, kPage, cells, none), l.expected);
  }
}

}  // namespace unaccounted
