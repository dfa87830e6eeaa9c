// One cell of a b-tree page: its items and where its payload lies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/page_view.h"

namespace walscope {

struct Varint {
  int64_t value = 0;
  int length = 0;
};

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

Varint read_varint(const PageView& view, int64_t pos);

// Payload bytes kept on a page of `page_bytes` for payload size P.
int64_t local_payload_size(int64_t payload, int page_bytes, bool table_leaf);

CellLayout decode_cell(const PageView& view, int64_t cell_pos);

// The same with the local payload limits of `usable` bytes a page (the page
// size less the reserved bytes), as the b-tree walk reads cells.
CellLayout decode_cell_usable(const PageView& view, int64_t cell_pos, int usable);

}  // namespace walscope
