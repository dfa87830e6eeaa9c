// The next transaction's frames and the earlier images of the pages it
// writes, read on one second thread for the whole run while the current
// transaction is compared. Of each pair one is in use and the other is
// being filled. Pages read from the pair in use borrow its bytes, so it is
// left alone until the next comparison begins.
#pragma once

#include <pthread.h>

#include "analysis/history/tree_scan.h"
#include "decode/log/frame_index.h"
#include "decode/state/snapshot.h"

namespace walscope {

struct ReadAhead;
void stop_read_ahead(ReadAhead& ahead);

struct ReadAhead {
  LogFile log;
  FrameBuffer frames[2];
  PageStore stores[2];
  int current = 0;  // the store in use
  // The frame buffer in use, and the one the next transaction's frames are
  // in: the same when frames read with a small transaction hold them.
  int frames_current = 0;
  int frames_next = 0;
  int next_first = 0;  // what the other pair is filled with
  int next_last = -1;
  bool pending = false;
  pthread_t thread{};
  bool started = false;
  bool cannot_start = false;  // the reads then run on the comparing thread
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  bool job = false;  // a fill is asked for or running
  bool quit = false;
  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { stop_read_ahead(*this); }
};

// The pair holding frames first..last, read now when the thread did not.
void take_read_ahead(ReadAhead& ahead, const LogFile& log, int first, int last);

// Where the pages frames first..last write were before them, as `state`
// (the state they start from) gives them; the reads then run on the
// thread, started on first use.
void start_read_ahead(ReadAhead& ahead, const FrameIndex& index, const Snapshot& state, int first,
                      int last);

}  // namespace walscope
