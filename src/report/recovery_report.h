// The recovery view: which frames the database applies, and why.
#pragma once

#include <cstdint>

namespace walscope {

struct Inputs;

// Each returns false when the run must end (memory exhausted).
bool report_frames(Inputs& inputs);
bool report_commits(Inputs& inputs);
bool report_stats(Inputs& inputs);
bool report_page(Inputs& inputs, uint32_t page);
// `clean` tells whether the log is what a clean shutdown leaves.
bool report_check(Inputs& inputs, bool& clean);

}  // namespace walscope
