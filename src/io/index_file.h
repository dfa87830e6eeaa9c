// The shared index file (--index), opened read-only: a value handed to its
// decoder, read through the same system-call seam as the log.
#pragma once

#include <cstddef>
#include <cstdint>

namespace walscope {

struct IndexFile {
  int fd = -1;       // -1 without --index
  int64_t size = 0;  // when opened
};

// Fills `size` bytes of `into` from `offset`; what the file does not hold
// (past its end, a failed read) is zero. Returns the bytes the file supplied.
int64_t read_index_file(const IndexFile& file, uint8_t* into, size_t size, int64_t offset);

}  // namespace walscope
