#include "io/stream_reader.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "io/block_reader.h"
#include "io/format.h"
#include "io/settings.h"

namespace walscope {

// Chunks are numbered from 0; the helper reads the odd ones into two slots
// by turns, so that it fills one while the reader uses the other.
struct StreamHelper {
  pthread_t thread{};
  bool started = false;
  int64_t first = 0;  // the stream's range and geometry, fixed while it runs
  int64_t last = 0;
  int64_t chunk_frames = 0;
  int page_size = 0;
  bool swapped = false;
  StreamChunk slots[2];
  std::atomic<int64_t> ready[2];     // the chunk last filled into each slot
  std::atomic<int64_t> released[2];  // the chunk the reader last gave back from it
  std::atomic<bool> summing{true};
  std::atomic<bool> stop{false};
};

namespace {

int64_t frame_bytes() {
  return int64_t{page_size} + kFrameHeaderSize;
}

int64_t chunk_count(int64_t first, int64_t last, int64_t chunk_frames) {
  return last >= first ? (last - first + chunk_frames) / chunk_frames : 0;
}

// Reads chunk `index` of the range whole; what the file does not supply
// reads as zero, as in the block reader.
void fill(StreamChunk& chunk, int64_t index, int64_t first, int64_t last, int64_t chunk_frames) {
  chunk.first = first + index * chunk_frames;
  int64_t frames = std::min(chunk_frames, last - chunk.first + 1);
  read_log_or_zeros(chunk.bytes.get(), static_cast<size_t>(frames * frame_bytes()),
                    frame_offset(chunk.first));
  chunk.filled = static_cast<int>(frames);
  chunk.summed = false;
}

void sum_chunk(StreamChunk& chunk, int page_bytes, bool swapped) {
  const uint8_t* frame = chunk.bytes.get();
  for (int i = 0; i < chunk.filled; ++i, frame += page_bytes + kFrameHeaderSize)
    chunk.sums[i] = frame_sums(frame, page_bytes, swapped);
  chunk.summed = true;
}

// Waits while `value` is below `at_least`, unless the helper is told to stop.
void wait_for(const std::atomic<int64_t>& value, int64_t at_least, const std::atomic<bool>* stop) {
  for (int64_t seen = value.load(std::memory_order_acquire); seen < at_least;
       seen = value.load(std::memory_order_acquire)) {
    if (stop && stop->load(std::memory_order_acquire)) return;
    value.wait(seen, std::memory_order_acquire);
  }
}

void* run_helper(void* argument) {
  StreamHelper& h = *static_cast<StreamHelper*>(argument);
  int64_t chunks = chunk_count(h.first, h.last, h.chunk_frames);
  for (int64_t index = 1; index < chunks; index += 2) {
    int slot = static_cast<int>((index / 2) % 2);
    wait_for(h.released[slot], index - 4, &h.stop);  // the chunk two turns back
    if (h.stop.load(std::memory_order_acquire)) break;
    StreamChunk& chunk = h.slots[slot];
    fill(chunk, index, h.first, h.last, h.chunk_frames);
    if (h.summing.load(std::memory_order_relaxed)) sum_chunk(chunk, h.page_size, h.swapped);
    h.ready[slot].store(index, std::memory_order_release);
    h.ready[slot].notify_one();
  }
  return nullptr;
}

bool allocate(StreamChunk& chunk, int64_t chunk_frames, bool with_sums) {
  chunk.bytes.reset(new (std::nothrow) uint8_t[chunk_frames * frame_bytes()]);
  if (chunk.bytes && with_sums) chunk.sums.reset(new (std::nothrow) FrameSums[chunk_frames]);
  return chunk.bytes && (chunk.sums || !with_sums);
}

// Starts the helper; false (the stream reads alone) when no thread or memory
// for it can be had, which is no failure of the run.
bool start_helper(FrameStream& stream) {
  std::unique_ptr<StreamHelper, StreamHelperStop> helper(new (std::nothrow) StreamHelper);
  if (!helper) return false;
  StreamHelper& h = *helper;
  h.first = stream.first;
  h.last = stream.last;
  h.chunk_frames = stream.chunk_frames;
  h.page_size = page_size;
  h.swapped = stream.swapped;
  for (int slot = 0; slot < 2; ++slot) {
    if (!allocate(h.slots[slot], stream.chunk_frames, true)) return false;
    h.ready[slot].store(-1);
    h.released[slot].store(slot == 0 ? -3 : -1);  // both free at the start
  }
  h.started = pthread_create(&h.thread, nullptr, run_helper, &h) == 0;
  if (!h.started) return false;
  stream.helper = std::move(helper);
  return true;
}

// Moves the stream on to its next chunk, giving back the helper's slot it leaves.
void next_chunk(FrameStream& stream) {
  StreamHelper* h = stream.helper.get();
  if (h && stream.chunk_index % 2 != 0 && stream.chunk_index > 0) {
    int slot = static_cast<int>((stream.chunk_index / 2) % 2);
    h->released[slot].store(stream.chunk_index, std::memory_order_release);
    h->released[slot].notify_one();
  }
  int64_t index = ++stream.chunk_index;
  if (h && index % 2 != 0) {
    int slot = static_cast<int>((index / 2) % 2);
    wait_for(h->ready[slot], index, nullptr);
    stream.current = &h->slots[slot];
    return;
  }
  fill(stream.own, index, stream.first, stream.last, stream.chunk_frames);
  stream.current = &stream.own;
}

const uint8_t* next_frame(FrameStream& stream, int& k) {
  if (stream.next > stream.last || !stream.own.bytes) return nullptr;
  if (!stream.current || stream.next >= stream.current->first + stream.current->filled)
    next_chunk(stream);
  k = static_cast<int>(stream.next++);
  return stream.current->bytes.get() + (k - stream.current->first) * frame_bytes();
}

bool open_range(FrameStream& stream, int first, int last) {
  stream.helper.reset();
  stream.first = first;
  stream.last = last;
  stream.next = first;
  stream.current = nullptr;
  stream.chunk_index = -1;
  stream.own = StreamChunk();
  int64_t wanted = last >= first ? int64_t{last} - first + 1 : 0;
  if (wanted == 0) return true;
  // Never more room than the range needs, so a tiny log costs a tiny buffer.
  stream.chunk_frames = std::clamp<int64_t>(kStreamChunkBytes / frame_bytes(), 1, wanted);
  if (allocate(stream.own, stream.chunk_frames, false)) return true;
  report_out_of_memory();
  return false;
}

}  // namespace

void StreamHelperStop::operator()(StreamHelper* helper) const {
  if (helper->started) {
    helper->stop.store(true, std::memory_order_release);
    for (auto& released : helper->released) {
      released.store(INT64_MAX, std::memory_order_release);
      released.notify_one();
    }
    pthread_join(helper->thread, nullptr);
  }
  delete helper;
}

bool stream_open(FrameStream& stream, int first, int last) {
  return open_range(stream, first, last);
}

bool stream_open_summed(FrameStream& stream, int first, int last, bool swapped,
                        bool helper_thread) {
  if (!open_range(stream, first, last)) return false;
  stream.swapped = swapped;
  if (helper_thread && chunk_count(first, last, stream.chunk_frames) > 1) start_helper(stream);
  return true;
}

const uint8_t* stream_next(FrameStream& stream, int& k) {
  if (stream.helper) stream.helper->summing.store(false, std::memory_order_relaxed);
  return next_frame(stream, k);
}

const uint8_t* stream_next_summed(FrameStream& stream, int& k, FrameSums& sums) {
  const uint8_t* frame = next_frame(stream, k);
  if (!frame) return nullptr;
  const StreamChunk& chunk = *stream.current;
  sums = chunk.summed ? chunk.sums[k - chunk.first] : frame_sums(frame, page_size, stream.swapped);
  return frame;
}

}  // namespace walscope
