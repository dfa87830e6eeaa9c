#include "decode/inputs.h"

#include "io/settings.h"

namespace walscope {

const FrameIndex* need_frame_index(Inputs& inputs) {
  if (!inputs.index.built && !build_frame_index(inputs.index)) return nullptr;
  return &inputs.index;
}

int commit_for_end(const FrameIndex& index, int end) {
  return end < 0 ? index.last_commit : commit_at_or_before(index, end);
}

bool view_snapshot(Inputs& inputs, int end, Snapshot& out) {
  const FrameIndex* index = need_frame_index(inputs);
  if (!index) return false;
  // A database file without a header, or of another page size, supplies no pages.
  const DatabaseFile* db = inputs.db.fd >= 0 && db_supplies_pages ? &inputs.db : nullptr;
  return snapshot_at(*index, db, commit_for_end(*index, end), out);
}

int database_newer_than_end(Inputs& inputs, int end) {
  if (end < 0 || inputs.db.fd < 0 || !db_supplies_pages) return 0;
  const FrameIndex* index = need_frame_index(inputs);
  if (!index) return -1;
  Snapshot at_end, full;
  if (!snapshot_at(*index, &inputs.db, commit_for_end(*index, end), at_end) ||
      !snapshot_at(*index, &inputs.db, index->last_commit, full))
    return -1;
  return database_newer_than(at_end, full);
}

}  // namespace walscope
