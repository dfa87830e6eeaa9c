/*
 * Formats one field as a fixed-width line, written straight into reserved output room. Both public
 * functions end in print_line and differ only in whether the value is decoded here from the bytes
 * or handed in by the caller.
 */
#include "report/field_line.h"

#include <cstring>

#include "io/output.h"
#include "io/text.h"

namespace walscope {
namespace {

// `decimal` is what the value column shows unless `as_hex`.
void print_line(const uint8_t* buffer, int offset, int width, uint32_t value, int64_t decimal,
                bool as_hex, const char* label) {
  const uint8_t* field = buffer + offset;
  size_t label_length = strlen(label);
  // 64 bytes cover everything but the label, so only the label has to be measured.
  char* start = out_reserve(64 + label_length);
  char* p = put_text(start, " ");
  p = put_hex_min(p, static_cast<uint32_t>(offset), 3);
  p = put_text(p, ": ");
  // Four byte slots are written whatever the width, blank past it, so a 2-byte field still leaves
  // the value column in line.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = ' ';
    p = i < width ? put_hex(p, field[i], 2) : put_text(p, "  ");
  }
  // Both forms fill 12 characters (two spaces, 0x and 8 digits, or three spaces and a decimal
  // padded to 9), which keeps the labels aligned.
  if (as_hex) {
    p = put_text(p, "  0x");
    p = put_hex(p, value, 8);
  } else {
    p = put_text(p, "   ");
    p = put_decimal(p, decimal, 9);
  }
  p = put_text(p, "  ");
  p = put_text(p, std::string_view(label, label_length));
  *p++ = '\n';
  out_commit(static_cast<size_t>(p - start));
}

}  // namespace

void print_field(const uint8_t* buffer, int offset, int width, bool as_hex, const char* label) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | buffer[offset + i];
  // The cast makes a 4-byte field signed in decimal: ff ff ff ff prints as -1. Narrower fields
  // cannot reach the sign bit.
  print_line(buffer, offset, width, value, static_cast<int32_t>(value), as_hex, label);
}

void print_field_value(const uint8_t* buffer, int offset, int width, uint32_t value, bool as_hex,
                       const char* label) {
  print_line(buffer, offset, width, value, value, as_hex, label);
}

}  // namespace walscope
