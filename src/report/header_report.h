#pragma once

#include "io/checksum.h"
#include "io/log_file.h"

namespace walscope {

// Prints the log header block; with a state, also verifies its checksum and
// leaves the computed sums in the state. False when the run must end.
bool dump_header(const LogFile& log, ChecksumState* state, bool json);

}  // namespace walscope
