#include "report/frame_dump.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "io/block_reader.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"
#include "report/field_line.h"

namespace walscope {
namespace {

constexpr int kRowBytes = 16;

// A dump row is assembled from tables, not a formatted print per byte. Each
// hex entry is "xx " plus one spare byte, so it can be stored as one word.
struct DumpTables {
  std::array<std::array<char, 4>, 256> hex;
  std::array<char, 256> shown;
};

constexpr DumpTables make_tables() {
  DumpTables t{};
  for (int b = 0; b < 256; ++b) {
    t.hex[b] = {kHexDigits[b >> 4], kHexDigits[b & 15], ' ', ' '};
    t.shown[b] = (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
  }
  return t;
}

constexpr DumpTables kTables = make_tables();

int offset_digits(int size) {
  if (size < 0x1000) return 3;
  if (size < 0x10000) return 4;
  if (size < 0x100000) return 5;
  return 6;
}

char* put_offset(char* out, int offset, int digits) {
  *out++ = ' ';
  out = put_hex(out, static_cast<uint32_t>(offset), digits);
  return put_text(out, ": ");
}

// Needs one spare byte of room after the row.
char* put_full_row(char* out, const uint8_t* row) {
  for (int j = 0; j < kRowBytes; ++j) memcpy(out + 3 * j, kTables.hex[row[j]].data(), 4);
  out += 3 * kRowBytes;
  for (int j = 0; j < kRowBytes; ++j) out[j] = kTables.shown[row[j]];
  out[kRowBytes] = '\n';
  return out + kRowBytes + 1;
}

char* put_short_row(char* out, const uint8_t* row, int count) {
  // Three bytes of a fixed-width column each, not C strings.
  for (int j = 0; j < kRowBytes; ++j, out += 3) {
    const char* column = j < count ? kTables.hex[row[j]].data() : "   ";
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(out, column, 3);
  }
  for (int j = 0; j < kRowBytes; ++j) *out++ = j < count ? kTables.shown[row[j]] : ' ';
  *out++ = '\n';
  return out;
}

// "Frame %d:   (offsets 0x%llx..0x%llx)\n"; offsets of a negative frame
// number cannot arise, as ranges are checked first.
void print_offsets_line(int k, int64_t from, int64_t to) {
  char* start = out_reserve(96);
  char* p = put_text(start, "Frame ");
  p = put_decimal(p, k);
  p = put_text(p, ":   (offsets 0x");
  p = put_hex_min(p, static_cast<uint64_t>(from), 1);
  p = put_text(p, "..0x");
  p = put_hex_min(p, static_cast<uint64_t>(to), 1);
  p = put_text(p, ")\n");
  out_commit(static_cast<size_t>(p - start));
}

}  // namespace

void hex_dump(const uint8_t* image, int size) {
  constexpr int kRowsPerChunk = 256;  // well inside the output buffer
  int digits = offset_digits(size);
  size_t row_room = static_cast<size_t>(digits) + 4 + 4 * kRowBytes + 1;
  for (int r = 0; r < size;) {
    char* start = out_reserve(row_room * kRowsPerChunk);
    char* p = start;
    for (int rows = 0; rows < kRowsPerChunk && r < size; ++rows, r += kRowBytes) {
      p = put_offset(p, r, digits);
      p = size - r >= kRowBytes ? put_full_row(p, image + r)
                                : put_short_row(p, image + r, size - r);
    }
    out_commit(static_cast<size_t>(p - start));
  }
}

namespace {

struct DumpLine {
  int frame;
  int64_t offset;
  int64_t end;
  const uint8_t* bytes;  // the frame header, then the image
  int image_size;
};

// The image as one hex string: a page of up to 16 MiB makes a long line,
// built in pieces inside the output buffer.
void put_image_hex(JsonOut& out, const DumpLine& l) {
  const uint8_t* image = l.bytes + kFrameHeaderSize;
  json_put_raw(out, "\"");
  constexpr int kPiece = 4096;
  for (int at = 0; at < l.image_size; at += kPiece) {
    int n = std::min(kPiece, l.image_size - at);
    char* p = json_room(out, 2 * kPiece);
    for (int i = 0; i < n; ++i) {
      p[2 * i] = kHexDigits[image[at + i] >> 4];
      p[2 * i + 1] = kHexDigits[image[at + i] & 15];
    }
    out.at = p + 2 * n;
  }
  json_put_raw(out, "\"");
}

using JDump = JsonOf<DumpLine>;
constexpr JDump::Field kDumpJsonFields[] = {
    JDump::integer<&DumpLine::frame>("frame"),
    JDump::integer<&DumpLine::offset>("offset"),
    JDump::integer<&DumpLine::end>("end"),
    JDump::members([](JsonOut& out, auto& l) { json_put_frame_header(out, l.bytes); }),
    JDump::nested("image", put_image_hex),
};
constexpr JsonObject<DumpLine> kDumpJson{"dump", kDumpJsonFields};

}  // namespace

bool dump_frame(const LogFile& log, int k, bool json) {
  int page_size = log.page_size;
  int64_t offset = frame_offset(log, k);
  if (json) {
    Block frame = read_block(log, offset, kFrameHeaderSize + page_size);
    if (!frame.ok) return false;
    json_line<kDumpJson>(
        DumpLine{k, offset, offset + page_size + kFrameHeaderSize, frame.data(), page_size});
    return true;
  }
  print_offsets_line(k, offset, offset + page_size + kFrameHeaderSize);
  Block frame = read_block(log, offset, kFrameHeaderSize + page_size);
  if (!frame.ok) return false;
  const uint8_t* header = frame.data();
  print_field(header, kFramePageNumber, 4, false, "Page number");
  print_field(header, kFrameDbSize, 4, false, "DB size, or 0 for non-commit");
  print_field(header, kFrameSalt1, 4, true, "Salt-1");
  print_field(header, kFrameSalt2, 4, true, "Salt-2");
  print_field(header, kFrameChecksum1, 4, true, "Checksum-1");
  print_field(header, kFrameChecksum2, 4, true, "Checksum-2");
  hex_dump(header + kFrameHeaderSize, page_size);
  return true;
}

}  // namespace walscope
