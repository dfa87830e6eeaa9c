#include "io/syscalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace walscope {

namespace {

int open_file(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

}  // namespace

PreadCall sys_pread = ::pread;
WriteCall sys_write = ::write;
OpenCall sys_open = open_file;
FstatCall sys_fstat = ::fstat;
CloseCall sys_close = ::close;
TruncateCall sys_truncate = ::truncate;
PwriteCall sys_pwrite = ::pwrite;

int64_t pread_fully(int fd, void* buffer, size_t size, int64_t offset) {
  auto* into = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = sys_pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool write_fully(int fd, const void* buffer, size_t size) {
  const auto* from = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = sys_write(fd, from, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a write that moves nothing would loop for ever
      return false;
    }
    from += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool pwrite_fully(int fd, const void* buffer, size_t size, int64_t offset) {
  const auto* from = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = sys_pwrite(fd, from, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    from += n;
    offset += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace walscope
