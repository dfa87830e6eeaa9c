// One b-tree page's layout: the cell count, pointer array and content area
// fit the page; cells and free blocks share no byte; the free block chain
// ascends within the page; the fragment count is the bytes nothing covers.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/integrity/finding.h"
#include "decode/page/cell.h"
#include "decode/tree/btree_walk.h"

namespace walscope {

// Findings go to `sink`; `cells[i]` is the layout of cell i and
// `cell_ok[i]` whether it lies within the page (only those are read).
void check_page_layout(const PageView& view, uint32_t page, const BtreeHeader& h, int usable,
                       const IntegritySink& sink, std::vector<CellLayout>& cells,
                       std::vector<uint8_t>& cell_ok);

}  // namespace walscope
