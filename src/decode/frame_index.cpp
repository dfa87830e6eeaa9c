#include "decode/frame_index.h"

#include <new>

#include "io/block_reader.h"
#include "io/format.h"
#include "io/settings.h"

namespace walscope {
namespace {

bool read_header_fields(FrameIndex& index) {
  Block header = read_block(0, kLogHeaderSize);
  if (!header.ok) return false;
  index.salt1 = load_be32(header.data() + kHeaderSalt1);
  index.salt2 = load_be32(header.data() + kHeaderSalt2);
  index.checkpoint_seq = load_be32(header.data() + kHeaderCheckpoint);
  return true;
}

bool record_frames(FrameIndex& index, RecoveryScan& scan) {
  TransactionCutter cutter;
  Transaction done;
  FrameRecord record;
  while (recovery_next(scan, record)) {
    index.frames[record.frame - 1] =
        FrameInfo{record.page, record.db_size, record.salt1, record.state, record.reason};
    if (transaction_add(cutter, record, done)) index.transactions.push_back(done);
    if (cutter.pages.failed) return false;
  }
  if (transaction_finish(cutter, done)) index.transactions.push_back(done);
  return true;
}

}  // namespace

bool build_frame_index(FrameIndex& index) {
  index = FrameIndex();
  index.frame_count = frame_count;
  index.frames.reset(new (std::nothrow) FrameInfo[frame_count > 0 ? frame_count : 1]);
  if (!index.frames) {
    report_out_of_memory();
    return false;
  }
  if (!read_header_fields(index)) return false;
  RecoveryScan scan;
  scan.helper_thread = true;
  if (!recovery_begin(scan, frame_count)) return false;
  index.break_frame = scan.break_frame;
  index.last_commit = scan.summary.applied_frames;
  if (!record_frames(index, scan)) return false;
  index.summary = scan.summary;
  index.built = true;
  return true;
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
