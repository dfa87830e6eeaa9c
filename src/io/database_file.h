// The database file the log belongs to (--db), read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/database_header.h"

namespace walscope {

// An open database file: a value handed to what reads it.
struct DatabaseFile {
  const char* path = nullptr;  // as --db named it
  int fd = -1;
  int64_t size = 0;       // when opened
  int page_size = 0;      // what its own database header names; 0: it has none
  DatabaseHeader header;  // its own, decoded when opened; not found when it has none
  // Whether pages may be taken from it: it has a database header that names
  // the page size pages are read with.
  bool supplies_pages = false;
};

// `size` bytes at `offset`, which the file held when it was opened. False
// (errno set, EIO for a file that has shrunk since) if it cannot supply them.
bool read_database_file(const DatabaseFile& db, void* into, size_t size, int64_t offset);

// Reads and decodes the file's own header into `db.header` and
// `db.page_size`; a file too short or without one gets neither.
void read_database_file_header(DatabaseFile& db);

}  // namespace walscope
