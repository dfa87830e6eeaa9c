// Frames read in order, many at a time: the path of the reports that look at
// every frame. Memory stays at a few chunks, whatever the size of the log.
#pragma once

#include <cstdint>
#include <memory>

#include "io/checksum.h"
#include "io/log_file.h"

namespace walscope {

// The chunks being read, and the second thread that helps read them.
struct StreamPool;
struct StreamPoolFree {
  void operator()(StreamPool* pool) const;  // stops and joins the helper first
};

struct FrameStream {
  int first = 1;  // frames first..last are handed out
  int last = 0;
  int64_t next = 1;  // frame that stream_next hands out next
  std::unique_ptr<StreamPool, StreamPoolFree> pool;
  int current = -1;  // the pool's chunk frames are handed out from, if any
  // A read of the log failed (reported): the stream ended at the frame it
  // could not read, and the run must end with status 1.
  bool failed = false;
};

// About this much is read per call; a chunk holds at least one frame. Reads
// of several MiB cost more in the kernel's readahead bookkeeping than they
// save in calls.
constexpr int64_t kStreamChunkBytes = 256 << 10;

// Frames first..last of `log` (a range past the frame count reads zeros).
// False when memory cannot be had (already reported).
bool stream_open(FrameStream& stream, const LogFile& log, int first, int last);

// The same, for a reader that also wants each frame's checksum sums in the
// word order `swapped`. With `helper_thread`, a range of more than one chunk
// is read and summed by two threads (by one when a thread cannot be had).
bool stream_open_summed(FrameStream& stream, const LogFile& log, int first, int last, bool swapped,
                        bool helper_thread);

// The next frame's header and image (24 + page size bytes, valid until the
// next call) and its number in `k`; nullptr after the last, or at a frame
// the log could not supply (`failed` then set, the failure reported). Once called, the
// chunks are no longer summed ahead: stream_next_summed sums frames itself.
const uint8_t* stream_next(FrameStream& stream, int& k);

// stream_next, with the frame's sums from zero (see frame_sums).
const uint8_t* stream_next_summed(FrameStream& stream, int& k, FrameSums& sums);

}  // namespace walscope
