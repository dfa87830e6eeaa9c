#include "cli/follow_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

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
  if (!follow_begin(follower, line.log_path, inputs.log.fd, index)) return false;
  inputs.index = FrameIndex();  // the follower keeps what it needs
  InDb in_db = frame_lines && inputs.shared.present ? InDb::no : InDb::none;
  auto sink = [&](const FollowEvent& e) {
    print_follow_event(e, frame_lines, in_db, line.log_path, inputs.options.json);
    return !out_failed();
  };
  out_flush();
  while (!follow_stop && !out_reader_gone()) {
    FollowPoll poll_result = follow_poll(follower, sink);
    out_flush();
    if (poll_result == FollowPoll::ended) break;
    if (poll_result == FollowPoll::failed) return out_failed();
    if (!follow_stop) poll(nullptr, 0, kPollMilliseconds);
  }
  return true;
}

}  // namespace walscope
