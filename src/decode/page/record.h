// The one record decoder: a record's header and values over any span of
// bytes (a page's local payload, a gathered payload, a region of free
// space), with the one varint reader and the one serial-type table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace walscope {

// Damaged sizes near the 64-bit limits saturate instead of wrapping.
int64_t add_saturating(int64_t a, int64_t b);

struct Varint {
  int64_t value = 0;
  int length = 0;  // 0: it ran off the bytes
};

// The varint at `pos` of `bytes`: up to 9 bytes, the ninth giving all 8 of
// its bits. With `zero_fill` positions outside `bytes` read as zero, as a
// page image's do; without it a varint that runs off the end is not read.
Varint read_varint_in(std::string_view bytes, int64_t pos, bool zero_fill);

// A varint of `bytes` at `pos`, which moves past it; false when it runs off
// the end. One byte, the most common length, is read without a call: the
// record finder reads varints at every byte of free space.
bool read_long_varint_at(std::string_view bytes, size_t& pos, int64_t& value);
inline bool read_varint_at(std::string_view bytes, size_t& pos, int64_t& value) {
  if (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) {
    value = static_cast<unsigned char>(bytes[pos]);
    ++pos;
    return true;
  }
  return read_long_varint_at(bytes, pos, value);
}

enum class ValueKind : uint8_t { null, integer, real, text, blob, reserved };

struct SerialType {
  ValueKind kind = ValueKind::null;
  int64_t body_size = 0;
};

// What a serial type stores and in how many body bytes; the reserved types
// and serial types that read as negative hold nothing.
SerialType serial_type_info(int64_t serial_type);
inline int64_t serial_type_body_size(int64_t serial_type) {
  // Text and blobs, most serial types met, without a call.
  return serial_type >= 12 ? (serial_type - 12) / 2 : serial_type_info(serial_type).body_size;
}

// Whether a record's header, read from its first bytes on the page
// (`local`; the rest may lie on overflow pages), names values that fit its
// `payload_size` bytes: its size and serial types read, none is reserved,
// and the values end within the payload. A header that goes on past the
// local bytes is not judged.
bool record_header_fits(std::string_view local, int64_t payload_size);

struct RecordValue {
  ValueKind kind = ValueKind::null;
  int64_t serial_type = 0;
  int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // text or blob as stored (what was found), in the span
  bool complete = true;    // every byte of the value was found
  int64_t start = 0;       // where its body starts in the span's bytes (saturating)
  int64_t found = 0;       // how many of its body bytes lie within them
};

// The bytes a record is decoded over, and how far.
struct RecordSpan {
  std::string_view bytes;
  int64_t origin = 0;  // where the record starts in `bytes`; may lie outside them
  // Positions outside `bytes` read as zero (a page image) instead of being
  // missing; numbers are then read whatever was found. Needs a `limit`.
  bool zero_fill = false;
  int64_t start_bound = INT64_MAX;  // values whose body starts past this end the record
  size_t limit = SIZE_MAX;          // values at most (a damaged header can name billions)
};

// The values the record header names, as far as the span allows; text and
// blob bytes point into the span's bytes, which must outlive them. Elements
// are reused from record to record, keeping their room.
void decode_record_values(const RecordSpan& span, std::vector<RecordValue>& values);

// The same over plain record bytes, read within them only.
void decode_record_span(std::string_view bytes, std::vector<RecordValue>& values);

}  // namespace walscope
