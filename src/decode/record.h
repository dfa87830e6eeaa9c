// The record summary: the values of a cell's record that lie on the page,
// as the "c" letter shows them (integers, and the kind and length of others).
#pragma once

#include <cstdint>
#include <vector>

#include "decode/cell.h"

namespace walscope {

struct SummaryItem {
  int64_t serial_type = 0;
  int64_t integer = 0;  // types 1 to 6
};

// Every value whose body starts at or before the end of the local payload,
// at most `limit` of them (a damaged header can name billions).
void summarise_record(const PageView& view, const CellLayout& layout, size_t limit,
                      std::vector<SummaryItem>& items);

// Body bytes of a value of this serial type; 0 for the reserved types and
// for a serial type that reads as negative.
int64_t serial_type_body_size(int64_t serial_type);

}  // namespace walscope
