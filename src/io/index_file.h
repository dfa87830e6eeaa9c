// The shared index file (--index), opened read-only: a value handed to its
// decoder, read through the same system-call seam as the log.
#pragma once

#include <cstddef>
#include <cstdint>

namespace walscope {

struct IndexFile {
  int fd = -1;                       // -1 without --index
  int64_t size = 0;                  // when opened
  const char* path = nullptr;        // as named on the command line
  const char* program = "walscope";  // as invoked: a read that fails is reported so
};

// Fills `size` bytes of `into` from `offset`; what lies past the file's end
// is zero. Returns the bytes the file supplied, or -1 after reporting a
// read that failed: never zeros that look like data.
int64_t read_index_file(const IndexFile& file, uint8_t* into, size_t size, int64_t offset);

}  // namespace walscope
