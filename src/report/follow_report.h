// What a follow prints as the log grows: frames as frames prints them,
// commit lines, and the log's events.
#pragma once

#include "decode/log/follow.h"
#include "report/recovery_report.h"

namespace walscope {

// One event. `frame_lines`: frames is followed (commits prints commit lines
// alone). `in_db`: the column frames printed at start-up, if any.
void print_follow_event(const FollowEvent& event, bool frame_lines, InDb in_db, const char* path,
                        bool json);

}  // namespace walscope
