#include "decode/record.h"

namespace walscope {
namespace {

// Damaged sizes near the 64-bit limits saturate instead of wrapping.
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t read_signed(const PageView& view, int64_t pos, int bytes) {
  uint64_t value =
      static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(image_byte(view, pos))));
  for (int i = 1; i < bytes; ++i) value = (value << 8) | image_byte(view, pos + i);
  return static_cast<int64_t>(value);
}

// Body bytes of a fixed-size integer serial type (1 to 6).
constexpr int kIntegerBytes[7] = {0, 1, 2, 3, 4, 6, 8};

// Appends the value's text and returns the body bytes it takes.
int64_t describe_value(const PageView& view, int64_t serial_type, int64_t body_pos) {
  if (serial_type < 0 || serial_type == 10 || serial_type == 11) return 0;
  if (serial_type == 0) {
    cell_text_append("*");
    return 0;
  }
  if (serial_type <= 6) {
    int bytes = kIntegerBytes[serial_type];
    cell_text_append_number(read_signed(view, body_pos, bytes));
    return bytes;
  }
  if (serial_type == 7) {
    cell_text_append("real");
    return 8;
  }
  if (serial_type == 8 || serial_type == 9) {
    cell_text_append(serial_type == 8 ? "0" : "1");
    return 0;
  }
  int64_t length = (serial_type - 12) / 2;
  cell_text_append(serial_type % 2 == 0 ? "blob(" : "txt(");
  cell_text_append_number(length);
  cell_text_append(")");
  return length;
}

}  // namespace

void describe_record(const PageView& view, const CellLayout& layout) {
  int64_t end = add_saturating(layout.payload_start, layout.local_size);
  Varint header = read_varint(view, layout.payload_start);
  int64_t body = add_saturating(layout.payload_start, header.value);
  int64_t types_pos = layout.payload_start + header.length;
  int64_t header_left = add_saturating(header.value, -header.length);
  if (body > end || header_left <= 0) return;
  bool first = true;
  // The values are bounded by the local payload; a full text also ends the walk.
  do {
    Varint serial = read_varint(view, types_pos);
    types_pos += serial.length;
    header_left -= serial.length;
    // The first value follows the blank that ends the cell's own items.
    if (!first) cell_text_append(",");
    first = false;
    body = add_saturating(body, describe_value(view, serial.value, body));
  } while (header_left > 0 && body <= end && !cell_text.full());
}

}  // namespace walscope
