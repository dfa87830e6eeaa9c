// The shared index file in words: its header copies and checkpoint
// information as field lines, then what it says against the log; and its
// findings as check adds them.
#pragma once

#include "decode/index_findings.h"

namespace walscope {

struct Inputs;

// The index word. `findings` tells whether it found anything. False when the
// run must end (memory exhausted).
bool report_index(Inputs& inputs, bool& findings);

// The index's findings against the log, as check adds them (text lines or
// index_finding objects). False when memory ran out.
bool report_index_findings(Inputs& inputs, bool& findings);

}  // namespace walscope
