// The integrity word: the snapshot at the commit --end leaves (else the
// last valid commit) checked, one line per finding and the verdict, as
// text or JSON Lines; what is not checked said on standard error.
#pragma once

#include "action/result.h"
#include "decode/inputs.h"

namespace walscope {

// ok: clean; failed: pages missing, or no database to check (status 1);
// fatal: memory ran out. `problems` is set when a problem was found.
ActionResult report_integrity(Inputs& inputs, const char* program, bool& problems);

}  // namespace walscope
