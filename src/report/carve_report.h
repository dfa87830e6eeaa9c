// The carving words: carve (every table) and carve=TABLE, as text, JSON
// Lines or (carve=TABLE only) CSV.
#pragma once

#include "decode/log/inputs.h"
#include "io/outcome.h"

namespace walscope {

// failed: an unknown table (named with the tables, status 1); fatal: memory
// ran out.
// `table` null: every table; else carve=TABLE's one table.
Outcome report_carve(Inputs& inputs, const char* program, const char* table);

}  // namespace walscope
