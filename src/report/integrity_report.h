// The integrity word: the snapshot at the commit --end leaves (else the
// last valid commit) checked, one line per finding and the verdict, as
// text or JSON Lines; what is not checked said on standard error.
#pragma once

#include "decode/log/inputs.h"
#include "io/outcome.h"

namespace walscope {

// ok: clean; findings: a problem found; failed: pages missing, or no
// database to check (status 1); fatal: memory ran out.
Outcome report_integrity(Inputs& inputs, const char* program);

}  // namespace walscope
