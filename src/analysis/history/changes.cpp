#include "analysis/history/changes.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "analysis/history/changes_internal.h"
#include "analysis/history/file_state.h"
#include "analysis/history/read_ahead.h"
#include "analysis/history/row_key.h"
#include "analysis/history/table_lives.h"
#include "analysis/history/tree_entries.h"
#include "analysis/history/tree_scan.h"
#include "analysis/history/tree_shape.h"
#include "decode/state/end_state.h"
#include "decode/tree/btree_walk.h"
#include "io/block_reader.h"
#include "io/format.h"

namespace walscope {
namespace changes_internal {

Side old_side(const Comparison& c) {
  return {c.old_state, &c.unknown, nullptr, c.store, &c.old_damage};
}
Side new_side(const Comparison& c) {
  return {c.new_state, nullptr, c.frames, c.store, &c.new_damage};
}

// While a table's pair is read, what its sides cannot read is noted
// against it; whether each side met damage is then known.
void take_damage(DamageLog& log, size_t from, const SchemaEntry* table, const char* state,
                 std::vector<UnreadablePage>& out) {
  for (size_t i = from; i < log.found.size() && table; ++i) {
    UnreadablePage u;
    u.page = log.found[i].page;
    u.table = table->object.name;
    u.detail = log.found[i].what + ", in the state " + state + " the transaction";
    out.push_back(std::move(u));
  }
  log.found.resize(from);
  log.active = false;
}

void size_page_owners(PageOwners& owners, const FrameIndex& index, const DatabaseFile* db) {
  int64_t pages = index.frame_count;
  int page_size = index.log.page_size;
  if (db && page_size > 0) pages += db->size / page_size;
  owners.dense.assign(static_cast<size_t>(pages) + 2, -1);
}

int32_t page_owner_slot(PageOwners& owners, int64_t rowid) {
  auto [at, added] = owners.of_rowid.emplace(rowid, static_cast<int32_t>(owners.rowids.size()));
  if (added) owners.rowids.push_back(rowid);
  return at->second;
}

void note_page_owner(PageOwners& owners, uint32_t page, int32_t slot) {
  if (page < owners.dense.size())
    owners.dense[page] = slot;
  else
    owners.far[page] = slot;
}

bool find_page_owner(const PageOwners& owners, uint32_t page, int64_t& rowid) {
  int32_t slot = -1;
  if (page < owners.dense.size()) {
    slot = owners.dense[page];
  } else if (const int32_t* far = owners.far.find(page)) {
    slot = *far;
  }
  if (slot < 0) return false;
  rowid = owners.rowids[static_cast<size_t>(slot)];
  return true;
}

namespace {

bool wanted(const Run& run, const SchemaEntry& e) {
  if (run.options->by_schema_rowid) {
    const std::vector<int64_t>& rowids = run.options->schema_rowids;
    return std::find(rowids.begin(), rowids.end(), e.rowid) != rowids.end();
  }
  const char* table = run.options->table;
  return !table || same_name(e.object.name, table);
}

void find_written(Run& run, Comparison& c) {
  for (int k = c.range.first_frame; k <= c.range.last_frame; ++k) {
    if (frame_is_taken(*run.index, k)) c.written.pages.insert(frame_info(*run.index, k).page);
  }
  bool file_newer = run.newest_in_file >= c.range.first_frame;
  for (uint32_t page : c.written.pages) {
    int frame = 0;
    PageOrigin origin = snapshot_origin(*c.old_state, page, frame);
    bool exists = page <= c.old_state->db_pages || c.old_size_unknown;
    if ((origin == PageOrigin::missing && exists) ||
        (origin == PageOrigin::database_file && file_newer))
      c.unknown.insert(page);
  }
}

void find_owners(const Run& run, Comparison& c) {
  c.written.owners.clear();
  for (uint32_t page : c.written.pages) {
    if (const PageEntry* entry = page_table_find(run.chains, page))
      c.written.owners.insert(entry->last_frame);
  }
}

// Which overflow page serves which row page, from one walk of every table
// of the old state: needed once a transaction writes pages no table's tree
// shows, which may be overflow pages.
// A state with pages unknown hides chains, so the walk is made again for a
// later transaction, whose state knows more.
bool build_chains(Run& run, const Comparison& c) {
  run.chains = PageTable();
  Written none;
  Side side = old_side(c);
  bool missing = !c.old_schema->schema.missing.empty() || c.old_size_unknown;
  for (const SchemaEntry& e : c.old_schema->schema.entries) {
    if (!is_table_with_tree(e)) continue;
    TreeScan scan;
    if (!scan_tree(side, root_of(e), entry_tree_kind(e), none, true, nullptr, scan)) return false;
    missing |= scan.missing;
    std::vector<FoundRow> rows;
    std::vector<Block> keep;
    for (uint32_t page : scan.row_pages) {
      rows.clear();
      keep.clear();
      if (!collect_rows(side, page, e.table, entry_tree_kind(e), rows, keep, missing, &run.chains,
                        run.cells))
        return false;
    }
  }
  run.chains_built = true;
  run.chains_partial = missing;
  return true;
}

// The root above two bits of the kind (any 0, table 1, index 2).
uint64_t shape_key(uint32_t root, TreeKind kind) {
  uint64_t bits = kind == TreeKind::any ? 0 : kind == TreeKind::table ? 1 : 2;
  return (uint64_t{root} << 2) | bits;
}

bool unknown_inside(const Comparison& c, const TreeShape& shape) {
  for (uint32_t page : c.unknown) {
    if (shape_has_interior({&shape, nullptr}, page)) return true;
  }
  return false;
}

// The tree's shapes before and after the transaction, worked out once a
// comparison: the kept one when it is of the old state, else read again,
// and what the transaction's interior pages changed in it.
bool shapes_of(Run& run, Comparison& c, uint32_t root, TreeKind kind, ShapeView& before,
               ShapeView& after) {
  uint64_t key = shape_key(root, kind);
  auto at = c.shapes.find(key);
  if (at == c.shapes.end()) {
    TreeShape& kept = run.shapes[key];
    bool usable = kept.commit == c.old_state->commit && kept.root == root && !c.old_size_unknown &&
                  !unknown_inside(c, kept);
    if (!usable && !read_shape(old_side(c), root, kind, kept)) return false;
    kept.commit = c.old_state->commit;
    ShapePair& pair = c.shapes[key];
    pair.kept = &kept;
    bool update =
        !c.new_state->hide_database_file && c.new_state->db_pages >= c.old_state->db_pages;
    DamageLog& log = c.new_damage;
    bool watched = log.active;
    size_t from = log.found.size();
    log.active = true;
    if (!shape_after(new_side(c), kept, c.written.pages, update, pair.change, pair.fresh,
                     pair.whole))
      return false;
    pair.new_damage.assign(log.found.begin() + static_cast<std::ptrdiff_t>(from), log.found.end());
    log.active = watched;
    if (!watched) log.found.resize(from);
    at = c.shapes.find(key);
  } else if (c.new_damage.active) {
    c.new_damage.found.insert(c.new_damage.found.end(), at->second.new_damage.begin(),
                              at->second.new_damage.end());
  }
  const ShapePair& pair = at->second;
  before = {pair.kept, nullptr};
  after = pair.whole ? ShapeView{&pair.fresh, nullptr} : ShapeView{pair.kept, &pair.change};
  return true;
}

bool scan_shapes(Run& run, Comparison& c, uint32_t root, TreeKind kind, TablePair& t) {
  ShapeView before, after;
  return shapes_of(run, c, root, kind, before, after) &&
         scan_shape(old_side(c), before, c.written, &c.classified_old, t.old_scan) &&
         scan_shape(new_side(c), after, c.written, &c.classified_new, t.new_scan);
}

// The shapes after an applied transaction are kept for the next one. A
// shape with pages missing, or read with the database file's pages hidden,
// is read again next time: those pages may be known then.
void keep_shapes(Comparison& c) {
  if (c.range.uncommitted) return;
  for (auto& [key, pair] : c.shapes) {
    TreeShape& kept = *pair.kept;
    if (pair.whole)
      kept = std::move(pair.fresh);
    else
      apply_shape_change(kept, std::move(pair.change));
    kept.commit = c.range.commit_frame;
    if (kept.missing || c.new_state->hide_database_file) kept.commit = -1;
  }
}

bool same_default(const ColumnDef& a, const ColumnDef& b) {
  if (a.default_is_literal != b.default_is_literal) return false;
  if (!a.default_is_literal) return true;
  std::string x, y;
  const RowValue& u = a.default_value;
  const RowValue& v = b.default_value;
  append_key_value(x, u.kind, u.integer, u.real, u.bytes);
  append_key_value(y, v.kind, v.integer, v.real, v.bytes);
  return x == y;
}

// Whether rows read back differently with the other definition: columns
// added, renamed or given another affinity or default. Every row is then
// compared, as a reader sees each of them change.
bool columns_differ(const TableDef& a, const TableDef& b) {
  if (a.parsed != b.parsed || a.columns.size() != b.columns.size()) return true;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    const ColumnDef& x = a.columns[i];
    const ColumnDef& y = b.columns[i];
    if (x.name != y.name || x.affinity != y.affinity || x.is_virtual != y.is_virtual ||
        x.record_index != y.record_index || !same_default(x, y))
      return true;
  }
  return a.rowid_alias != b.rowid_alias;
}

bool scan_pair(Run& run, Comparison& c, TablePair& t) {
  const SchemaEntry& o = *t.old_entry;
  const SchemaEntry& n = *t.new_entry;
  bool moved = root_of(o) != root_of(n) || entry_tree_kind(o) != entry_tree_kind(n) ||
               columns_differ(o.table, n.table);
  t.old_scan = TreeScan();
  t.new_scan = TreeScan();
  if (moved) {
    return scan_tree(old_side(c), root_of(o), entry_tree_kind(o), c.written, true,
                     &c.classified_old, t.old_scan) &&
           scan_tree(new_side(c), root_of(n), entry_tree_kind(n), c.written, true,
                     &c.classified_new, t.new_scan);
  }
  if (!scan_shapes(run, c, root_of(n), entry_tree_kind(n), t)) return false;
  std::vector<uint32_t> old_candidates = t.old_scan.candidates;  // before the old side grows
  return add_moved_subtrees(old_side(c), entry_tree_kind(o), t.new_scan.candidates, c.written,
                            t.old_scan) &&
         add_moved_subtrees(new_side(c), entry_tree_kind(n), old_candidates, c.written, t.new_scan);
}

bool shape_still_holds(const Run& run, const Comparison& c, const TreeShape& shape) {
  int at = c.old_state->commit;
  return shape.commit == at ||
         (shape.commit >= 0 && shape.commit >= run.kept_from && at == run.kept_to);
}

// The table whose tree held `page` in the state before, as a kept shape of
// that state shows it.
bool page_owner(const Run& run, const Comparison& c, uint32_t page, int64_t& rowid) {
  int64_t owner = 0;
  if (!find_page_owner(run.page_owners, page, owner)) return false;
  const SchemaEntry* e = entry_by_rowid(c.old_schema, owner);
  if (!e || !entry_has_tree(*e)) return false;
  auto shape = run.shapes.find(shape_key(root_of(*e), entry_tree_kind(*e)));
  if (shape == run.shapes.end() || !shape_still_holds(run, c, shape->second)) return false;
  rowid = owner;
  return shape_has_page({&shape->second, nullptr}, page);
}

// The selected tables' kept shapes made those of the state before, so
// that they are not read again.
void carry_shape(Run& run, const Comparison& c, const SchemaEntry& e) {
  auto shape = run.shapes.find(shape_key(root_of(e), entry_tree_kind(e)));
  if (shape != run.shapes.end() && shape_still_holds(run, c, shape->second))
    shape->second.commit = c.old_state->commit;
}

void carry_shapes(Run& run, const Comparison& c, const std::vector<TablePair>& pairs) {
  for (const TablePair& t : pairs) carry_shape(run, c, *t.new_entry);
}

// The page holding the file's lock bytes, which the engine leaves unused
// (0 in a file too small to reach it): written, it is no page of any tree.
uint32_t lock_byte_page(const Snapshot& s) {
  if (s.page_size <= 0) return 0;
  uint64_t page = (uint64_t{1} << 30) / static_cast<uint64_t>(s.page_size) + 1;
  return page <= s.db_pages ? static_cast<uint32_t>(page) : 0;
}

// A page past the end of the state before lay in no tree of it: it is the
// table's whose shape after the transaction holds it (a page a split
// added). False when memory ran out; `placed` false when none holds it.
bool place_appended(Run& run, Comparison& c, uint32_t page,
                    const std::unordered_set<int64_t>& rowids, bool& placed) {
  placed = false;
  for (int64_t rowid : rowids) {
    const SchemaEntry* e = entry_by_rowid(c.old_schema, rowid);
    if (!e || !entry_has_tree(*e)) continue;
    carry_shape(run, c, *e);
    ShapeView before, after;
    if (!shapes_of(run, c, root_of(*e), entry_tree_kind(*e), before, after)) return false;
    if (shape_has_page(after, page)) {
      placed = true;
      return true;
    }
  }
  return true;
}

// The tables whose trees hold every page the transaction wrote (an overflow
// page through the row page it serves, a page appended through the shape
// after it), when the schema stayed as it was and the kept shapes place them
// all: the other tables' pages are as they were, and they need no look.
// Page 1 then changed in its header alone. `selected` false when some page
// cannot be placed so; false when memory ran out.
bool tables_written(Run& run, Comparison& c, std::unordered_set<int64_t>& rowids, bool& selected) {
  selected = false;
  if (c.old_schema != c.new_schema || !c.unknown.empty()) return true;
  bool chains = run.chains_built && !run.chains_partial;
  std::vector<uint32_t> appended;
  for (uint32_t page : c.written.pages) {
    int64_t rowid = 0;
    if (!page_owner(run, c, page, rowid)) {
      if (page == 1) continue;  // the schema table's root, its objects as they were
      const PageEntry* served = chains ? page_table_find(run.chains, page) : nullptr;
      if (served && page_owner(run, c, served->last_frame, rowid)) {
        rowids.insert(rowid);
        continue;
      }
      if (c.old_size_unknown || page <= c.old_state->db_pages) return true;
      if (page != lock_byte_page(*c.new_state)) appended.push_back(page);
      continue;
    }
    rowids.insert(rowid);
  }
  for (uint32_t page : appended) {
    bool placed = false;
    if (!place_appended(run, c, page, rowids, placed)) return false;
    if (!placed) return true;
  }
  selected = true;
  return true;
}

// The new schema's entries in schema-table order: all, or with `only`
// just those of these schema rows.
std::vector<const SchemaEntry*> entries_in_order(const Comparison& c,
                                                 const std::unordered_set<int64_t>* only) {
  std::vector<const SchemaEntry*> out;
  const std::vector<SchemaEntry>& all = c.new_schema->schema.entries;
  if (!only) {
    for (const SchemaEntry& e : all) out.push_back(&e);
    return out;
  }
  for (int64_t rowid : *only) {
    if (const SchemaEntry* e = entry_by_rowid(c.new_schema, rowid)) out.push_back(e);
  }
  std::sort(out.begin(), out.end());  // entries sit in one vector: by address is in order
  return out;
}

// The pages of the shapes an applied transaction leaves, noted as their
// trees' (those read whole once, a change's pages as it comes), so that
// later transactions find the tables they write at once.
void note_shape_owners(Run& run, Comparison& c) {
  if (c.range.uncommitted) return;
  std::vector<uint32_t> pages;
  for (auto& [key, pair] : c.shapes) {
    const SchemaEntry* e = entry_by_root(c.new_schema, static_cast<uint32_t>(key >> 2));
    if (!e) continue;
    pages.clear();
    if (pair.whole) {
      shape_pages(pair.fresh, pages);
      pair.fresh.registered = true;
    } else {
      if (!pair.kept->registered) shape_pages(*pair.kept, pages);
      pair.kept->registered = true;
      shape_change_pages(pair.change, pages);
    }
    int32_t slot = page_owner_slot(run.page_owners, e->rowid);
    for (uint32_t page : pages) note_page_owner(run.page_owners, page, slot);
  }
}

// The trees not compared (indexes, tables not asked for) that hold written
// pages: read through their kept shapes, which places those pages and keeps
// the shapes for the next transaction.
bool scan_other_trees(Run& run, Comparison& c, const std::vector<const SchemaEntry*>& others) {
  for (const SchemaEntry* e : others) {
    carry_shape(run, c, *e);
    TablePair scratch;
    if (!scan_shapes(run, c, root_of(*e), entry_tree_kind(*e), scratch)) return false;
  }
  return true;
}

// The trees with entries in `rowids` (all with a tree when null) that are
// not among `pairs`.
std::vector<const SchemaEntry*> unpaired_trees(const Comparison& c,
                                               const std::unordered_set<int64_t>* rowids,
                                               const std::vector<TablePair>& pairs) {
  std::unordered_set<int64_t> paired;
  for (const TablePair& t : pairs) paired.insert(t.new_entry->rowid);
  std::vector<const SchemaEntry*> out;
  for (const SchemaEntry* e : entries_in_order(c, rowids)) {
    if (entry_has_tree(*e) && paired.find(e->rowid) == paired.end()) out.push_back(e);
  }
  return out;
}

// With `only`, just the tables of those schema rows.
std::vector<TablePair> table_pairs(const Run& run, const Comparison& c,
                                   const std::unordered_set<int64_t>* only) {
  std::vector<TablePair> pairs;
  for (const SchemaEntry* entry : entries_in_order(c, only)) {
    const SchemaEntry& after = *entry;
    if (!is_table_with_tree(after)) continue;
    const SchemaEntry* before = earlier_entry(c, after);
    if (!before || !is_table_with_tree(*before)) continue;
    if (!wanted(run, after) && !wanted(run, *before)) continue;
    if (entry_tree_kind(*before) != entry_tree_kind(after)) continue;
    TablePair t;
    t.old_entry = before;
    t.new_entry = &after;
    pairs.push_back(std::move(t));
  }
  return pairs;
}

bool scan_pairs(Run& run, Comparison& c, std::vector<TablePair>& pairs) {
  c.classified_old.clear();
  c.classified_new.clear();
  for (TablePair& t : pairs) {
    DamageWatch watch(c, t.old_entry, t.new_entry);
    if (!scan_pair(run, c, t)) return false;
    t.old_damaged |= watch.old_damaged();
    t.new_damaged |= watch.new_damaged();
    // A kept shape would hide the damage from the next transaction.
    if (watch.old_damaged() || watch.new_damaged())
      c.damaged_shapes.push_back(shape_key(root_of(*t.new_entry), entry_tree_kind(*t.new_entry)));
  }
  return true;
}

// The written pages of the trees not compared (indexes, other tables) and
// page 1, which are no overflow pages: only pages none of them holds can
// be, and only those make the overflow owners worth finding. A tree not
// plainly sound is read whole on each side, as its kept shape is only
// read again when its interior pages are written.
bool classify_side(Run& run, Comparison& c, bool old, PageHash& classified) {
  classified.insert(1);
  if (uint32_t lock = lock_byte_page(*c.new_state)) classified.insert(lock);
  Side side = old ? old_side(c) : new_side(c);
  for (const SchemaEntry& e : (old ? c.old_schema : c.new_schema)->schema.entries) {
    if (!entry_has_tree(e)) continue;
    ShapeView before, after;
    TreeScan scan;
    if (!shapes_of(run, c, root_of(e), entry_tree_kind(e), before, after)) return false;
    ShapeView view = old ? before : after;
    TreeShape whole;
    if (view.shape->listed) {
      if (!read_shape(side, root_of(e), entry_tree_kind(e), whole)) return false;
      view = {&whole, nullptr};
    }
    if (!scan_shape(side, view, c.written, &classified, scan)) return false;
  }
  return true;
}

bool classify_others(Run& run, Comparison& c) {
  return classify_side(run, c, true, c.classified_old) &&
         classify_side(run, c, false, c.classified_new);
}

// The freelist's trunk pages on one side: rewritten as pages are freed and
// reused, they are no overflow pages.
bool add_free_trunks(const Snapshot& s, PageHash& trunks) {
  uint32_t trunk = s.header.found ? s.header.freelist_trunk : 0;
  while (trunk != 0 && trunk <= s.db_pages && trunks.insert(trunk).second) {
    SnapshotPage p;
    if (!snapshot_read(s, trunk, p)) return false;
    if (p.origin == PageOrigin::missing) break;
    trunk = load_be32(p.image.data());
  }
  return true;
}

// Whether the written pages no tree holds on either side are all freelist
// trunks: those alone call for no map of the overflow chains, which walks
// every table whole.
bool only_trunks_unplaced(const Comparison& c, bool& only) {
  PageHash trunks;
  if (!add_free_trunks(*c.old_state, trunks) || !add_free_trunks(*c.new_state, trunks))
    return false;
  only = true;
  for (uint32_t page : c.written.pages) {
    if (!contains(c.classified_old, page) && !contains(c.classified_new, page) &&
        !contains(trunks, page))
      only = false;
  }
  return true;
}

bool scans_missing(const std::vector<TablePair>& pairs) {
  for (const TablePair& t : pairs) {
    if (t.old_scan.missing || t.new_scan.missing) return true;
  }
  return false;
}

bool compare_tables(Run& run, Comparison& c) {
  find_owners(run, c);
  std::unordered_set<int64_t> written_tables;
  bool selected = false;
  if (!tables_written(run, c, written_tables, selected)) return false;
  std::vector<TablePair> pairs = table_pairs(run, c, selected ? &written_tables : nullptr);
  if (selected) carry_shapes(run, c, pairs);
  if (!c.range.uncommitted) {
    if (!selected) run.kept_from = c.range.commit_frame;
    run.kept_to = c.range.commit_frame;
  }
  if (!scan_pairs(run, c, pairs)) return false;
  if (selected && !scan_other_trees(run, c, unpaired_trees(c, &written_tables, pairs)))
    return false;
  bool need_chains = !run.chains_built || run.chains_partial;
  if (need_chains && selected && !scans_missing(pairs)) {
    // Page 1 and the lock-byte page are no overflow pages (as the
    // classifying below notes too): the pages placed above need no tree
    // read again.
    for (PageHash* classified : {&c.classified_old, &c.classified_new}) {
      classified->insert(1);
      if (uint32_t lock = lock_byte_page(*c.new_state)) classified->insert(lock);
    }
  }
  if (need_chains && any_unclassified(c, true, true) && !classify_others(run, c)) return false;
  bool only_trunks = false;
  if (need_chains && any_unclassified(c, true, true) && !only_trunks_unplaced(c, only_trunks))
    return false;
  if (need_chains && any_unclassified(c, true, true) && !only_trunks) {
    if (!build_chains(run, c)) return false;
    find_owners(run, c);
    if (!c.written.owners.empty() && !scan_pairs(run, c, pairs)) return false;
  }
  if (c.old_schema == c.new_schema) {
    // No table came or went: the pairs are all there is to compare.
    for (TablePair& t : pairs) {
      if (wanted(run, *t.new_entry) && !compare_pair(run, c, t)) return false;
    }
    return true;
  }
  bool old_known = schema_whole(c.old_schema->schema) && !c.old_size_unknown;
  size_t next = 0;  // pairs come in the new schema's order
  for (const SchemaEntry& after : c.new_schema->schema.entries) {
    if (!is_table_with_tree(after) || !wanted(run, after)) continue;
    const SchemaEntry* before = earlier_entry(c, after);
    if (before && is_table_with_tree(*before) &&
        entry_tree_kind(*before) == entry_tree_kind(after)) {
      while (next < pairs.size() && pairs[next].new_entry != &after) ++next;
      if (next < pairs.size() && !compare_pair(run, c, pairs[next])) return false;
    } else if (!before && old_known && !whole_table(run, c, after, true)) {
      return false;
    }
  }
  if (!schema_whole(c.new_schema->schema)) return true;
  for (const SchemaEntry& before : c.old_schema->schema.entries) {
    if (!is_table_with_tree(before) || !wanted(run, before)) continue;
    const SchemaEntry* after = later_entry(c, before);
    if (!after && !whole_table(run, c, before, false)) return false;
  }
  return true;
}

// Each page once a table, the state before first.
void report_unreadable(Run& run, const Comparison& c) {
  if (!run.sink->unreadable) return;
  std::vector<UnreadablePage> all;
  // With no database file and no commit before, the old state has no size:
  // that its pages lie past it is no damage.
  if (!c.old_size_unknown) note_schema_damage(c.old_schema->schema, "before", all);
  note_schema_damage(c.new_schema->schema, "after", all);
  all.insert(all.end(), c.unreadable.begin(), c.unreadable.end());
  std::unordered_set<std::string> seen;
  for (const UnreadablePage& u : all) {
    std::string key = std::to_string(u.page) + (u.schema_table ? "" : " " + u.table);
    if (seen.insert(key).second) run.sink->unreadable(c.range, u);
  }
}

void report_unknown(Run& run, const Comparison& c) {
  if (c.unknown.empty() || !run.sink->unknown) return;
  std::vector<uint32_t> pages(c.unknown.begin(), c.unknown.end());
  std::sort(pages.begin(), pages.end());
  run.sink->unknown(c.range, pages);
}

// The written pages whose old state is unknown read as missing on the old
// side for as long as the comparison lasts: the schema and overflow chains
// are then never read from a state the database file holds in their place.
// When the database file holds a later state, the file's pages that later
// frames wrote are not known on either side: rows there are no change of
// this transaction. The file's other pages are as they were all along.
struct HiddenPages {
  Snapshot& snapshot;
  Snapshot& after;
  PageTable pages;
  ~HiddenPages() {
    snapshot.hidden = nullptr;
    snapshot.hide_database_file = false;
    after.hide_database_file = false;
    snapshot.file_hidden = nullptr;
    after.file_hidden = nullptr;
  }
};

bool hide_unknown(const Run& run, const Comparison& c, HiddenPages& hidden) {
  for (uint32_t page : c.unknown) page_table_add(hidden.pages, page, 0);
  if (hidden.pages.failed) return false;
  if (!c.unknown.empty()) hidden.snapshot.hidden = &hidden.pages;
  bool file_newer = run.newest_in_file >= c.range.first_frame;
  hidden.snapshot.hide_database_file = file_newer;
  hidden.after.hide_database_file = file_newer;
  hidden.snapshot.file_hidden = &run.written_into_file;
  hidden.after.file_hidden = &run.written_into_file;
  return true;
}

bool note_written_into_file(Run& run) {
  for (int k = 1; k <= run.newest_in_file; ++k) {
    if (frame_is_taken(*run.index, k))
      page_table_add(run.written_into_file, frame_info(*run.index, k).page, k);
  }
  return !run.written_into_file.failed;
}

bool compare(Run& run, const TransactionRange& range, Snapshot& before, Snapshot& after,
             bool old_size_unknown) {
  Comparison c;
  c.range = range;
  c.old_state = &before;
  c.new_state = &after;
  c.old_size_unknown = old_size_unknown;
  take_read_ahead(run.ahead, run.index->log, range.first_frame, range.last_frame);
  c.frames = &run.ahead.frames[run.ahead.frames_current];
  c.store = &run.ahead.stores[run.ahead.current];
  // Before the database file's pages are hidden: the next transaction
  // starts from `after` as it stands. A transaction of a few pages is read
  // there at once, faster than handed to the other thread and back.
  if (run.has_upcoming)
    start_read_ahead(run.ahead, *run.index, after, run.upcoming.first_frame,
                     run.upcoming.last_frame);
  run.has_upcoming = false;
  find_written(run, c);
  HiddenPages hidden{before, after, {}};
  if (!hide_unknown(run, c, hidden)) return false;
  if (!choose_schemas(run, c)) return false;
  compare_schemas(run, c);
  if (!compare_tables(run, c)) return false;
  note_shape_owners(run, c);
  keep_shapes(c);
  for (uint64_t key : c.damaged_shapes) run.shapes[key].commit = -1;
  report_unknown(run, c);
  report_unreadable(run, c);
  return true;
}

bool compare_tail(Run& run, Snapshot& applied, bool old_size_unknown) {
  TransactionRange range = uncommitted_tail(*run.index, run.options->end, applied.commit);
  if (range.last_frame < range.first_frame) return true;
  Snapshot tail;
  if (!tail_snapshot(*run.index, applied, range, tail)) return false;
  return compare(run, range, applied, tail, old_size_unknown);
}

bool known_tables(Run& run, int commit, std::vector<std::string>& names) {
  Snapshot s;
  DatabaseSchema schema;
  if (!snapshot_at(*run.index, run.db, commit, run.inputs->options.encoding, s) ||
      !read_schema(s, schema))
    return false;
  for (const SchemaEntry& e : schema.entries) {
    if (is_table_with_tree(e)) names.push_back(e.object.name);
  }
  return true;
}

// With changes=TABLE: the table must exist in some state the run reads
// (one created and dropped within the log too). Its definition is the one
// the name names there, as for history=.
ChangeResult check_table(Run& run, int last_commit, std::vector<std::string>& tables,
                         TableDef* def) {
  if (!run.options->table) return ChangeResult::ok;
  TableLives lives;
  if (!find_table_lives(*run.index, run.db, run.inputs->options.encoding, run.options->end,
                        last_commit, lives))
    return ChangeResult::failed;
  if (const TableLife* life = life_named(lives, run.options->table)) {
    if (def) *def = life->entry.table;
    return ChangeResult::ok;
  }
  // The error names the tables at the start and at the end.
  std::vector<std::string> names;
  if (!known_tables(run, 0, names) || !known_tables(run, last_commit, names))
    return ChangeResult::failed;
  tables.clear();
  for (const std::string& name : names) {
    if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(name);
  }
  return ChangeResult::unknown_table;
}

}  // namespace
}  // namespace changes_internal

const char* change_op_name(ChangeOp op) {
  switch (op) {
    case ChangeOp::insert:
      return "insert";
    case ChangeOp::update:
      return "update";
    case ChangeOp::remove:
      break;
  }
  return "delete";
}

// The frames after the last commit looked at that a reader would still
// check: valid, and up to --end; or the open transaction's, up to its last
// frame with checksums pending.
TransactionRange uncommitted_tail(const FrameIndex& index, int end, int commit) {
  TransactionRange range;
  range.uncommitted = true;
  range.first_frame = commit + 1;
  int last = std::max(index.break_frame - 1, index.open_transaction_last);
  if (end >= 0) last = std::min(last, end);
  range.last_frame = last;
  return range;
}

bool tail_snapshot(const FrameIndex& index, const Snapshot& applied, const TransactionRange& tail,
                   Snapshot& out) {
  if (!snapshot_overlay(applied, tail.first_frame, tail.last_frame, out)) return false;
  // Pages past the committed size that the tail writes are its own.
  for (int k = tail.first_frame; k <= tail.last_frame; ++k)
    out.db_pages = std::max(out.db_pages, frame_info(index, k).page);
  return true;
}

namespace {

// The run over the inputs' frame index; false when memory ran out.
bool start_run(Inputs& inputs, const ChangeOptions& options, changes_internal::Run& run) {
  run.inputs = &inputs;
  run.index = need_frame_index(inputs);
  run.db = inputs.db.fd >= 0 ? &inputs.db : nullptr;
  run.options = &options;
  if (!run.index) return false;
  changes_internal::size_page_owners(run.page_owners, *run.index, run.db);
  return true;
}

}  // namespace

ChangeResult check_change_table(Inputs& inputs, const ChangeOptions& options,
                                std::vector<std::string>& tables, TableDef& def) {
  changes_internal::Run run;
  if (!start_run(inputs, options, run)) return ChangeResult::failed;
  return changes_internal::check_table(run, commit_for_end(*run.index, options.end), tables, &def);
}

ChangeResult find_changes(Inputs& inputs, const ChangeOptions& options, ChangeSink& sink,
                          std::vector<std::string>& tables) {
  changes_internal::Run run;
  if (!start_run(inputs, options, run)) return ChangeResult::failed;
  run.sink = &sink;
  int last_commit = commit_for_end(*run.index, options.end);
  ChangeResult checked = changes_internal::check_table(run, last_commit, tables, nullptr);
  if (checked != ChangeResult::ok) return checked;
  Snapshot applied;
  if (!snapshot_at(*run.index, run.db, 0, run.inputs->options.encoding, applied))
    return ChangeResult::failed;
  sink.encoding = applied.encoding;
  std::vector<TransactionRange> ranges;
  for (const Transaction& t : run.index->transactions) {
    if (t.state != TransactionState::applied || t.last_frame > last_commit) continue;
    ranges.push_back({t.last_frame, t.first_frame, t.last_frame, false});
  }
  // The first transaction's pages are read while the database file is checked.
  if (!ranges.empty())
    start_read_ahead(run.ahead, *run.index, applied, ranges[0].first_frame, ranges[0].last_frame);
  if (run.db &&
      !find_newest_in_file(*run.index, *run.db, inputs.options.encoding, run.newest_in_file))
    return ChangeResult::failed;
  if (!changes_internal::note_written_into_file(run)) return ChangeResult::failed;
  bool size_unknown = run.db == nullptr;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const TransactionRange& range = ranges[i];
    if (i + 1 < ranges.size()) {
      run.upcoming = ranges[i + 1];
      run.has_upcoming = true;
    } else if (options.with_tail) {
      run.upcoming = uncommitted_tail(*run.index, options.end, range.commit_frame);
      run.has_upcoming = true;
    }
    Snapshot after;
    if (!snapshot_overlay(applied, range.first_frame, range.last_frame, after))
      return ChangeResult::failed;
    sink.encoding = after.encoding;
    if (!changes_internal::compare(run, range, applied, after, size_unknown))
      return ChangeResult::failed;
    if (!snapshot_advance(applied, range.first_frame, range.last_frame))
      return ChangeResult::failed;
    size_unknown = false;
  }
  if (options.with_tail && !changes_internal::compare_tail(run, applied, size_unknown))
    return ChangeResult::failed;
  return ChangeResult::ok;
}

}  // namespace walscope
