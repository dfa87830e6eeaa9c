// Every frame of the log with its state, the transactions and the commits,
// found by one scan and shared by every word of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "decode/log/recovery.h"
#include "io/log_file.h"

namespace walscope {

struct FrameInfo {
  uint32_t page = 0;
  uint32_t db_size = 0;
  uint32_t salt1 = 0;
  FrameState state = FrameState::invalid;
  FrameReason reason = FrameReason::none;
};
static_assert(sizeof(FrameInfo) == 16, "the frame index keeps 16 bytes a frame");

struct FrameIndex {
  bool built = false;
  LogFile log;              // the log indexed
  RecoverySummary summary;  // of the whole file
  uint32_t salt1 = 0;       // the header's
  uint32_t salt2 = 0;
  uint32_t checkpoint_seq = 0;
  int frame_count = 0;
  // Frame k at (k - 1) / kFrameBlock, (k - 1) % kFrameBlock: blocks come as
  // the scan fills them, so the index never stands beside a whole copy.
  static constexpr int kFrameBlock = 1 << 16;
  std::vector<std::unique_ptr<FrameInfo[]>> frames;
  int break_frame = 1;  // frames before it are valid
  int last_commit = 0;  // M: the last valid commit frame, 0 if none
  // The last frame whose checksums are pending, 0 if none: the open
  // transaction then runs from M + 1 to it, its rewritten frames included.
  int open_transaction_last = 0;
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
  return index.frames[static_cast<size_t>((k - 1) / FrameIndex::kFrameBlock)]
                     [(k - 1) % FrameIndex::kFrameBlock];
}

// Frames before the break: those recovery checks and may apply.
inline bool frame_is_valid(const FrameIndex& index, int k) {
  return k >= 1 && k < index.break_frame && k <= index.frame_count;
}

inline bool frame_is_commit(const FrameIndex& index, int k) {
  return frame_is_valid(index, k) && frame_info(index, k).db_size != 0;
}

// Whether frame k is one of the frames of an open transaction that has
// frames with checksums pending (its valid frames, those rewritten in place
// after the break, and the pending ones): no reader applies them, but they
// hold the transaction's newest images of its pages.
inline bool frame_in_open_transaction(const FrameIndex& index, int k) {
  return k > index.last_commit && k <= index.open_transaction_last;
}

// Whether a state may take frame k: it is valid, or one of the open
// transaction's (which only the uncommitted tail's state takes).
inline bool frame_is_taken(const FrameIndex& index, int k) {
  return frame_is_valid(index, k) || frame_in_open_transaction(index, k);
}

// The last frame of k's transaction as the state as of frame k takes it:
// the open transaction's last frame for one of its frames, else `last`.
inline int open_transaction_end(const FrameIndex& index, int k, int last) {
  return frame_in_open_transaction(index, k) ? index.open_transaction_last : last;
}

// The generation frame k belongs to: its salt-1, or the header's for a frame
// of the open transaction whose salts are not yet written.
inline uint32_t frame_generation(const FrameIndex& index, int k) {
  return frame_in_open_transaction(index, k) ? index.salt1 : frame_info(index, k).salt1;
}
// Frame k as the index holds it: no checksums, the header's salt 2 for a
// valid frame, the state and reason of the whole log.
FrameRecord frame_record(const FrameIndex& index, int k);

// The last valid commit frame at or before frame `n`, 0 if none: the state a
// reader would see had the log ended after frame n.
int commit_at_or_before(const FrameIndex& index, int n);

// The first frame of the transaction that commit frame `k` ends.
int transaction_start(const FrameIndex& index, int k);

}  // namespace walscope
