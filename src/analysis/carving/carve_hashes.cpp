// The hashes standing for records and keys, and the set of them.

#include <cstring>
#include <new>

#include "analysis/carving/carve_candidates.h"

namespace walscope::candidates {
namespace {

// Folds bytes and integers into 64-bit hashes and keeps hashes in an open-addressed set whose
// empty slots hold zero. A record's hash grows in layers: its bytes first, then the rowid, then
// the table. The set compares hashes alone, so two inputs that collide count as one.
constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;

}  // namespace

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + kMul + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 32);
}

namespace {

// Four lanes, so the multiplies of neighbouring words overlap.
uint64_t mix_bytes(uint64_t h, std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t lane[4] = {h, h ^ 0x243f6a8885a308d3ULL, h ^ 0x13198a2e03707344ULL,
                      h ^ 0xa4093822299f31d0ULL};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t word;
      memcpy(&word, p + i + 8 * k, 8);
      lane[k] = (lane[k] ^ word) * 0xff51afd7ed558ccdULL;
      lane[k] ^= lane[k] >> 31;
    }
  }
  // The length goes in first, so zero bytes at the end still count although the last word is
  // zero-filled.
  uint64_t out = mix(mix(mix(mix(n, lane[0]), lane[1]), lane[2]), lane[3]);
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, 8);
    out = mix(out, word);
  }
  uint64_t rest = 0;
  // At most 7 bytes are left: 45 bytes make one 32-byte round, one 8-byte word and 5 here.
  memcpy(&rest, p + i, n - i);
  return mix(out, rest);
}

}  // namespace

// A record's values follow from its bytes, and equal values from equal
// bytes: the engine stores each value in its one shortest form.
uint64_t record_hash(std::string_view bytes, bool complete) {
  return mix_bytes(complete ? 0xc0ffee : 0xdecade, bytes);
}

uint64_t row_hash(uint64_t body, bool has_rowid, int64_t rowid) {
  return has_rowid ? mix(body, static_cast<uint64_t>(rowid) ^ 0x7f) : mix(body, 0x3c);
}

uint64_t key_hash(uint64_t row, int table) {
  return mix(row, static_cast<uint64_t>(static_cast<int64_t>(table) + 7));
}

uint64_t nonzero(uint64_t h) {
  return h == 0 ? 1 : h;
}

namespace {

bool hash_set_grow(HashSet& s) {
  // Capacity stays a power of two, which the masks used for probing need.
  uint64_t capacity = s.capacity ? s.capacity * 2 : 1024;
  std::unique_ptr<uint64_t[]> slots(new (std::nothrow) uint64_t[capacity]());
  // The old slots are untouched so far, so a failed growth loses nothing.
  if (!slots) return false;
  for (uint64_t i = 0; i < s.capacity; ++i) {
    uint64_t h = s.slots[i];
    if (h == 0) continue;
    uint64_t at = h & (capacity - 1);
    while (slots[at] != 0) at = (at + 1) & (capacity - 1);
    slots[at] = h;
  }
  s.slots = std::move(slots);
  s.capacity = capacity;
  return true;
}

}  // namespace

bool hash_set_add(HashSet& s, uint64_t h) {
  h = nonzero(h);
  // At most half the slots fill, so every probe meets an empty one: at 1024 slots, an add with 512
  // used grows first, even for a duplicate.
  if ((s.used + 1) * 2 > s.capacity && !hash_set_grow(s)) return false;
  uint64_t at = h & (s.capacity - 1);
  while (s.slots[at] != 0 && s.slots[at] != h) at = (at + 1) & (s.capacity - 1);
  if (s.slots[at] == 0) ++s.used;
  s.slots[at] = h;
  return true;
}

bool hash_set_has(const HashSet& s, uint64_t h) {
  // Before the first add there are no slots to probe.
  if (s.capacity == 0) return false;
  h = nonzero(h);
  for (uint64_t at = h & (s.capacity - 1); s.slots[at] != 0; at = (at + 1) & (s.capacity - 1))
    if (s.slots[at] == h) return true;
  return false;
}

}  // namespace walscope::candidates
