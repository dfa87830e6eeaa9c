#include "cli/follow_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <cstring>

#include "decode/log/follow.h"
#include "io/output.h"
#include "io/syscalls.h"
#include "report/follow_report.h"
#include "report/recovery_report.h"

namespace walscope {
namespace {

constexpr int kPollMilliseconds = 100;

// A signal handler can only leave a mark: the one piece of process-wide
// state a follow needs, set by the handler and read by the loop.
volatile sig_atomic_t follow_stop = 0;

void on_stop_signal(int) {
  follow_stop = 1;
}

// In a follow, the three signals are its normal end: the loop stops, the
// output is flushed, and the run ends with status 0. Signals ignored when
// the program started stay ignored.
void install_stop_signals() {
  follow_stop = 0;
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before;
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

// Woken by the kernel when the log changes, where it can say so (inotify),
// else by the timer alone: a poll comes at the latest every 100 ms either
// way, and a writer's change is seen at once where the kernel tells of it.
struct Waker {
  int fd = -1;
};

Waker open_waker(const char* path) {
  Waker waker;
#ifdef __linux__
  waker.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  if (waker.fd >= 0 && inotify_add_watch(waker.fd, path, mask) < 0) {
    close(waker.fd);
    waker.fd = -1;
  }
#else
  (void)path;
#endif
  return waker;
}

// Sleeps until the log changes, a signal comes or `milliseconds` pass.
void wait_for_change(const Waker& waker, int milliseconds) {
  if (waker.fd < 0) {
    poll(nullptr, 0, milliseconds);
    return;
  }
  pollfd p{waker.fd, POLLIN, 0};
  if (poll(&p, 1, milliseconds) <= 0) return;
  char events[4096];
  while (read(waker.fd, events, sizeof events) > 0) {
  }
}

void close_waker(Waker& waker) {
  if (waker.fd >= 0) close(waker.fd);
  waker.fd = -1;
}

bool is_word(const char* text, const char* word) {
  return strcmp(text, word) == 0;
}

}  // namespace

bool follow_line_ok(const char* program, const CommandLine& line) {
  bool one_word = line.arguments.size() == 1 &&
                  (is_word(line.arguments[0], "frames") || is_word(line.arguments[0], "commits"));
  if (!one_word || line.end || line.options.csv) {
    err_format("%s: --follow needs frames or commits as the only word, without --end or --csv\n",
               program);
    return false;
  }
  struct stat st;
  if (line.log_path && sys_stat(line.log_path, &st) == 0 && !S_ISREG(st.st_mode)) {
    err_format("%s: can't follow %s: not a regular file (a pipe or device has no end to watch)\n",
               program, line.log_path);
    return false;
  }
  return true;
}

bool follow_log(const CommandLine& line, Inputs& inputs, bool log_ready) {
  // From the start: a signal during the start-up lines ends the follow too.
  install_stop_signals();
  bool frame_lines = is_word(line.arguments[0], "frames");
  if (log_ready) {
    Outcome start = frame_lines ? report_frames(inputs, false) : report_commits(inputs);
    if (start == Outcome::fatal) return false;
  }
  const FrameIndex* index = log_ready ? need_frame_index(inputs) : nullptr;
  if (log_ready && !index) return false;
  Follower follower;
  if (!follow_begin(follower, inputs.log, index)) return false;
  inputs.index = FrameIndex();  // the follower keeps what it needs
  InDb in_db = frame_lines && inputs.shared.present ? InDb::no : InDb::none;
  auto sink = [&](const FollowEvent& e) {
    print_follow_event(e, frame_lines, in_db, line.log_path, inputs.options.json);
    return !out_failed();
  };
  out_flush();
  Waker waker = open_waker(line.log_path);
  FollowPoll poll_result = FollowPoll::go_on;
  while (!follow_stop && !out_reader_gone()) {
    poll_result = follow_poll(follower, sink);
    out_flush();
    if (poll_result != FollowPoll::go_on) break;
    if (!follow_stop) wait_for_change(waker, kPollMilliseconds);
  }
  close_waker(waker);
  return poll_result != FollowPoll::failed || out_failed();
}

}  // namespace walscope
