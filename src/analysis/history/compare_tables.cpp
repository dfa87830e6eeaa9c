#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/history/changes_internal.h"
#include "analysis/history/row_key.h"
#include "analysis/history/tree_entries.h"
#include "analysis/history/tree_scan.h"
#include "analysis/history/tree_shape.h"
#include "io/format.h"

namespace walscope::changes_internal {
namespace {

bool wanted(const Run& run, const SchemaEntry& e) {
  if (run.options->by_schema_rowid) {
    const std::vector<int64_t>& rowids = run.options->schema_rowids;
    return std::find(rowids.begin(), rowids.end(), e.rowid) != rowids.end();
  }
  const char* table = run.options->table;
  return !table || same_name(e.object.name, table);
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

}  // namespace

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

}  // namespace walscope::changes_internal
