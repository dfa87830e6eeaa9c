#include "decode/tree/btree_page.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"

namespace {

using fixture::Bytes;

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
  int offsets[2] = {fixture::cell_offset(page, options, 0), fixture::cell_offset(page, options, 1)};
  size_t n = cell_for_pointer.size();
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
  EXPECT_EQ(cell.index, 5);
}

TEST(CellIterator, EmptyPageEndsAtOnce) {
  walscope::BtreePage page = page_of(Bytes(512, 0));
  walscope::CellCursor cell;
  EXPECT_EQ(walscope::next_cell(page, {}, cell), walscope::CellStep::end);
}

}  // namespace
