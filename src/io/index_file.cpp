/*
 * Reads a stretch of the index file into a caller's buffer, zeroing what the file did not supply
 * and reporting a read that failed.
 */
#include "io/index_file.h"

#include <cerrno>
#include <cstring>

#include "io/output.h"
#include "io/syscalls.h"

namespace walscope {

int64_t read_index_file(const IndexFile& file, uint8_t* into, size_t size, int64_t offset) {
  size_t got = 0;
  bool ok = offset < 0 || pread_to_end(file.fd, into, size, offset, got);
  memset(into + got, 0, size - got);
  // At a negative offset nothing is read, so this returns 0 with the buffer all zeros.
  if (ok) return static_cast<int64_t>(got);
  err_format("%s: can't read the index file %s at offset %lld: %s\n", file.program,
             file.path ? file.path : "",
             static_cast<long long>(offset) + static_cast<long long>(got), strerror(errno));
  return -1;
}

}  // namespace walscope
