#include "decode/record.h"

namespace walscope {
namespace {

// Damaged sizes near the 64-bit limits saturate instead of wrapping.
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Body bytes of a fixed-size integer serial type (1 to 6).
constexpr int kIntegerBytes[7] = {0, 1, 2, 3, 4, 6, 8};

int64_t read_signed(const PageView& view, int64_t pos, int bytes) {
  uint64_t value =
      static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(image_byte(view, pos))));
  for (int i = 1; i < bytes; ++i) value = (value << 8) | image_byte(view, pos + i);
  return static_cast<int64_t>(value);
}

}  // namespace

int64_t serial_type_body_size(int64_t serial_type) {
  if (serial_type < 0 || serial_type == 10 || serial_type == 11) return 0;
  if (serial_type <= 6) return kIntegerBytes[serial_type];
  if (serial_type == 7) return 8;
  if (serial_type <= 9) return 0;
  return (serial_type - 12) / 2;
}

void summarise_record(const PageView& view, const CellLayout& layout, size_t limit,
                      std::vector<SummaryItem>& items) {
  items.clear();
  int64_t end = add_saturating(layout.payload_start, layout.local_size);
  Varint header = read_varint(view, layout.payload_start);
  int64_t body = add_saturating(layout.payload_start, header.value);
  int64_t types_pos = layout.payload_start + header.length;
  int64_t header_left = add_saturating(header.value, -header.length);
  if (body > end || header_left <= 0) return;
  // A value is shown when its body starts at or before the end of the local
  // part; its bytes are read from the page from there on.
  do {
    Varint serial = read_varint(view, types_pos);
    types_pos += serial.length;
    header_left -= serial.length;
    SummaryItem item{serial.value, 0};
    if (serial.value >= 1 && serial.value <= 6)
      item.integer = read_signed(view, body, kIntegerBytes[serial.value]);
    items.push_back(item);
    body = add_saturating(body, serial_type_body_size(serial.value));
  } while (header_left > 0 && body <= end && items.size() < limit);
}

}  // namespace walscope
