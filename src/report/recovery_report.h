// The recovery view: which frames the database applies, and why.
#pragma once

#include <cstdint>

#include "io/outcome.h"

namespace walscope {

struct Inputs;

// Each ends fatal when memory ran out (reported).
Outcome report_frames(Inputs& inputs);
Outcome report_commits(Inputs& inputs);
Outcome report_stats(Inputs& inputs);
Outcome report_page(Inputs& inputs, uint32_t page);
// findings unless the log is what a clean shutdown leaves.
Outcome report_check(Inputs& inputs);

// "the database file already holds frame F: the state at N is not exact"
void warn_database_newer(const char* program, int frame, int end);

}  // namespace walscope
