#include "io/stream_reader.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "io/block_reader.h"
#include "io/format.h"

namespace walscope {

// A helper chunk's state: free, being filled, or holding chunk `index` (>= 0).
constexpr int64_t kFree = -1;
constexpr int64_t kFilling = -2;

struct PoolChunk {
  std::unique_ptr<uint8_t[]> bytes;
  std::unique_ptr<FrameSums[]> sums;  // each frame's sums, when `summed`
  int64_t first = 0;                  // frame at the start of the chunk
  int filled = 0;                     // frames read into the chunk
  int error = 0;                      // errno of a read that failed after `filled` frames
  int64_t error_offset = 0;           // where it failed
  bool summed = false;
  std::atomic<int64_t> state{kFree};
};

// Chunks of the range are numbered from 0. The reader reads the even ones
// into the pool's first chunk; the helper reads the odd ones, in order, into
// the others, as far ahead as they go. An odd chunk the helper has not
// claimed when the reader needs it (a helper the system does not run, or
// none at all) the reader reads itself, so the helper only ever saves time.
struct StreamPool {
  int64_t first = 0;  // the range and geometry, fixed while the helper runs
  int64_t last = 0;
  int64_t chunk_frames = 0;  // frames a chunk holds room for
  int64_t chunks = 0;        // chunks of the range
  LogFile log;               // a copy: the helper reads it
  int page_size = 0;
  bool swapped = false;
  int size = 0;  // chunks in the pool: the reader's, then the helper's
  std::unique_ptr<PoolChunk[]> chunk;
  std::atomic<int64_t> odd_claim{1};  // the first odd chunk nobody has claimed
  std::atomic<uint32_t> filled{0};    // counts chunks the helper filled, to wait on
  std::atomic<uint32_t> freed{0};     // counts helper chunks given back, to wait on
  std::atomic<bool> summing{false};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> running{0};  // 1 once the helper has begun
  pthread_t thread{};
  bool started = false;
};

namespace {

// With a helper: the reader's chunk and two that the helper fills ahead.
constexpr int kHelperPoolChunks = 3;

int64_t frame_bytes(const StreamPool& pool) {
  return int64_t{pool.page_size} + kFrameHeaderSize;
}

// Reads chunk `index` whole, what the file does not supply reading as zero
// as in the block reader, then sums its frames if asked.
void fill(StreamPool& pool, PoolChunk& chunk, int64_t index) {
  chunk.first = pool.first + index * pool.chunk_frames;
  int64_t frames = std::min(pool.chunk_frames, pool.last - chunk.first + 1);
  size_t got = 0;
  int64_t offset = frame_offset(pool.log, chunk.first);
  chunk.error = 0;
  if (!read_log_until_error(pool.log, chunk.bytes.get(),
                            static_cast<size_t>(frames * frame_bytes(pool)), offset, got)) {
    // The frames read whole before the failure are handed out; the reader
    // reports the failure when it reaches it.
    chunk.error = errno != 0 ? errno : EIO;
    chunk.error_offset = offset + static_cast<int64_t>(got);
    frames = static_cast<int64_t>(got) / frame_bytes(pool);
  }
  chunk.filled = static_cast<int>(frames);
  chunk.summed = pool.summing.load(std::memory_order_relaxed);
  if (!chunk.summed) return;
  const uint8_t* frame = chunk.bytes.get();
  for (int i = 0; i < chunk.filled; ++i, frame += frame_bytes(pool))
    chunk.sums[i] = frame_sums(frame, pool.page_size, pool.swapped);
}

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Waits for `value` to move on from `seen`. The other thread, running on
// another processor, is mostly microseconds from moving it, and a thread
// that sleeps can take far longer to be run again: so it polls a while first.
void wait_change(const std::atomic<uint32_t>& value, uint32_t seen) {
  constexpr int64_t kPollNs = 50000;
  for (int64_t until = now_ns() + kPollNs; now_ns() < until;) {
    for (int i = 0; i < 64; ++i) {
      if (value.load(std::memory_order_acquire) != seen) return;
      pause_briefly();
    }
  }
  value.wait(seen, std::memory_order_acquire);
}

int take_free_chunk(StreamPool& pool) {
  for (int i = 1; i < pool.size; ++i) {
    int64_t expected = kFree;
    if (pool.chunk[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire))
      return i;
  }
  return -1;
}

// Claims odd chunk `index` if nobody has; the reader and the helper race for it.
bool claim_odd(StreamPool& pool, int64_t index) {
  return pool.odd_claim.compare_exchange_strong(index, index + 2, std::memory_order_relaxed);
}

// A new thread starts on its creator's processor and, with the creator busy,
// can wait there for milliseconds; the creator waits until the helper has
// begun, and the helper's short sleep lets the scheduler wake it on an idle
// processor.
void move_off_the_readers_processor(StreamPool& pool) {
  pool.running.store(1, std::memory_order_release);
  pool.running.notify_one();
  timespec moment{0, 1000};
  nanosleep(&moment, nullptr);
}

void* run_helper(void* argument) {
  StreamPool& pool = *static_cast<StreamPool*>(argument);
  move_off_the_readers_processor(pool);
  while (!pool.stop.load(std::memory_order_acquire)) {
    int64_t index = pool.odd_claim.load(std::memory_order_relaxed);
    if (index >= pool.chunks) break;
    uint32_t seen = pool.freed.load(std::memory_order_acquire);
    int i = take_free_chunk(pool);
    if (i < 0) {
      wait_change(pool.freed, seen);  // the reader is behind
      continue;
    }
    PoolChunk& chunk = pool.chunk[i];
    if (!claim_odd(pool, index)) {
      chunk.state.store(kFree, std::memory_order_release);  // the reader took it
      continue;
    }
    fill(pool, chunk, index);
    chunk.state.store(index, std::memory_order_release);
    pool.filled.fetch_add(1, std::memory_order_release);
    pool.filled.notify_one();
  }
  return nullptr;
}

int find_ready(const StreamPool& pool, int64_t index) {
  for (int i = 1; i < pool.size; ++i) {
    if (pool.chunk[i].state.load(std::memory_order_acquire) == index) return i;
  }
  return -1;
}

// Where chunk `index` is to be had: read here, ready from the helper, or
// (when the helper is reading it) once the helper is done.
int chunk_for(StreamPool& pool, int64_t index) {
  if (pool.size == 1 || index % 2 == 0) {
    fill(pool, pool.chunk[0], index);
    return 0;
  }
  for (;;) {
    uint32_t seen = pool.filled.load(std::memory_order_acquire);
    int i = find_ready(pool, index);
    if (i >= 0) return i;
    if (claim_odd(pool, index)) {
      fill(pool, pool.chunk[0], index);
      return 0;
    }
    wait_change(pool.filled, seen);
  }
}

// Gives back the helper's chunk just handed out and moves on to the next.
void next_chunk(FrameStream& stream) {
  StreamPool& pool = *stream.pool;
  int64_t index = 0;
  if (stream.current >= 0) {
    PoolChunk& done = pool.chunk[stream.current];
    index = (done.first - pool.first) / pool.chunk_frames + 1;
    if (stream.current > 0) {
      done.state.store(kFree, std::memory_order_release);
      pool.freed.fetch_add(1, std::memory_order_release);
      pool.freed.notify_one();
    }
  }
  stream.current = chunk_for(pool, index);
}

// The failure that ended `chunk` early, reported once; the stream ends there.
const uint8_t* fail_stream(FrameStream& stream, const PoolChunk& chunk) {
  errno = chunk.error;
  report_log_read_error(stream.pool->log, chunk.error_offset);
  stream.failed = true;
  stream.next = int64_t{stream.last} + 1;
  return nullptr;
}

const uint8_t* next_frame(FrameStream& stream, int& k) {
  if (stream.next > stream.last || !stream.pool) return nullptr;
  const PoolChunk* chunk = stream.current >= 0 ? &stream.pool->chunk[stream.current] : nullptr;
  if (chunk && stream.next >= chunk->first + chunk->filled && chunk->error != 0)
    return fail_stream(stream, *chunk);
  if (!chunk || stream.next >= chunk->first + chunk->filled) {
    next_chunk(stream);
    chunk = &stream.pool->chunk[stream.current];
    if (chunk->filled == 0 && chunk->error != 0) return fail_stream(stream, *chunk);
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
bool open_pool(FrameStream& stream, const LogFile& log, int first, int last, bool with_sums,
               bool swapped, int size) {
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
    pool->log = log;
    pool->page_size = log.page_size;
    pool->swapped = swapped;
    // Never more room than the range needs, so a tiny log costs a tiny buffer.
    pool->chunk_frames = std::clamp<int64_t>(kStreamChunkBytes / frame_bytes(*pool), 1, wanted);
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

bool stream_open(FrameStream& stream, const LogFile& log, int first, int last) {
  return open_pool(stream, log, first, last, false, false, 1);
}

bool stream_open_summed(FrameStream& stream, const LogFile& log, int first, int last, bool swapped,
                        bool helper_thread) {
  if (!open_pool(stream, log, first, last, true, swapped, helper_thread ? kHelperPoolChunks : 1))
    return false;
  StreamPool* pool = stream.pool.get();
  if (!pool) return true;
  // Without a thread the run goes on reading alone.
  if (pool->size > 1) pool->started = pthread_create(&pool->thread, nullptr, run_helper, pool) == 0;
  if (pool->started) pool->running.wait(0, std::memory_order_acquire);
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
