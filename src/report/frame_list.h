#pragma once

#include "io/checksum.h"

namespace walscope {

// One line per frame with the verdict of the running checksum chain, which
// continues from each frame's stored sums. False when the run must end.
bool list_frames(ChecksumState& state);

}  // namespace walscope
