// Options from the command line, fixed before the inputs are opened. The
// files themselves are values (io/log_file.h, io/database_file.h).
#pragma once

namespace walscope {

extern bool json_output;          // --json
extern bool csv_output;           // --csv: standard output holds only CSV
extern int end_frame;             // --end=N: the recovery words look at frames 1..N; -1: all
extern const char* db_path;       // --db=PATH, or nullptr
extern int text_encoding_option;  // --encoding: 1 UTF-8, 2 UTF-16le, 3 UTF-16be; 0 from page 1
extern const char* program_name;  // as invoked, for messages

}  // namespace walscope
