// One labelled field line: offset, raw bytes, value, label.
#pragma once

#include <cstdint>

namespace walscope {

// Prints `width` (1 to 4) bytes of `buffer` at `offset` as a big-endian value.
void print_field(const uint8_t* buffer, int offset, int width, bool as_hex, const char* label);

}  // namespace walscope
