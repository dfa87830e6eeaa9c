#include "io/index_file.h"

#include <cstring>

#include "io/syscalls.h"

namespace walscope {

int64_t read_index_file(const IndexFile& file, uint8_t* into, size_t size, int64_t offset) {
  int64_t got = offset < 0 || file.fd < 0 ? 0 : pread_fully(file.fd, into, size, offset);
  size_t filled = got > 0 ? static_cast<size_t>(got) : 0;
  memset(into + filled, 0, size - filled);
  return static_cast<int64_t>(filled);
}

}  // namespace walscope
