// The log opened for a run: a value handed to everything that reads it.
#pragma once

#include <cstdint>

#include "io/format.h"

namespace walscope {

struct LogFile {
  const char* path = nullptr;        // as named on the command line
  const char* program = "walscope";  // as invoked: a read that fails is reported so
  int fd = -1;
  int64_t size = 0;                  // bytes in the file when opened
  int page_size = kDefaultPageSize;  // from the header: 1 to 0xFFFFFF
  int frame_count = 0;               // whole frames in `size` bytes
  bool swapped = false;              // checksum words read most significant byte first
};

// Byte offset of frame k's header (frames count from 1).
int64_t frame_offset(const LogFile& log, int64_t k);
int64_t frame_offset(int page_size, int64_t k);

// From header bytes 8 to 11: byte 8 is ignored, and 0 means 1024.
int page_size_from_header(const uint8_t bytes[4]);

// Whole frames in a file of `file_size` bytes, capped at the largest int.
int frame_count_for_size(int64_t file_size, int frame_page_size);

// Whether the checksum words of a log with this magic (its first 4 bytes)
// are read most significant byte first: all but the little-endian magic.
bool magic_swaps_words(const uint8_t magic[4]);

// The log's geometry from its first bytes (`header`, what the file holds of
// them, zeros past its end) and its size.
LogFile log_geometry(int fd, int64_t size, const uint8_t header[kLogHeaderSize]);

// The last frame the recovery words look at: `end_frame` (--end), or the
// frame count when it is -1.
int last_frame_looked_at(const LogFile& log, int end_frame);

}  // namespace walscope
