#include "decode/inputs.h"

#include <algorithm>
#include <cstdint>

namespace walscope {

const FrameIndex* need_frame_index(Inputs& inputs, const FrameObserver& observer) {
  if (!inputs.index.built && !build_frame_index(inputs.log, inputs.index, observer)) return nullptr;
  return &inputs.index;
}

const DatabaseFile* database_supplying_pages(const Inputs& inputs) {
  return inputs.db.fd >= 0 && inputs.db.supplies_pages ? &inputs.db : nullptr;
}

int commit_for_end(const FrameIndex& index, int end) {
  return end < 0 ? index.last_commit : commit_at_or_before(index, end);
}

bool view_snapshot(Inputs& inputs, int end, Snapshot& out) {
  const FrameIndex* index = need_frame_index(inputs);
  if (!index) return false;
  // A database file without a header, or of another page size, supplies no pages.
  return snapshot_at(*index, database_supplying_pages(inputs), commit_for_end(*index, end), out);
}

int64_t index_backfill_of_run(const Inputs& inputs, const FrameIndex& index) {
  if (!inputs.shared.present) return -1;
  return index_backfill(inputs.shared, index.salt1, index.salt2);
}

int database_newer_than_end(Inputs& inputs, int end) {
  if (end < 0) return 0;
  if (inputs.shared.present) {
    const FrameIndex* index = need_frame_index(inputs);
    if (!index) return -1;
    // The index says exactly what the checkpoint copied, where the images
    // only show what differs.
    if (index_gives_newer(inputs)) {
      uint32_t backfill = inputs.shared.checkpoint.backfill;
      return backfill > static_cast<uint32_t>(end)
                 ? static_cast<int>(std::min<uint32_t>(backfill, INT32_MAX))
                 : 0;
    }
  }
  if (!database_supplying_pages(inputs)) return 0;
  const FrameIndex* index = need_frame_index(inputs);
  if (!index) return -1;
  Snapshot at_end, full;
  if (!snapshot_at(*index, &inputs.db, commit_for_end(*index, end), at_end) ||
      !snapshot_at(*index, &inputs.db, index->last_commit, full))
    return -1;
  return database_newer_than(at_end, full);
}

bool index_gives_newer(const Inputs& inputs) {
  return inputs.index.built &&
         index_same_generation(inputs.shared, inputs.index.salt1, inputs.index.salt2);
}

}  // namespace walscope
