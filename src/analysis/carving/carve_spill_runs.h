// The sorted runs of a temporary file, read back and merged a window of
// each at a time: shared by the live set and the place log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "io/syscalls.h"

namespace walscope::candidates {

// One sorted run of a spill file being merged: a window of its records.
template <typename T>
struct RunCursor {
  int64_t next = 0;  // in the file, in records
  uint64_t left = 0;
  std::vector<T> window;
  size_t at = 0;
};

template <typename T>
bool refill(int fd, RunCursor<T>& r, size_t window) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(r.left, window));
  r.window.resize(n);
  r.at = 0;
  if (n == 0) return true;
  int64_t bytes = static_cast<int64_t>(n * sizeof(T));
  if (pread_fully(fd, r.window.data(), n * sizeof(T), r.next * static_cast<int64_t>(sizeof(T))) !=
      bytes)
    return false;
  r.next += static_cast<int64_t>(n);
  r.left -= n;
  return true;
}

// Records appended to a spill file from `at` on, a window at a time.
template <typename T>
struct RunWriter {
  int fd = -1;
  int64_t at = 0;  // in records
  size_t window = 0;
  std::vector<T> out;
  bool flush() {
    if (out.empty()) return true;
    if (!pwrite_fully(fd, out.data(), out.size() * sizeof(T), at * static_cast<int64_t>(sizeof(T))))
      return false;
    at += static_cast<int64_t>(out.size());
    out.clear();
    return true;
  }
  bool put(const T& record) {
    out.push_back(record);
    return out.size() < window || flush();
  }
};

// The runs of `fd` (start and length, in records), each sorted by `less`,
// handed to `take` in one sorted sequence; false when a read or `take`
// failed. Memory: `window` records a run.
template <typename T, typename Less, typename Take>
bool merge_file_runs(int fd, const std::vector<std::pair<int64_t, uint64_t>>& runs, size_t window,
                     Less less, Take take) {
  std::vector<RunCursor<T>> cursors(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    cursors[i].next = runs[i].first;
    cursors[i].left = runs[i].second;
    if (!refill(fd, cursors[i], window)) return false;
  }
  for (;;) {
    size_t least = cursors.size();
    for (size_t i = 0; i < cursors.size(); ++i) {
      const RunCursor<T>& r = cursors[i];
      if (r.at < r.window.size() &&
          (least == cursors.size() ||
           less(r.window[r.at], cursors[least].window[cursors[least].at])))
        least = i;
    }
    if (least == cursors.size()) return true;
    RunCursor<T>& r = cursors[least];
    T record = r.window[r.at++];
    if (r.at == r.window.size() && !refill(fd, r, window)) return false;
    if (!take(record)) return false;
  }
}

inline size_t merge_window(size_t memory, size_t runs) {
  return std::max<size_t>(512, memory / 2 / std::max<size_t>(1, runs));
}

}  // namespace walscope::candidates
