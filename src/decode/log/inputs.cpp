#include "decode/log/inputs.h"

namespace walscope {

const FrameIndex* need_frame_index(Inputs& inputs, const FrameObserver& observer) {
  if (!inputs.index.built && !build_frame_index(inputs.log, inputs.index, observer)) return nullptr;
  return &inputs.index;
}

const DatabaseFile* database_supplying_pages(const Inputs& inputs) {
  return inputs.db.fd >= 0 && inputs.db.supplies_pages ? &inputs.db : nullptr;
}

}  // namespace walscope
