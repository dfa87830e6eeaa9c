/*
 * Checks one frame per call; the caller seeds `state` and passes frames in order, since each
 * verdict starts from the sums the previous call left.
 */
#include "decode/log/chain.h"

#include "io/format.h"

namespace walscope {

bool read_chain_frame(const LogFile& log, int k, ChecksumState& state, ChainFrame& out) {
  out.frame = k;
  out.bytes = read_block(log, frame_offset(log, k), kFrameHeaderSize + log.page_size);
  if (!out.bytes.ok) return false;
  const uint8_t* header = out.bytes.data();
  checksum_update(state, header, kFrameChecksummedBytes, false);
  checksum_update(state, header + kFrameHeaderSize, log.page_size, false);
  uint32_t c1 = load_be32(header + kFrameChecksum1);
  uint32_t c2 = load_be32(header + kFrameChecksum2);
  out.chain_ok = state.s0 == c1 && state.s1 == c2;
  // Taken even on a mismatch, so damage in one page fails that frame alone.
  state.s0 = c1;
  state.s1 = c2;
  return true;
}

}  // namespace walscope
