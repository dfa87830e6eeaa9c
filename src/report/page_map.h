// One character per byte of the page, showing where its parts lie.
#pragma once

#include <cstdint>
#include <memory>

#include "decode/page/cell.h"

namespace walscope {

struct PageMap {
  std::unique_ptr<char[]> chars;
  int size = 0;
};

// False when storage cannot be had (already reported).
bool create_page_map(PageMap& map, const PageView& view, int page_bytes);
void mark_cell(PageMap& map, int64_t cell_offset, int index, const CellLayout& layout);
void print_page_map(const PageMap& map, bool json);

}  // namespace walscope
