/*
 * Decodes the fixed fields of a database header and settles the values that depend on more than
 * one of them. decode_database_header fills nothing in until recognised_page_size accepts the
 * bytes, so a header with `found` false keeps its defaults. The usable size falls back to the
 * whole page and the page count to the file size when the stored fields do not hold. The text
 * encoding stays as stored until effective_text_encoding weighs it against the option.
 */
#include "io/database_header.h"

#include "io/format.h"

namespace walscope {
namespace {

constexpr int kPageSizeAt = 16;
constexpr int kReservedAt = 20;
constexpr int kFractionsAt = 21;  // max, min embedded and leaf payload fractions
constexpr int kChangeCounterAt = 24;
constexpr int kPageCountAt = 28;
constexpr int kFreelistTrunkAt = 32;
constexpr int kFreelistCountAt = 36;
constexpr int kSchemaCookieAt = 40;
constexpr int kSchemaFormatAt = 44;
constexpr int kLargestRootAt = 52;
constexpr int kTextEncodingAt = 56;
constexpr int kIncrementalVacuumAt = 64;
constexpr int kValidForAt = 92;

// A power of two has a single bit set, so the last test gives 0 for it: 4096 & 4095 is 0, but 1536
// & 1535 is 1024.
bool is_page_size(int size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

}  // namespace

int recognised_page_size(const uint8_t* bytes, size_t size) {
  if (!bytes || size < kRecognisedHeaderBytes) return 0;
  int field = (bytes[kPageSizeAt] << 8) | bytes[kPageSizeAt + 1];
  // 65536 does not fit the two-byte field, so it is stored as 1.
  int page_size = field == 1 ? 65536 : field;
  if (!is_page_size(page_size)) return 0;
  bool fractions =
      bytes[kFractionsAt] == 64 && bytes[kFractionsAt + 1] == 32 && bytes[kFractionsAt + 2] == 32;
  return fractions ? page_size : 0;
}

int usable_size_of(const DatabaseHeader& header, int page_size) {
  // A reserve that leaves fewer than 480 usable bytes is damage; keep the
  // whole page so payload limits stay positive.
  constexpr int kLeastUsable = 480;
  // With 512-byte pages a reserve of 32 leaves 480 and is kept, while 33 leaves 479 and gives back
  // 512.
  int usable = page_size - header.reserved;
  return usable >= kLeastUsable ? usable : page_size;
}

DatabaseHeader decode_database_header(const uint8_t* bytes, size_t size) {
  DatabaseHeader h;
  if (size < static_cast<size_t>(kDatabaseHeaderSize)) return h;
  int page_size = recognised_page_size(bytes, size);
  if (page_size == 0) return h;
  h.page_size = page_size;
  h.reserved = bytes[kReservedAt];
  // usable_size_of reads h.reserved, so the reserve must be set before this call.
  h.usable_size = usable_size_of(h, page_size);
  // A refused reserve is cleared too, so that usable_size plus reserved still equals page_size.
  if (h.usable_size == page_size) h.reserved = 0;
  h.change_counter = load_be32(bytes + kChangeCounterAt);
  h.page_count = load_be32(bytes + kPageCountAt);
  h.freelist_trunk = load_be32(bytes + kFreelistTrunkAt);
  h.freelist_count = load_be32(bytes + kFreelistCountAt);
  h.schema_cookie = load_be32(bytes + kSchemaCookieAt);
  h.schema_format = load_be32(bytes + kSchemaFormatAt);
  h.largest_root = load_be32(bytes + kLargestRootAt);
  h.text_encoding = text_encoding_field(bytes, size);
  h.incremental_vacuum = load_be32(bytes + kIncrementalVacuumAt);
  h.valid_for = load_be32(bytes + kValidForAt);
  h.found = true;
  return h;
}

uint32_t database_file_pages(const DatabaseHeader& header, int64_t file_size, int page_size) {
  if (header.found && header.page_count != 0 && header.valid_for == header.change_counter)
    return header.page_count;
  if (page_size <= 0 || file_size <= 0) return 0;
  // A partial page at the end is not counted: 10000 bytes at 4096 a page give 2.
  int64_t pages = file_size / page_size;
  return pages > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pages);
}

TextEncoding text_encoding_named(uint32_t field) {
  // Without the range check, the cast to the enum's single byte would turn 257 into 1, which is
  // UTF-8.
  return field >= 1 && field <= 3 ? static_cast<TextEncoding>(field) : TextEncoding::unknown;
}

uint32_t text_encoding_field(const uint8_t* bytes, size_t size) {
  return bytes && size >= static_cast<size_t>(kTextEncodingAt) + 4
             ? load_be32(bytes + kTextEncodingAt)
             : 0;
}

TextEncoding effective_text_encoding(TextEncoding option, bool page_one_found, uint32_t field) {
  if (option != TextEncoding::unknown) return option;
  if (!page_one_found) return TextEncoding::unknown;
  TextEncoding named = text_encoding_named(field);
  return named != TextEncoding::unknown ? named : TextEncoding::utf8;
}

}  // namespace walscope
