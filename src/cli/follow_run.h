// --follow on the command line: frames or commits, then the log as it
// grows, until a signal, the file's removal or replacement, or a closed pipe.
#pragma once

#include "cli/options.h"
#include "decode/log/inputs.h"

namespace walscope {

// Whether a follow may run: one word, frames or commits, no --end, a log
// that is a regular file. Says why not.
bool follow_line_ok(const char* program, const CommandLine& line);

// The word at start-up (when `log_ready`: the log has a header), then the
// follow. False on a fatal error (said); a failed write shows in the output.
bool follow_log(const CommandLine& line, Inputs& inputs, bool log_ready);

}  // namespace walscope
