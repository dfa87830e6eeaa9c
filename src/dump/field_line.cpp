/*
 * Prints one big-endian field of 1 to 4 bytes as a line with its offset, raw bytes, value and
 * label.
 */
#include "dump/field_line.h"

#include <cstdio>

#include "dump/output.h"

namespace walscope {

void print_field(const uint8_t* buffer, int offset, int width, bool as_hex, const char* label) {
  const uint8_t* field = buffer + offset;
  char text[64];
  int n = snprintf(text, sizeof text, " %03x: %02x", static_cast<unsigned>(offset), field[0]);
  uint32_t value = field[0];
  for (int i = 1; i < 4; ++i) {
    if (i < width) {
      n += snprintf(text + n, sizeof text - n, " %02x", field[i]);
      value = (value << 8) | field[i];
    } else {
      // Blanks stand in for absent bytes, so values and labels line up across field widths.
      n += snprintf(text + n, sizeof text - n, "   ");
    }
  }
  if (as_hex) {
    snprintf(text + n, sizeof text - n, "  0x%08x", value);
  } else {
    // The value is shown signed: ff ff ff ff prints as -1.
    snprintf(text + n, sizeof text - n, "   %9d", static_cast<int32_t>(value));
  }
  out_format("%s  %s\n", text, label);
}

}  // namespace walscope
