// The merge passes: records cut short, or found without their table or
// rowid, joined to the one record they are part of.

#include <algorithm>
#include <tuple>
#include <utility>

#include "analysis/carving/carve_candidates.h"

namespace walscope::candidates {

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
