#include "analysis/history/read_ahead.h"

#include <algorithm>

namespace walscope {
namespace {

bool holds_frames(const FrameBuffer& buffer, int first, int last) {
  return buffer.first >= 1 && buffer.first <= first && last <= buffer.last;
}

// The frames in use are only read, so the next transaction may take its
// frames from them too.
void fill_next(ReadAhead& ahead) {
  int other = 1 - ahead.current;
  ahead.frames_next = ahead.frames_current;
  if (!holds_frames(ahead.frames[ahead.frames_current], ahead.next_first, ahead.next_last)) {
    ahead.frames_next = 1 - ahead.frames_current;
    fill_frame_buffer(ahead.frames[ahead.frames_next], ahead.log, ahead.next_first,
                      ahead.next_last);
  }
  const FrameBuffer* const buffers[2] = {&ahead.frames[ahead.frames_current],
                                         &ahead.frames[ahead.frames_next]};
  fill_store(ahead.stores[other], buffers);
}

void* read_ahead_main(void* arg) {
  ReadAhead& ahead = *static_cast<ReadAhead*>(arg);
  pthread_mutex_lock(&ahead.lock);
  for (;;) {
    while (!ahead.job && !ahead.quit) pthread_cond_wait(&ahead.wake, &ahead.lock);
    if (ahead.quit) break;
    pthread_mutex_unlock(&ahead.lock);
    fill_next(ahead);
    pthread_mutex_lock(&ahead.lock);
    ahead.job = false;
    pthread_cond_broadcast(&ahead.wake);
  }
  pthread_mutex_unlock(&ahead.lock);
  return nullptr;
}

void wait_for_fill(ReadAhead& ahead) {
  if (!ahead.started) return;
  pthread_mutex_lock(&ahead.lock);
  while (ahead.job) pthread_cond_wait(&ahead.wake, &ahead.lock);
  pthread_mutex_unlock(&ahead.lock);
}

// Below this many pages the reads cost less than waking the thread and
// waiting on it (a transaction of one statement writes a page or two).
constexpr size_t kThreadPages = 32;

void ask_for_fill(ReadAhead& ahead) {
  size_t pages = static_cast<size_t>(ahead.next_last - ahead.next_first + 1) +
                 ahead.stores[1 - ahead.current].pages.size();
  if (pages < kThreadPages) return fill_next(ahead);
  if (!ahead.started && !ahead.cannot_start) {
    ahead.started = pthread_create(&ahead.thread, nullptr, read_ahead_main, &ahead) == 0;
    ahead.cannot_start = !ahead.started;
  }
  if (!ahead.started) return fill_next(ahead);
  pthread_mutex_lock(&ahead.lock);
  ahead.job = true;
  pthread_cond_broadcast(&ahead.wake);
  pthread_mutex_unlock(&ahead.lock);
}

// Whether store `s` was filled (or is being filled) for frames first..last.
bool stored_for(const ReadAhead& ahead, int s, int first, int last) {
  return ahead.store_first[s] >= 1 && ahead.store_first[s] <= first && last <= ahead.store_last[s];
}

// A small transaction's frames and those after it, up to this many frames
// in all: one fill, on the thread, serves the run of them.
constexpr int kBatchFrames = 64;

int batch_last(const FrameIndex& index, int first, int last) {
  if (last - first + 1 >= static_cast<int>(kThreadPages)) return last;
  int end =
      static_cast<int>(std::min<int64_t>(int64_t{first} + kBatchFrames - 1, index.log.frame_count));
  while (last < end && frame_is_taken(index, last + 1)) ++last;
  return last;
}

}  // namespace

void stop_read_ahead(ReadAhead& ahead) {
  if (!ahead.started) return;
  pthread_mutex_lock(&ahead.lock);
  ahead.quit = true;
  pthread_cond_broadcast(&ahead.wake);
  pthread_mutex_unlock(&ahead.lock);
  pthread_join(ahead.thread, nullptr);
  ahead.started = false;
}

void take_read_ahead(ReadAhead& ahead, const LogFile& log, int first, int last) {
  // Held already: the other pair may still be filling meanwhile.
  if (stored_for(ahead, ahead.current, first, last) &&
      holds_frames(ahead.frames[ahead.frames_current], first, last) &&
      ahead.frames[ahead.frames_current].log.fd == log.fd)
    return;
  wait_for_fill(ahead);
  ahead.log = log;
  if (ahead.pending && stored_for(ahead, 1 - ahead.current, first, last)) {
    ahead.current = 1 - ahead.current;
    ahead.frames_current = ahead.frames_next;
    ahead.pending = false;
  }
  fill_frame_buffer(ahead.frames[ahead.frames_current], log, first, last);  // when not held
  if (!stored_for(ahead, ahead.current, first, last)) ahead.pending = false;
}

void start_read_ahead(ReadAhead& ahead, const FrameIndex& index, const Snapshot& state, int first,
                      int last) {
  if (last < first) return;
  int other = 1 - ahead.current;
  if (stored_for(ahead, ahead.current, first, last)) {
    // The store in use holds it: the frames after that store come next.
    first = ahead.store_last[ahead.current] + 1;
    last = first;
    if (first > index.log.frame_count) return;
  }
  if (ahead.pending && stored_for(ahead, other, first, last)) return;  // asked for already
  wait_for_fill(ahead);
  ahead.log = index.log;
  last = batch_last(index, first, last);
  PageStore& store = ahead.stores[other];
  store.pages.clear();
  store.log = index.log;
  store.db = state.db;
  // Pages the frames past `last`'s transaction write may lie elsewhere by
  // then: their entries are then not asked for, and the pages are read
  // when needed.
  for (int k = first; k <= last; ++k) {
    if (!frame_is_taken(index, k)) break;
    StoredPage p;
    p.page = frame_info(index, k).page;
    PageOrigin origin = snapshot_origin(state, p.page, p.frame);
    if (origin != PageOrigin::missing) store.pages.push_back(p);
  }
  std::sort(store.pages.begin(), store.pages.end(), stored_less);
  store.pages.erase(std::unique(store.pages.begin(), store.pages.end(),
                                [](const StoredPage& a, const StoredPage& b) {
                                  return a.page == b.page && a.frame == b.frame;
                                }),
                    store.pages.end());
  int64_t bytes = static_cast<int64_t>(store.pages.size()) * index.log.page_size;
  if (bytes > kFrameBufferLimit || !reserve_store(store, store.pages.size())) store.pages.clear();
  ahead.next_first = first;
  ahead.next_last = last;
  ahead.store_first[other] = first;
  ahead.store_last[other] = last;
  ahead.pending = true;
  ask_for_fill(ahead);
}

}  // namespace walscope
