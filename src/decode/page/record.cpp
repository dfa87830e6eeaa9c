#include "decode/page/record.h"

#include <cstring>

namespace walscope {
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

namespace {

// Body bytes of a fixed-size integer serial type (1 to 6).
constexpr int kIntegerBytes[7] = {0, 1, 2, 3, 4, 6, 8};

// Positions are unsigned here: negative ones wrap to huge, so one compare
// covers both ends, and stepping past the 64-bit range cannot overflow.
bool inside(std::string_view bytes, uint64_t pos) {
  return pos < bytes.size();
}

uint8_t byte_at(std::string_view bytes, uint64_t pos) {
  return inside(bytes, pos) ? static_cast<uint8_t>(bytes[pos]) : 0;
}

// Big-endian bytes from `pos`, those outside `bytes` as zero.
uint64_t read_be(std::string_view bytes, int64_t pos, int64_t size) {
  uint64_t x = 0;
  for (int64_t i = 0; i < size; ++i)
    x = (x << 8) | byte_at(bytes, static_cast<uint64_t>(pos) + static_cast<uint64_t>(i));
  return x;
}

int64_t read_signed(std::string_view bytes, int64_t pos, int64_t size) {
  uint64_t x = read_be(bytes, pos, size);
  int shift = static_cast<int>(64 - 8 * size);
  // Sign extension of the top stored bit.
  return shift == 0 ? static_cast<int64_t>(x) : static_cast<int64_t>(x << shift) >> shift;
}

// The part of [start, start + size) that lies within `bytes`.
std::string_view found_part(std::string_view bytes, int64_t start, int64_t size) {
  // 128-bit arithmetic: damaged starts and sizes near the 64-bit limits stay exact.
  __int128 n = static_cast<__int128>(bytes.size());
  __int128 from = start < 0 ? 0 : start;
  __int128 to = static_cast<__int128>(start) + size;
  if (to > n) to = n;
  // Empty, yet pointing into the bytes: callers may copy it as it is.
  if (from >= to) return bytes.substr(0, 0);
  return bytes.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

void fill_number(std::string_view bytes, RecordValue& v) {
  if (v.kind == ValueKind::integer) {
    if (v.serial_type == 8 || v.serial_type == 9) {
      v.integer = v.serial_type - 8;
      return;
    }
    v.integer = read_signed(bytes, v.start, kIntegerBytes[v.serial_type]);
  } else if (v.kind == ValueKind::real) {
    uint64_t x = read_be(bytes, v.start, 8);
    memcpy(&v.real, &x, sizeof v.real);
  }
}

// The value of `serial_type` whose body starts at `body`.
void fill_value(const RecordSpan& span, int64_t serial_type, int64_t body, RecordValue& v) {
  SerialType type = serial_type_info(serial_type);
  v.kind = type.kind;
  v.serial_type = serial_type;
  v.integer = 0;
  v.real = 0;
  v.start = body;
  std::string_view part = found_part(span.bytes, body, type.body_size);
  v.found = static_cast<int64_t>(part.size());
  v.complete = v.found == type.body_size;
  v.bytes = {};
  if (v.kind == ValueKind::text || v.kind == ValueKind::blob) {
    v.bytes = part;
    return;
  }
  // A number with bytes missing is never guessed, unless they read as zero.
  if (v.complete || span.zero_fill) fill_number(span.bytes, v);
}

}  // namespace

Varint read_varint_in(std::string_view bytes, int64_t pos, bool zero_fill) {
  uint64_t value = 0;
  // The common case, all nine bytes inside: no checks per byte. Cells are
  // decoded by the hundred thousand.
  if (pos >= 0 && static_cast<uint64_t>(pos) + 9 <= bytes.size()) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + pos;
    for (int i = 0; i < 8; ++i) {
      value = (value << 7) | (p[i] & 0x7f);
      if ((p[i] & 0x80) == 0) return {static_cast<int64_t>(value), i + 1};
    }
    return {static_cast<int64_t>((value << 8) | p[8]), 9};
  }
  for (int i = 0; i < 9; ++i) {
    uint64_t at = static_cast<uint64_t>(pos) + static_cast<uint64_t>(i);
    if (!zero_fill && !inside(bytes, at)) return {0, 0};
    uint8_t byte = byte_at(bytes, at);
    if (i == 8) return {static_cast<int64_t>((value << 8) | byte), 9};
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return {static_cast<int64_t>(value), i + 1};
  }
  return {0, 0};  // not reached
}

bool read_long_varint_at(std::string_view bytes, size_t& pos, int64_t& value) {
  Varint v = read_varint_in(bytes, static_cast<int64_t>(pos), false);
  if (v.length == 0) {
    pos = bytes.size();
    return false;
  }
  pos += static_cast<size_t>(v.length);
  value = v.value;
  return true;
}

SerialType serial_type_info(int64_t serial_type) {
  if (serial_type < 0 || serial_type == 10 || serial_type == 11) return {ValueKind::reserved, 0};
  if (serial_type == 0) return {ValueKind::null, 0};
  if (serial_type <= 6) return {ValueKind::integer, kIntegerBytes[serial_type]};
  if (serial_type == 7) return {ValueKind::real, 8};
  if (serial_type <= 9) return {ValueKind::integer, 0};
  return {serial_type % 2 == 0 ? ValueKind::blob : ValueKind::text, (serial_type - 12) / 2};
}

void decode_record_values(const RecordSpan& span, std::vector<RecordValue>& values) {
  size_t count = 0;
  Varint header = read_varint_in(span.bytes, span.origin, span.zero_fill);
  int64_t header_end = add_saturating(span.origin, header.value);
  int64_t pos = add_saturating(span.origin, header.length);
  int64_t body = header_end;
  // Serial types past what was found of the record cannot be read.
  while (header.length > 0 && header.value > 0 && pos < header_end && count < span.limit &&
         body <= span.start_bound) {
    Varint type = read_varint_in(span.bytes, pos, span.zero_fill);
    if (type.length == 0) break;
    pos = add_saturating(pos, type.length);
    if (count == values.size()) values.emplace_back();
    RecordValue& v = values[count++];
    fill_value(span, type.value, body, v);
    body = add_saturating(body, serial_type_body_size(type.value));
  }
  values.resize(count);
}

void decode_record_span(std::string_view bytes, std::vector<RecordValue>& values) {
  decode_record_values({bytes}, values);
}

bool record_header_fits(std::string_view local, int64_t payload_size) {
  auto on_page = static_cast<int64_t>(local.size());
  size_t pos = 0;
  int64_t header_size = 0;
  if (!read_varint_at(local, pos, header_size)) return on_page < payload_size;
  if (header_size < static_cast<int64_t>(pos) || header_size > payload_size) return false;
  if (header_size > on_page) return true;
  std::string_view header = local.substr(0, static_cast<size_t>(header_size));
  int64_t body = 0;
  while (pos < header.size()) {
    int64_t serial = 0;
    if (!read_varint_at(header, pos, serial)) return false;
    if (serial_type_info(serial).kind == ValueKind::reserved) return false;
    body = add_saturating(body, serial_type_body_size(serial));
  }
  return add_saturating(header_size, body) <= payload_size;
}

}  // namespace walscope
