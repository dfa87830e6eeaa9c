// What the command line asks of a run: made once by the option parser and
// handed down with the inputs, so nothing reads options from anywhere else.
#pragma once

#include "io/database_header.h"

namespace walscope {

struct RunOptions {
  bool json = false;                 // --json
  bool csv = false;                  // --csv: standard output holds only CSV
  int end_frame = -1;                // --end=N: the recovery words look at frames 1..N; -1: all
  const char* db_path = nullptr;     // --db=PATH, or nullptr
  const char* index_path = nullptr;  // --index=FILE, or nullptr
  const char* program = "walscope";  // as invoked, for messages
  // --encoding; unknown: as page 1 names it.
  TextEncoding encoding = TextEncoding::unknown;
};

}  // namespace walscope
