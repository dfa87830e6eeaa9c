#include "io/database_file.h"

#include <cerrno>

#include "io/settings.h"
#include "io/syscalls.h"

namespace walscope {

DatabaseFile opened_database() {
  return DatabaseFile{db_fd, db_size};
}

int database_page_size() {
  uint8_t field[2];
  if (db_size < kDbHeaderPageSize + 2 || !read_database(field, 2, kDbHeaderPageSize)) return 0;
  int size = (field[0] << 8) | field[1];
  return size == 1 ? 65536 : size;
}

bool database_header_recognised() {
  uint8_t field[8];  // bytes 16 to 23
  if (db_fd < 0 || db_size < kDbHeaderPageSize + 8 ||
      !read_database(field, sizeof field, kDbHeaderPageSize))
    return false;
  int size = (field[0] << 8) | field[1];
  if (size == 1) size = 65536;
  bool power_of_two = size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
  return power_of_two && field[5] == 64 && field[6] == 32 && field[7] == 32;
}

bool read_database(void* into, size_t size, int64_t offset) {
  return read_database_file(opened_database(), into, size, offset);
}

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
