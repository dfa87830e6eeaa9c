/*
 * Decodes the b-tree page held by one log frame and hands out its cells in pointer-array order. A
 * caller fills a BtreePage with read_btree_page, then calls next_cell with one cursor until it
 * gives end or failed. The cursor holds the decoded cell and the offsets already met, so it serves
 * one page and starts at index -1.
 */
#include "decode/tree/btree_page.h"

#include <algorithm>

#include "io/block_reader.h"
#include "io/format.h"

namespace walscope {
namespace {

// Database page 1 begins with the 100-byte file header, wherever the log
// carries it; a page smaller than that is all prefix.
int prefix_bytes(uint32_t page, int page_size) {
  if (page != 1) return 0;
  return page_size < kFileHeaderPrefix ? page_size : kFileHeaderPrefix;
}

void read_header_fields(BtreePage& page) {
  const PageView& view = page.view;
  for (int i = 0; i < kInteriorHeaderSize; ++i) page.header[i] = image_byte(view, i);
  page.first_freeblock = image_be16(view, 1);
  page.content_start = image_be16(view, 5);
  page.fragmented = image_byte(view, 7);
  page.has_right_child = view.header_size == kInteriorHeaderSize;
  // Read on a leaf too, where these four bytes belong to the pointer array; has_right_child tells
  // whether the value counts.
  page.right_child = image_be32(view, 8);
  // Two-byte slots that fit after the header. A 4096-byte image with an 8-byte header has 2044, so
  // a stored count of 3000 leaves 956 cells past the page.
  int64_t slots = std::max<int64_t>(0, (int64_t{view.image.size} - view.header_size) / 2);
  page.cells_past_page = static_cast<int>(std::max<int64_t>(0, view.cell_count - slots));
}

int usable_size(const CellRequest& request, CellCursor& cursor) {
  // Asked once per cursor, so request.source must be set whenever values or a reader's layout are
  // wanted.
  if (cursor.usable == 0) cursor.usable = page_source_usable_size(*request.source);
  return cursor.usable;
}

bool any_text(const std::vector<RecordValue>& values) {
  for (const RecordValue& v : values)
    if (v.kind == ValueKind::text) return true;
  return false;
}

bool decode_cell_at(const BtreePage& page, const CellRequest& request, CellCursor& c) {
  // Stored offsets count from the page's start, but the image begins after the skipped prefix: on
  // page 1, offset 4000 is position 3900, and one below 100 turns negative.
  int64_t pos = c.offset - page.view.skip;
  c.items = decode_cell(page.view, pos);
  c.layout = c.items;
  if (request.summary) summarise_record(page.view, c.items, request.summary_limit, c.summary);
  // The cell lines keep the whole page; values and JSON follow a reader,
  // whose payload limits come from the usable size.
  if (request.reader_layout || request.values)
    c.layout = decode_cell_usable(page.view, pos, usable_size(request, c));
  c.has_text = false;
  // For a repeated offset, payload and values keep what an earlier decode left, so look at same_as
  // before using them.
  if (!request.values || c.same_as >= 0) return true;
  if (!gather_payload(page.view, c.layout, *request.source, c.payload, usable_size(request, c)))
    return false;
  decode_record(c.payload, c.values);
  c.has_text = any_text(c.values);
  return true;
}

constexpr size_t kOffsets = size_t{1} << 16;  // a cell pointer's 16 bits

int64_t cell_pointer(const BtreePage& page, int i) {
  return image_be16(page.view, page.view.header_size + 2 * int64_t{i});
}

// The first cell at each offset among cells 0..c.index - 1, built the first
// time an offset comes again on a page.
void build_first_at_offset(const BtreePage& page, CellCursor& c) {
  c.first_at_offset.assign(kOffsets, -1);
  for (int i = c.index - 1; i >= 0; --i)
    c.first_at_offset[static_cast<size_t>(cell_pointer(page, i))] = i;
}

// Must see the cells in order from 0. With offsets 500, 300, 500 the first two only set bits; cell
// 2 finds its bit set, has the table built and gets same_as 0.
void note_first_at_offset(const BtreePage& page, const CellRequest& request, CellCursor& c) {
  c.same_as = -1;
  if (!request.values) return;
  if (c.index == 0) {
    c.offsets_seen.assign(kOffsets / 64, 0);
    c.first_at_offset.clear();
  }
  auto at = static_cast<size_t>(c.offset);
  uint64_t bit = uint64_t{1} << (at % 64);
  bool seen = (c.offsets_seen[at / 64] & bit) != 0;
  c.offsets_seen[at / 64] |= bit;
  if (seen && c.first_at_offset.empty()) build_first_at_offset(page, c);
  if (c.first_at_offset.empty()) return;
  int& first = c.first_at_offset[at];
  if (first >= 0) {
    c.same_as = first;
  } else {
    // The table was filled from the cells before the first repeat, so an offset first met after
    // that is entered here.
    first = c.index;
  }
}

}  // namespace

bool read_btree_page(const LogFile& log, int k, BtreePage& page) {
  // The page number comes first because it decides how many bytes to skip: a 4096-byte page 1
  // leaves an image of 3996.
  Block number = read_block(log, frame_offset(log, k) + kFramePageNumber, 4);
  if (!number.ok) return false;
  page.page = load_be32(number.data());
  PageView& view = page.view;
  view.page_size = log.page_size;
  view.skip = prefix_bytes(page.page, log.page_size);
  view.image = read_block(log, frame_offset(log, k) + kFrameHeaderSize + view.skip,
                          log.page_size - view.skip);
  if (!view.image.ok) return false;
  read_page_header(view);
  read_header_fields(page);
  return true;
}

CellStep next_cell(const BtreePage& page, const CellRequest& request, CellCursor& c) {
  if (c.index + 1 >= page.view.cell_count - page.cells_past_page) return CellStep::end;
  ++c.index;
  c.offset = cell_pointer(page, c.index);
  note_first_at_offset(page, request, c);
  // Compares with the cell just before only. An offset that returns after a different one is
  // decoded again, though its values are not gathered twice.
  c.fresh = c.offset != c.last_offset;
  if (!c.fresh) return CellStep::cell;
  c.last_offset = c.offset;
  return decode_cell_at(page, request, c) ? CellStep::cell : CellStep::failed;
}

}  // namespace walscope
