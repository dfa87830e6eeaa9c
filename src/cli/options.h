// Options (arguments that begin with "--") and the words of the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/run_options.h"

namespace walscope {

struct CommandLine {
  const char* log_path = nullptr;      // the first argument that is not an option
  std::vector<const char*> arguments;  // page arguments and words, in order
  bool help = false;
  bool version = false;
  RunOptions options;         // all but --end, which waits for the frame count
  bool follow = false;        // --follow
  const char* end = nullptr;  // text after --end=
  std::string error;          // a malformed option; the run stops with status 1
};

// Options may stand anywhere; "--" ends them. Unknown options stay among the
// arguments, to be reported in order like any unknown argument.
CommandLine read_command_line(int argc, char** argv);

// A number read like the page arguments (decimal, "0x" hexadecimal,
// leading-zero octal) but strictly: digits only, nothing after them, at
// most `limit`. False when the text is not such a number.
bool parse_strict_number(const char* text, int64_t limit, int64_t& value);

// The usage text that --help prints.
const char* usage_text();

}  // namespace walscope
