// Frames read in order, many at a time: the path of the reports that look at
// every frame. Memory stays at one chunk, whatever the size of the log.
#pragma once

#include <cstdint>
#include <memory>

namespace walscope {

struct FrameStream {
  int first = 1;  // frames first..last are handed out
  int last = 0;
  int64_t next = 1;  // frame that stream_next hands out next
  std::unique_ptr<uint8_t[]> chunk;
  int64_t chunk_frames = 0;  // frames the chunk holds room for
  int64_t chunk_first = 0;   // frame at the start of the chunk
  int chunk_filled = 0;      // frames read into the chunk
};

// About this much is read per call; a chunk holds at least one frame. Reads
// of several MiB cost more in the kernel's readahead bookkeeping than they
// save in calls.
constexpr int64_t kStreamChunkBytes = 256 << 10;

// Frames first..last of the log (a range past the frame count reads zeros).
// False when memory cannot be had (already reported).
bool stream_open(FrameStream& stream, int first, int last);

// The next frame's header and image (24 + page size bytes, valid until the
// next call) and its number in `k`; nullptr after the last.
const uint8_t* stream_next(FrameStream& stream, int& k);

}  // namespace walscope
