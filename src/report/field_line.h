// One labelled field line: offset, raw bytes, value, label.
#pragma once

#include <cstdint>

namespace walscope {

// Prints `width` (1 to 4) bytes of `buffer` at `offset` as a big-endian value.
void print_field(const uint8_t* buffer, int offset, int width, bool as_hex, const char* label);

// The same layout for a field whose value is decoded elsewhere (another
// byte order): the stored bytes, then `value`, unsigned.
void print_field_value(const uint8_t* buffer, int offset, int width, uint32_t value, bool as_hex,
                       const char* label);

}  // namespace walscope
