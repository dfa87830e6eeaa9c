/*
 * Ties the run's options to the index and the database file. Whatever needs frames goes through
 * need_frame_index, so the log is scanned by whichever call comes first and later calls reuse the
 * result.
 */
#include "decode/inputs.h"

namespace walscope {

const FrameIndex* need_frame_index(Inputs& inputs, const FrameObserver& observer) {
  if (!inputs.index.built && !build_frame_index(inputs.log, inputs.index, observer)) return nullptr;
  return &inputs.index;
}

const DatabaseFile* database_supplying_pages(const Inputs& inputs) {
  return inputs.db.fd >= 0 && inputs.db.supplies_pages ? &inputs.db : nullptr;
}

int commit_for_end(const FrameIndex& index, int end) {
  // An end of 0 is a real limit, before the first frame, and gives commit 0.
  return end < 0 ? index.last_commit : commit_at_or_before(index, end);
}

bool view_snapshot(Inputs& inputs, Snapshot& out) {
  const FrameIndex* index = need_frame_index(inputs);
  if (!index) return false;
  // A database file without a header, or of another page size, supplies no pages.
  int commit = commit_for_end(*index, inputs.options.end_frame);
  return snapshot_at(*index, database_supplying_pages(inputs), commit, inputs.options.encoding,
                     out);
}

int database_newer_than_end(Inputs& inputs) {
  int end = inputs.options.end_frame;
  // Answered before the index is asked for, so a run with nothing to compare does not scan the log
  // here.
  if (end < 0 || !database_supplying_pages(inputs)) return 0;
  const FrameIndex* index = need_frame_index(inputs);
  if (!index) return -1;
  Snapshot at_end, full;
  int encoding = inputs.options.encoding;
  if (!snapshot_at(*index, &inputs.db, commit_for_end(*index, end), encoding, at_end) ||
      !snapshot_at(*index, &inputs.db, index->last_commit, encoding, full))
    return -1;
  return database_newer_than(at_end, full);
}

}  // namespace walscope
