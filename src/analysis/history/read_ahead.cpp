/*
 * Loads the next transaction's frames and earlier page images while the caller works on the
 * current one. start_read_ahead describes the work and hands it over; take_read_ahead later
 * switches to the result, or reads the frames itself when another range is wanted. The `job` flag,
 * changed under the lock, passes ownership: while it is set the fill may use the shared fields,
 * and once it is clear the caller may change them without the lock. Both entry points therefore
 * wait for a running fill first.
 */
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
  // Runs on the thread or on the caller. It writes the store not in use and, at most, the frame
  // buffer not in use, because pages already read borrow the other's bytes.
  int other = 1 - ahead.current;
  ahead.frames_next = ahead.frames_current;
  if (!holds_frames(ahead.frames[ahead.frames_current], ahead.next_first, ahead.next_last)) {
    ahead.frames_next = 1 - ahead.frames_current;
    fill_frame_buffer(ahead.frames[ahead.frames_next], ahead.log, ahead.next_first,
                      ahead.next_last);
  }
  fill_store(ahead.stores[other]);
}

void* read_ahead_main(void* arg) {
  ReadAhead& ahead = *static_cast<ReadAhead*>(arg);
  pthread_mutex_lock(&ahead.lock);
  for (;;) {
    while (!ahead.job && !ahead.quit) pthread_cond_wait(&ahead.wake, &ahead.lock);
    // Tested before the job is run, so a fill asked for but not begun is dropped on quit.
    if (ahead.quit) break;
    // The reads run unlocked; `job` stays set until they end, which is what wait_for_fill waits
    // on.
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
  // A failed start is remembered and not tried again; the fill then runs on the caller.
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

}  // namespace

// The join lets a running fill finish before the buffers go away. Clearing `started` makes a
// second call, as from the destructor, do nothing.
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
  wait_for_fill(ahead);
  ahead.log = log;
  // Only the exact range asked for counts. Otherwise the frames are read now over the buffer in
  // use, ending what was borrowed from it, and the store in use stays the same.
  if (ahead.pending && ahead.next_first == first && ahead.next_last == last) {
    ahead.current = 1 - ahead.current;
    ahead.frames_current = ahead.frames_next;
  } else {
    fill_frame_buffer(ahead.frames[ahead.frames_current], log, first, last);
  }
  ahead.pending = false;
}

void start_read_ahead(ReadAhead& ahead, const FrameIndex& index, const Snapshot& state, int first,
                      int last) {
  if (last < first) return;
  wait_for_fill(ahead);
  ahead.log = index.log;
  PageStore& store = ahead.stores[1 - ahead.current];
  store.pages.clear();
  store.log = index.log;
  store.db = state.db;
  for (int k = first; k <= last; ++k) {
    // The list of earlier images stops at the first frame not taken; the frame range asked for
    // stays first..last.
    if (!frame_is_taken(index, k)) break;
    StoredPage p;
    p.page = frame_info(index, k).page;
    PageOrigin origin = snapshot_origin(state, p.page, p.frame);
    if (origin != PageOrigin::missing) store.pages.push_back(p);
  }
  // Sorting brings duplicates together for unique: a page written by two frames has one earlier
  // image, listed twice.
  std::sort(store.pages.begin(), store.pages.end(), stored_less);
  store.pages.erase(std::unique(store.pages.begin(), store.pages.end(),
                                [](const StoredPage& a, const StoredPage& b) {
                                  return a.page == b.page && a.frame == b.frame;
                                }),
                    store.pages.end());
  int64_t bytes = static_cast<int64_t>(store.pages.size()) * index.log.page_size;
  // Too many bytes, or no room for them, drops the earlier images alone; the frames are still read
  // ahead.
  if (bytes > kFrameBufferLimit || !reserve_store(store, store.pages.size())) store.pages.clear();
  ahead.next_first = first;
  ahead.next_last = last;
  ahead.pending = true;
  ask_for_fill(ahead);
}

}  // namespace walscope
