// The one start-up of a run: the log and the database file opened and made
// values, as the tool, the tests, the benchmarks and the fuzz targets open
// them.
#pragma once

#include "decode/log/inputs.h"

namespace walscope {

struct StartRequest {
  RunOptions options;  // the database file's path among them; end_frame is set from `end`
  const char* log_path = nullptr;
  const char* end = nullptr;  // --end=N as given, read once the frame count is known
  bool announce = false;      // print the page size and the frames, as the tool does first
};

enum class StartResult {
  ready,          // the log has a header: every argument may run
  log_too_short,  // no log header: check, and the words that read the database file alone
  failed,         // said why; the run ends with status 1
};

// Opens both files read-only (what can be read only once through a private
// copy), reads the log's geometry, and decides whether the database file
// supplies pages: it must name the log's page size, and a log whose header
// counts refuses one that names another; so with a trusted index file, and
// a file that is no index is refused whatever the log. The inputs carry the request's
// options, their end_frame read from `end`. The
// messages are the tool's own. Whatever it returns, close_inputs closes
// what it opened.
StartResult open_inputs(const StartRequest& request, Inputs& inputs);

void close_inputs(Inputs& inputs);

}  // namespace walscope
