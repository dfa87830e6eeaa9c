// The 100-byte file header at the start of database page 1, recognised by
// its fields (page size, payload fractions), never by its first 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace walscope {

constexpr int kDatabaseHeaderSize = 100;
// Enough of the header to recognise it: up to the payload fractions.
constexpr size_t kRecognisedHeaderBytes = 24;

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
  uint32_t text_encoding = 0;  // 1 UTF-8, 2 UTF-16le, 3 UTF-16be; 0 when unset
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

// 1, 2 or 3 from the header, else 1 (UTF-8).
int header_text_encoding(const DatabaseHeader& header);

}  // namespace walscope
