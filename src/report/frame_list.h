#pragma once

#include "io/checksum.h"
#include "io/log_file.h"

namespace walscope {

// One line per frame with the verdict of the running checksum chain, which
// continues from each frame's stored sums. False when the run must end.
bool list_frames(const LogFile& log, ChecksumState& state, bool json);

}  // namespace walscope
