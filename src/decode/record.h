#pragma once

#include "decode/cell.h"

namespace walscope {

// Appends one short item per value of the cell's record to cell_text.
void describe_record(const PageView& view, const CellLayout& layout);

}  // namespace walscope
