// The running checksum chain of the log, frame by frame, as the default
// report lists it: each frame summed on from the stored sums of the one
// before, whatever that frame's own verdict.
#pragma once

#include <cstdint>

#include "io/block_reader.h"
#include "io/checksum.h"

namespace walscope {

struct ChainFrame {
  int frame = 0;
  Block bytes;  // header and page image, in one read
  bool chain_ok = false;
  const uint8_t* header() const { return bytes.data(); }
};

// Frame k's verdict: its header and page folded into `state`, the sums
// compared with the stored ones; `state` then continues from those. False
// when memory ran out (reported).
bool read_chain_frame(const LogFile& log, int k, ChecksumState& state, ChainFrame& out);

}  // namespace walscope
