// The carving words: carve (every table) and carve=TABLE, as text, JSON
// Lines or (carve=TABLE only) CSV.
#pragma once

#include "decode/inputs.h"
#include "action/result.h"

namespace walscope {

// carve, or carve=TABLE with a name.
bool is_carve_word(const char* text);
// carve=TABLE: the form --csv can print.
bool is_csv_carve_word(const char* text);

// failed: an unknown table (named with the tables, status 1); fatal: memory
// ran out.
ActionResult report_carve(Inputs& inputs, const char* program, const char* text);

}  // namespace walscope
