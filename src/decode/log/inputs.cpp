/*
 * Hands out a run's shared inputs, building the frame index on first request and reusing it
 * afterwards.
 */
#include "decode/log/inputs.h"

namespace walscope {

const FrameIndex* need_frame_index(Inputs& inputs, const FrameObserver& observer) {
  if (!inputs.index.built && !build_frame_index(inputs.log, inputs.index, observer)) return nullptr;
  return &inputs.index;
}

const DatabaseFile* database_supplying_pages(const Inputs& inputs) {
  // An open file is not enough; `supplies_pages` must hold too.
  return inputs.db.fd >= 0 && inputs.db.supplies_pages ? &inputs.db : nullptr;
}

int64_t index_backfill_of_run(const Inputs& inputs, const FrameIndex& index) {
  if (!inputs.shared.present) return -1;
  return index_backfill(inputs.shared, index.salt1, index.salt2);
}

}  // namespace walscope
