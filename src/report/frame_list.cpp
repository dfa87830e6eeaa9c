/*
 * Walks the log from frame 1 to frame_count and prints one line or JSON object per frame with its
 * chain verdict. One ChecksumState is handed from frame to frame through read_chain_frame, so the
 * frames are read in ascending order.
 */
#include "report/frame_list.h"

#include "decode/log/chain.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"

namespace walscope {
namespace {

// "Frame %4d: %6d %6d 0x%08x,%08x 0x%08x,%08x %s\n", built in place: this
// line is printed once per frame of what may be a multi-gigabyte log.
void print_frame_line(int k, const uint8_t* header, bool passes) {
  // The longest line stays under 100 bytes, even with each decimal at 11 characters and the
  // cksum-fail ending.
  char* start = out_reserve(128);
  char* p = put_text(start, "Frame ");
  p = put_decimal(p, k, 4);
  p = put_text(p, ": ");
  // Signed like the %6d it stands for: a stored value of 0x80000000 or more prints as negative.
  p = put_decimal(p, static_cast<int32_t>(load_be32(header + kFramePageNumber)), 6);
  *p++ = ' ';
  p = put_decimal(p, static_cast<int32_t>(load_be32(header + kFrameDbSize)), 6);
  // Each pass prints a pair and relies on the second word lying 4 bytes after the first: the
  // salts, then the checksums.
  for (int field : {kFrameSalt1, kFrameChecksum1}) {
    p = put_text(p, " 0x");
    p = put_hex(p, load_be32(header + field), 8);
    *p++ = ',';
    p = put_hex(p, load_be32(header + field + 4), 8);
  }
  p = put_text(p, passes ? " \n" : " cksum-fail\n");
  out_commit(static_cast<size_t>(p - start));
}

struct ChainLine {
  int frame;
  const uint8_t* header;
  bool chain_ok;
};
using JChain = JsonOf<ChainLine>;
constexpr JChain::Field kChainJsonFields[] = {
    JChain::integer<&ChainLine::frame>("frame"),
    JChain::members([](JsonOut& out, auto& l) { json_put_frame_header(out, l.header); }),
    JChain::boolean<&ChainLine::chain_ok>("chain_ok"),
};
constexpr JsonObject<ChainLine> kChainJson{"chain", kChainJsonFields};

}  // namespace

bool list_frames(const LogFile& log, ChecksumState& state, bool json) {
  ChainFrame frame;
  // Failed output ends the loop early but still returns true; false is kept for a frame that could
  // not be read.
  for (int k = 1; k <= log.frame_count && !out_failed(); ++k) {
    if (!read_chain_frame(log, k, state, frame)) return false;
    if (json) {
      json_line<kChainJson>(ChainLine{k, frame.header(), frame.chain_ok});
    } else {
      print_frame_line(k, frame.header(), frame.chain_ok);
    }
  }
  return true;
}

}  // namespace walscope
