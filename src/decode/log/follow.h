// Following a log as a writer appends to it: each poll reads the header
// again and takes the frames that have become valid since, deciding their
// state as recovery would from what is written so far. A poll never
// blocks and never sleeps, so the loop is tested one poll at a time; the
// command line polls it on a timer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "decode/log/frame_index.h"
#include "decode/log/recovery.h"
#include "io/format.h"
#include "io/log_file.h"

namespace walscope {

enum class FollowEventKind : uint8_t { frame, commit, restarted, truncated, replaced, removed };

// "restarted", "truncated", "replaced", "removed" (frame and commit: "").
const char* follow_event_name(FollowEventKind kind);

struct FollowEvent {
  FollowEventKind kind = FollowEventKind::frame;
  FrameRecord record;   // frame: every header field, and its state now
  int first_frame = 0;  // commit: the transaction's frames first..commit
  int commit_frame = 0;
  uint32_t db_size = 0;         // commit: its database size
  uint32_t checkpoint_seq = 0;  // the header's, for frames and events
  uint32_t header_salt1 = 0;    // the header's, for frames
  bool header_known = false;    // events: whether a header counts now
  int64_t size = -1;            // events: the file's size, -1 when it is gone
};

// Told of each event in order; false stops the follow (output failed).
using FollowSink = std::function<bool(const FollowEvent&)>;

struct Follower {
  const char* path = nullptr;  // stat'ed at each poll: removed, replaced
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  LogFile log;               // fd and the header's page size; size as of the last poll
  bool have_header = false;  // a header that counts is being followed
  bool seen_header = false;  // one has been, since start-up
  // The generation followed (or last followed): a header with other salts,
  // sequence number or page size starts a new one.
  uint32_t salt1 = 0, salt2 = 0, checkpoint_seq = 0;
  ValidFrames frames;         // the taken frames of this generation: frame k at k - 1; the
                              // checksums are kept for the open transaction's frames only
  int commit = 0;             // the last commit among them, 0 if none
  bool pending = false;       // a taken frame of the open transaction no longer chains: wait
  ChecksumState commit_sums;  // the sums after frame `commit` (the header's when 0)
  ChecksumState chain;        // the sums the next frame must continue
  int64_t consumed = 0;       // bytes through the last frame taken (the header's 32 when none)
};

// The follower of the log `opened` (its path, descriptor and the program
// name its read errors carry), picking up from the frames `index` found
// valid at start-up (null: none, the log too short). False when memory ran
// out or a read failed (reported).
bool follow_begin(Follower& follower, const LogFile& opened, const FrameIndex* index);

enum class FollowPoll : uint8_t { go_on, ended, failed };

// One poll: what changed since the last, as events to `sink`. `ended` once
// the file is removed or replaced; `failed` when memory ran out (reported)
// or the sink stopped.
FollowPoll follow_poll(Follower& follower, const FollowSink& sink);

}  // namespace walscope
