/*
 * Keeps a fixed table of paths for unfinished work and deletes what they name when a signal
 * arrives. Normal code takes an entry, stores its path and later releases it; on_signal runs
 * remove_pending over the same atomics and then exits. The table holds bare pointers, so each
 * string must stay alive and unmoved until its entry is cleared.
 */
#include "action/interrupt.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "action/image_name.h"
#include "io/syscalls.h"

namespace walscope {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> file_taken[kPendingFiles];
std::atomic<const char*> files[kPendingFiles];
std::atomic<const char*> made_dir{nullptr};
std::atomic<const char*> images_dir{nullptr};
std::atomic<const uint32_t*> image_pages{nullptr};
std::atomic<int> image_count{0};

sigset_t cleanup_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

// A path longer than PATH_MAX could not have been created, so it is skipped.
void unlink_image(const char* dir, int frame, uint32_t page) {
  // Room for PATH_MAX bytes of directory, the slash, the 37 of the name and its zero. Frame 3,
  // page 7 under "out" gives out/frame-0000000003-page-0000000007.page.
  char path[PATH_MAX + kImageNameSize + 2];
  size_t at = 0;
  while (dir[at] != '\0' && at < PATH_MAX) {
    path[at] = dir[at];
    ++at;
  }
  if (dir[at] != '\0') return;
  path[at++] = '/';
  put_image_name(path + at, frame, page);
  sys_unlink(path);
}

// _exit skips atexit handlers and stdio flushing, which must not run inside a signal handler.
// SIGINT is 2, so its status is 130.
void on_signal(int signal_number) {
  remove_pending();
  _exit(128 + signal_number);
}

}  // namespace

void install_interrupt_cleanup() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  action.sa_mask = cleanup_signals();  // one removal at a time
  for (int s : kSignals) {
    struct sigaction before;
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

SignalHold::SignalHold() {
  sigset_t set = cleanup_signals();
  sigprocmask(SIG_BLOCK, &set, &saved);
}

SignalHold::~SignalHold() {
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

int pending_file_take() {
  for (int i = 0; i < kPendingFiles; ++i) {
    bool expected = false;
    if (file_taken[i].compare_exchange_strong(expected, true)) return i;
  }
  return -1;
}

void pending_file_set(int slot, const char* path) {
  if (slot >= 0) files[slot].store(path);
}

void pending_file_release(int slot) {
  if (slot < 0) return;
  // The path goes before the flag: once the entry is free another taker may store its own path,
  // which a late nullptr would wipe.
  files[slot].store(nullptr);
  file_taken[slot].store(false);
}

void pending_dir_set(const char* path) {
  made_dir.store(path);
}

void pending_images_set(const char* dir, const uint32_t* pages) {
  // The count drops to zero first, so a signal between these stores finds no images instead of
  // pairing the new pages with the old directory.
  image_count.store(0);
  image_pages.store(pages);
  images_dir.store(dir);
}

void pending_images_count(int count) {
  image_count.store(count);
}

void pending_clear() {
  image_count.store(0);
  images_dir.store(nullptr);
  image_pages.store(nullptr);
  for (int i = 0; i < kPendingFiles; ++i) pending_file_release(i);
  made_dir.store(nullptr);
}

void remove_pending() {
  int saved_errno = errno;
  const char* dir = images_dir.load();
  const uint32_t* pages = image_pages.load();
  int count = image_count.load();
  for (int k = 1; dir && pages && k <= count; ++k) unlink_image(dir, k, pages[k - 1]);
  for (int i = 0; i < kPendingFiles; ++i) {
    if (const char* path = files[i].load()) sys_unlink(path);
  }
  // rmdir removes only an empty directory, so the images and files had to go first.
  if (const char* dir_path = made_dir.load()) sys_rmdir(dir_path);
  pending_clear();
  errno = saved_errno;
}

}  // namespace walscope
