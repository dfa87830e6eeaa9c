// The history words: changes (every row each transaction inserted, updated
// or deleted, and the schema changes), changes=TABLE, and history=TABLE:KEY
// (every version of one row), as text, JSON Lines or, for changes=TABLE, CSV.
#pragma once

#include "decode/inputs.h"
#include "io/outcome.h"

namespace walscope {

// The history words. failed: an unknown table or a malformed key (the run
// goes on, status 1); fatal: memory ran out.
// changes (`table` null) and changes=TABLE.
Outcome report_changes(Inputs& inputs, const char* program, const char* table);
// history=TABLE:KEY, given TABLE:KEY.
Outcome report_row_history(Inputs& inputs, const char* program, const char* key);

}  // namespace walscope
