// What the check of the --db file found, said before any word uses it.
#pragma once

#include "decode/log/inputs.h"

namespace walscope {

enum class DatabaseCheck { usable, unusable, failed };

// A file that cannot be the database ends the run (unusable, said why);
// evidence that it is another database's is a warning on standard error,
// under --json a finding object of kind db_mismatch. `failed`: memory ran
// out or the log could not be read (reported).
DatabaseCheck check_database_file(const char* program, const char* path, Inputs& inputs);

}  // namespace walscope
