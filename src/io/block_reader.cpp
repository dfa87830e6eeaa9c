#include "io/block_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "io/output.h"
#include "io/settings.h"

namespace walscope {
namespace {

// Reads as much as the file holds; returns the number of bytes filled.
size_t read_fully(uint8_t* into, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(log_fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

void report_out_of_memory() {
  err_text("Out of memory...\n");
}

Block read_block(int64_t offset, int size) {
  Block block;
  if (size >= 0) block.bytes.reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
  if (!block.bytes) {
    report_out_of_memory();
    return block;
  }
  block.size = size;
  block.ok = true;
  size_t filled = offset < 0 ? 0 : read_fully(block.data(), static_cast<size_t>(size), offset);
  // Only the part the file did not supply is zeroed.
  memset(block.data() + filled, 0, static_cast<size_t>(size) - filled);
  return block;
}

}  // namespace walscope
