/*
 * Reads pieces of the log into blocks of memory, filling with zeros whatever the file does not
 * supply. Allocation goes through unfilled_block, which reports failure itself, so callers need
 * only test `ok`.
 */
#include "io/block_reader.h"

#include <cstring>
#include <new>

#include "io/output.h"
#include "io/syscalls.h"

namespace walscope {

void report_out_of_memory() {
  err_text("Out of memory...\n");
}

Block read_block(const LogFile& log, int64_t offset, int size) {
  Block block = unfilled_block(size);
  if (block.ok) read_log_or_zeros(log, block.data(), static_cast<size_t>(size), offset);
  return block;
}

void read_log_or_zeros(const LogFile& log, uint8_t* into, size_t size, int64_t offset) {
  // Failed reads are not reported: what the file did not supply reads as zero.
  int64_t got = offset < 0 ? 0 : pread_fully(log.fd, into, size, offset);
  size_t filled = got > 0 ? static_cast<size_t>(got) : 0;
  // Only the part the file did not supply is zeroed.
  memset(into + filled, 0, size - filled);
}

Block read_frame_image(const LogFile& log, int64_t k) {
  return read_block(log, frame_offset(log, k) + kFrameHeaderSize, log.page_size);
}

void read_frame_image_into(const LogFile& log, int64_t k, uint8_t* into) {
  read_log_or_zeros(log, into, static_cast<size_t>(log.page_size),
                    frame_offset(log, k) + kFrameHeaderSize);
}

Block unfilled_block(int size) {
  Block block;
  // Size 0 still allocates a byte, so a null pointer can only mean failure. A negative size is
  // never allocated and ends in the same report.
  if (size >= 0) block.bytes.reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
  if (!block.bytes) {
    report_out_of_memory();
    return block;
  }
  block.size = size;
  block.ok = true;
  return block;
}

Block borrowed_block(uint8_t* bytes, int size) {
  Block block;
  // `bytes` stays null, so destroying the block does not free the owner's memory.
  block.borrowed = bytes;
  block.size = size;
  block.ok = true;
  return block;
}

Block zero_block(int size) {
  Block block = unfilled_block(size);
  if (block.ok) memset(block.data(), 0, static_cast<size_t>(size));
  return block;
}

}  // namespace walscope
