// The 100-byte file header at the start of database page 1, recognised by
// its fields (page size, payload fractions), never by its first 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace walscope {

constexpr int kDatabaseHeaderSize = 100;
// Enough of the header to recognise it: up to the payload fractions.
constexpr size_t kRecognisedHeaderBytes = 24;

// Numbered as the header's field at offset 56 numbers them. Unknown: the
// field names none (unset, or damage), --encoding was not given, or no
// page 1 is there to say.
enum class TextEncoding : uint8_t { unknown = 0, utf8 = 1, utf16le = 2, utf16be = 3 };

inline bool is_utf16(TextEncoding encoding) {
  return encoding == TextEncoding::utf16le || encoding == TextEncoding::utf16be;
}

// The encoding a value of the header's 4-byte field names; unknown for any
// value but 1, 2 and 3.
TextEncoding text_encoding_named(uint32_t field);

// The 4-byte field at offset 56 of page 1's first `size` bytes; 0 when they
// do not reach it. Read whether or not the rest of the header holds.
uint32_t text_encoding_field(const uint8_t* bytes, size_t size);

// The encoding text is read in: `option` (--encoding) when given, else the
// one page 1's field names, a field naming none reading as UTF-8; unknown
// when page 1 is not found.
TextEncoding effective_text_encoding(TextEncoding option, bool page_one_found, uint32_t field);

struct DatabaseHeader {
  bool found = false;
  int page_size = 0;    // 512 to 65536
  int reserved = 0;     // bytes at the end of every page
  int usable_size = 0;  // page size minus reserved bytes
  uint32_t change_counter = 0;
  uint32_t page_count = 0;      // offset 28, trusted only when valid_for matches
  uint32_t freelist_trunk = 0;  // first freelist trunk page
  uint32_t freelist_count = 0;  // total freelist pages
  uint32_t schema_cookie = 0;
  uint32_t schema_format = 0;
  uint32_t largest_root = 0;   // nonzero: auto-vacuum, with pointer-map pages
  uint32_t text_encoding = 0;  // the field as it is (text_encoding_named reads it)
  uint32_t incremental_vacuum = 0;
  uint32_t valid_for = 0;  // change counter the page count is valid for
};

// The page size that the first `size` bytes name when they hold a database
// header's fields (24 bytes tell), else 0.
int recognised_page_size(const uint8_t* bytes, size_t size);

// The bytes of a `page_size` page that cells may use: all but the header's
// reserve, unless that leaves too few, which is damage (the whole page then).
int usable_size_of(const DatabaseHeader& header, int page_size);

// Decodes the header from the first `size` bytes of page 1; not found when
// the bytes are too few or the fields do not hold.
DatabaseHeader decode_database_header(const uint8_t* bytes, size_t size);

// The page count of a database file alone: the header's count when it is
// nonzero and valid for the change counter, else what the file size holds.
uint32_t database_file_pages(const DatabaseHeader& header, int64_t file_size, int page_size);

}  // namespace walscope
