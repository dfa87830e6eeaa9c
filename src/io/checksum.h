// The log's running pair of 32-bit sums.
#pragma once

#include <cstdint>

namespace walscope {

struct ChecksumState {
  bool swapped = false;  // true: words are read most significant byte first
  uint32_t s0 = 0;
  uint32_t s1 = 0;
};

// Which loop folds whole blocks: the vector one is used where the processor
// has it. Both give the same sums; tests run each.
enum class ChecksumKernel { portable, vector };
extern ChecksumKernel checksum_kernel;

// Folds `length` bytes into the state; with `start`, first picks the word
// order from the magic in `data` and clears the sums.
void checksum_update(ChecksumState& state, const uint8_t* data, int length, bool start);

// The sums are affine in their start: n units map (s0, s1) to M^n (s0, s1)
// plus what the same units give from zero, so stretches summed apart (on
// another thread) can be joined in order. A jump holds M^n mod 2^32.
struct ChecksumJump {
  uint32_t m00 = 1, m01 = 0, m10 = 0, m11 = 1;
};

// The jump over `units` 8-byte units.
ChecksumJump checksum_jump(uint64_t units);

// The state after a stretch whose sums from zero are (t0, t1) and whose
// length gave `jump`, when the stretch began at `state`.
void checksum_join(ChecksumState& state, const ChecksumJump& jump, uint32_t t0, uint32_t t1);

// What a frame adds to the chain: its first 8 header bytes and its page,
// summed from zero in the given word order.
struct FrameSums {
  uint32_t s0 = 0;
  uint32_t s1 = 0;
};
FrameSums frame_sums(const uint8_t* frame, int page_size, bool swapped);

// The jump over one frame of `page_size` (a partial unit counts whole).
ChecksumJump frame_jump(int page_size);

}  // namespace walscope
