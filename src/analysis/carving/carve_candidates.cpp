#include "analysis/carving/carve_candidates.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

void sort_unique(std::vector<uint64_t>& v) {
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

// One run being merged: a window of its hashes.
struct RunCursor {
  int64_t next = 0;  // in the file, in hashes
  uint64_t left = 0;
  std::vector<uint64_t> window;
  size_t at = 0;
};

bool refill(LiveSet& s, RunCursor& r, size_t window) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(r.left, window));
  r.window.resize(n);
  r.at = 0;
  if (n == 0) return true;
  if (pread_fully(s.fd, r.window.data(), n * 8, r.next * 8) != static_cast<int64_t>(n * 8))
    return file_error(s, "read");
  r.next += static_cast<int64_t>(n);
  r.left -= n;
  return true;
}

// The runs merged into one sorted sequence after them in the file, each
// hash once, its bucket counted.
bool merge_runs(LiveSet& s) {
  uint64_t bound = 0;
  for (const auto& run : s.runs) bound += run.second;
  s.count = bound;  // at most: sizes the directory
  size_directory(s);
  size_t window = std::max<size_t>(512, s.memory_hashes / 2 / std::max<size_t>(1, s.runs.size()));
  std::vector<RunCursor> cursors(s.runs.size());
  for (size_t i = 0; i < s.runs.size(); ++i) {
    cursors[i].next = s.runs[i].first;
    cursors[i].left = s.runs[i].second;
    if (!refill(s, cursors[i], window)) return false;
  }
  s.sorted_at = end_of_runs(s);
  std::vector<uint64_t> out;
  out.reserve(window);
  int64_t written = 0;
  uint64_t last = 0;
  bool any = false;
  auto flush = [&]() {
    if (out.empty()) return true;
    if (!pwrite_fully(s.fd, out.data(), out.size() * 8, (s.sorted_at + written) * 8))
      return file_error(s, "write");
    written += static_cast<int64_t>(out.size());
    out.clear();
    return true;
  };
  for (;;) {
    size_t least = cursors.size();
    for (size_t i = 0; i < cursors.size(); ++i) {
      const RunCursor& r = cursors[i];
      if (r.at < r.window.size() &&
          (least == cursors.size() || r.window[r.at] < cursors[least].window[cursors[least].at]))
        least = i;
    }
    if (least == cursors.size()) break;
    RunCursor& r = cursors[least];
    uint64_t h = r.window[r.at++];
    if (r.at == r.window.size() && !refill(s, r, window)) return false;
    if (any && h == last) continue;
    any = true;
    last = h;
    ++s.directory[bucket_of(s, h) + 1];
    out.push_back(h);
    if (out.size() == window && !flush()) return false;
  }
  if (!flush()) return false;
  s.count = static_cast<uint64_t>(written);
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
  s.hashes.shrink_to_fit();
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

uint32_t entry_add(EntryTable& t, uint64_t row, int table) {
  if ((t.entries.size() + 1) * 2 > t.capacity && !entry_table_grow(t)) return kNone;
  uint64_t at = key_hash(row, table) & (t.capacity - 1);
  while (t.slots[at] != kNone) at = (at + 1) & (t.capacity - 1);
  auto i = static_cast<uint32_t>(t.entries.size());
  t.entries.push_back(Entry());
  t.entries.back().row = row;
  t.entries.back().table = table;
  t.slots[at] = i;
  return i;
}

bool same_place(const Place& a, const Place& b) {
  return a.frame == b.frame && a.page == b.page && a.offset == b.offset;
}

void append_place(EntryTable& t, Entry& e, const Place& p) {
  if (e.last != kNone && same_place(t.places[e.last], p)) return;
  auto i = static_cast<uint32_t>(t.places.size());
  t.places.push_back(p);
  if (e.last == kNone) {
    e.first = i;
  } else {
    t.places[e.last].next = i;
  }
  e.last = i;
}

uint8_t rank_of(bool complete, CarveArea area) {
  return static_cast<uint8_t>((complete ? 0 : 8) + static_cast<int>(area));
}

std::string_view stored_record(const RecordStore& st, const Entry& e) {
  return std::string_view(st.chunks[e.stored_chunk].get() + e.stored_offset, e.stored_length);
}

void store_record(RecordStore& st, Entry& e, std::string_view bytes) {
  e.stored = false;
  if (st.used + bytes.size() > kStoreBudget) return;
  if (st.chunks.empty() || st.chunk_used + bytes.size() > st.chunk_size) {
    size_t size = std::max(kStoreChunk, bytes.size());
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[size]);
    if (!chunk) return;
    st.chunks.push_back(std::move(chunk));
    st.chunk_size = size;
    st.chunk_used = 0;
    st.used += size;
  }
  memcpy(st.chunks.back().get() + st.chunk_used, bytes.data(), bytes.size());
  e.stored_chunk = static_cast<uint32_t>(st.chunks.size() - 1);
  e.stored_offset = static_cast<uint32_t>(st.chunk_used);
  e.stored_length = static_cast<uint32_t>(bytes.size());
  st.chunk_used += bytes.size();
  e.stored = true;
}

namespace {

void move_places(EntryTable& t, Entry& from, uint32_t into) {
  Entry& d = t.entries[into];
  for (uint32_t k = from.first; k != kNone;) {
    uint32_t next = t.places[k].next;
    t.places[k].next = kNone;
    if (d.last == kNone) {
      d.first = k;
    } else {
      t.places[d.last].next = k;
    }
    d.last = k;
    k = next;
  }
  from.first = from.last = kNone;
  if (from.rank < d.rank) {
    d.rank = from.rank;
    d.best = from.best;
    d.origin = from.origin;
    d.stored = from.stored;
    d.stored_chunk = from.stored_chunk;
    d.stored_offset = from.stored_offset;
    d.stored_length = from.stored_length;
  }
}

}  // namespace

void merge_cut_records(EntryTable& t, const RecordStore& st) {
  // Whole copies by table, rowid and bytes: those a cut copy begins follow
  // the place its bytes would sort at, so each cut copy costs a search.
  struct Whole {
    int32_t table;
    int64_t rowid;
    std::string_view bytes;
    uint32_t entry;
  };
  std::vector<Whole> wholes;
  for (uint32_t i = 0; i < t.entries.size(); ++i) {
    const Entry& d = t.entries[i];
    if (d.has_rowid && d.table >= 0 && d.stored && d.merged_into == kNone && d.rank < 8)
      wholes.push_back({d.table, d.rowid, stored_record(st, d), i});
  }
  auto key = [](const Whole& w) { return std::tie(w.table, w.rowid, w.bytes); };
  std::sort(wholes.begin(), wholes.end(),
            [&](const Whole& x, const Whole& y) { return key(x) < key(y); });
  for (Entry& e : t.entries) {
    if (!e.has_rowid || e.table < 0 || !e.stored || e.merged_into != kNone || e.rank < 8) continue;
    Whole cut{e.table, e.rowid, stored_record(st, e), kNone};
    auto at = std::lower_bound(wholes.begin(), wholes.end(), cut,
                               [&](const Whole& x, const Whole& y) { return key(x) < key(y); });
    auto begins = [&](decltype(at) w) {
      return w != wholes.end() && w->table == cut.table && w->rowid == cut.rowid &&
             w->bytes.substr(0, cut.bytes.size()) == cut.bytes;
    };
    if (!begins(at) || begins(at + 1)) continue;
    move_places(t, e, at->entry);
    e.merged_into = at->entry;
  }
}

namespace {

struct Candidate {
  uint64_t key;  // the row hash, or the table
  uint32_t entry;
  bool operator<(const Candidate& o) const { return key != o.key ? key < o.key : entry < o.entry; }
};

// The one candidate of that key (the last of several otherwise taken
// apart by the count), kNone when there is none or more than one.
uint32_t only_candidate(const std::vector<Candidate>& all, uint64_t key) {
  auto first = std::lower_bound(all.begin(), all.end(), Candidate{key, 0});
  auto last = std::upper_bound(all.begin(), all.end(), Candidate{key, kNone});
  return last - first == 1 ? first->entry : kNone;
}

void merge_into(EntryTable& t, uint32_t from, uint32_t into) {
  if (into == kNone) return;
  move_places(t, t.entries[from], into);
  t.entries[from].merged_into = into;
}

// One group of entries of equal values: first those without a table join
// the one entry of their row that has one, then those without a rowid the
// one entry of their table (of any, when they have none) that has it. Each
// step looks its candidates up, so a group costs its size times a log.
void merge_equal_values(EntryTable& t, const uint32_t* group, size_t size) {
  std::vector<Candidate> tabled;
  for (size_t k = 0; k < size; ++k) {
    const Entry& d = t.entries[group[k]];
    if (d.table >= 0) tabled.push_back({d.row, group[k]});
  }
  std::sort(tabled.begin(), tabled.end());
  for (size_t k = 0; k < size; ++k) {
    const Entry& e = t.entries[group[k]];
    if (e.table < 0) merge_into(t, group[k], only_candidate(tabled, e.row));
  }
  std::vector<Candidate> with_rowid;
  for (size_t k = 0; k < size; ++k) {
    const Entry& d = t.entries[group[k]];
    if (d.has_rowid && d.merged_into == kNone)
      with_rowid.push_back({static_cast<uint64_t>(static_cast<int64_t>(d.table)), group[k]});
  }
  std::sort(with_rowid.begin(), with_rowid.end());
  for (size_t k = 0; k < size; ++k) {
    const Entry& e = t.entries[group[k]];
    if (e.has_rowid || e.merged_into != kNone) continue;
    uint32_t into = kNone;
    if (e.table >= 0) {
      into = only_candidate(with_rowid, static_cast<uint64_t>(static_cast<int64_t>(e.table)));
    } else if (with_rowid.size() == 1) {
      into = with_rowid[0].entry;
    }
    merge_into(t, group[k], into);
  }
}

}  // namespace

void merge_partial_records(EntryTable& t) {
  std::vector<std::pair<uint64_t, uint32_t>> by_body;
  by_body.reserve(t.entries.size());
  for (uint32_t i = 0; i < t.entries.size(); ++i) by_body.emplace_back(t.entries[i].body, i);
  std::sort(by_body.begin(), by_body.end());
  std::vector<uint32_t> group;
  for (size_t g = 0; g < by_body.size();) {
    size_t end = g;
    while (end < by_body.size() && by_body[end].first == by_body[g].first) ++end;
    if (end - g > 1) {
      group.clear();
      for (size_t k = g; k < end; ++k) group.push_back(by_body[k].second);
      merge_equal_values(t, group.data(), group.size());
    }
    g = end;
  }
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
