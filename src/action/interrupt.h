// What the word in progress has written, removed when SIGINT, SIGTERM or
// SIGHUP ends the run; the run then exits with status 128 + the signal.
//
// The handler only reads this fixed table and calls unlink, rmdir and _exit,
// all async-signal-safe. Each entry is a lock-free atomic, so the handler
// sees every entry whole. A step that creates a file and records it runs
// with the three signals held (SignalHold), so the table never names a file
// that is not ours nor misses one that is; a signal arriving meanwhile is
// delivered when the step ends.
#pragma once

#include <signal.h>

#include <cstdint>

namespace walscope {

// Installs the handler for the three signals, except those ignored when the
// program started (a shell's background job keeps ignoring SIGINT).
void install_interrupt_cleanup();

// The three signals held for the life of the object.
struct SignalHold {
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  sigset_t saved;  // the mask before
};

// Files the word has made, each named by a path that outlives its entry.
constexpr int kPendingFiles = 4;
// A free entry, or -1 when all are taken.
int pending_file_take();
void pending_file_set(int slot, const char* path);  // nullptr: none yet
void pending_file_release(int slot);

// A directory the word made: removed after the files in it.
void pending_dir_set(const char* path);
// save's images: DIR/frame-K-page-P.page for frames 1..count, P = pages[K-1].
void pending_images_set(const char* dir, const uint32_t* pages);
void pending_images_count(int count);

// The word has finished (or removed what it wrote): nothing is pending.
void pending_clear();

// The handler's removal, also for tests: unlinks every pending file and
// image, removes the pending directory, and empties the table.
void remove_pending();

}  // namespace walscope
