// One cell of a b-tree page: its items and where its payload lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/page/page_view.h"
#include "decode/page/record.h"

namespace walscope {

// What the page type gives a cell: a left child (interior pages), a payload
// size (all but table interior), a rowid (table pages), and the first
// overflow page when the payload does not fit.
struct CellLayout {
  int prefix_bytes = 0;
  int64_t payload_size = 0;
  int64_t local_size = 0;
  int64_t payload_start = 0;  // position in the image
  bool has_left_child = false;
  int32_t left_child = 0;
  bool has_payload = false;
  bool has_rowid = false;
  int64_t rowid = 0;
  bool has_overflow = false;
  int32_t overflow_page = 0;
};

// A varint of the image; bytes past it read as zero.
Varint read_varint(const PageView& view, int64_t pos);

// Payload bytes kept on a page of `page_bytes` for payload size P.
int64_t local_payload_size(int64_t payload, int page_bytes, bool table_leaf);

// Local payload limits from the whole page, as the cell lines show them.
CellLayout decode_cell(const PageView& view, int64_t cell_pos);
// The same with the limits a reader uses: the page's usable size (page size
// minus the reserved bytes the database header names).
CellLayout decode_cell_usable(const PageView& view, int64_t cell_pos, int usable_size);

// The cell at `offset` of a page whose cell pointers end at `pointers_end`,
// decoded with the usable size; false when it starts among the pointers or
// past the usable area, or its local part and overflow link run past it.
bool decode_cell_in_page(const PageView& view, int64_t offset, int64_t pointers_end, int usable,
                         CellLayout& layout);
// Where a decoded cell's bytes on its page end: its local payload and
// overflow link after the prefix.
int64_t cell_local_end(const CellLayout& layout);

// The record summary of the "c" letter is a view of the decoder: every value
// whose body starts at or before the end of the local payload, at most
// `limit` of them, read from the page image from the payload's start on.
using SummaryItem = RecordValue;
void summarise_record(const PageView& view, const CellLayout& layout, size_t limit,
                      std::vector<SummaryItem>& items);

}  // namespace walscope
