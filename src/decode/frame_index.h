// Every frame of the log with its state, the transactions and the commits,
// found by one scan and shared by every word of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "decode/recovery.h"
#include "io/log_file.h"

namespace walscope {

struct FrameInfo {
  uint32_t page = 0;
  uint32_t db_size = 0;
  uint32_t salt1 = 0;
  FrameState state = FrameState::invalid;
  FrameReason reason = FrameReason::none;
};

struct FrameIndex {
  bool built = false;
  LogFile log;              // the log indexed
  RecoverySummary summary;  // of the whole file
  uint32_t salt1 = 0;       // the header's
  uint32_t salt2 = 0;
  uint32_t checkpoint_seq = 0;
  int frame_count = 0;
  std::unique_ptr<FrameInfo[]> frames;  // frame k at k - 1
  int break_frame = 1;                  // frames before it are valid
  int last_commit = 0;                  // M: the last valid commit frame, 0 if none
  std::vector<Transaction> transactions;
};

// Told of each frame, header fields in full, as the scan that builds the
// index hands it out: the first word that needs the index prints during the
// one scan. When told of frame k the index holds frames 1..k and every frame
// before the break.
using FrameObserver = std::function<void(const FrameRecord& record, const FrameIndex& index)>;

// Scans the log's frames once. False when memory ran out or the log could
// not be read (reported).
bool build_frame_index(const LogFile& log, FrameIndex& index,
                       const FrameObserver& observer = nullptr);

inline const FrameInfo& frame_info(const FrameIndex& index, int k) {
  return index.frames[k - 1];
}

// Frames before the break: those recovery checks and may apply.
inline bool frame_is_valid(const FrameIndex& index, int k) {
  return k >= 1 && k < index.break_frame && k <= index.frame_count;
}

inline bool frame_is_commit(const FrameIndex& index, int k) {
  return frame_is_valid(index, k) && frame_info(index, k).db_size != 0;
}

// The last valid commit frame at or before frame `n`, 0 if none: the state a
// reader would see had the log ended after frame n.
int commit_at_or_before(const FrameIndex& index, int n);

// The first frame of the transaction that commit frame `k` ends.
int transaction_start(const FrameIndex& index, int k);

}  // namespace walscope
