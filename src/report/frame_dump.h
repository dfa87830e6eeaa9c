#pragma once

#include <cstdint>

#include "io/log_file.h"

namespace walscope {

// Offsets, header fields and hex dump of frame k. False when the run must end.
bool dump_frame(const LogFile& log, int k, bool json);

// Sixteen bytes a row: offset, hex pairs, printable characters.
void hex_dump(const uint8_t* image, int size);

}  // namespace walscope
