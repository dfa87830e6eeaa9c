#pragma once

#include "io/checksum.h"

namespace walscope {

// Prints the log header block; with a state, also verifies its checksum and
// leaves the computed sums in the state. False when the run must end.
bool dump_header(ChecksumState* state);

}  // namespace walscope
