// A cell's line in the b-tree report: its items and the record summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "decode/page/cell.h"
#include "decode/page/record.h"

namespace walscope {

// The current cell's text. Appends past its capacity are cut, so a damaged
// record cannot make a line without end; the text always stays terminated.
struct CellText {
  static constexpr size_t kCapacity = 1000;
  char bytes[kCapacity];
  size_t length = 0;
  bool full() const { return length + 1 >= kCapacity; }
  const char* c_str() const { return bytes; }
};
extern CellText cell_text;

void cell_text_clear();
void cell_text_append(std::string_view text);
void cell_text_append_number(int64_t value);

// "lx: %d n: %lld r: %lld ov: %d ", as the cell has them; starts the text anew.
void format_cell_items(const CellLayout& layout);
// Appends the summary: the first value right after the items' closing
// blank, then a comma before each further value.
void format_summary(const std::vector<SummaryItem>& items);

// Summary items that can reach the text at all: each past the first adds a comma.
constexpr size_t kSummaryLimit = CellText::kCapacity;

}  // namespace walscope
