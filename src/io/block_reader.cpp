/*
 * Reads stretches of the log into a caller's buffer or into a Block. The reads all come down to
 * read_log_until_error, which zeroes whatever the file did not supply; read_log_or_zeros adds the
 * report of a failure and read_log_quietly leaves it out. A Block that could not be allocated or
 * filled has already been reported, so its caller need only test ok.
 */
#include "io/block_reader.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "io/format.h"
#include "io/output.h"
#include "io/syscalls.h"

namespace walscope {

void report_out_of_memory() {
  err_text("Out of memory...\n");
}

void report_log_read_error(const LogFile& log, int64_t offset) {
  // Taken first, since building the string below may change errno.
  int error = errno;
  std::string where = "the log header";
  // Frames count from 1 here: with 4096-byte pages a frame takes 4120 bytes, so offset 8272 gives
  // (8272 - 32) / 4120 + 1 = frame 3.
  if (offset >= kLogHeaderSize)
    where =
        "frame " +
        std::to_string((offset - kLogHeaderSize) / (int64_t{log.page_size} + kFrameHeaderSize) + 1);
  err_format("%s: can't read the log at offset %lld (%s): %s\n", log.program,
             static_cast<long long>(offset), where.c_str(), strerror(error));
}

Block read_block(const LogFile& log, int64_t offset, int size) {
  Block block = unfilled_block(size);
  if (block.ok && !read_log_or_zeros(log, block.data(), static_cast<size_t>(size), offset))
    block.ok = false;
  return block;
}

bool read_log_until_error(const LogFile& log, uint8_t* into, size_t size, int64_t offset,
                          size_t& read_before_error) {
  size_t got = 0;
  // A negative offset skips the read and counts as success with `got` at 0, so the memset below
  // zeroes the whole buffer.
  bool ok = offset < 0 || pread_to_end(log.fd, into, size, offset, got);
  read_before_error = got;
  // Only the part the file did not supply is zeroed; after a failure too,
  // so no byte is left unset, though the caller must not show them.
  memset(into + got, 0, size - got);
  return ok;
}

bool read_log_quietly(const LogFile& log, uint8_t* into, size_t size, int64_t offset) {
  size_t got = 0;
  return read_log_until_error(log, into, size, offset, got);
}

bool read_log_or_zeros(const LogFile& log, uint8_t* into, size_t size, int64_t offset) {
  size_t got = 0;
  if (read_log_until_error(log, into, size, offset, got)) return true;
  // The offset reported is where the read stopped, not where it began.
  report_log_read_error(log, offset + static_cast<int64_t>(got));
  return false;
}

Block read_frame_image(const LogFile& log, int64_t k) {
  return read_block(log, frame_offset(log, k) + kFrameHeaderSize, log.page_size);
}

bool read_frame_image_into(const LogFile& log, int64_t k, uint8_t* into) {
  return read_log_or_zeros(log, into, static_cast<size_t>(log.page_size),
                           frame_offset(log, k) + kFrameHeaderSize);
}

bool read_frame_image_quietly(const LogFile& log, int64_t k, uint8_t* into) {
  return read_log_quietly(log, into, static_cast<size_t>(log.page_size),
                          frame_offset(log, k) + kFrameHeaderSize);
}

Block unfilled_block(int size) {
  Block block;
  // Size 0 still allocates one byte, so that an empty block is not taken for a failed one; a
  // negative size allocates nothing and ends as exhausted memory does.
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
