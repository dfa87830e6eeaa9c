/*
 * Defines the replaceable pointers to system calls and the loops that turn partial transfers into
 * whole ones. A pointer starts at the real call, or at a small wrapper where the signature differs
 * or the call may be absent. The loops call through the pointers, so a swapped pointer changes
 * what they see too.
 */
#include "io/syscalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace walscope {
namespace {

// open is variadic, so its address does not fit OpenCall; this wrapper has the fixed signature.
int open_file(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int rename_noreplace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  (void)from;
  (void)to;
  // Fails as a kernel without the call would, so callers need only one fallback path.
  errno = ENOSYS;
  return -1;
#endif
}

ssize_t copy_range(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, size_t size) {
  return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, size, 0);
}

}  // namespace

PreadCall sys_pread = ::pread;
ReadCall sys_read = ::read;
MkstempCall sys_mkstemp = ::mkstemp;
UnlinkCall sys_unlink = ::unlink;
WriteCall sys_write = ::write;
OpenCall sys_open = open_file;
FstatCall sys_fstat = ::fstat;
CloseCall sys_close = ::close;
TruncateCall sys_truncate = ::truncate;
PwriteCall sys_pwrite = ::pwrite;
StatCall sys_stat = ::stat;
StatCall sys_lstat = ::lstat;
MkdirCall sys_mkdir = ::mkdir;
RmdirCall sys_rmdir = ::rmdir;
FsyncCall sys_fsync = ::fsync;
FsyncCall sys_syncfs = ::syncfs;
FtruncateCall sys_ftruncate = ::ftruncate;
RenameNoReplaceCall sys_rename_noreplace = rename_noreplace;
LinkCall sys_link = ::link;
CopyRangeCall sys_copy_range = copy_range;

bool pread_to_end(int fd, void* buffer, size_t size, int64_t offset, size_t& got) {
  auto* into = static_cast<uint8_t*>(buffer);
  got = 0;
  while (got < size) {
    ssize_t n = sys_pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file counts as success; a caller sees it only as `got` below `size`.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

int64_t pread_fully(int fd, void* buffer, size_t size, int64_t offset) {
  size_t done = 0;
  // Bytes read before an error hide the error: 4096 read and then EIO returns 4096, while EIO at
  // once returns -1.
  if (!pread_to_end(fd, buffer, size, offset, done) && done == 0) return -1;
  return static_cast<int64_t>(done);
}

namespace {

// Writes all of `size` bytes through `call` (given what is done so far),
// retrying interrupted calls.
template <typename Call>
bool write_all(const void* buffer, size_t size, Call call) {
  const auto* from = static_cast<const uint8_t*>(buffer);
  for (size_t done = 0; done < size;) {
    // `done` lets a positioned write move its offset: after 100 of 300 bytes, the next call asks
    // for 200 at offset + 100.
    ssize_t n = call(from + done, size - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a write that moves nothing would loop for ever
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool write_fully(int fd, const void* buffer, size_t size) {
  return write_all(buffer, size,
                   [fd](const uint8_t* from, size_t n, size_t) { return sys_write(fd, from, n); });
}

bool pwrite_fully(int fd, const void* buffer, size_t size, int64_t offset) {
  return write_all(buffer, size, [fd, offset](const uint8_t* from, size_t n, size_t done) {
    return sys_pwrite(fd, from, n, static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

}  // namespace walscope
