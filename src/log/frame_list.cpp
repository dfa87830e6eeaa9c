/*
 * Prints one line per frame in log order, with a running checksum that marks the frames whose
 * stored checksum does not match.
 */
#include "log/frame_list.h"

#include "dump/output.h"
#include "log/block_reader.h"
#include "log/format.h"
#include "log/settings.h"

namespace walscope {
namespace {

void print_frame_line(int k, const uint8_t* header, bool passes) {
  out_format("Frame %4d: %6d %6d 0x%08x,%08x 0x%08x,%08x %s\n", k,
             static_cast<int32_t>(load_be32(header + kFramePageNumber)),
             static_cast<int32_t>(load_be32(header + kFrameDbSize)),
             load_be32(header + kFrameSalt1), load_be32(header + kFrameSalt2),
             load_be32(header + kFrameChecksum1), load_be32(header + kFrameChecksum2),
             passes ? "" : "cksum-fail");
}

}  // namespace

// On entry state must hold the checksum that frame 1 continues from. An unreadable frame returns
// false; failed output just ends the loop.
bool list_frames(ChecksumState& state) {
  for (int k = 1; k <= frame_count && !out_failed(); ++k) {
    // Header and page image in one read.
    Block frame = read_block(frame_offset(k), kFrameHeaderSize + page_size);
    if (!frame.ok) return false;
    const uint8_t* header = frame.data();
    checksum_update(state, header, kFrameChecksummedBytes, false);
    checksum_update(state, header + kFrameHeaderSize, page_size, false);
    uint32_t c1 = load_be32(header + kFrameChecksum1);
    uint32_t c2 = load_be32(header + kFrameChecksum2);
    print_frame_line(k, header, state.s0 == c1 && state.s1 == c2);
    // Going on from the stored pair, not the computed one, keeps a damaged page image from failing
    // the frames after it.
    state.s0 = c1;
    state.s1 = c2;
  }
  return true;
}

}  // namespace walscope
