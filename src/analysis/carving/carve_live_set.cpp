// The live set: hashes of the rows still live, in memory or spilled to a
// sorted temporary file with a directory of its buckets.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "analysis/carving/carve_candidates.h"
#include "analysis/carving/carve_spill_runs.h"
#include "io/block_reader.h"
#include "io/output.h"
#include "io/private_copy.h"
#include "io/syscalls.h"

namespace walscope::candidates {

// ---- the live set

LiveSet::~LiveSet() {
  if (fd >= 0) sys_close(fd);
}

namespace {

bool live_set_fail(LiveSet& s, const std::string& error) {
  if (!s.failed) {
    if (error.empty()) {
      report_out_of_memory();
    } else {
      err_format("walscope: %s\n", error.c_str());
    }
  }
  s.failed = true;
  return false;
}

bool file_error(LiveSet& s, const char* what) {
  return live_set_fail(
      s, std::string("can't ") + what + " the temporary file of live rows: " + strerror(errno));
}

// Hashes by their value, 16 bits a pass from the lowest: four passes over
// them rather than a comparison sort's twenty, for the cost of a second
// buffer; after the fourth pass they are back in `v`. False when there is
// no memory for the buffer.
bool radix_sort(std::vector<uint64_t>& v) {
  constexpr size_t kDigits = size_t{1} << 16;
  std::unique_ptr<uint64_t[]> buffer(new (std::nothrow) uint64_t[v.size()]);
  std::unique_ptr<uint32_t[]> next(new (std::nothrow) uint32_t[kDigits]);
  if (!buffer || !next) return false;
  uint64_t* from = v.data();
  uint64_t* to = buffer.get();
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(next.get(), next.get() + kDigits, 0);
    for (size_t i = 0; i < v.size(); ++i) ++next[(from[i] >> shift) & 0xffff];
    uint32_t at = 0;
    for (size_t d = 0; d < kDigits; ++d) at += std::exchange(next[d], at);
    for (size_t i = 0; i < v.size(); ++i) to[next[(from[i] >> shift) & 0xffff]++] = from[i];
    std::swap(from, to);
  }
  return true;
}

void sort_unique(std::vector<uint64_t>& v) {
  constexpr size_t kRadixFrom = size_t{1} << 16;
  if (v.size() < kRadixFrom || v.size() > UINT32_MAX || !radix_sort(v))
    std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

int64_t end_of_runs(const LiveSet& s) {
  return s.runs.empty() ? 0 : s.runs.back().first + static_cast<int64_t>(s.runs.back().second);
}

// The hashes held so far, sorted, written as one more run.
bool spill_run(LiveSet& s) {
  if (s.fd < 0) {
    std::string error;
    s.fd = open_private_file(error);
    if (s.fd < 0) return live_set_fail(s, error);
  }
  sort_unique(s.hashes);
  int64_t at = end_of_runs(s);
  if (!pwrite_fully(s.fd, s.hashes.data(), s.hashes.size() * 8, at * 8))
    return file_error(s, "write");
  s.runs.emplace_back(at, s.hashes.size());
  s.hashes.clear();
  return true;
}

// Buckets of about 8 hashes in memory (one cache line to search), of
// about 256 in the file (one read); a directory of at most 2^18 entries.
void size_directory(LiveSet& s) {
  int per_bucket_bits = s.fd >= 0 ? 8 : 3;
  s.bucket_bits = 0;
  while (s.bucket_bits < 18 && (s.count >> (s.bucket_bits + per_bucket_bits)) != 0) ++s.bucket_bits;
  s.directory.assign((size_t{1} << s.bucket_bits) + 1, 0);
}

uint64_t bucket_of(const LiveSet& s, uint64_t h) {
  return s.bucket_bits == 0 ? 0 : h >> (64 - s.bucket_bits);
}

// The directory from the bucket sizes counted into directory[b + 1].
void finish_directory(LiveSet& s) {
  for (size_t b = 1; b < s.directory.size(); ++b) s.directory[b] += s.directory[b - 1];
}

// The runs merged into one sorted sequence after them in the file, each
// hash once, its bucket counted.
bool merge_runs(LiveSet& s) {
  uint64_t bound = 0;
  for (const auto& run : s.runs) bound += run.second;
  s.count = bound;  // at most: sizes the directory
  size_directory(s);
  size_t window = merge_window(s.memory_hashes, s.runs.size());
  s.sorted_at = end_of_runs(s);
  RunWriter<uint64_t> out{s.fd, s.sorted_at, window, {}};
  bool any = false;
  uint64_t last = 0;
  auto take = [&](uint64_t h) {
    if (any && h == last) return true;
    any = true;
    last = h;
    ++s.directory[bucket_of(s, h) + 1];
    return out.put(h);
  };
  if (!merge_file_runs<uint64_t>(s.fd, s.runs, window, std::less<uint64_t>(), take) || !out.flush())
    return file_error(s, "use");
  s.count = static_cast<uint64_t>(out.at - s.sorted_at);
  finish_directory(s);
  return true;
}

// The bucket's hashes [from, to) of the file, into `block`.
bool read_bucket(LiveSet& s, uint64_t from, uint64_t to) {
  s.block.resize(static_cast<size_t>(to - from));
  int64_t bytes = static_cast<int64_t>(s.block.size() * 8);
  if (bytes == 0) return true;
  if (pread_fully(s.fd, s.block.data(), static_cast<size_t>(bytes),
                  (s.sorted_at + static_cast<int64_t>(from)) * 8) != bytes)
    return file_error(s, "read");
  return true;
}

}  // namespace

bool live_set_add(LiveSet& s, uint64_t h) {
  if (s.failed) return false;
  if (s.hashes.size() >= s.memory_hashes && !spill_run(s)) return false;
  // Room for all at once rather than doublings that would hold twice.
  if (s.hashes.capacity() == 0) s.hashes.reserve(s.memory_hashes);
  s.hashes.push_back(nonzero(h));
  return true;
}

bool live_set_seal(LiveSet& s) {
  if (s.failed) return false;
  if (s.fd >= 0) {
    if (!s.hashes.empty() && !spill_run(s)) return false;
    std::vector<uint64_t>().swap(s.hashes);
    return merge_runs(s);
  }
  sort_unique(s.hashes);
  s.count = s.hashes.size();
  size_directory(s);
  for (uint64_t h : s.hashes) ++s.directory[bucket_of(s, h) + 1];
  finish_directory(s);
  return true;
}

bool live_set_has(LiveSet& s, uint64_t h) {
  if (s.count == 0 || s.failed) return false;
  h = nonzero(h);
  uint64_t b = bucket_of(s, h);
  uint64_t from = s.directory[b];
  uint64_t to = s.directory[b + 1];
  if (s.fd < 0)
    return std::binary_search(s.hashes.begin() + static_cast<std::ptrdiff_t>(from),
                              s.hashes.begin() + static_cast<std::ptrdiff_t>(to), h);
  if (!read_bucket(s, from, to)) return false;
  return std::binary_search(s.block.begin(), s.block.end(), h);
}

void live_set_has_many(LiveSet& s, const uint64_t* hashes, int n, bool* found) {
  if (s.fd >= 0 || s.count == 0) {
    for (int k = 0; k < n; ++k) found[k] = live_set_has(s, hashes[k]);
    return;
  }
  for (int k = 0; k < n; ++k) __builtin_prefetch(&s.directory[bucket_of(s, nonzero(hashes[k]))]);
  for (int k = 0; k < n; ++k)
    __builtin_prefetch(&s.hashes[s.directory[bucket_of(s, nonzero(hashes[k]))]]);
  for (int k = 0; k < n; ++k) found[k] = live_set_has(s, hashes[k]);
}

}  // namespace walscope::candidates
