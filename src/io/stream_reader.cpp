#include "io/stream_reader.h"

#include <algorithm>
#include <new>

#include "io/block_reader.h"
#include "io/format.h"
#include "io/settings.h"

namespace walscope {
namespace {

int64_t frame_bytes() {
  return int64_t{page_size} + kFrameHeaderSize;
}

// Reads as many whole frames as fit from `stream.next` on; what the file
// does not supply reads as zero, as in the block reader.
void refill(FrameStream& stream) {
  int64_t left = int64_t{stream.last} - stream.next + 1;
  int64_t frames = std::min(stream.chunk_frames, left);
  size_t size = static_cast<size_t>(frames * frame_bytes());
  read_log_or_zeros(stream.chunk.get(), size, frame_offset(stream.next));
  stream.chunk_first = stream.next;
  stream.chunk_filled = static_cast<int>(frames);
}

}  // namespace

bool stream_open(FrameStream& stream, int first, int last) {
  stream.first = first;
  stream.last = last;
  stream.next = first;
  stream.chunk_filled = 0;
  int64_t wanted = last >= first ? int64_t{last} - first + 1 : 0;
  if (wanted == 0) return true;
  // Never more room than the range needs, so a tiny log costs a tiny buffer.
  stream.chunk_frames = std::clamp<int64_t>(kStreamChunkBytes / frame_bytes(), 1, wanted);
  stream.chunk.reset(new (std::nothrow) uint8_t[stream.chunk_frames * frame_bytes()]);
  if (!stream.chunk) {
    report_out_of_memory();
    return false;
  }
  return true;
}

const uint8_t* stream_next(FrameStream& stream, int& k) {
  if (stream.next > stream.last || !stream.chunk) return nullptr;
  if (stream.next >= stream.chunk_first + stream.chunk_filled) refill(stream);
  k = static_cast<int>(stream.next++);
  return stream.chunk.get() + (k - stream.chunk_first) * frame_bytes();
}

}  // namespace walscope
