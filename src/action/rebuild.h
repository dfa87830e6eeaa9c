// The database a reader would see, written to a new file. Neither the log
// nor the database file is written.
#pragma once

#include "io/outcome.h"

namespace walscope {

struct Inputs;

// Writes OUT: the --db file (or zeros) with each current frame's image
// written over its page, cut or filled to the size of the last applied commit.
// The snapshot at the commit --end leaves, else at the last valid commit.
Outcome rebuild_database(const char* program, const char* out, Inputs& inputs);

// On standard error: the database file holds frame `frame` (from the index:
// frames up to its backfill), so the state at `end` is not exact.
void warn_database_newer(const Inputs& inputs, int frame, int end);

}  // namespace walscope
