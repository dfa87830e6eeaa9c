#include "io/stream_reader.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "io/block_reader.h"
#include "io/format.h"
#include "io/settings.h"

namespace walscope {

// A chunk's state: free, being filled, or holding chunk `index` (>= 0).
constexpr int64_t kFree = -1;
constexpr int64_t kFilling = -2;

struct PoolChunk {
  std::unique_ptr<uint8_t[]> bytes;
  std::unique_ptr<FrameSums[]> sums;  // each frame's sums, when `summed`
  int64_t first = 0;                  // frame at the start of the chunk
  int filled = 0;                     // frames read into the chunk
  bool summed = false;
  std::atomic<int64_t> state{kFree};
};

// Chunks are numbered from 0 and claimed in order by whichever thread is
// free, each into a free chunk of the pool; the reader takes them in order,
// so a helper that falls behind (or was never started) only costs its share.
struct StreamPool {
  int64_t first = 0;  // the range and geometry, fixed while the helper runs
  int64_t last = 0;
  int64_t chunk_frames = 0;  // frames a chunk holds room for
  int64_t chunks = 0;        // chunks of the range
  int page_size = 0;
  bool swapped = false;
  int size = 0;  // chunks in the pool
  std::unique_ptr<PoolChunk[]> chunk;
  std::atomic<int64_t> next_claim{0};  // the first chunk nobody has claimed
  std::atomic<uint32_t> filled{0};     // counts chunks filled, to wait on
  std::atomic<uint32_t> freed{0};      // counts chunks given back, to wait on
  std::atomic<bool> summing{false};
  std::atomic<bool> stop{false};
  pthread_t thread{};
  bool started = false;
};

namespace {

// With a helper: enough chunks that neither thread waits on the other's
// scheduling, half the size so that the pool costs a single reader's chunk
// twice over (reads of 64 KiB cost measurably more calls).
constexpr int kHelperPoolChunks = 4;
constexpr int64_t kHelperChunkBytes = kStreamChunkBytes / 2;

int64_t frame_bytes(const StreamPool& pool) {
  return int64_t{pool.page_size} + kFrameHeaderSize;
}

// Reads chunk `index` whole, what the file does not supply reading as zero
// as in the block reader, then sums its frames if asked.
void fill(StreamPool& pool, PoolChunk& chunk, int64_t index) {
  chunk.first = pool.first + index * pool.chunk_frames;
  int64_t frames = std::min(pool.chunk_frames, pool.last - chunk.first + 1);
  read_log_or_zeros(chunk.bytes.get(), static_cast<size_t>(frames * frame_bytes(pool)),
                    frame_offset(chunk.first));
  chunk.filled = static_cast<int>(frames);
  chunk.summed = pool.summing.load(std::memory_order_relaxed);
  if (!chunk.summed) return;
  const uint8_t* frame = chunk.bytes.get();
  for (int i = 0; i < chunk.filled; ++i, frame += frame_bytes(pool))
    chunk.sums[i] = frame_sums(frame, pool.page_size, pool.swapped);
}

int take_free_chunk(StreamPool& pool) {
  for (int i = 0; i < pool.size; ++i) {
    int64_t expected = kFree;
    if (pool.chunk[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire))
      return i;
  }
  return -1;
}

// Claims the next chunk of the range and fills it into a free chunk of the
// pool. False when no chunk is free or every chunk has been claimed.
bool claim_and_fill(StreamPool& pool) {
  if (pool.next_claim.load(std::memory_order_relaxed) >= pool.chunks) return false;
  int i = take_free_chunk(pool);
  if (i < 0) return false;
  PoolChunk& chunk = pool.chunk[i];
  int64_t index = pool.next_claim.fetch_add(1, std::memory_order_relaxed);
  if (index >= pool.chunks) {
    chunk.state.store(kFree, std::memory_order_release);
    return false;
  }
  fill(pool, chunk, index);
  chunk.state.store(index, std::memory_order_release);
  pool.filled.fetch_add(1, std::memory_order_release);
  pool.filled.notify_all();
  return true;
}

void* run_helper(void* argument) {
  StreamPool& pool = *static_cast<StreamPool*>(argument);
  while (!pool.stop.load(std::memory_order_acquire) &&
         pool.next_claim.load(std::memory_order_relaxed) < pool.chunks) {
    uint32_t seen = pool.freed.load(std::memory_order_acquire);
    if (!claim_and_fill(pool)) pool.freed.wait(seen, std::memory_order_acquire);
  }
  return nullptr;
}

int find_ready(const StreamPool& pool, int64_t index) {
  for (int i = 0; i < pool.size; ++i) {
    if (pool.chunk[i].state.load(std::memory_order_acquire) == index) return i;
  }
  return -1;
}

// Gives back the chunk just handed out and finds the next one: ready, else
// read here (this chunk or one further on), else being read by the helper.
void next_chunk(FrameStream& stream) {
  StreamPool& pool = *stream.pool;
  int64_t index = 0;
  if (stream.current >= 0) {
    PoolChunk& done = pool.chunk[stream.current];
    index = (done.first - pool.first) / pool.chunk_frames + 1;
    done.state.store(kFree, std::memory_order_release);
    pool.freed.fetch_add(1, std::memory_order_release);
    pool.freed.notify_one();
  }
  for (;;) {
    uint32_t seen = pool.filled.load(std::memory_order_acquire);
    stream.current = find_ready(pool, index);
    if (stream.current >= 0) return;
    if (!claim_and_fill(pool)) pool.filled.wait(seen, std::memory_order_acquire);
  }
}

const uint8_t* next_frame(FrameStream& stream, int& k) {
  if (stream.next > stream.last || !stream.pool) return nullptr;
  const PoolChunk* chunk = stream.current >= 0 ? &stream.pool->chunk[stream.current] : nullptr;
  if (!chunk || stream.next >= chunk->first + chunk->filled) {
    next_chunk(stream);
    chunk = &stream.pool->chunk[stream.current];
  }
  k = static_cast<int>(stream.next++);
  return chunk->bytes.get() + (k - chunk->first) * frame_bytes(*stream.pool);
}

bool allocate(StreamPool& pool, int size, bool with_sums) {
  pool.chunk.reset(new (std::nothrow) PoolChunk[size]);
  if (!pool.chunk) return false;
  for (int i = 0; i < size; ++i) {
    PoolChunk& chunk = pool.chunk[i];
    chunk.bytes.reset(new (std::nothrow) uint8_t[pool.chunk_frames * frame_bytes(pool)]);
    if (with_sums) chunk.sums.reset(new (std::nothrow) FrameSums[pool.chunk_frames]);
    if (!chunk.bytes || (with_sums && !chunk.sums)) return false;
  }
  pool.size = size;
  return true;
}

// A pool with `size` chunks, or with one when memory for more cannot be had.
bool open_pool(FrameStream& stream, int first, int last, bool with_sums, bool swapped, int size) {
  stream = FrameStream();
  stream.first = first;
  stream.last = last;
  stream.next = first;
  int64_t wanted = last >= first ? int64_t{last} - first + 1 : 0;
  if (wanted == 0) return true;
  std::unique_ptr<StreamPool, StreamPoolFree> pool(new (std::nothrow) StreamPool);
  if (pool) {
    pool->first = first;
    pool->last = last;
    pool->page_size = page_size;
    pool->swapped = swapped;
    // Never more room than the range needs, so a tiny log costs a tiny buffer.
    int64_t chunk_bytes = size > 1 ? kHelperChunkBytes : kStreamChunkBytes;
    pool->chunk_frames = std::clamp<int64_t>(chunk_bytes / frame_bytes(*pool), 1, wanted);
    pool->chunks = (wanted + pool->chunk_frames - 1) / pool->chunk_frames;
    size = static_cast<int>(std::min<int64_t>(size, pool->chunks));
    pool->summing.store(with_sums, std::memory_order_relaxed);
    if (!allocate(*pool, size, with_sums) && (size == 1 || !allocate(*pool, 1, with_sums)))
      pool.reset();
  }
  if (!pool) {
    report_out_of_memory();
    return false;
  }
  stream.pool = std::move(pool);
  return true;
}

}  // namespace

void StreamPoolFree::operator()(StreamPool* pool) const {
  if (pool->started) {
    pool->stop.store(true, std::memory_order_release);
    pool->freed.fetch_add(1, std::memory_order_release);
    pool->freed.notify_all();
    pthread_join(pool->thread, nullptr);
  }
  delete pool;
}

bool stream_open(FrameStream& stream, int first, int last) {
  return open_pool(stream, first, last, false, false, 1);
}

bool stream_open_summed(FrameStream& stream, int first, int last, bool swapped,
                        bool helper_thread) {
  if (!open_pool(stream, first, last, true, swapped, helper_thread ? kHelperPoolChunks : 1))
    return false;
  StreamPool* pool = stream.pool.get();
  if (!pool) return true;
  // Without a thread the run goes on reading alone.
  if (pool->size > 1) pool->started = pthread_create(&pool->thread, nullptr, run_helper, pool) == 0;
  return true;
}

const uint8_t* stream_next(FrameStream& stream, int& k) {
  if (stream.pool) stream.pool->summing.store(false, std::memory_order_relaxed);
  return next_frame(stream, k);
}

const uint8_t* stream_next_summed(FrameStream& stream, int& k, FrameSums& sums) {
  const uint8_t* frame = next_frame(stream, k);
  if (!frame) return nullptr;
  const StreamPool& pool = *stream.pool;
  const PoolChunk& chunk = pool.chunk[stream.current];
  sums =
      chunk.summed ? chunk.sums[k - chunk.first] : frame_sums(frame, pool.page_size, pool.swapped);
  return frame;
}

}  // namespace walscope
