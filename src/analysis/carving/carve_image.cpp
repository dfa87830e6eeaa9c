// One page image carved: its records attributed to tables, their overflow
// chains followed, each taken into the store or printed.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "analysis/carving/carve_candidates.h"
#include "analysis/carving/carve_internal.h"
#include "decode/page/page_view.h"
#include "decode/schema/schema_diff.h"
#include "decode/schema/table_row.h"
#include "io/database_file.h"

namespace walscope::carve_internal {

// ---- reading pages

bool btree_type(uint8_t type) {
  return type == kTableLeaf || type == kTableInterior || type == kIndexLeaf ||
         type == kIndexInterior;
}

bool btree_role(PageRole role) {
  return role == PageRole::table_leaf || role == PageRole::table_interior ||
         role == PageRole::index_leaf || role == PageRole::index_interior;
}

// Whether the copy is the one the snapshot reads.
bool snapshot_copy(const Pass& p, uint32_t page, int frame) {
  int from = 0;
  PageOrigin origin = snapshot_origin(p.s.snapshot, page, from);
  if (frame > 0) return origin == PageOrigin::frame && from == frame;
  return origin == PageOrigin::database_file;
}

bool database_usable(const Pass& p) {
  return database_supplying_pages(*p.s.inputs) != nullptr;
}

int page_bytes(const Pass& p) {
  return p.s.snapshot.page_size;
}

namespace {

// Page `page` as the source `from` saw it: for a frame, the log as of the
// frame, else the database file; for the database file, the file alone.
// `frame` gets the copy's frame (0: the database file). False when no copy.
bool read_related_page(Pass& p, const Source& from, uint32_t page, int& frame) {
  frame = 0;
  if (page == 0) return false;
  if (from.frame > 0) {
    if (const PageEntry* e = page_table_find(p.as_of, page)) {
      frame = static_cast<int>(e->last_frame);
      p.failed = !read_frame_image_into(p.s.inputs->log, frame, p.chain_page.get());
      return !p.failed;
    }
  }
  if (!database_usable(p) || page > p.db_pages) return false;
  return read_database_file(p.s.inputs->db, p.chain_page.get(), static_cast<size_t>(page_bytes(p)),
                            (int64_t{page} - 1) * page_bytes(p));
}

// ---- one carved record

void carve_region(Pass& p, const Source& src, const ShapeSet& set, bool index_page, int depth,
                  const uint8_t* image);

// Follows the record's overflow chain while its pages continue it; the
// unused end of the chain's last page is carved too.
void follow_chain(Pass& p, const Source& src, CarvedRecord& r, const ShapeSet& tail_shapes,
                  int depth) {
  int64_t steps = r.payload_size / std::max(1, p.usable - 4) + 2;
  while (r.overflow_page != 0 && steps-- > 0) {
    uint32_t next = r.overflow_page;
    int frame = 0;
    if (next == 1 || !read_related_page(p, src, next, frame)) return;
    // A live b-tree page holds none of the chain any more.
    // So does a trunk page, whose head its page numbers overwrote.
    PageRole role = walk_page_role(p.s.walk, next);
    bool reused = btree_role(role) || role == PageRole::freelist_trunk ||
                  role == PageRole::pointer_map || role == PageRole::lock_byte;
    if (reused && snapshot_copy(p, next, frame)) return;
    int tail = -1;
    if (!carve_overflow_step(r, p.chain_page.get(), p.usable, p.encoding, tail)) return;
    if (tail < 0 || depth > 2) continue;
    uint64_t copy = (static_cast<uint64_t>(frame) << 32) | next;
    if (hash_set_has(p.tails_done, copy)) return;
    if (!hash_set_add(p.tails_done, copy)) {
      p.failed = true;
      report_out_of_memory();
      return;
    }
    size_t size = static_cast<size_t>(page_bytes(p));
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[size]);
    if (!image) {
      p.failed = true;
      report_out_of_memory();
      return;
    }
    memcpy(image.get(), p.chain_page.get(), size);
    CarvePage cp;
    cp.image = image.get();
    cp.page_size = page_bytes(p);
    cp.usable_size = p.usable;
    Source at{frame, next, src.id};
    p.records.clear();
    carve_free_bytes(cp, tail, p.usable, CarveArea::overflow_tail, tail_shapes.shapes, p.encoding,
                     p.records);
    carve_region(p, at, tail_shapes, false, depth + 1, nullptr);
  }
}

// The record in the declared column order, with what it lacks marked.
void build_finding(Pass& p, std::string_view record, bool has_rowid, int64_t rowid, bool complete,
                   int table, int missing_value, CarveFinding& f) {
  // A new finding that keeps the storage of the vectors; build_row sets
  // every value it keeps.
  std::vector<RowValue> values = std::move(f.values);
  std::vector<bool> missing = std::move(f.missing);
  std::vector<RowValue> key = std::move(f.key);
  std::vector<CarveLocation> locations = std::move(f.locations);
  f = CarveFinding();
  f.values = std::move(values);
  f.missing = std::move(missing);
  f.key = std::move(key);
  f.locations = std::move(locations);
  f.locations.clear();
  f.table = table;
  f.has_rowid = has_rowid;
  f.rowid = rowid;
  f.complete = complete;
  decode_record_span(record, p.views);
  TableDef none;
  const TableDef& def = table >= 0 ? p.s.tables[static_cast<size_t>(table)].def : none;
  build_row(def, p.views, rowid, p.encoding, f.values);
  f.missing.assign(f.values.size(), false);
  if (!def.parsed) {
    if (missing_value >= 0 && static_cast<size_t>(missing_value) < f.values.size()) {
      f.values[static_cast<size_t>(missing_value)] = RowValue();
      f.missing[static_cast<size_t>(missing_value)] = true;
    }
    return;
  }
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const ColumnDef& c = def.columns[i];
    bool lost_rowid = static_cast<int>(i) == def.rowid_alias && !has_rowid && !def.without_rowid;
    bool unreached = !complete && !c.is_virtual && c.record_index >= 0 &&
                     static_cast<size_t>(c.record_index) >= p.views.size();
    bool lost_type = !c.is_virtual && c.record_index >= 0 && c.record_index == missing_value;
    if (!lost_rowid && !unreached && !lost_type) continue;
    f.values[i] = RowValue();
    f.missing[i] = true;
  }
  row_key(def, f.values, f.key);
}

// The same for a stored entry, printed with the whole map.
bool entry_in_doubt(const Pass& p, const Entry& e, std::string_view record) {
  auto area = static_cast<CarveArea>(e.rank & 7);
  if (e.table < 0 || area == CarveArea::older_version || e.best == kNone) return false;
  CarvedRecord r;
  r.has_rowid = e.has_rowid;
  std::vector<RecordValue> views;
  decode_record_span(record, views);
  for (const RecordValue& v : views) {
    RowValue value;
    value.serial_type = v.serial_type;
    r.values.push_back(value);
  }
  return owner_in_doubt(p, p.all_other_owners, e.best_place.page, r, e.table);
}

// A row of an earlier shape of the table asked for (a column dropped
// since) in the table's columns of now, matched by name (a rename followed),
// so that one table's rows share one set of columns, its CSV's. The value of
// a column dropped since has no column there and is left out (`carve` alone
// shows it); a column added since is missing, as the row never had it.
void in_columns_of_now(const Pass& p, CarveFinding& f) {
  int now = table_proper(p, f.table);
  if (p.only < 0 || now != p.only || now == f.table) return;
  const TableDef& then_def = p.s.tables[static_cast<size_t>(f.table)].def;
  const TableDef& now_def = p.s.tables[static_cast<size_t>(now)].def;
  ColumnDiff diff = diff_columns(then_def, now_def);
  std::vector<RowValue> values(now_def.columns.size());
  std::vector<bool> missing(now_def.columns.size(), true);
  for (size_t j = 0; j < diff.old_of_new.size() && j < values.size(); ++j) {
    int i = diff.old_of_new[j];
    if (i < 0 || static_cast<size_t>(i) >= f.values.size()) continue;
    values[j] = std::move(f.values[static_cast<size_t>(i)]);
    missing[j] = f.missing[static_cast<size_t>(i)];
  }
  f.values = std::move(values);
  f.missing = std::move(missing);
  f.table = now;
}

void emit_entry(Pass& p, uint32_t i, std::string_view record) {
  Entry& e = p.found.entries[i];
  e.printed = true;
  CarveFinding& f = p.finding;
  // Asked for one table, its candidates are all shown.
  int table = p.only < 0 && entry_in_doubt(p, e, record) ? -1 : e.table;
  build_finding(p, record, e.has_rowid, e.rowid, e.rank < 8, table, e.missing_value, f);
  in_columns_of_now(p, f);
  // A record in an earlier form of a table is that table's for liveness.
  f.live_unknown = carve_live_unknown(p.s, table_proper(p, e.table), e.has_rowid, e.rowid);
  f.area = static_cast<CarveArea>(e.rank & 7);
  // Merged records bring their places: the best first, then the frames in
  // order, then the file.
  if (!places_of(p.found, i, e.best_place, p.place_list)) {
    p.failed = true;
    return;
  }
  f.locations.push_back({e.best_place.frame, e.best_place.page, e.best_place.offset});
  for (const Place& pl : p.place_list) f.locations.push_back({pl.frame, pl.page, pl.offset});
  (*p.sink)(f);
}

}  // namespace

// Stored records whose best copy's source comes before the source `upto`
// (or is it) are printed: the order is that of the sources either way.
void flush_schedule(Pass& p, uint32_t upto) {
  while (p.scheduled < p.schedule.size() && !p.failed) {
    uint32_t i = p.schedule[p.scheduled];
    Entry& e = p.found.entries[i];
    if (e.origin > upto) return;
    ++p.scheduled;
    std::string_view record = stored_record(p.store, e);
    // A copy the temporary file could not give back ends the run (reported).
    if (p.store.failed) {
      p.failed = true;
      return;
    }
    emit_entry(p, i, record);
  }
}

namespace {

void note_chained(Pass& p, uint32_t entry, uint64_t local) {
  if (local != 0) p.chained_entry[entry] = local;
}

}  // namespace

// Whole records that share their local part but not their continuation:
// only the best copy's chain (by area, then the earliest source, whose
// pages are the least likely reused) is the record's.
void drop_contradicted_chains(Pass& p) {
  auto order = [](const Entry& e) { return (uint64_t{e.rank} << 32) | e.origin; };
  for (const auto& [entry, local] : p.chained_entry) {
    const Entry& e = p.found.entries[entry];
    if (e.merged_into != kNone || e.rank >= 8) continue;
    auto [at, added] = p.chained_best.try_emplace(local, order(e));
    if (!added) at->second = std::min(at->second, order(e));
  }
  for (const auto& [entry, local] : p.chained_entry) {
    Entry& e = p.found.entries[entry];
    if (e.merged_into == kNone && e.rank < 8 && order(e) > p.chained_best[local]) e.dropped = true;
  }
}

int table_proper(const Pass& p, int table) {
  if (table < 0) return table;
  int of = p.s.tables[static_cast<size_t>(table)].shape_of_table;
  return of >= 0 ? of : table;
}

namespace {

void take_record(Pass& p, const Source& src, CarvedRecord& r, int table, uint64_t local) {
  uint64_t body = record_hash(r.record_bytes, r.complete);
  if (r.missing_value >= 0) body = mix(body, static_cast<uint64_t>(r.missing_value) + 0x51);
  if (r.complete && is_live_any_type(p, r, table)) return;
  // A copy of a row live in a table that held the page (a rebuild left it
  // in the gap), whichever of them the record's shape gave it to.
  if (r.complete && table >= 0) {
    page_tables(p, p.other_owners, src.page, p.held);
    for (int held : p.held)
      if (held != table && is_live_any_type(p, r, held)) return;
  }
  if (!r.live_cell && p.only < 0 && owner_in_doubt(p, p.other_owners, src.page, r, table))
    table = -1;
  // Undecided records are kept: one may join the table's record; so are
  // the table's rows of an earlier shape.
  if (p.only >= 0 && table_proper(p, table) != p.only && table != -1) return;
  uint64_t row = row_hash(body, r.has_rowid, r.rowid);
  Place place{src.frame, src.page, r.offset};
  if (p.second) {
    uint32_t i = entry_find(p.found, row, table);
    while (i != kNone && p.found.entries[i].merged_into != kNone)
      i = p.found.entries[i].merged_into;
    if (i == kNone) return;
    Entry& e = p.found.entries[i];
    if (e.printed || e.stored || e.dropped || !same_place(e.best_place, place)) return;
    if (p.only >= 0 && e.table != p.only) return;
    emit_entry(p, i, r.record_bytes);
    return;
  }
  uint32_t i = entry_find(p.found, row, table);
  if (i == kNone) {
    i = entry_add(p.found, row, table);
    if (i == kNone) {
      p.failed = true;
      report_out_of_memory();
      return;
    }
    Entry& e = p.found.entries[i];
    e.body = body;
    e.has_rowid = r.has_rowid;
    e.rowid = r.rowid;
    e.missing_value = static_cast<int16_t>(r.missing_value);
  }
  if (!append_place(p.found, i, place)) {
    p.failed = true;
    return;
  }
  Entry& e = p.found.entries[i];
  uint8_t rank = rank_of(r.complete, r.area);
  if (rank < e.rank) {
    e.rank = rank;
    e.best = e.last;
    e.best_place = e.last_place;
    e.origin = src.id;
    store_record(p.store, e, r.record_bytes);
  }
  note_chained(p, i, local);
}

// The engine's records of one region: attributed, chains followed, taken.
void carve_region(Pass& p, const Source& src, const ShapeSet& set, bool index_page, int depth,
                  const uint8_t* image) {
  std::vector<CarvedRecord> records;
  records.swap(p.records);
  const ShapeSet& tails = p.all;
  for (CarvedRecord& r : records) {
    if (p.failed) break;
    if (!claims_allow(p, src, image, r)) continue;
    int table = r.shape >= 0 && static_cast<size_t>(r.shape) < set.tables.size()
                    ? set.tables[static_cast<size_t>(r.shape)]
                    : -1;
    if (table == -2) continue;  // an index entry
    if (table == -1 && p.page_owned) table = form_of_owner(p, set, r);
    // A page no live table owns that a dropped table's tree held: its
    // bytes are that table's when they fit it, whatever else they fit.
    int dropped =
        table == -1 || !p.page_owned ? dropped_owner_of(p, src.page, r, index_page, table) : -1;
    // Unless its header was rebuilt by types another table's columns
    // guessed: the dropped table's row read by the wrong columns.
    if (dropped >= 0 &&
        !carve_guess_holds(r, set.shapes, p.s.tables[static_cast<size_t>(dropped)].shape))
      continue;
    if (dropped >= 0) table = dropped;
    // A record of an index b-tree form no shape decides may be an index's entry.
    if (table < 0 && !r.has_rowid && (index_page || set.any_without_rowid)) continue;
    uint64_t local = 0;
    if (r.overflow_page != 0) {
      local = nonzero(key_hash(record_hash(r.record_bytes, false), table));
      follow_chain(p, src, r, tails, depth);
    }
    take_record(p, src, r, table, local);
  }
  records.clear();
  p.records.swap(records);
}

}  // namespace

// ---- one page image

void carve_image(Pass& p, const Source& src, uint8_t* image) {
  if (src.page == 1) return;  // the schema table's rows
  note_cells(p, src, image);
  uint8_t type = image[0];
  CarvePage cp;
  cp.image = image;
  cp.page_size = page_bytes(p);
  cp.usable_size = p.usable;
  int table = -1;
  bool owned = false;
  bool by_state = false;
  if (!copy_owner(p, src, type, cp, table, owned, by_state)) return;
  const ShapeSet* set = &p.all;
  // A page a dropped table held, owned since by another: its free space may
  // hold the dropped table's rows. Once the copy's own state is known, its
  // owner then decides.
  if (owned && cp.kind == CarvePage::btree &&
      (by_state || !reused_from_dropped(p, src.page, table)))
    set = &p.single[static_cast<size_t>(table)];
  if (set->shapes.empty()) return;
  if (cp.carve_live_cells && cp.kind == CarvePage::btree)
    clear_live_cells(p, image, owned ? table : -1, src.page);
  // The snapshot's key bounds hold for a copy of the same table's page.
  int now = -1;
  bool same_owner =
      owner_matches(p, walk_page_owner(p.s.walk, src.page), type, now) && now == table;
  if (type == kIndexLeaf && cp.kind == CarvePage::btree && same_owner) {
    auto bounds = p.key_bounds.find(src.page);
    if (bounds != p.key_bounds.end()) {
      cp.key_bounded = true;
      cp.keys_after_open = bounds->second.after_open;
      cp.keys_before_open = bounds->second.before_open;
      cp.keys_after = bounds->second.after;
      cp.keys_before = bounds->second.before;
    }
  }
  p.records.clear();
  carve_page(cp, set->shapes, p.encoding, p.records);
  p.page_owned = owned;
  bool index_page = type == kIndexLeaf || type == kIndexInterior;
  if (cp.kind == CarvePage::freelist_trunk) index_page = false;
  carve_region(p, src, *set, index_page, 0, image);
}

}  // namespace walscope::carve_internal
