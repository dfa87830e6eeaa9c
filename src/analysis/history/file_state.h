// Which commit the database file holds: a checkpoint may have run before
// the files were taken, leaving later frames' pages in the file.
#pragma once

#include "decode/log/frame_index.h"
#include "io/database_file.h"

namespace walscope {

// The last applied commit whose every page the database file agrees with,
// when there is evidence it holds later frames; 0 if none. False when a read
// failed or memory ran out (reported).
bool find_newest_in_file(const FrameIndex& index, const DatabaseFile& db, TextEncoding encoding,
                         int& newest);

}  // namespace walscope
