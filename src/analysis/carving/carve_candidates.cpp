#include "analysis/carving/carve_candidates.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "io/block_reader.h"
#include "io/output.h"
#include "io/private_copy.h"
#include "io/syscalls.h"

namespace walscope::candidates {
namespace {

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
  uint64_t out = mix(mix(mix(mix(n, lane[0]), lane[1]), lane[2]), lane[3]);
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, 8);
    out = mix(out, word);
  }
  uint64_t rest = 0;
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
  uint64_t capacity = s.capacity ? s.capacity * 2 : 1024;
  std::unique_ptr<uint64_t[]> slots(new (std::nothrow) uint64_t[capacity]());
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
  if ((s.used + 1) * 2 > s.capacity && !hash_set_grow(s)) return false;
  uint64_t at = h & (s.capacity - 1);
  while (s.slots[at] != 0 && s.slots[at] != h) at = (at + 1) & (s.capacity - 1);
  if (s.slots[at] == 0) ++s.used;
  s.slots[at] = h;
  return true;
}

bool hash_set_has(const HashSet& s, uint64_t h) {
  if (s.capacity == 0) return false;
  h = nonzero(h);
  for (uint64_t at = h & (s.capacity - 1); s.slots[at] != 0; at = (at + 1) & (s.capacity - 1))
    if (s.slots[at] == h) return true;
  return false;
}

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

size_t merge_window(size_t memory, size_t runs) {
  return std::max<size_t>(512, memory / 2 / std::max<size_t>(1, runs));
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

namespace {

bool entry_table_grow(EntryTable& t) {
  uint64_t capacity = t.capacity ? t.capacity * 2 : 1024;
  std::unique_ptr<uint32_t[]> slots(new (std::nothrow) uint32_t[capacity]);
  if (!slots) return false;
  std::fill(slots.get(), slots.get() + capacity, kNone);
  for (uint32_t i = 0; i < t.entries.size(); ++i) {
    uint64_t at = key_hash(t.entries[i].row, t.entries[i].table) & (capacity - 1);
    while (slots[at] != kNone) at = (at + 1) & (capacity - 1);
    slots[at] = i;
  }
  t.slots = std::move(slots);
  t.capacity = capacity;
  return true;
}

}  // namespace

uint32_t entry_find(const EntryTable& t, uint64_t row, int table) {
  if (t.capacity == 0) return kNone;
  for (uint64_t at = key_hash(row, table) & (t.capacity - 1); t.slots[at] != kNone;
       at = (at + 1) & (t.capacity - 1)) {
    const Entry& e = t.entries[t.slots[at]];
    if (e.row == row && e.table == table) return t.slots[at];
  }
  return kNone;
}

bool EntryList::push_back(const Entry& e) {
  if ((count & (kBlock - 1)) == 0 && (count >> kBlockBits) == blocks.size()) {
    std::unique_ptr<Entry[]> block(new (std::nothrow) Entry[kBlock]);
    if (!block) return false;
    blocks.push_back(std::move(block));
  }
  (*this)[count++] = e;
  return true;
}

uint32_t entry_add(EntryTable& t, uint64_t row, int table) {
  if ((t.entries.size() + 1) * 2 > t.capacity && !entry_table_grow(t)) return kNone;
  Entry e;
  e.row = row;
  e.table = table;
  if (!t.entries.push_back(e)) return kNone;
  uint64_t at = key_hash(row, table) & (t.capacity - 1);
  while (t.slots[at] != kNone) at = (at + 1) & (t.capacity - 1);
  auto i = static_cast<uint32_t>(t.entries.size() - 1);
  t.slots[at] = i;
  return i;
}

bool same_place(const Place& a, const Place& b) {
  return a.frame == b.frame && a.page == b.page && a.offset == b.offset;
}

// ---- the place log

PlaceLog::~PlaceLog() {
  if (fd >= 0) sys_close(fd);
}

namespace {

constexpr size_t kPlaceIndexStep = 256;

bool place_log_fail(PlaceLog& log, const std::string& error) {
  if (!log.failed) err_format("walscope: %s\n", error.c_str());
  log.failed = true;
  return false;
}

bool place_file_error(PlaceLog& log, const char* what) {
  return place_log_fail(log, std::string("can't ") + what +
                                 " the temporary file of carved places: " + strerror(errno));
}

int64_t end_of_place_runs(const PlaceLog& log) {
  return log.runs.empty() ? 0
                          : log.runs.back().first + static_cast<int64_t>(log.runs.back().second);
}

// The records held, written as one more run (sorted later, when grouped).
bool spill_places(PlaceLog& log) {
  if (log.fd < 0) {
    std::string error;
    log.fd = open_private_file(error);
    if (log.fd < 0) return place_log_fail(log, error);
  }
  int64_t at = end_of_place_runs(log);
  if (!pwrite_fully(log.fd, log.records.data(), log.records.size() * sizeof(PlaceRecord),
                    at * static_cast<int64_t>(sizeof(PlaceRecord))))
    return place_file_error(log, "write");
  log.runs.emplace_back(at, log.records.size());
  log.records.clear();
  return true;
}

// The order places are reported in: by entry, then the frames in order,
// then the database file, each by page and offset.
bool place_less(const PlaceRecord& a, const PlaceRecord& b) {
  // Frames are 1..2^31 - 1 and offsets within a page: two words compare it all.
  auto high = [](const PlaceRecord& r) {
    auto frame = static_cast<uint32_t>(r.place.frame);
    return (uint64_t{r.entry} << 32) | (frame == 0 ? uint32_t{1} << 31 : frame - 1);
  };
  auto low = [](const PlaceRecord& r) {
    return (uint64_t{r.place.page} << 32) | static_cast<uint32_t>(r.place.offset);
  };
  uint64_t ha = high(a);
  uint64_t hb = high(b);
  return ha != hb ? ha < hb : low(a) < low(b);
}

uint32_t root_of(const EntryTable& t, uint32_t entry) {
  while (t.entries[entry].merged_into != kNone) entry = t.entries[entry].merged_into;
  return entry;
}

void sort_places(PlaceRecord* from, PlaceRecord* to) {
  // Most entries have a place or two: an insertion sort for those.
  if (to - from <= 8) {
    for (PlaceRecord* i = from + 1; i < to; ++i)
      for (PlaceRecord* j = i; j > from && place_less(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
    return;
  }
  // Through a lambda, so that the comparison is inlined. Places come in
  // the order the sources are read, so many already are in order.
  auto less = [](const PlaceRecord& a, const PlaceRecord& b) { return place_less(a, b); };
  if (!std::is_sorted(from, to, less)) std::sort(from, to, less);
}

// In place by entry, from a count of each, then each entry's few places
// sorted: cheaper than one sort of them all. Memory: 8 bytes an entry.
bool sort_by_entry(std::vector<PlaceRecord>& records, size_t entries) {
  std::unique_ptr<uint32_t[]> next(new (std::nothrow) uint32_t[entries + 1]());
  std::unique_ptr<uint32_t[]> end(new (std::nothrow) uint32_t[entries]);
  if (!next || !end) return false;
  for (const PlaceRecord& r : records) ++next[r.entry + 1];
  for (size_t e = 1; e <= entries; ++e) next[e] += next[e - 1];
  for (size_t e = 0; e < entries; ++e) end[e] = next[e + 1];
  for (size_t e = 0; e < entries; ++e) {
    while (next[e] < end[e]) {
      PlaceRecord r = records[next[e]];
      while (r.entry != e) std::swap(r, records[next[r.entry]++]);
      records[next[e]++] = r;
    }
  }
  for (size_t from = 0; from < records.size();) {
    size_t to = from + 1;
    while (to < records.size() && records[to].entry == records[from].entry) ++to;
    if (to - from > 1) sort_places(records.data() + from, records.data() + to);
    from = to;
  }
  return true;
}

// `whole`: these are all the places, not a run of them, so a count of each
// entry is worth its memory.
void group_in_memory(const EntryTable& t, std::vector<PlaceRecord>& records, bool whole) {
  for (PlaceRecord& r : records) r.entry = root_of(t, r.entry);
  if (!whole || !sort_by_entry(records, t.entries.size()))
    sort_places(records.data(), records.data() + records.size());
}

// Each run read, grouped and written back, then the runs merged after them.
bool group_spilled(EntryTable& t) {
  PlaceLog& log = t.places;
  if (!log.records.empty() && !spill_places(log)) return false;
  std::vector<PlaceRecord>().swap(log.records);
  std::vector<PlaceRecord> run;
  for (const auto& [at, size] : log.runs) {
    run.resize(static_cast<size_t>(size));
    auto bytes = static_cast<int64_t>(size * sizeof(PlaceRecord));
    int64_t offset = at * static_cast<int64_t>(sizeof(PlaceRecord));
    if (pread_fully(log.fd, run.data(), static_cast<size_t>(bytes), offset) != bytes)
      return place_file_error(log, "read");
    group_in_memory(t, run, false);
    if (!pwrite_fully(log.fd, run.data(), static_cast<size_t>(bytes), offset))
      return place_file_error(log, "write");
  }
  std::vector<PlaceRecord>().swap(run);
  size_t window = merge_window(log.memory_places, log.runs.size());
  log.grouped_at = end_of_place_runs(log);
  RunWriter<PlaceRecord> out{log.fd, log.grouped_at, window, {}};
  uint64_t merged = 0;
  auto take = [&](const PlaceRecord& r) {
    if (merged++ % kPlaceIndexStep == 0) log.index.push_back(r.entry);
    return out.put(r);
  };
  if (!merge_file_runs<PlaceRecord>(log.fd, log.runs, window, place_less, take) || !out.flush())
    return place_file_error(log, "use");
  return true;
}

void take_places(const PlaceRecord* from, const PlaceRecord* to, uint32_t root,
                 const Place& leave_out, bool& left_out, std::vector<Place>& out) {
  for (const PlaceRecord* r = from; r != to; ++r) {
    if (r->entry != root) continue;
    if (!left_out && same_place(r->place, leave_out)) {
      left_out = true;
      continue;
    }
    out.push_back(r->place);
  }
}

}  // namespace

bool append_place(EntryTable& t, uint32_t entry, const Place& p) {
  Entry& e = t.entries[entry];
  if (e.last != kNone && same_place(e.last_place, p)) return true;
  PlaceLog& log = t.places;
  if (log.failed) return false;
  if (log.count >= kNone) return place_log_fail(log, "too many carved places");
  if (log.records.size() >= log.memory_places && !spill_places(log)) return false;
  // Room for all at once rather than doublings that would hold twice.
  if (log.records.capacity() == 0) log.records.reserve(log.memory_places);
  log.records.push_back({entry, p});
  e.last = static_cast<uint32_t>(log.count++);
  e.last_place = p;
  return true;
}

bool group_places(EntryTable& t) {
  PlaceLog& log = t.places;
  if (log.failed) return false;
  log.grouped = true;
  if (log.fd < 0) {
    group_in_memory(t, log.records, true);
    return true;
  }
  return group_spilled(t);
}

bool places_of(EntryTable& t, uint32_t root, const Place& leave_out, std::vector<Place>& out) {
  out.clear();
  PlaceLog& log = t.places;
  bool left_out = false;
  PlaceRecord key{root, {}};
  auto by_entry = [](const PlaceRecord& a, const PlaceRecord& b) { return a.entry < b.entry; };
  if (log.fd < 0) {
    auto range = std::equal_range(log.records.begin(), log.records.end(), key, by_entry);
    take_places(log.records.data() + (range.first - log.records.begin()),
                log.records.data() + (range.second - log.records.begin()), root, leave_out,
                left_out, out);
    return true;
  }
  // The block before the first index entry at or past `root` may hold its first places.
  size_t slot = static_cast<size_t>(std::lower_bound(log.index.begin(), log.index.end(), root) -
                                    log.index.begin());
  uint64_t at = (slot == 0 ? 0 : slot - 1) * kPlaceIndexStep;
  for (; at < log.count; at += kPlaceIndexStep) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPlaceIndexStep, log.count - at));
    log.block.resize(n);
    auto bytes = static_cast<int64_t>(n * sizeof(PlaceRecord));
    if (pread_fully(log.fd, log.block.data(), static_cast<size_t>(bytes),
                    (log.grouped_at + static_cast<int64_t>(at)) *
                        static_cast<int64_t>(sizeof(PlaceRecord))) != bytes)
      return place_file_error(log, "read");
    take_places(log.block.data(), log.block.data() + n, root, leave_out, left_out, out);
    if (log.block.back().entry > root) break;
  }
  return true;
}

uint8_t rank_of(bool complete, CarveArea area) {
  return static_cast<uint8_t>((complete ? 0 : 8) + static_cast<int>(area));
}

RecordStore::~RecordStore() {
  if (fd >= 0) sys_close(fd);
}

std::string_view stored_record(RecordStore& st, const Entry& e) {
  if (st.chunks[e.stored_chunk])
    return std::string_view(st.chunks[e.stored_chunk].get() + e.stored_offset, e.stored_length);
  st.read.resize(e.stored_length);
  auto length = static_cast<int64_t>(e.stored_length);
  if (pread_fully(st.fd, st.read.data(), e.stored_length,
                  st.file_at[e.stored_chunk] + e.stored_offset) != length) {
    if (!st.failed)
      err_format("walscope: can't read the temporary file of carved records: %s\n",
                 strerror(errno));
    st.failed = true;
    return {};
  }
  return st.read;
}

namespace {

// The chunk filled last, once the memory part is spent, goes to the file.
bool spill_full_chunk(RecordStore& st) {
  if (st.chunks.empty() || st.held <= st.memory) return true;
  size_t last = st.chunks.size() - 1;
  std::string error;
  if (st.fd < 0) st.fd = open_private_file(error);
  if (st.fd < 0 || !pwrite_fully(st.fd, st.chunks[last].get(), st.chunk_used, st.file_end))
    return false;
  st.file_at[last] = st.file_end;
  st.file_end += static_cast<int64_t>(st.chunk_used);
  st.chunks[last].reset();
  st.held -= st.chunk_size;
  return true;
}

// Room for `size` more bytes: within the budget, the last chunk written
// out when the memory part is spent, a new chunk when the last is full.
bool make_room(RecordStore& st, size_t size) {
  if (st.used + size > kStoreBudget) return false;
  if (!st.chunks.empty() && st.chunk_used + size <= st.chunk_size) return true;
  if (!spill_full_chunk(st)) return false;
  size_t chunk_size = std::max(st.chunk, size);
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[chunk_size]);
  if (!chunk) return false;
  st.chunks.push_back(std::move(chunk));
  st.file_at.push_back(-1);
  st.chunk_size = chunk_size;
  st.chunk_used = 0;
  st.used += chunk_size;
  st.held += chunk_size;
  return true;
}

}  // namespace

void store_record(RecordStore& st, Entry& e, std::string_view bytes) {
  e.stored = false;
  // Once one copy is refused (the budget spent, the file or memory failed)
  // none after it is stored: stored records are printed before the others
  // of their source, so all of them must have been found before all of
  // those. The second pass finds the others again, so nothing is lost.
  if (st.refused) return;
  if (!make_room(st, bytes.size())) {
    st.refused = true;
    return;
  }
  memcpy(st.chunks.back().get() + st.chunk_used, bytes.data(), bytes.size());
  e.stored_chunk = static_cast<uint32_t>(st.chunks.size() - 1);
  e.stored_offset = static_cast<uint32_t>(st.chunk_used);
  e.stored_length = static_cast<uint32_t>(bytes.size());
  st.chunk_used += bytes.size();
  e.stored = true;
}

namespace {

// The places follow when grouped (by the entry each ends in); the best copy
// now.
void move_places(EntryTable& t, Entry& from, uint32_t into) {
  Entry& d = t.entries[into];
  if (from.rank < d.rank) {
    d.rank = from.rank;
    d.best = from.best;
    d.best_place = from.best_place;
    d.origin = from.origin;
    d.stored = from.stored;
    d.stored_chunk = from.stored_chunk;
    d.stored_offset = from.stored_offset;
    d.stored_length = from.stored_length;
  }
}

}  // namespace

void merge_cut_records(EntryTable& t, RecordStore& st) {
  // Whole copies by table, rowid and bytes: those a cut copy begins follow
  // the place its bytes would sort at, so each cut copy costs a search.
  // Their bytes are copied out, as a stored copy may lie in the file.
  struct Whole {
    int32_t table;
    int64_t rowid;
    std::string bytes;
    uint32_t entry;
  };
  auto comparable = [](const Entry& e) {
    return e.has_rowid && e.table >= 0 && e.stored && e.merged_into == kNone;
  };
  // Only the rows some copy was cut short of need their whole copies.
  std::vector<std::pair<int32_t, int64_t>> cut_rows;
  for (const Entry& e : t.entries)
    if (comparable(e) && e.rank >= 8) cut_rows.emplace_back(e.table, e.rowid);
  if (cut_rows.empty()) return;
  std::sort(cut_rows.begin(), cut_rows.end());
  std::vector<Whole> wholes;
  for (uint32_t i = 0; i < t.entries.size(); ++i) {
    const Entry& d = t.entries[i];
    if (comparable(d) && d.rank < 8 &&
        std::binary_search(cut_rows.begin(), cut_rows.end(), std::make_pair(d.table, d.rowid)))
      wholes.push_back({d.table, d.rowid, std::string(stored_record(st, d)), i});
  }
  auto key = [](const Whole& w) { return std::tie(w.table, w.rowid, w.bytes); };
  auto less = [&](const Whole& x, const Whole& y) { return key(x) < key(y); };
  std::sort(wholes.begin(), wholes.end(), less);
  Whole cut;
  for (Entry& e : t.entries) {
    if (!comparable(e) || e.rank < 8) continue;
    cut.table = e.table;
    cut.rowid = e.rowid;
    cut.bytes.assign(stored_record(st, e));
    auto at = std::lower_bound(wholes.begin(), wholes.end(), cut, less);
    auto begins = [&](decltype(at) w) {
      return w != wholes.end() && w->table == cut.table && w->rowid == cut.rowid &&
             std::string_view(w->bytes).substr(0, cut.bytes.size()) == cut.bytes;
    };
    if (!begins(at) || begins(at + 1)) continue;
    move_places(t, e, at->entry);
    e.merged_into = at->entry;
  }
}

namespace {

// The keys some entries ask for (a row, or a table), each with how many
// candidates it has and the last of them: one is what a merge needs.
struct Wanted {
  std::vector<uint64_t> keys;  // sorted
  std::vector<uint32_t> count;
  std::vector<uint32_t> entry;
};

void want_keys(Wanted& w) {
  std::sort(w.keys.begin(), w.keys.end());
  w.keys.erase(std::unique(w.keys.begin(), w.keys.end()), w.keys.end());
  w.count.assign(w.keys.size(), 0);
  w.entry.assign(w.keys.size(), kNone);
}

void offer(Wanted& w, uint64_t key, uint32_t entry) {
  auto at = std::lower_bound(w.keys.begin(), w.keys.end(), key);
  if (at == w.keys.end() || *at != key) return;
  auto k = static_cast<size_t>(at - w.keys.begin());
  ++w.count[k];
  w.entry[k] = entry;
}

// The one candidate of that key, kNone when there is none or more than one.
uint32_t only_candidate(const Wanted& w, uint64_t key) {
  auto at = std::lower_bound(w.keys.begin(), w.keys.end(), key);
  if (at == w.keys.end() || *at != key) return kNone;
  auto k = static_cast<size_t>(at - w.keys.begin());
  return w.count[k] == 1 ? w.entry[k] : kNone;
}

void merge_into(EntryTable& t, uint32_t from, uint32_t into) {
  if (into == kNone) return;
  move_places(t, t.entries[from], into);
  t.entries[from].merged_into = into;
}

uint64_t table_key(int32_t table) {
  return static_cast<uint64_t>(static_cast<int64_t>(table));
}

// One group of entries of equal values: first those without a table join
// the one entry of their row that has one, then those without a rowid the
// one entry of their table (of any, when they have none) that has it. Only
// the keys asked for are counted, so a group costs its size times the log
// of the few keys asked for.
void merge_equal_values(EntryTable& t, const uint32_t* group, size_t size) {
  Wanted rows;
  for (size_t k = 0; k < size; ++k)
    if (t.entries[group[k]].table < 0) rows.keys.push_back(t.entries[group[k]].row);
  if (!rows.keys.empty()) {
    want_keys(rows);
    for (size_t k = 0; k < size; ++k) {
      const Entry& d = t.entries[group[k]];
      if (d.table >= 0) offer(rows, d.row, group[k]);
    }
    for (size_t k = 0; k < size; ++k) {
      const Entry& e = t.entries[group[k]];
      if (e.table < 0) merge_into(t, group[k], only_candidate(rows, e.row));
    }
  }
  Wanted tables;
  bool any_table = false;  // an entry with neither: it takes the one of any table
  for (size_t k = 0; k < size; ++k) {
    const Entry& e = t.entries[group[k]];
    if (e.has_rowid || e.merged_into != kNone) continue;
    if (e.table >= 0) {
      tables.keys.push_back(table_key(e.table));
    } else {
      any_table = true;
    }
  }
  if (tables.keys.empty() && !any_table) return;
  want_keys(tables);
  uint32_t with_rowid = 0;
  uint32_t last_with_rowid = kNone;
  for (size_t k = 0; k < size; ++k) {
    const Entry& d = t.entries[group[k]];
    if (!d.has_rowid || d.merged_into != kNone) continue;
    ++with_rowid;
    last_with_rowid = group[k];
    offer(tables, table_key(d.table), group[k]);
  }
  for (size_t k = 0; k < size; ++k) {
    const Entry& e = t.entries[group[k]];
    if (e.has_rowid || e.merged_into != kNone) continue;
    uint32_t into = kNone;
    if (e.table >= 0) {
      into = only_candidate(tables, table_key(e.table));
    } else if (with_rowid == 1) {
      into = last_with_rowid;
    }
    merge_into(t, group[k], into);
  }
}

}  // namespace

void merge_partial_records(EntryTable& t) {
  // Only values some entry lacks a table or a rowid of can merge: the
  // groups of the others are left alone.
  auto partial = [](const Entry& e) { return e.table < 0 || !e.has_rowid; };
  std::vector<uint64_t> bodies;
  for (const Entry& e : t.entries)
    if (partial(e)) bodies.push_back(e.body);
  if (bodies.empty()) return;
  std::sort(bodies.begin(), bodies.end());
  bodies.erase(std::unique(bodies.begin(), bodies.end()), bodies.end());
  // The entries of those values, by value from a count of each, in the
  // order of the entries.
  std::vector<uint32_t> value_of(t.entries.size(), kNone);
  std::vector<size_t> start(bodies.size() + 1, 0);
  for (uint32_t i = 0; i < t.entries.size(); ++i) {
    auto at = std::lower_bound(bodies.begin(), bodies.end(), t.entries[i].body);
    if (at == bodies.end() || *at != t.entries[i].body) continue;
    value_of[i] = static_cast<uint32_t>(at - bodies.begin());
    ++start[value_of[i] + 1];
  }
  for (size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
  std::vector<uint32_t> grouped(start.back());
  std::vector<size_t> next(start.begin(), start.end() - 1);
  for (uint32_t i = 0; i < t.entries.size(); ++i)
    if (value_of[i] != kNone) grouped[next[value_of[i]]++] = i;
  std::vector<uint32_t>().swap(value_of);
  for (size_t v = 0; v < bodies.size(); ++v)
    if (start[v + 1] - start[v] > 1)
      merge_equal_values(t, grouped.data() + start[v], start[v + 1] - start[v]);
}

}  // namespace walscope::candidates

namespace walscope::candidates {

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
