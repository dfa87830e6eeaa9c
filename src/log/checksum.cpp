#include "log/checksum.h"

#include <bit>
#include <cstring>

#include "log/format.h"

namespace walscope {
namespace {

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t word;
  memcpy(&word, p, 4);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

template <bool kSwapped>
void fold_units(ChecksumState& state, const uint8_t* data, size_t units) {
  uint32_t s0 = state.s0;
  uint32_t s1 = state.s1;
  for (size_t i = 0; i < units; ++i, data += 8) {
    uint32_t x0 = load_le32(data);
    uint32_t x1 = load_le32(data + 4);
    if constexpr (kSwapped) {
      x0 = __builtin_bswap32(x0);
      x1 = __builtin_bswap32(x1);
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
  state.s0 = s0;
  state.s1 = s1;
}

void fold(ChecksumState& state, const uint8_t* data, size_t units) {
  if (state.swapped) {
    fold_units<true>(state, data, units);
  } else {
    fold_units<false>(state, data, units);
  }
}

}  // namespace

void checksum_update(ChecksumState& state, const uint8_t* data, int length, bool start) {
  if (start) {
    state.swapped = length < 4 || memcmp(data, kNativeMagic, 4) != 0;
    state.s0 = 0;
    state.s1 = 0;
  }
  if (length <= 0) return;
  size_t whole = static_cast<size_t>(length) / 8;
  fold(state, data, whole);
  // A page size that is not a multiple of 8 leaves a partial unit: it is
  // folded in as if padded with zero bytes, so damage there still shows.
  size_t rest = static_cast<size_t>(length) % 8;
  if (rest != 0) {
    uint8_t unit[8] = {};
    memcpy(unit, data + whole * 8, rest);
    fold(state, unit, 1);
  }
}

}  // namespace walscope
