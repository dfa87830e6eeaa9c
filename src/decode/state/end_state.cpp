#include "decode/state/end_state.h"

#include <algorithm>
#include <cstdint>

namespace walscope {

int commit_for_end(const FrameIndex& index, int end) {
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
  bool taken = false;
  return database_newer_than_end(inputs, taken);
}

namespace {

// The state at the commit `end` leaves and the state at the last commit,
// both over the database file.
bool end_and_full(Inputs& inputs, const FrameIndex& index, int end, Snapshot& at_end,
                  Snapshot& full) {
  TextEncoding encoding = inputs.options.encoding;
  return snapshot_at(index, &inputs.db, commit_for_end(index, end), encoding, at_end) &&
         snapshot_at(index, &inputs.db, index.last_commit, encoding, full);
}

}  // namespace

int database_newer_than_end(Inputs& inputs, bool& taken) {
  taken = false;
  int end = inputs.options.end_frame;
  if (end < 0) return 0;
  if (inputs.shared.present) {
    const FrameIndex* index = need_frame_index(inputs);
    if (!index) return -1;
    // The index says exactly what the checkpoint copied, where the images
    // only show what differs.
    if (index_gives_newer(inputs)) {
      uint32_t backfill = inputs.shared.checkpoint.backfill;
      int newer = backfill > static_cast<uint32_t>(end)
                      ? static_cast<int>(std::min<uint32_t>(backfill, INT32_MAX))
                      : 0;
      if (newer == 0 || !database_supplying_pages(inputs)) return newer;
      Snapshot at_end, full;
      if (!end_and_full(inputs, *index, end, at_end, full)) return -1;
      taken = database_pages_written_later(at_end, full);
      return newer;
    }
  }
  if (!database_supplying_pages(inputs)) return 0;
  const FrameIndex* index = need_frame_index(inputs);
  if (!index) return -1;
  Snapshot at_end, full;
  if (!end_and_full(inputs, *index, end, at_end, full)) return -1;
  int newer = database_newer_than(at_end, full);
  taken = newer > 0 && database_pages_written_later(at_end, full);
  return newer;
}

bool index_gives_newer(const Inputs& inputs) {
  return inputs.index.built &&
         index_same_generation(inputs.shared, inputs.index.salt1, inputs.index.salt2);
}

}  // namespace walscope
