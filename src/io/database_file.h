// The database file the log belongs to (--db), read-only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace walscope {

// Where the file header of database page 1 keeps the page size (big-endian,
// 1 meaning 65536) and the text encoding.
constexpr int kDbHeaderPageSize = 16;
constexpr int kDbHeaderTextEncoding = 56;

// An open database file: a value handed to what reads it.
struct DatabaseFile {
  int fd = -1;
  int64_t size = 0;  // when opened
};

// The database file given with --db, or one with fd -1.
DatabaseFile opened_database();
// Whether the file begins with a database header, known by its fields: a
// power-of-two page size from 512 to 65536 and the fixed payload fractions
// 64, 32 and 32 at bytes 21 to 23. An empty file has none.
bool database_header_recognised();

// The page size the file header names, or 0 when the file is too short to
// name one.
int database_page_size();

// `size` bytes at `offset`, which the file held when it was opened. False
// (errno set, EIO for a file that has shrunk since) if it cannot supply them.
bool read_database(void* into, size_t size, int64_t offset);
bool read_database_file(const DatabaseFile& db, void* into, size_t size, int64_t offset);

}  // namespace walscope
