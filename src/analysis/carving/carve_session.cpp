#include <algorithm>
#include <utility>

#include "analysis/carving/carve_internal.h"
#include "analysis/carving/carve_run.h"
#include "decode/page/page_view.h"
#include "decode/state/end_state.h"
#include "decode/tree/tree_page.h"

namespace walscope::carve_internal {
namespace {

// ---- the session's tables

CarveShape shape_of(const TableDef& def) {
  CarveShape s;
  s.columns = static_cast<int>(def.stored_columns);
  s.without_rowid = def.without_rowid;
  s.affinities.assign(def.stored_columns, Affinity::blob);
  for (const ColumnDef& c : def.columns) {
    if (c.record_index >= 0 && static_cast<size_t>(c.record_index) < def.stored_columns)
      s.affinities[static_cast<size_t>(c.record_index)] = c.affinity;
  }
  if (!def.without_rowid && def.rowid_alias >= 0)
    s.alias_column = def.columns[static_cast<size_t>(def.rowid_alias)].record_index;
  if (def.without_rowid) s.key_columns = static_cast<int>(def.primary_key.size());
  return s;
}

// An index's entries: its columns, then the rowid or the table's key
// columns it does not hold; text affinity where the column has it.
bool index_shape(const SchemaEntry& index, const DatabaseSchema& schema, CarveShape& s) {
  if (!index.index.parsed || index.table_entry < 0) return false;
  const TableDef& table = schema.entries[static_cast<size_t>(index.table_entry)].table;
  if (!table.parsed) return false;
  s = CarveShape();
  s.without_rowid = true;
  for (const IndexedColumn& c : index.index.columns) {
    int column = c.is_expression ? -1 : find_column(table, c.name);
    s.affinities.push_back(column >= 0 ? table.columns[static_cast<size_t>(column)].affinity
                                       : Affinity::blob);
  }
  if (!table.without_rowid) {
    s.affinities.push_back(Affinity::integer);
  } else {
    for (int k : table.primary_key) {
      bool held = false;
      for (const IndexedColumn& c : index.index.columns)
        held = held || (!c.is_expression && find_column(table, c.name) == k);
      if (!held) s.affinities.push_back(table.columns[static_cast<size_t>(k)].affinity);
    }
  }
  s.columns = static_cast<int>(s.affinities.size());
  return true;
}

}  // namespace

bool carvable_table(const SchemaEntry& e) {
  return e.kind == ObjectKind::table && entry_has_tree(e) && e.table.parsed &&
         e.table.stored_columns > 0;
}

int table_by_name(const std::vector<CarveTable>& tables, const std::string& name) {
  for (size_t i = 0; i < tables.size(); ++i)
    if (tables[i].name == name) return static_cast<int>(i);
  return -1;
}

namespace {

// Whether `older` is the table before columns were added at its end: fewer
// stored columns, the same kind of tree, the same leading columns.
bool added_columns_since(const CarveShape& now, const CarveShape& older) {
  if (older.columns < 1 || older.columns >= now.columns ||
      older.without_rowid != now.without_rowid || older.alias_column != now.alias_column)
    return false;
  for (int k = 0; k < older.columns; ++k)
    if (older.affinities[static_cast<size_t>(k)] != now.affinities[static_cast<size_t>(k)])
      return false;
  return true;
}

bool same_shape(const CarveShape& a, const CarveShape& b) {
  return a.columns == b.columns && a.without_rowid == b.without_rowid &&
         a.affinities == b.affinities && a.alias_column == b.alias_column &&
         a.key_columns == b.key_columns;
}

// Whether the columns of `shorter` are the first columns of `longer`, by
// name: what ADD COLUMN leaves, never DROP COLUMN of a column before the last.
bool leading_columns(const TableDef& shorter, const TableDef& longer) {
  if (shorter.columns.size() > longer.columns.size()) return false;
  for (size_t k = 0; k < shorter.columns.size(); ++k)
    if (!same_name(shorter.columns[k].name, longer.columns[k].name)) return false;
  return true;
}

// A form of table `i` that neither it nor its shorter forms give (a column
// was dropped since): kept apart with the definition of its time, so that
// its records print in that state's columns and affinities. A column
// dropped from the middle can leave a shape that looks like columns added
// at the end, so the columns' names decide that. The very shape of the
// table's now stays the table's: nothing tells such records apart. True
// when new.
bool add_earlier_shape(CarveSession& s, int i, const TableDef& def, const CarveShape& other) {
  const CarveTable& t = s.tables[static_cast<size_t>(i)];
  if (t.shape_of_table >= 0 || same_shape(t.shape, other) ||
      (added_columns_since(other, t.shape) && leading_columns(t.def, def)) ||
      (added_columns_since(t.shape, other) && leading_columns(def, t.def)))
    return false;
  for (const CarveTable& known : s.tables)
    if (known.shape_of_table == i && same_shape(known.shape, other)) return false;
  CarveTable earlier;
  earlier.name = t.name;
  earlier.def = def;
  earlier.shape = other;
  earlier.earliest_columns = other.columns;
  earlier.in_snapshot = false;
  earlier.shape_of_table = i;
  s.tables.push_back(std::move(earlier));
  return true;
}

}  // namespace

// The tables of a schema read as of some frame that the session does not
// have yet are added; `present` gets the session's index of every table of
// that schema. A table met with fewer columns notes how short its records
// may be. True when a shape changed.
bool merge_tables(CarveSession& s, const DatabaseSchema& schema, std::vector<int>& present) {
  present.clear();
  bool changed = false;
  for (const SchemaEntry& e : schema.entries) {
    if (!carvable_table(e)) continue;
    int i = table_by_name(s.tables, e.object.name);
    if (i < 0) {
      CarveTable t;
      t.name = e.object.name;
      t.def = e.table;
      t.shape = shape_of(e.table);
      t.earliest_columns = t.shape.columns;
      t.in_snapshot = false;
      s.tables.push_back(std::move(t));
      i = static_cast<int>(s.tables.size()) - 1;
      changed = true;
    } else {
      CarveTable& t = s.tables[static_cast<size_t>(i)];
      CarveShape other = shape_of(e.table);
      if (other.columns < t.earliest_columns && added_columns_since(t.shape, other)) {
        t.earliest_columns = other.columns;
        changed = true;
      } else if (!t.in_snapshot && added_columns_since(other, t.shape)) {
        // A dropped table met first before columns were added to it: its
        // records since have the later shape.
        t.earliest_columns = std::min(t.earliest_columns, t.shape.columns);
        t.def = e.table;
        t.shape = other;
        changed = true;
      } else if (add_earlier_shape(s, i, e.table, other)) {
        changed = true;
      }
    }
    present.push_back(i);
  }
  return changed;
}

}  // namespace walscope::carve_internal

namespace walscope {
using namespace carve_internal;

const char* carve_area_name(CarveArea area) {
  switch (area) {
    case CarveArea::older_version:
      return "older-version";
    case CarveArea::freeblock:
      return "freeblock";
    case CarveArea::gap:
      return "gap";
    case CarveArea::freelist:
      return "freelist";
    case CarveArea::overflow_tail:
      return "overflow-tail";
  }
  return "freeblock";
}

// The table whose tree a page the walk could not read belongs to: by its
// parent's owner, or as a root, or (an entry damaged on a page the walk
// read) by its own; -1 for the schema table, -2 for none.
int damaged_table(const CarveSession& s, uint32_t page, uint32_t parent) {
  uint32_t owner = parent != 0 ? walk_page_owner(s.walk, parent) : kNoOwner;
  if (parent == 0 || page == 1) {
    if (page == 1) return -1;
    for (size_t i = 0; i < s.schema.entries.size(); ++i)
      if (static_cast<uint32_t>(s.schema.entries[i].object.root_page) == page)
        owner = root_owner(i);
    // A page the walk read whose entry is damaged: its own owner.
    if (owner == kNoOwner) owner = walk_page_owner(s.walk, page);
  }
  if (owner == kSchemaOwner) return -1;
  if (owner < root_owner(0) || owner - root_owner(0) >= s.owner_table.size()) return -2;
  int t = s.owner_table[owner - root_owner(0)];
  return t >= 0 ? t : -2;
}

// The rowids below `page` by its parent's separators: greater than the
// key of the cell before its pointer, at most the key of the cell naming
// it. The grandparents' bounds are left out: the range may be wider.
void rowid_range_from_parent(const CarveSession& s, uint32_t parent, CarveDamage& d) {
  SnapshotPage sp;
  if (parent == 0 || !snapshot_read(s.snapshot, parent, sp) || sp.origin == PageOrigin::missing ||
      !sp.image.ok)
    return;
  PageView view;
  view.image = std::move(sp.image);
  int usable = s.snapshot.usable_size;
  BtreeHeader h;
  if (!read_btree_header(view, parent, usable, h) || h.type != kTableInterior) return;
  view.type = h.type;
  bool have_before = false;
  int64_t before = 0;
  for (int i = 0; i < h.cells; ++i) {
    CellLayout cell;
    if (!read_cell(view, h, cell_offset(view, h, i), usable, cell)) return;
    if (static_cast<uint32_t>(cell.left_child) == d.page) {
      d.rowid_range = true;
      d.low_open = !have_before;
      d.low = before;
      d.high_open = false;
      d.high = cell.rowid;
      return;
    }
    have_before = true;
    before = cell.rowid;
  }
  if (h.right_child != d.page) return;
  d.rowid_range = true;
  d.low_open = !have_before;
  d.low = before;
}

void note_damage(CarveSession& s, uint32_t page, uint32_t parent, bool missing,
                 const std::string& detail) {
  int t = damaged_table(s, page, parent);
  if (t == -2) return;  // an index's tree: no row's liveness hangs on it
  for (const CarveDamage& seen : s.damage)
    if (seen.page == page && seen.table == t) return;  // the schema's read and walk meet it alike
  CarveDamage d;
  d.table = t;
  d.page = page;
  d.missing = missing;
  d.detail = detail;
  if (t >= 0 && !s.tables[static_cast<size_t>(t)].def.without_rowid)
    rowid_range_from_parent(s, parent, d);
  s.damage.push_back(std::move(d));
}

// Findings that leave rows of a tree unread: not the freelist's, and not
// pointers naming a cell again (read through it).
bool hides_rows(const TreeFinding& f) {
  return f.kind != FindingKind::trunk_leaf_count && f.kind != FindingKind::freelist_count &&
         !f.repeated_cells;
}

bool carve_open(Inputs& inputs, CarveSession& s) {
  s.inputs = &inputs;
  int end = inputs.options.end_frame;
  if (!view_snapshot(inputs, s.snapshot) || !read_schema(s.snapshot, s.schema)) return false;
  std::vector<TreeFinding> findings;
  FindingSink keep = [&findings](const TreeFinding& f) {
    if (hides_rows(f)) findings.push_back(f);
  };
  if (!walk_database(s.snapshot, walk_roots(s.schema), keep, s.walk)) return false;
  int frames = inputs.log.frame_count;
  s.last_frame = end < 0 ? frames : std::min(end, frames);
  s.owner_table.assign(s.schema.entries.size(), -1);
  for (size_t i = 0; i < s.schema.entries.size(); ++i) {
    const SchemaEntry& e = s.schema.entries[i];
    if (carvable_table(e)) {
      CarveTable t;
      t.name = e.object.name;
      t.def = e.table;
      t.shape = shape_of(e.table);
      t.earliest_columns = t.shape.columns;
      s.owner_table[i] = static_cast<int>(s.tables.size());
      s.tables.push_back(std::move(t));
    }
    CarveShape shape;
    if (e.kind == ObjectKind::index && index_shape(e, s.schema, shape))
      s.index_shapes.push_back(std::move(shape));
  }
  for (const MissingPage& m : s.schema.missing)
    note_damage(s, m.page, m.parent, true, "missing from the snapshot");
  // Schema rows damage cut short: only the schema's read meets them.
  for (const TreeFinding& f : s.schema.findings)
    if (f.kind == FindingKind::damaged_record) findings.push_back(f);
  for (const TreeFinding& f : findings)
    note_damage(s, f.page, f.parent, false,
                std::string(finding_kind_name(f.kind)) + (f.detail.empty() ? "" : ": " + f.detail));
  for (const MissingPage& m : s.walk.missing)
    note_damage(s, m.page, m.parent, true, "missing from the snapshot");
  return true;
}

bool carve_live_unknown(const CarveSession& s, int table, bool has_rowid, int64_t rowid) {
  for (const CarveDamage& d : s.damage) {
    if (d.table == -1) return true;  // the schema: any table may have live rows
    if (table >= 0 && d.table != table) continue;
    if (table < 0 || !has_rowid || !d.rowid_range) return true;
    if ((d.low_open || rowid > d.low) && (d.high_open || rowid <= d.high)) return true;
  }
  return false;
}

int carve_find_table(const CarveSession& s, const std::string& name) {
  int found = -1;
  for (size_t i = 0; i < s.tables.size(); ++i) {
    if (!s.tables[i].in_snapshot) continue;
    if (s.tables[i].name == name) return static_cast<int>(i);
    if (same_name(s.tables[i].name, name)) found = found == -1 ? static_cast<int>(i) : -2;
  }
  return found >= 0 ? found : -1;
}

}  // namespace walscope

namespace walscope::carve_internal {

ShapeSet shape_set(const CarveSession& s, const std::vector<int>& tables, bool with_indexes) {
  ShapeSet set;
  for (int t : tables) {
    const CarveTable& table = s.tables[static_cast<size_t>(t)];
    set.shapes.push_back(table.shape);
    set.tables.push_back(t);
    set.any_without_rowid = set.any_without_rowid || table.shape.without_rowid;
    // Its shapes before columns were added: records written then are shorter.
    for (int n = table.earliest_columns; n >= 1 && n < table.shape.columns; ++n) {
      CarveShape older = table.shape;
      older.columns = n;
      older.affinities.resize(static_cast<size_t>(n));
      if (older.alias_column >= n) older.alias_column = -1;
      set.shapes.push_back(std::move(older));
      set.tables.push_back(t);
    }
  }
  if (!with_indexes) return set;
  for (const CarveShape& shape : s.index_shapes) {
    set.shapes.push_back(shape);
    set.tables.push_back(-2);
  }
  return set;
}

}  // namespace walscope::carve_internal
