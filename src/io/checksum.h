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

}  // namespace walscope
