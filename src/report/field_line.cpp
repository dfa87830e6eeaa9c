#include "report/field_line.h"

#include <cstring>

#include "io/output.h"
#include "io/text.h"

namespace walscope {

void print_field(const uint8_t* buffer, int offset, int width, bool as_hex, const char* label) {
  const uint8_t* field = buffer + offset;
  size_t label_length = strlen(label);
  char* start = out_reserve(64 + label_length);
  char* p = put_text(start, " ");
  p = put_hex_min(p, static_cast<uint32_t>(offset), 3);
  p = put_text(p, ": ");
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = ' ';
    if (i < width) {
      p = put_hex(p, field[i], 2);
      value = (value << 8) | field[i];
    } else {
      p = put_text(p, "  ");
    }
  }
  if (as_hex) {
    p = put_text(p, "  0x");
    p = put_hex(p, value, 8);
  } else {
    p = put_text(p, "   ");
    p = put_decimal(p, static_cast<int32_t>(value), 9);
  }
  p = put_text(p, "  ");
  p = put_text(p, std::string_view(label, label_length));
  *p++ = '\n';
  out_commit(static_cast<size_t>(p - start));
}

}  // namespace walscope
