#include "decode/log/frame_index.h"

#include <algorithm>
#include <new>

#include "io/block_reader.h"
#include "io/format.h"

namespace walscope {
namespace {

bool read_header_fields(FrameIndex& index) {
  Block header = read_block(index.log, 0, kLogHeaderSize);
  if (!header.ok) return false;
  index.salt1 = load_be32(header.data() + kHeaderSalt1);
  index.salt2 = load_be32(header.data() + kHeaderSalt2);
  index.checkpoint_seq = load_be32(header.data() + kHeaderCheckpoint);
  return true;
}

FrameInfo info_of(const FrameRecord& record) {
  return FrameInfo{record.page, record.db_size, record.salt1, record.state, record.reason};
}

// Frame k's entry, its block made on first use. Null when memory ran out
// (reported).
FrameInfo* frame_slot(FrameIndex& index, int k) {
  auto block = static_cast<size_t>((k - 1) / FrameIndex::kFrameBlock);
  if (index.frames.size() <= block) index.frames.resize(block + 1);
  if (!index.frames[block]) {
    index.frames[block].reset(new (std::nothrow) FrameInfo[FrameIndex::kFrameBlock]);
    if (!index.frames[block]) {
      report_out_of_memory();
      return nullptr;
    }
  }
  return &index.frames[block][(k - 1) % FrameIndex::kFrameBlock];
}

// Frames before the break are known once the scan has begun: entered first,
// so that an observer sees the valid frames whole from the first frame on.
// With `release` the scan's copy of each block is freed once entered.
bool record_valid_frames(FrameIndex& index, RecoveryScan& scan, bool release) {
  int valid_end = std::min(scan.break_frame, index.frame_count + 1);
  for (int k = 1; k < valid_end; ++k) {
    FrameInfo* slot = frame_slot(index, k);
    if (!slot) return false;
    *slot = info_of(recovery_valid_frame(scan, k));
    if (release && (k % ValidFrames::kBlock == 0 || k + 1 == valid_end))
      recovery_release_valid(scan, k);
  }
  return true;
}

bool record_frames(FrameIndex& index, RecoveryScan& scan, const FrameObserver& observer,
                   bool released) {
  TransactionCutter cutter;
  Transaction done;
  FrameRecord record;
  int valid_end = std::min(scan.break_frame, index.frame_count + 1);
  for (int k = 1; released && k < valid_end; ++k) {
    record = frame_record(index, k);  // what the transactions are cut from
    recovery_pass_valid(scan, record.state);
    if (transaction_add(cutter, record, done)) index.transactions.push_back(done);
    if (cutter.pages.failed) return false;
  }
  while (recovery_next(scan, record)) {
    FrameInfo* slot = frame_slot(index, record.frame);
    if (!slot) return false;
    *slot = info_of(record);
    if (record.reason == FrameReason::checksums_pending) index.open_transaction_last = record.frame;
    if (transaction_add(cutter, record, done)) index.transactions.push_back(done);
    if (cutter.pages.failed) return false;
    if (observer) observer(record, index);
  }
  if (scan.stream.failed) return false;  // reported
  if (transaction_finish(cutter, done)) index.transactions.push_back(done);
  return true;
}

}  // namespace

bool build_frame_index(const LogFile& log, FrameIndex& index, const FrameObserver& observer) {
  index = FrameIndex();
  index.log = log;
  int frame_count = log.frame_count;
  index.frame_count = frame_count;
  if (!read_header_fields(index)) return false;
  RecoveryScan scan;
  scan.helper_thread = true;
  if (!recovery_begin(scan, log, frame_count)) return false;
  index.break_frame = scan.break_frame;
  index.last_commit = scan.summary.applied_frames;
  // Without an observer (which is handed each frame's checksums) the scan's
  // copy of the valid frames goes as the index takes them: 16 bytes a
  // frame at the peak, not 32.
  bool release = !observer;
  if (!record_valid_frames(index, scan, release) || !record_frames(index, scan, observer, release))
    return false;
  // A scan cut short leaves the frames after it as never seen: invalid.
  if (frame_count > 0 && !frame_slot(index, frame_count)) return false;
  for (std::unique_ptr<FrameInfo[]>& block : index.frames) {
    if (!block) block.reset(new (std::nothrow) FrameInfo[FrameIndex::kFrameBlock]);
    if (!block) {
      report_out_of_memory();
      return false;
    }
  }
  index.summary = scan.summary;
  index.built = true;
  return true;
}

FrameRecord frame_record(const FrameIndex& index, int k) {
  const FrameInfo& f = frame_info(index, k);
  FrameRecord r;
  r.frame = k;
  r.page = f.page;
  r.db_size = f.db_size;
  r.salt1 = f.salt1;
  if (frame_is_valid(index, k)) r.salt2 = index.salt2;
  r.state = f.state;
  r.reason = f.reason;
  return r;
}

int commit_at_or_before(const FrameIndex& index, int n) {
  if (n >= index.break_frame) n = index.break_frame - 1;
  if (n > index.frame_count) n = index.frame_count;
  for (int k = n; k >= 1; --k) {
    if (frame_info(index, k).db_size != 0) return k;
  }
  return 0;
}

int transaction_start(const FrameIndex& index, int k) {
  int first = k;
  while (first > 1 && !frame_is_commit(index, first - 1)) --first;
  return first;
}

}  // namespace walscope
