/*
 * Computes a running checksum of two 32-bit sums over 8-byte units, modulo 2^32. checksum_update
 * passes whole units to fold, which selects the byte order; fold_any gives full blocks to AVX2
 * where it is selected and present, and fold_units takes the rest. The faster paths rely on each
 * step being linear: a stretch of data can be summed from zero on its own and joined later through
 * a matrix power. frame_sums, frame_jump and checksum_join open the same route to callers,
 * provided the joins follow the order of the data.
 */
#include "io/checksum.h"

#include <bit>
#include <cstring>

#include "io/format.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace walscope {

// Selects speed only, as the sums are the same either way. Any value other than `vector` leaves
// all the work to the scalar chains.
ChecksumKernel checksum_kernel = ChecksumKernel::vector;

namespace {

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t word;
  // memcpy allows `p` to have any alignment.
  memcpy(&word, p, 4);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

template <bool kSwapped>
inline uint32_t load_word(const uint8_t* p) {
  uint32_t word = load_le32(p);
  if constexpr (kSwapped) word = __builtin_bswap32(word);
  return word;
}

template <bool kSwapped>
inline void fold_unit(uint32_t& s0, uint32_t& s1, const uint8_t* unit) {
  s0 += load_word<kSwapped>(unit) + s1;
  // Uses the s0 just updated, which is where the second matrix row [1 2] comes from; swapping the
  // two lines would change the checksum.
  s1 += load_word<kSwapped>(unit + 4) + s0;
}

// One unit maps (s0, s1) to M (s0, s1) + (x0, x0 + x1) with M = [1 1; 1 2].
using StepMatrix = ChecksumJump;

StepMatrix multiply(const StepMatrix& a, const StepMatrix& b) {
  return {a.m00 * b.m00 + a.m01 * b.m10, a.m00 * b.m01 + a.m01 * b.m11,
          a.m10 * b.m00 + a.m11 * b.m10, a.m10 * b.m01 + a.m11 * b.m11};
}

// Raises the step matrix to the n-th power by repeated squaring: n = 5 is binary 101, so the
// result is M times M^4. n = 0 gives the identity, which leaves sums unchanged.
StepMatrix step_power(uint64_t n) {
  StepMatrix result{1, 0, 0, 1};
  StepMatrix square{1, 1, 1, 2};
  for (; n > 0; n >>= 1, square = multiply(square, square)) {
    if (n & 1) result = multiply(result, square);
  }
  return result;
}

void advance(uint32_t& s0, uint32_t& s1, const StepMatrix& m, uint32_t t0, uint32_t t1) {
  // Held in n0 because the next line still needs the old s0.
  uint32_t n0 = m.m00 * s0 + m.m01 * s1 + t0;
  s1 = m.m10 * s0 + m.m11 * s1 + t1;
  s0 = n0;
}

// The serial chain costs a few cycles per unit; four independent chains over
// the four quarters of the data run side by side and are joined at the end.
template <bool kSwapped>
void fold_units(ChecksumState& state, const uint8_t* data, size_t units) {
  constexpr size_t kChains = 4;
  size_t quarter = units / kChains;
  uint32_t a0 = state.s0, a1 = state.s1;
  // Below 64 units the plain loop does everything, sparing short runs the matrix power and the
  // joins.
  if (quarter >= 16) {
    const size_t stride = quarter * 8;
    // Only the first chain starts from the running state. The others start from zero, and their
    // totals are added once the sums before them have been carried forward.
    uint32_t b0 = 0, b1 = 0, c0 = 0, c1 = 0, d0 = 0, d1 = 0;
    for (const uint8_t *p = data, *end = data + stride; p < end; p += 8) {
      fold_unit<kSwapped>(a0, a1, p);
      fold_unit<kSwapped>(b0, b1, p + stride);
      fold_unit<kSwapped>(c0, c1, p + 2 * stride);
      fold_unit<kSwapped>(d0, d1, p + 3 * stride);
    }
    StepMatrix m = step_power(quarter);
    // The joins must go in data order: each carries everything so far over one quarter, then adds
    // that quarter's own sums.
    advance(a0, a1, m, b0, b1);
    advance(a0, a1, m, c0, c1);
    advance(a0, a1, m, d0, d1);
    data += kChains * stride;
    units -= kChains * quarter;
  }
  // Takes what four equal quarters leave over: 70 units make quarters of 17, with 2 units left
  // here.
  for (size_t i = 0; i < units; ++i, data += 8) fold_unit<kSwapped>(a0, a1, data);
  state.s0 = a0;
  state.s1 = a1;
}

#if defined(__x86_64__)
// Blocks of 128 units: each sum is a dot product of the block's words with
// Fibonacci numbers (mod 2^32), since M^k = [F(2k-1) F(2k); F(2k) F(2k+1)].
// Word j of a block of B units weighs F(2B-1-j) in s0 and F(2B-j) in s1.
constexpr size_t kBlockUnits = 128;
constexpr size_t kBlockWords = 2 * kBlockUnits;

struct BlockWeights {
  alignas(32) uint32_t s0[kBlockWords];
  // The 32-byte alignment is required by the aligned loads in fold_blocks_avx2, which step through
  // the weights 64 bytes at a time.
  alignas(32) uint32_t s1[kBlockWords];
  StepMatrix across;  // M^B: carries the sums over one block
};

constexpr BlockWeights make_weights() {
  BlockWeights w{};
  uint32_t fib[kBlockWords + 2] = {0, 1};
  // The numbers wrap modulo 2^32, which does no harm because the sums wrap the same way.
  for (size_t i = 2; i < kBlockWords + 2; ++i) fib[i] = fib[i - 1] + fib[i - 2];
  for (size_t j = 0; j < kBlockWords; ++j) {
    // The last word, j = 255, weighs F(0) = 0 in s0 and F(1) = 1 in s1, just as fold_unit adds a
    // unit's second word to s1 alone.
    w.s0[j] = fib[kBlockWords - 1 - j];
    w.s1[j] = fib[kBlockWords - j];
  }
  w.across = {fib[kBlockWords - 1], fib[kBlockWords], fib[kBlockWords], fib[kBlockWords + 1]};
  return w;
}

constexpr BlockWeights kWeights = make_weights();

__attribute__((target("avx2"))) uint32_t horizontal_sum(__m256i v) {
  // Adds the 8 lanes by halving: 8 to 4 here, then 2, then 1.
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4e));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// Folds as many full 128-unit blocks as fit and returns the units consumed, leaving the remainder
// to the caller. It may run only after avx2_available has said yes, since the instructions fault
// on a processor without them.
template <bool kSwapped>
__attribute__((target("avx2"))) size_t fold_blocks_avx2(uint32_t& s0, uint32_t& s1,
                                                        const uint8_t* data, size_t units) {
  // Reverses the bytes of each 32-bit word. The pattern appears twice because the shuffle works on
  // each 16-byte half separately.
  const __m256i to_big_endian =
      _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                       11, 10, 9, 8, 15, 14, 13, 12);
  size_t blocks = units / kBlockUnits;
  for (size_t b = 0; b < blocks; ++b, data += kBlockUnits * 8) {
    // Two accumulators per sum keep more multiplies in flight.
    __m256i acc0 = _mm256_setzero_si256(), acc0b = acc0, acc1 = acc0, acc1b = acc0;
    for (size_t j = 0; j < kBlockWords; j += 16) {
      __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 4 * j));
      __m256i more = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 4 * j + 32));
      if constexpr (kSwapped) {
        words = _mm256_shuffle_epi8(words, to_big_endian);
        more = _mm256_shuffle_epi8(more, to_big_endian);
      }
      const auto* w0 = reinterpret_cast<const __m256i*>(kWeights.s0 + j);
      const auto* w1 = reinterpret_cast<const __m256i*>(kWeights.s1 + j);
      acc0 = _mm256_add_epi32(acc0, _mm256_mullo_epi32(words, _mm256_load_si256(w0)));
      acc1 = _mm256_add_epi32(acc1, _mm256_mullo_epi32(words, _mm256_load_si256(w1)));
      acc0b = _mm256_add_epi32(acc0b, _mm256_mullo_epi32(more, _mm256_load_si256(w0 + 1)));
      acc1b = _mm256_add_epi32(acc1b, _mm256_mullo_epi32(more, _mm256_load_si256(w1 + 1)));
    }
    acc0 = _mm256_add_epi32(acc0, acc0b);
    acc1 = _mm256_add_epi32(acc1, acc1b);
    // Carries the sums so far over the whole block and adds the block's own, so blocks have to be
    // taken in order.
    advance(s0, s1, kWeights.across, horizontal_sum(acc0), horizontal_sum(acc1));
  }
  return blocks * kBlockUnits;
}

bool avx2_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

template <bool kSwapped>
void fold_any(ChecksumState& state, const uint8_t* data, size_t units) {
#if defined(__x86_64__)
  if (checksum_kernel == ChecksumKernel::vector && avx2_available()) {
    size_t done = fold_blocks_avx2<kSwapped>(state.s0, state.s1, data, units);
    data += done * 8;
    units -= done;
  }
#endif
  fold_units<kSwapped>(state, data, units);
}

void fold(ChecksumState& state, const uint8_t* data, size_t units) {
  if (state.swapped) {
    fold_any<true>(state, data, units);
  } else {
    fold_any<false>(state, data, units);
  }
}

}  // namespace

void checksum_update(ChecksumState& state, const uint8_t* data, int length, bool start) {
  if (start) {
    // The byte order is decided only at the start and then kept in the state, so the first call
    // must be given the bytes that begin with the magic.
    state.swapped = length < 4 || memcmp(data, kNativeMagic, 4) != 0;
    state.s0 = 0;
    state.s1 = 0;
  }
  if (length <= 0) return;
  size_t whole = static_cast<size_t>(length) / 8;
  // Calls can be chained over split data, but only the last part may have a length that is not a
  // multiple of 8, or padding would land in the middle.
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

ChecksumJump checksum_jump(uint64_t units) {
  return step_power(units);
}

// t0 and t1 are the sums of the following data computed from zero, and `jump` must cover exactly
// that data's units.
void checksum_join(ChecksumState& state, const ChecksumJump& jump, uint32_t t0, uint32_t t1) {
  advance(state.s0, state.s1, jump, t0, t1);
}

FrameSums frame_sums(const uint8_t* frame, int page_size, bool swapped) {
  // Starts from zero instead of the preceding frame's sums, so frames can be summed in any order
  // before being joined.
  ChecksumState sums{swapped, 0, 0};
  checksum_update(sums, frame, kFrameChecksummedBytes, false);
  checksum_update(sums, frame + kFrameHeaderSize, page_size, false);
  return {sums.s0, sums.s1};
}

ChecksumJump frame_jump(int page_size) {
  // Rounds up to match the padded unit in checksum_update: a 100-byte page is 12 whole units and
  // one padded, 13 in all.
  uint64_t page_units = page_size > 0 ? (static_cast<uint64_t>(page_size) + 7) / 8 : 0;
  return checksum_jump(kFrameChecksummedBytes / 8 + page_units);
}

}  // namespace walscope
