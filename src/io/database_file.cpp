/*
 * Reads byte ranges from an already open database file, all or nothing, and uses that to load the
 * file's own header, where a failed read leaves page_size 0 and the header not found.
 */
#include "io/database_file.h"

#include <algorithm>
#include <cerrno>

#include "io/syscalls.h"

namespace walscope {

bool read_database_file(const DatabaseFile& db, void* into, size_t size, int64_t offset) {
  if (db.fd < 0) {
    errno = EBADF;
    return false;
  }
  int64_t got = pread_fully(db.fd, into, size, offset);
  if (got < 0) return false;
  if (static_cast<size_t>(got) < size) {
    errno = EIO;  // the file is shorter than it was when opened
    return false;
  }
  return true;
}

void read_database_file_header(DatabaseFile& db) {
  db.header = DatabaseHeader();
  db.page_size = 0;
  uint8_t bytes[kDatabaseHeaderSize];
  if (db.fd < 0 || db.size < static_cast<int64_t>(kRecognisedHeaderBytes)) return;
  size_t size = static_cast<size_t>(std::min<int64_t>(db.size, kDatabaseHeaderSize));
  if (!read_database_file(db, bytes, size, 0)) return;
  // A file of 24 to 99 bytes can still get a page size here, while its header stays not found.
  db.page_size = recognised_page_size(bytes, size);
  db.header = decode_database_header(bytes, size);
}

}  // namespace walscope
