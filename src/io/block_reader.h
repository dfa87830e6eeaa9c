// The one path by which bytes of the log are read.
#pragma once

#include <cstdint>
#include <memory>

#include "io/log_file.h"

namespace walscope {

struct Block {
  std::unique_ptr<uint8_t[]> bytes;
  int size = 0;
  bool ok = false;  // false: memory exhausted, already reported; the run must end with status 1
  uint8_t* borrowed = nullptr;  // bytes kept by another owner, in place of `bytes`
  uint8_t* data() const { return borrowed ? borrowed : bytes.get(); }
};

// The one report of memory exhaustion; the caller then ends the run with status 1.
void report_out_of_memory();

// `size` bytes of the log from `offset`; zeros past the end of the file and
// everywhere when `offset` is negative.
Block read_block(const LogFile& log, int64_t offset, int size);

// Fills `size` bytes of `into` from the log at `offset`: what the file does
// not supply (past its end, at a negative offset, a failed read) is zero.
void read_log_or_zeros(const LogFile& log, uint8_t* into, size_t size, int64_t offset);

// Frame k's page image (page size bytes, after its header).
Block read_frame_image(const LogFile& log, int64_t k);
void read_frame_image_into(const LogFile& log, int64_t k, uint8_t* into);

// `size` zero bytes, for data that does not come from the log.
Block zero_block(int size);
// `size` bytes the caller fills whole before reading them.
Block unfilled_block(int size);
// `size` bytes at `bytes`, which must outlive the block and every block
// moved from it.
Block borrowed_block(uint8_t* bytes, int size);

}  // namespace walscope
