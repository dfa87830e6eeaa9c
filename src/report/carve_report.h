// The carving words: carve (every table) and carve=TABLE, as text, JSON
// Lines or (carve=TABLE only) CSV.
#pragma once

#include "action/result.h"
#include "decode/inputs.h"

namespace walscope {

// failed: an unknown table (named with the tables, status 1); fatal: memory
// ran out.
ActionResult report_carve(Inputs& inputs, const char* program, const char* text);

}  // namespace walscope
