/*
 * Prints a log frame as text: the header fields one per line, then the page as a hex dump.
 * dump_frame reads header and page in one block, and hex_dump builds each 16-byte row directly in
 * reserved output space with lookup tables filled at compile time.
 */
#include "dump/frame_dump.h"

#include <array>
#include <cstring>

#include "dump/field_line.h"
#include "dump/output.h"
#include "log/block_reader.h"
#include "log/format.h"
#include "log/settings.h"

namespace walscope {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr int kRowBytes = 16;

// A dump row is assembled from tables, not a formatted print per byte.
struct DumpTables {
  std::array<char, 512> hex_pairs;
  std::array<char, 256> shown;
};

constexpr DumpTables make_tables() {
  DumpTables t{};
  for (int b = 0; b < 256; ++b) {
    // Two characters a byte: 0x4a puts '4' at index 148 and 'a' at 149, and shows as 'J'.
    t.hex_pairs[2 * b] = kHexDigits[b >> 4];
    t.hex_pairs[2 * b + 1] = kHexDigits[b & 15];
    t.shown[b] = (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
  }
  return t;
}

constexpr DumpTables kTables = make_tables();

// Chosen from the total size so that every row of a dump has the same width: 4096 gives 4 digits,
// 65536 gives 5.
int offset_digits(int size) {
  if (size < 0x1000) return 3;
  if (size < 0x10000) return 4;
  if (size < 0x100000) return 5;
  return 6;
}

char* put_offset(char* out, int offset, int digits) {
  *out++ = ' ';
  // Written from the last digit to the first; the last one takes the low 4 bits.
  for (int i = digits - 1; i >= 0; --i) out[i] = kHexDigits[(offset >> (4 * (digits - 1 - i))) & 15];
  out += digits;
  *out++ = ':';
  *out++ = ' ';
  return out;
}

char* put_row(char* out, const uint8_t* row, int count) {
  for (int j = 0; j < kRowBytes; ++j, out += 3) {
    if (j < count) {
      memcpy(out, &kTables.hex_pairs[2 * row[j]], 2);
      out[2] = ' ';
    } else {
      // A short last row is filled with blanks, which keeps its character column aligned and its
      // length the same as other rows.
      memcpy(out, "   ", 3);
    }
  }
  for (int j = 0; j < kRowBytes; ++j) *out++ = j < count ? kTables.shown[row[j]] : ' ';
  *out++ = '\n';
  return out;
}

}  // namespace

void hex_dump(const uint8_t* image, int size) {
  int digits = offset_digits(size);
  // Must equal what put_offset and put_row write: digits + 3 for the offset, 48 for hex, 16 for
  // characters and 1 for the newline. Change either function and this sum has to follow.
  size_t row_length = static_cast<size_t>(digits) + 4 + 4 * kRowBytes;
  for (int r = 0; r < size; r += kRowBytes) {
    char* start = out_reserve(row_length);
    char* end = put_offset(start, r, digits);
    end = put_row(end, image + r, size - r < kRowBytes ? size - r : kRowBytes);
    out_commit(static_cast<size_t>(end - start));
  }
}

bool dump_frame(int k) {
  int64_t offset = frame_offset(k);
  // Printed before the read, so the heading appears even when the block cannot be allocated. The
  // second offset is one past the frame's end.
  out_format("Frame %d:   (offsets 0x%llx..0x%llx)\n", k, static_cast<long long>(offset),
             static_cast<long long>(offset + page_size + kFrameHeaderSize));
  Block frame = read_block(offset, kFrameHeaderSize + page_size);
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
