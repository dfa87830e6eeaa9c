#include "io/database_file.h"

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

}  // namespace walscope
