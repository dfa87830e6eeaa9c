// The history words: changes (every row each transaction inserted, updated
// or deleted, and the schema changes), changes=TABLE, and history=TABLE:KEY
// (every version of one row), as text, JSON Lines or, for changes=TABLE, CSV.
#pragma once

#include "action/result.h"
#include "decode/inputs.h"

namespace walscope {

// Carries out a history word. failed: an unknown table or a malformed key
// (the run goes on, status 1); fatal: memory ran out.
ActionResult report_history_word(Inputs& inputs, const char* program, const char* text);

}  // namespace walscope
