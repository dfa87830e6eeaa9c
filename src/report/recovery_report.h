// The recovery view: which frames the database applies, and why.
#pragma once

#include <cstdint>

namespace walscope {

// Each returns false when the run must end (memory exhausted).
bool report_frames();
bool report_commits();
bool report_stats();
bool report_page(uint32_t page);
// `clean` tells whether the log is what a clean shutdown leaves.
bool report_check(bool& clean);

}  // namespace walscope
