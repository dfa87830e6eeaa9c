// One cell of a b-tree page: its items as text and where its payload lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode/page_view.h"

namespace walscope {

struct Varint {
  int64_t value = 0;
  int length = 0;
};

struct CellLayout {
  int prefix_bytes = 0;
  int64_t payload_size = 0;
  int64_t local_size = 0;
  int64_t payload_start = 0;  // position in the image
};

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

Varint read_varint(const PageView& view, int64_t pos);

// Payload bytes kept on a page of `page_bytes` for payload size P.
int64_t local_payload_size(int64_t payload, int page_bytes, bool table_leaf);

CellLayout decode_cell(const PageView& view, int64_t cell_pos);

}  // namespace walscope
