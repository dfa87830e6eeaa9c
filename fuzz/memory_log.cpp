/*
 * Serves a log and a database file from memory by replacing the tool's system-call pointers.
 * Opening one of the two fixed paths yields a reserved descriptor number, and the other calls use
 * that number to pick the memory file or fall through to the real system call. use_memory_files
 * must run before each input, as truncation changes the stored log.
 */
#include "memory_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "io/syscalls.h"

const char* const kMemoryLogPath = "memory.wal";
const char* const kMemoryDbPath = "memory.db";

namespace {

// These numbers must stay clear of real descriptors, since is_memory tells the two apart by number
// alone.
constexpr int kMemoryFd = 1000;
constexpr int kMemoryDbFd = 1001;

bool is_memory(int fd) {
  return fd == kMemoryFd || fd == kMemoryDbFd;
}

struct MemoryFile {
  std::string bytes;   // what the file holds; a lengthening truncate adds a hole
  int64_t length = 0;  // the file's size, holes included
};
MemoryFile log_file;
MemoryFile db_file;

MemoryFile& file_of(int fd) {
  return fd == kMemoryDbFd ? db_file : log_file;
}

std::string real_prefix;  // paths under it are real files

// The prefix test comes first, so real files may be opened for writing while the memory files are
// read-only.
int memory_open(const char* path, int flags, mode_t mode) {
  if (!real_prefix.empty() && strncmp(path, real_prefix.c_str(), real_prefix.size()) == 0)
    return open(path, flags, mode);
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  if (strcmp(path, kMemoryLogPath) == 0) return kMemoryFd;
  if (strcmp(path, kMemoryDbPath) == 0) return kMemoryDbFd;
  errno = ENOENT;
  return -1;
}

int memory_fstat(int fd, struct stat* st) {
  if (!is_memory(fd)) return fstat(fd, st);
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0644;
  st->st_size = file_of(fd).length;
  return 0;
}

int memory_close(int fd) {
  return is_memory(fd) ? 0 : close(fd);
}

// Reads past the stored bytes but within `length` give zeros, like a hole. With 10 bytes stored
// and a length of 16, reading 12 at offset 6 returns 10: four stored, six zero.
ssize_t memory_pread(int fd, void* buffer, size_t size, off_t offset) {
  if (!is_memory(fd)) return pread(fd, buffer, size, offset);
  const std::string& bytes = file_of(fd).bytes;
  int64_t length = file_of(fd).length;
  if (offset >= length) return 0;
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - offset));
  size_t stored = offset < static_cast<int64_t>(bytes.size())
                      ? std::min(n, bytes.size() - static_cast<size_t>(offset))
                      : 0;
  if (stored > 0) memcpy(buffer, bytes.data() + offset, stored);
  memset(static_cast<char*>(buffer) + stored, 0, n - stored);
  return static_cast<ssize_t>(n);
}

int memory_truncate(const char* path, off_t new_length) {
  if (strcmp(path, kMemoryLogPath) != 0) {
    errno = ENOENT;
    return -1;
  }
  if (new_length < 0) {
    errno = EINVAL;
    return -1;
  }
  // Shortening also drops the stored bytes, so a later lengthening shows zeros there, not old
  // data.
  log_file.length = new_length;
  if (static_cast<int64_t>(log_file.bytes.size()) > new_length)
    log_file.bytes.resize(static_cast<size_t>(new_length));
  return 0;
}

void install_seam() {
  walscope::sys_open = memory_open;
  walscope::sys_fstat = memory_fstat;
  walscope::sys_close = memory_close;
  walscope::sys_pread = memory_pread;
  walscope::sys_truncate = memory_truncate;
}

void fill(MemoryFile& file, const uint8_t* data, size_t size) {
  // Copies the input, so the caller's buffer need not outlive the call.
  file.bytes.assign(reinterpret_cast<const char*>(data), size);
  file.length = static_cast<int64_t>(size);
}

}  // namespace

void allow_real_files_under(const std::string& prefix) {
  real_prefix = prefix;
}

void use_memory_files(const uint8_t* log, size_t log_size, const uint8_t* db, size_t db_size) {
  install_seam();
  fill(log_file, log, log_size);
  fill(db_file, db, db_size);
}
