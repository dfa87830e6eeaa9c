/*
 * Fills the per-frame table in one pass over the log and answers commit lookups from it. Recovery
 * finds the break first, the frames before it are entered at once, and the scan then writes each
 * frame it hands out while cutting transactions. The lookups read only entries before the break,
 * so they already work from inside an observer.
 */
#include "decode/frame_index.h"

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

// Frames before the break are known once the scan has begun: entered first,
// so that an observer sees the valid frames whole from the first frame on.
void record_valid_frames(FrameIndex& index, const RecoveryScan& scan) {
  for (int k = 1; k < scan.break_frame && k <= index.frame_count; ++k)
    index.frames[k - 1] = info_of(recovery_valid_frame(scan, k));
}

bool record_frames(FrameIndex& index, RecoveryScan& scan, const FrameObserver& observer) {
  TransactionCutter cutter;
  Transaction done;
  FrameRecord record;
  while (recovery_next(scan, record)) {
    index.frames[record.frame - 1] = info_of(record);
    if (record.reason == FrameReason::checksums_pending) index.open_transaction_last = record.frame;
    if (transaction_add(cutter, record, done)) index.transactions.push_back(done);
    if (cutter.pages.failed) return false;
    if (observer) observer(record, index);
  }
  // The loop ends the same way on a failed read as at the end of the log; only this flag tells
  // them apart.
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
  // At least one entry, so an empty log still gets a non-null array.
  index.frames.reset(new (std::nothrow) FrameInfo[frame_count > 0 ? frame_count : 1]);
  if (!index.frames) {
    report_out_of_memory();
    return false;
  }
  if (!read_header_fields(index)) return false;
  RecoveryScan scan;
  scan.helper_thread = true;
  if (!recovery_begin(scan, log, frame_count)) return false;
  // Set before any frame is recorded, since observers' lookups depend on them.
  index.break_frame = scan.break_frame;
  index.last_commit = scan.summary.applied_frames;
  record_valid_frames(index, scan);
  if (!record_frames(index, scan, observer)) return false;
  index.summary = scan.summary;
  // Set last: a build that failed midway stays unbuilt, and need_frame_index scans again.
  index.built = true;
  return true;
}

int commit_at_or_before(const FrameIndex& index, int n) {
  // With the break at 6, n = 9 becomes 5, and the walk down starts there.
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
