// The one path by which bytes of the log are read.
#pragma once

#include <cstdint>
#include <memory>

#include "io/log_file.h"

namespace walscope {

struct Block {
  std::unique_ptr<uint8_t[]> bytes;
  int size = 0;
  // false: memory exhausted or the log could not be read, already reported;
  // the run must end with status 1
  bool ok = false;
  uint8_t* borrowed = nullptr;  // bytes kept by another owner, in place of `bytes`
  uint8_t* data() const { return borrowed ? borrowed : bytes.get(); }
};

// The one report of memory exhaustion; the caller then ends the run with status 1.
void report_out_of_memory();

// The one report of a read of the log that failed at `offset` (errno set):
// the frame holding it, the offset and the reason.
void report_log_read_error(const LogFile& log, int64_t offset);

// `size` bytes of the log from `offset`; zeros past the end of the file and
// everywhere when `offset` is negative. A read that fails is an error,
// reported: never zeros that look like data.
Block read_block(const LogFile& log, int64_t offset, int size);

// Fills `size` bytes of `into` from the log at `offset`: what the file does
// not supply (past its end, at a negative offset) is zero. False when a
// read failed (reported).
bool read_log_or_zeros(const LogFile& log, uint8_t* into, size_t size, int64_t offset);
// The same unreported, for reads ahead of need whose bytes are read again,
// and a failure reported, when they are needed.
bool read_log_quietly(const LogFile& log, uint8_t* into, size_t size, int64_t offset);
// The same, saying how many bytes were read before a failure and its errno.
bool read_log_until_error(const LogFile& log, uint8_t* into, size_t size, int64_t offset,
                          size_t& read_before_error);

// Frame k's page image (page size bytes, after its header).
Block read_frame_image(const LogFile& log, int64_t k);
bool read_frame_image_into(const LogFile& log, int64_t k, uint8_t* into);
bool read_frame_image_quietly(const LogFile& log, int64_t k, uint8_t* into);

// `size` zero bytes, for data that does not come from the log.
Block zero_block(int size);
// `size` bytes the caller fills whole before reading them.
Block unfilled_block(int size);
// `size` bytes at `bytes`, which must outlive the block and every block
// moved from it.
Block borrowed_block(uint8_t* bytes, int size);

}  // namespace walscope
