// The entry table of distinct records and the log of every place each was
// seen, spilled to a temporary file and grouped by entry when it grows.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "analysis/carving/carve_candidates.h"
#include "analysis/carving/carve_spill_runs.h"
#include "io/output.h"
#include "io/private_copy.h"
#include "io/syscalls.h"

namespace walscope::candidates {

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

}  // namespace walscope::candidates
