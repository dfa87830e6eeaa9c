// The shared index file in words: its header copies and checkpoint
// information as field lines, then what it says against the log; and its
// findings as check adds them.
#pragma once

#include "decode/log/index_findings.h"
#include "io/outcome.h"

namespace walscope {

struct Inputs;

// The index word: findings when it found anything, fatal when memory ran out.
Outcome report_index(Inputs& inputs);

// The index's findings against the log, as check adds them (text lines or
// index_finding objects).
Outcome report_index_findings(Inputs& inputs);

}  // namespace walscope
