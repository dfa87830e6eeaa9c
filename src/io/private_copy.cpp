/*
 * Drains an input that can be read only once into a temporary file, one fixed-size chunk at a
 * time, so memory use does not grow with the input. make_private_file creates the file for both
 * public functions, and their caller owns the descriptor it gets. When a copy fails, `fd` stays
 * -1, though `size` may already count chunks that were written.
 */
#include "io/private_copy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "io/block_reader.h"
#include "io/syscalls.h"

namespace walscope {
namespace {

constexpr size_t kCopyChunk = 256 << 10;

std::string temporary_directory() {
  const char* dir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; joined with "/walscope-XXXXXX" it would name a file in the
  // root directory.
  return dir && *dir ? dir : "/tmp";
}

// Reads once, retrying interrupted calls: the count, 0 at the end, or -1.
ssize_t read_some(int fd, uint8_t* into, size_t size) {
  for (;;) {
    ssize_t n = sys_read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The copy's descriptor, already nameless, or -1 with errno set.
int make_private_file(const std::string& dir) {
  std::string name = dir + "/walscope-XXXXXX";
  std::vector<char> name_template(name.begin(), name.end());
  name_template.push_back('\0');
  int fd = sys_mkstemp(name_template.data());
  if (fd < 0) return -1;
  if (sys_unlink(name_template.data()) != 0) {
    // Closing may change errno, which the callers put in their messages, so the unlink's error is
    // restored afterwards.
    int error = errno;
    sys_close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string copy_failure(const char* path, const std::string& dir, int error) {
  return std::string("can't copy ") + path + " to a temporary file in " + dir + ": " +
         strerror(error);
}

}  // namespace

int open_private_file(std::string& error) {
  std::string dir = temporary_directory();
  int fd = make_private_file(dir);
  if (fd < 0) error = "can't make a temporary file in " + dir + ": " + strerror(errno);
  return fd;
}

bool needs_private_copy(const struct stat& st) {
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

PrivateCopy copy_to_private_file(int from, const char* path) {
  PrivateCopy copy;
  copy.tried = true;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!chunk) {
    report_out_of_memory();
    return copy;
  }
  std::string dir = temporary_directory();
  int fd = make_private_file(dir);
  if (fd < 0) {
    copy.error = copy_failure(path, dir, errno);
    return copy;
  }
  for (;;) {
    ssize_t n = read_some(from, chunk.get(), kCopyChunk);
    if (n == 0) break;
    // A failed read skips the write, and both failures share the close below; each message is
    // built before that close, while errno still belongs to the failure.
    bool ok = n > 0;
    if (!ok) copy.error = std::string("can't read ") + path + ": " + strerror(errno);
    if (ok && !write_fully(fd, chunk.get(), static_cast<size_t>(n))) {
      copy.error = copy_failure(path, dir, errno);
      ok = false;
    }
    if (!ok) {
      sys_close(fd);
      return copy;
    }
    copy.size += n;
  }
  // Set only after the input has ended, so a descriptor other than -1 means the copy is complete.
  copy.fd = fd;
  return copy;
}

}  // namespace walscope
