#include "analysis/carving/carve_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "analysis/carving/carve_candidates.h"
#include "decode/page/page_view.h"
#include "decode/schema/table_row.h"
#include "decode/state/end_state.h"
#include "decode/tree/cursor.h"
#include "io/database_file.h"
#include "io/format.h"

namespace walscope {
namespace {

using namespace candidates;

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

bool carvable_table(const SchemaEntry& e) {
  return e.kind == ObjectKind::table && entry_has_tree(e) && e.table.parsed &&
         e.table.stored_columns > 0;
}

int table_by_name(const std::vector<CarveTable>& tables, const std::string& name) {
  for (size_t i = 0; i < tables.size(); ++i)
    if (tables[i].name == name) return static_cast<int>(i);
  return -1;
}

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

// A shape of table `i` that neither it nor its shorter forms give (a column
// was dropped since): kept apart with the definition of its time, so that
// its records print in that state's columns and affinities. True when new.
bool add_earlier_shape(CarveSession& s, int i, const TableDef& def, const CarveShape& other) {
  const CarveTable& t = s.tables[static_cast<size_t>(i)];
  if (t.shape_of_table >= 0 || same_shape(t.shape, other) || added_columns_since(other, t.shape) ||
      added_columns_since(t.shape, other))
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

}  // namespace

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
// parent's owner, or as a root; -1 for the schema table, -2 for none.
int damaged_table(const CarveSession& s, uint32_t page, uint32_t parent) {
  uint32_t owner = parent != 0 ? walk_page_owner(s.walk, parent) : kNoOwner;
  if (parent == 0 || page == 1) {
    if (page == 1) return -1;
    for (size_t i = 0; i < s.schema.entries.size(); ++i)
      if (static_cast<uint32_t>(s.schema.entries[i].object.root_page) == page)
        owner = root_owner(i);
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
  size_t header = parent == 1 ? kFileHeaderPrefix : 0;
  std::string_view bytes(reinterpret_cast<const char*>(sp.image.data()),
                         static_cast<size_t>(std::max(s.snapshot.usable_size, 0)));
  auto at = [&](size_t i) { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0; };
  auto be32 = [&](size_t i) {
    return (static_cast<uint32_t>(at(i)) << 24) | (at(i + 1) << 16) | (at(i + 2) << 8) | at(i + 3);
  };
  if (at(header) != kTableInterior) return;
  int count = (at(header + 3) << 8) | at(header + 4);
  size_t pointers = header + kInteriorHeaderSize;
  bool have_before = false;
  int64_t before = 0;
  for (int i = 0; i < count && pointers + 2 * i + 2 <= bytes.size(); ++i) {
    size_t cell = (at(pointers + 2 * i) << 8) | at(pointers + 2 * i + 1);
    size_t pos = cell + 4;
    int64_t key = 0;
    if (!read_varint_at(bytes, pos, key)) return;
    if (be32(cell) == d.page) {
      d.rowid_range = true;
      d.low_open = !have_before;
      d.low = before;
      d.high_open = false;
      d.high = key;
      return;
    }
    have_before = true;
    before = key;
  }
  if (be32(header + 8) != d.page) return;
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
// cells sharing bytes with earlier ones (read through those).
bool hides_rows(const TreeFinding& f) {
  return f.kind != FindingKind::trunk_leaf_count && f.kind != FindingKind::freelist_count &&
         !f.shared_bytes;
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

namespace {

// Where an image was read from: a frame of the log, or the database file.
struct Source {
  int frame = 0;  // 0: the database file
  uint32_t page = 0;
  uint32_t id = 0;  // frames 1..N, then N + page for the database file
};

// The shapes handed to the engine and the table (or index, -2) each stands for.
struct ShapeSet {
  std::vector<CarveShape> shapes;
  std::vector<int> tables;
  bool any_without_rowid = false;
};

// Where a leaf's integer first keys lie, from its parents' separators.
struct KeyBounds {
  bool after_open = true;
  bool before_open = true;
  int64_t after = 0;
  int64_t before = 0;
};

// A page's owner in one state: a table, kOtherTree (an index or the
// schema table) or kNoTable, and its role.
constexpr int kNoTable = -1;
constexpr int kOtherTree = -2;
struct PageOwner {
  int32_t table = kNoTable;
  PageRole role = PageRole::none;
};
struct StateOwners {
  std::vector<PageOwner> pages;  // by page number
  bool known = false;
};

using OwnerMap = std::unordered_map<uint32_t, std::vector<int>>;

struct Pass {
  CarveSession& s;
  int only = -1;
  bool second = false;  // the printing pass
  const CarveSink* sink = nullptr;
  bool failed = false;
  TextEncoding encoding = TextEncoding::utf8;
  int usable = 0;
  // Live rows of the snapshot, by hash: a pass over every table's rows once
  // (8 bytes a row, in a file past a bound), rather than a b-tree lookup for
  // each carved record, which would read pages again for each of the many
  // copies of a row that older images hold.
  LiveSet live_rows;    // table, rowid and values
  LiveSet live_bodies;  // table and values: for records whose rowid was overwritten
  EntryTable found;
  RecordStore store;
  std::vector<uint32_t> schedule;  // stored entries, in the order of their best copies
  size_t scheduled = 0;            // the next one to print
  std::vector<uint8_t> needed;     // per source id: holds a best copy (second pass)
  // The log as of the frame being carved: each page's last frame of its
  // generation up to the end of the frame's transaction.
  PageTable as_of;
  uint32_t generation = 0;
  bool generation_set = false;
  int added_until = 0;
  uint32_t schema_frame = UINT32_MAX;  // page 1's frame the as-of schema was read from
  std::string owners_page_one;         // page 1 as it bore on the owners last walked
  uint32_t owners_size = 0;            // the database size then
  std::vector<int> schema_tables;      // the tables of a schema read as of a frame
  // Every table met so far, in the snapshot, the database file or the
  // schema as of a frame: a page no owner decides may hold any of them.
  ShapeSet all;
  std::vector<ShapeSet> single;  // per table: its shape alone
  HashSet tails_done;            // overflow tails carved already: copy and page
  // Records whose chain was followed, by their local part (table, rowid and
  // the bytes in the page): the best rank of a whole copy, and each entry's
  // local part. A freed record's overflow pages are reused, so a later image
  // of the same cell may read another record's bytes as its continuation.
  std::unordered_map<uint64_t, uint64_t> chained_best;
  std::unordered_map<uint32_t, uint64_t> chained_entry;
  // Pages of dropped tables' trees in the schemas read as of a frame or of
  // the database file: the table last seen owning each.
  std::unordered_map<uint32_t, int> dropped_owner;
  bool page_owned = false;  // the page being carved is a table's in the copy's own state
  // Each page's owner in the state a copy was written in: the log as of the
  // frame being carved, and the database file alone. Walks cost a pass over
  // the trees, so they stop once they have read as many pages as the inputs
  // hold several times over; copies then take the snapshot's owners.
  StateOwners frame_owners;
  StateOwners file_owners;
  int64_t walk_budget = 0;
  // Tables other than the snapshot's owner whose trees held a page in a
  // state walked: the free space of the page may hold their rows.
  // Rebuilt as each pass walks the states, so that both passes attribute
  // alike; the first pass's whole map is kept for printing.
  OwnerMap other_owners;
  OwnerMap all_other_owners;
  // The key bounds of WITHOUT ROWID leaves in the snapshot, by page.
  std::unordered_map<uint32_t, KeyBounds> key_bounds;
  std::vector<CarvedRecord> records;
  std::vector<RecordValue> views;
  std::vector<Place> place_list;  // the places of the record being printed
  std::unique_ptr<uint8_t[]> chain_page;
  uint32_t db_pages = 0;
  uint32_t max_page = 0;
  explicit Pass(CarveSession& session) : s(session) {}
};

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

// The serial types a record's header holds.
int record_columns(std::string_view record) {
  size_t at = 0;
  int64_t header_size = 0;
  if (!read_varint_at(record, at, header_size) || header_size < 1 ||
      static_cast<uint64_t>(header_size) > record.size())
    return 0;
  std::string_view header = record.substr(0, static_cast<size_t>(header_size));
  int count = 0;
  for (int64_t type = 0; at < header.size() && read_varint_at(header, at, type);) ++count;
  return count;
}

bool add_live_rows(Pass& p) {
  for (size_t i = 0; i < p.s.tables.size(); ++i) {
    CarveTable& t = p.s.tables[i];
    int entry = -1;
    for (size_t e = 0; e < p.s.owner_table.size(); ++e)
      if (p.s.owner_table[e] == static_cast<int>(i)) entry = static_cast<int>(e);
    if (entry < 0) continue;
    const SchemaEntry& se = p.s.schema.entries[static_cast<size_t>(entry)];
    BtreeCursor cursor;
    cursor_open(cursor, p.s.snapshot, static_cast<uint32_t>(se.object.root_page),
                t.def.without_rowid ? TreeKind::index : TreeKind::table);
    for (;;) {
      CursorStep step = cursor_step(cursor);
      if (step == CursorStep::end) break;
      if (step == CursorStep::failed) return false;
      if (step != CursorStep::entry) continue;
      // A live row shorter than the table was written before columns were
      // added: rows freed then are as short.
      int columns = record_columns(cursor.payload.bytes);
      if (columns >= 1 && columns < t.earliest_columns) t.earliest_columns = columns;
      uint64_t body = record_hash(cursor.payload.bytes, cursor.payload.complete);
      bool has_rowid = cursor.kind == TreeKind::table;
      uint64_t row = row_hash(body, has_rowid, cursor.rowid);
      if (!live_set_add(p.live_rows, key_hash(row, static_cast<int>(i))) ||
          !live_set_add(p.live_bodies, key_hash(body, static_cast<int>(i))))
        return false;
    }
  }
  return live_set_seal(p.live_rows) && live_set_seal(p.live_bodies);
}

// Of that table, or of any when it is undecided.
bool live_in(const Pass& p, LiveSet& set, uint64_t h, int table) {
  if (table >= 0) return live_set_has(set, key_hash(h, table));
  for (size_t i = 0; i < p.s.tables.size(); ++i)
    if (live_set_has(set, key_hash(h, static_cast<int>(i)))) return true;
  return false;
}

bool is_live(Pass& p, uint64_t body, const CarvedRecord& r, int table) {
  if (!r.has_rowid) return live_in(p, p.live_bodies, body, table);
  return live_in(p, p.live_rows, row_hash(body, true, r.rowid), table);
}

// A record with a value whose type was lost is live when any type it may
// have had makes it a live row.
bool is_live_any_type(Pass& p, const CarvedRecord& r, int table) {
  if (r.missing_value < 0 || r.missing_type_offset < 0)
    return is_live(p, record_hash(r.record_bytes, true), r, table);
  auto at = static_cast<size_t>(r.missing_type_offset);
  std::string bytes = r.record_bytes;
  for (int64_t type : r.missing_types) {
    // Every type it may have had takes the placeholder's one byte.
    if (type < 0 || type > 127 || at >= bytes.size()) continue;
    bytes[at] = static_cast<char>(type);
    if (is_live(p, record_hash(bytes, true), r, table)) return true;
  }
  return false;
}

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

void carve_region(Pass& p, const Source& src, const ShapeSet& set, bool index_page, int depth);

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
    carve_region(p, at, tail_shapes, false, depth + 1);
  }
}

// The record in the declared column order, with what it lacks marked.
void build_finding(Pass& p, std::string_view record, bool has_rowid, int64_t rowid, bool complete,
                   int table, int missing_value, CarveFinding& f) {
  f = CarveFinding();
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

// The table whose tree holds `page` in the snapshot, or -1.
int snapshot_table_of(const Pass& p, uint32_t page) {
  uint32_t owner = walk_page_owner(p.s.walk, page);
  if (owner < root_owner(0) || owner - root_owner(0) >= p.s.owner_table.size()) return -1;
  return p.s.owner_table[owner - root_owner(0)];
}

// The tables that held `page`: the snapshot's owner and the others met.
std::vector<int> page_tables(const Pass& p, const OwnerMap& others, uint32_t page) {
  std::vector<int> tables;
  auto at = others.find(page);
  if (at != others.end()) tables = at->second;
  int now = snapshot_table_of(p, page);
  if (now >= 0) tables.push_back(now);
  return tables;
}

// A record found in free space of a page more than one table's tree has
// held, in the snapshot or any state walked: when it fits another of them
// too, the bytes may be that table's, and no table is named.
bool owner_in_doubt(const Pass& p, const OwnerMap& others, uint32_t page, const CarvedRecord& r,
                    int table) {
  if (table < 0 || others.find(page) == others.end()) return false;
  const CarveShape& own = p.s.tables[static_cast<size_t>(table)].shape;
  for (int other : page_tables(p, others, page)) {
    const CarveShape& shape = p.s.tables[static_cast<size_t>(other)].shape;
    if (other != table && shape.without_rowid == own.without_rowid && carve_record_fits(r, shape))
      return true;
  }
  return false;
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

void emit_entry(Pass& p, uint32_t i, std::string_view record) {
  Entry& e = p.found.entries[i];
  e.printed = true;
  CarveFinding f;
  // Asked for one table, its candidates are all shown.
  int table = p.only < 0 && entry_in_doubt(p, e, record) ? -1 : e.table;
  build_finding(p, record, e.has_rowid, e.rowid, e.rank < 8, table, e.missing_value, f);
  f.live_unknown = carve_live_unknown(p.s, e.table, e.has_rowid, e.rowid);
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

// Stored records whose best copy's source comes before the source `upto`
// (or is it) are printed: the order is that of the sources either way.
void flush_schedule(Pass& p, uint32_t upto) {
  while (p.scheduled < p.schedule.size() && !p.failed) {
    uint32_t i = p.schedule[p.scheduled];
    Entry& e = p.found.entries[i];
    if (e.origin > upto) return;
    ++p.scheduled;
    emit_entry(p, i, stored_record(p.store, e));
  }
}

void note_chained(Pass& p, uint32_t entry, uint64_t local) {
  if (local != 0) p.chained_entry[entry] = local;
}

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

// The table an earlier shape stands for, or the table itself.
int table_proper(const Pass& p, int table) {
  if (table < 0) return table;
  int of = p.s.tables[static_cast<size_t>(table)].shape_of_table;
  return of >= 0 ? of : table;
}

void take_record(Pass& p, const Source& src, CarvedRecord& r, int table, uint64_t local) {
  uint64_t body = record_hash(r.record_bytes, r.complete);
  if (r.missing_value >= 0) body = mix(body, static_cast<uint64_t>(r.missing_value) + 0x51);
  if (r.complete && is_live_any_type(p, r, table)) return;
  // A copy of a row live in a table that held the page (a rebuild left it
  // in the gap), whichever of them the record's shape gave it to.
  if (r.complete && table >= 0) {
    for (int held : page_tables(p, p.other_owners, src.page))
      if (held != table && is_live_any_type(p, r, held)) return;
  }
  if (!r.live_cell && p.only < 0 && owner_in_doubt(p, p.other_owners, src.page, r, table))
    table = -1;
  // Undecided records are kept: one may join the table's record; so are
  // the table's rows of an earlier shape, which its CSV's columns cannot
  // hold and so are not printed for it.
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

// A record no shape decided, on a page a dropped table's tree held: that
// table's when the record fits it.
// Values whose type is the one their column's affinity gives what it
// stores: numbers in numeric columns, text in text columns; any in others.
int natural_values(const CarvedRecord& r, const CarveShape& shape) {
  int n = 0;
  for (size_t k = 0; k < r.values.size() && k < shape.affinities.size(); ++k) {
    ValueKind kind = r.values[k].kind;
    Affinity a = shape.affinities[k];
    bool number = kind == ValueKind::integer || kind == ValueKind::real;
    bool numeric = a == Affinity::integer || a == Affinity::real || a == Affinity::numeric;
    bool natural = kind == ValueKind::null || (numeric && number) ||
                   (a == Affinity::text && kind == ValueKind::text) || a == Affinity::blob;
    n += natural ? 1 : 0;
  }
  return n;
}

// `decided`: the table the record's shape gave it, or -1 (none, or more
// than one: then every table of as many columns competes).
int dropped_owner_of(const Pass& p, uint32_t page, const CarvedRecord& r, bool index_page,
                     int decided) {
  auto at = p.dropped_owner.find(page);
  if (at == p.dropped_owner.end()) return -1;
  const CarveTable& table = p.s.tables[static_cast<size_t>(at->second)];
  // An index b-tree page holds no rowid table's rows, a table page no
  // WITHOUT ROWID table's.
  if (index_page != table.shape.without_rowid) return -1;
  auto n = static_cast<int>(r.values.size());
  if (n == table.shape.columns && carve_record_fits(r, table.shape)) return at->second;
  // A record written before columns were added: the page being the table's
  // is evidence enough for the shorter shape, which no schema read may show,
  // unless the table the record's shape gave it holds its values as their
  // columns' own types more often (a later owner's row in a page freed since).
  if (n < 1 || n >= table.shape.columns) return -1;
  CarveShape older = table.shape;
  older.columns = n;
  older.affinities.resize(static_cast<size_t>(n));
  if (older.alias_column >= n) older.alias_column = -1;
  if (!carve_record_fits(r, older)) return -1;
  int own = natural_values(r, older);
  for (size_t t = 0; t < p.s.tables.size(); ++t) {
    const CarveShape& other = p.s.tables[t].shape;
    bool candidate = decided >= 0 ? static_cast<int>(t) == decided
                                  : other.columns == n && other.without_rowid == index_page;
    if (candidate && carve_record_fits(r, other) && natural_values(r, other) > own) return -1;
  }
  return at->second;
}

// The snapshot's owner of a page a dropped table's tree held before: the
// page was reused, and its bytes may still be the dropped table's.
bool reused_from_dropped(const Pass& p, uint32_t page, int table) {
  auto at = p.dropped_owner.find(page);
  return at != p.dropped_owner.end() && at->second != table;
}

// The engine's records of one region: attributed, chains followed, taken.
void carve_region(Pass& p, const Source& src, const ShapeSet& set, bool index_page, int depth) {
  std::vector<CarvedRecord> records;
  records.swap(p.records);
  const ShapeSet& tails = p.all;
  for (CarvedRecord& r : records) {
    if (p.failed) break;
    int table = r.shape >= 0 && static_cast<size_t>(r.shape) < set.tables.size()
                    ? set.tables[static_cast<size_t>(r.shape)]
                    : -1;
    if (table == -2) continue;  // an index entry
    // A page no live table owns that a dropped table's tree held: its
    // bytes are that table's when they fit it, whatever else they fit.
    int dropped =
        table == -1 || !p.page_owned ? dropped_owner_of(p, src.page, r, index_page, table) : -1;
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

// ---- key bounds of WITHOUT ROWID leaves

struct PendingPage {
  uint32_t page;
  KeyBounds bounds;
  int depth;
};

// The children of an index interior page with the bounds its separators
// give them; false when a separator's first key is no integer.
bool split_bounds(std::string_view page, const KeyBounds& bounds, int depth, uint32_t max_page,
                  PageSet& seen, std::vector<PendingPage>& todo) {
  // A page named twice (a damaged tree) is taken once.
  auto add = [&](uint32_t child, const KeyBounds& b) {
    if (child < 2 || child > max_page || !page_set_add(seen, child)) return;
    todo.push_back({child, b, depth + 1});
  };
  if (page.size() < kInteriorHeaderSize) return false;
  auto at = [&](size_t i) { return static_cast<uint8_t>(page[i]); };
  int count = (at(3) << 8) | at(4);
  count = std::min(count, static_cast<int>((page.size() - kInteriorHeaderSize) / 2));
  KeyBounds child = bounds;
  for (int i = 0; i < count; ++i) {
    size_t pointer = kInteriorHeaderSize + 2 * static_cast<size_t>(i);
    size_t cell = static_cast<size_t>((at(pointer) << 8) | at(pointer + 1));
    int64_t key = 0;
    if (cell + 4 > page.size() || !first_integer_key(page, cell + 4, key)) return false;
    uint32_t left = (static_cast<uint32_t>(at(cell)) << 24) | (at(cell + 1) << 16) |
                    (at(cell + 2) << 8) | at(cell + 3);
    child.before_open = false;
    child.before = key;
    add(left, child);
    child.after_open = false;
    child.after = key;
  }
  child.before_open = bounds.before_open;
  child.before = bounds.before;
  uint32_t right = (static_cast<uint32_t>(at(8)) << 24) | (at(9) << 16) | (at(10) << 8) | at(11);
  add(right, child);
  return true;
}

// Walks each WITHOUT ROWID table's interior pages in the snapshot: the
// bounds its leaves' keys lie in.
bool note_key_bounds(Pass& p) {
  std::vector<PendingPage> todo;
  for (size_t e = 0; e < p.s.owner_table.size(); ++e) {
    int t = p.s.owner_table[e];
    if (t < 0 || !p.s.tables[static_cast<size_t>(t)].def.without_rowid) continue;
    todo.push_back({static_cast<uint32_t>(p.s.schema.entries[e].object.root_page), {}, 0});
  }
  // A tree no deeper than this holds more pages than any file.
  constexpr int kMaxDepth = 24;
  // Sized by the pages the trees reach, not by the largest page number a
  // frame names: one damaged header may name page 4,294,967,295.
  PageSet seen;
  for (const PendingPage& root : todo) page_set_add(seen, root.page);
  while (!todo.empty() && !seen.failed) {
    PendingPage next = todo.back();
    todo.pop_back();
    if (next.page < 2 || next.page > p.max_page || next.depth > kMaxDepth) continue;
    PageRole role = walk_page_role(p.s.walk, next.page);
    if (role == PageRole::index_leaf) {
      p.key_bounds[next.page] = next.bounds;
      continue;
    }
    if (role != PageRole::index_interior) continue;
    SnapshotPage sp;
    if (!snapshot_read(p.s.snapshot, next.page, sp)) return false;
    if (sp.origin == PageOrigin::missing || !sp.image.ok) continue;
    std::string_view page(reinterpret_cast<const char*>(sp.image.data()),
                          static_cast<size_t>(p.usable));
    if (page.empty() || static_cast<uint8_t>(page[0]) != kIndexInterior) continue;
    split_bounds(page, next.bounds, next.depth, p.max_page, seen, todo);
  }
  return !seen.failed;
}

// ---- one page image

bool owner_matches(const Pass& p, uint32_t owner, uint8_t type, int& table) {
  table = -1;
  if (owner < root_owner(0)) return false;
  size_t entry = owner - root_owner(0);
  if (entry >= p.s.owner_table.size()) return false;
  table = p.s.owner_table[entry];
  if (table < 0) return false;
  bool index_type = type == kIndexLeaf || type == kIndexInterior;
  return index_type == p.s.tables[static_cast<size_t>(table)].def.without_rowid;
}

// Cells of an older image that are live rows of the snapshot byte for byte
// (most cells of most older images) have their pointers cleared, so the
// engine does not decode what would only be dropped. The hashes of a page's
// cells are worked out first and their lookups made together.
void clear_live_cells(Pass& p, uint8_t* image, int table) {
  uint8_t type = image[0];
  bool table_leaf = type == kTableLeaf;
  if (!table_leaf && type != kIndexLeaf && type != kIndexInterior) return;
  if (table < 0 && p.s.tables.size() != 1) return;  // left to the engine
  if (table < 0) table = 0;
  int pointers = type == kIndexInterior ? kInteriorHeaderSize : kLeafHeaderSize;
  int count = (image[3] << 8) | image[4];
  std::string_view bytes(reinterpret_cast<const char*>(image), static_cast<size_t>(p.usable));
  count = std::min(count, (p.usable - pointers) / 2);
  LiveSet& set = table_leaf ? p.live_rows : p.live_bodies;
  if (set.count == 0) return;
  constexpr int kBatch = 32;
  uint64_t hashes[kBatch];
  int cells[kBatch];
  bool live[kBatch];
  for (int first = 0; first < count; first += kBatch) {
    int n = 0;
    for (int i = first; i < count && i < first + kBatch; ++i) {
      const uint8_t* pointer = image + pointers + 2 * i;
      size_t at = static_cast<size_t>((pointer[0] << 8) | pointer[1]);
      if (at < static_cast<size_t>(pointers) + 2 * static_cast<size_t>(count)) continue;
      if (type == kIndexInterior) at += 4;
      int64_t payload = 0;
      int64_t rowid = 0;
      if (!read_varint_at(bytes, at, payload) || payload <= 0) continue;
      if (table_leaf && !read_varint_at(bytes, at, rowid)) continue;
      if (local_payload_size(payload, p.usable, table_leaf) != payload ||
          payload > static_cast<int64_t>(bytes.size() - at))
        continue;
      uint64_t body = record_hash(bytes.substr(at, static_cast<size_t>(payload)), true);
      hashes[n] = key_hash(table_leaf ? row_hash(body, true, rowid) : body, table);
      cells[n++] = i;
    }
    live_set_has_many(set, hashes, n, live);
    for (int k = 0; k < n; ++k) {
      if (!live[k]) continue;
      uint8_t* pointer = image + pointers + 2 * cells[k];
      pointer[0] = pointer[1] = 0;
    }
  }
}

// How an older copy is read when the state it was written in was walked:
// by its owner then. False when it holds no table's records (an index's or
// the schema table's page then, an overflow page); `decided` false leaves
// it to the snapshot's owner.
bool read_by_owner_then(const Pass& p, const Source& src, uint8_t type, CarvePage& cp, int& table,
                        bool& decided) {
  const StateOwners& then = src.frame > 0 ? p.frame_owners : p.file_owners;
  // A frame of an earlier generation lies over a database file that holds a
  // later state: the state as of that frame cannot be read.
  const FrameIndex& index = *p.s.snapshot.index;
  bool readable = src.frame == 0 || frame_info(index, src.frame).salt1 == index.salt1;
  decided = readable && then.known && src.page < then.pages.size() &&
            then.pages[src.page].role != PageRole::none;
  if (!decided) return true;
  PageOwner o = then.pages[src.page];
  table = -1;
  bool index_type = type == kIndexLeaf || type == kIndexInterior;
  if (btree_role(o.role) && btree_type(type)) {
    cp.kind = CarvePage::btree;
    cp.carve_live_cells = true;
    if (o.table == kOtherTree) return false;
    // The shape check still confirms it: a table of the other kind of tree
    // cannot have written this image.
    if (o.table >= 0 && index_type == p.s.tables[static_cast<size_t>(o.table)].def.without_rowid)
      table = o.table;
    return true;
  }
  if (o.role == PageRole::freelist_trunk) {
    cp.kind = CarvePage::freelist_trunk;
    return true;
  }
  if ((o.role == PageRole::freelist_leaf || o.role == PageRole::unreachable ||
       o.role == PageRole::missing) &&
      btree_type(type)) {
    cp.kind = CarvePage::btree;
    cp.carve_live_cells = true;
    return true;
  }
  return false;
}

// The table that owns a copy of a page, by the state it was written in
// (the snapshot's for the copy the snapshot reads), and how it is read.
// False when the copy holds no table's records.
bool copy_owner(Pass& p, const Source& src, uint8_t type, CarvePage& cp, int& table, bool& owned,
                bool& by_state) {
  by_state = false;
  PageRole role = walk_page_role(p.s.walk, src.page);
  if (role == PageRole::pointer_map || role == PageRole::lock_byte) return false;
  uint32_t owner = walk_page_owner(p.s.walk, src.page);
  owned = owner_matches(p, owner, type, table);
  if (snapshot_copy(p, src.page, src.frame)) {
    if (btree_role(role)) {
      cp.kind = CarvePage::btree;
      return owned;  // else an index, or the schema table
    }
    if (role == PageRole::freelist_leaf || role == PageRole::unreachable) {
      cp.kind = role == PageRole::freelist_leaf ? CarvePage::freelist_leaf : CarvePage::unknown;
      cp.carve_live_cells = true;
      return true;
    }
    cp.kind = CarvePage::freelist_trunk;
    return role == PageRole::freelist_trunk;
  }
  bool decided = false;
  if (!read_by_owner_then(p, src, type, cp, table, decided)) return false;
  if (decided) {
    owned = table >= 0;
    by_state = true;
    return true;
  }
  if (btree_type(type)) {
    cp.kind = CarvePage::btree;
    cp.carve_live_cells = true;
    if (!owned && owner != kNoOwner && btree_role(role)) {
      // The page of an index or the schema table then as now.
      bool index_type = type == kIndexLeaf || type == kIndexInterior;
      bool now_index = role == PageRole::index_leaf || role == PageRole::index_interior;
      if (index_type == now_index) return false;
    }
    return true;
  }
  cp.kind = CarvePage::freelist_trunk;
  return role == PageRole::freelist_trunk;
}

void carve_image(Pass& p, const Source& src, uint8_t* image) {
  if (src.page == 1) return;  // the schema table's rows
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
    clear_live_cells(p, image, owned ? table : -1);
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
  carve_region(p, src, *set, index_page, 0);
}

// ---- the schema as of a frame

uint32_t database_pages(const CarveSession& s) {
  int page_size = s.snapshot.page_size;
  if (!database_supplying_pages(*s.inputs) || page_size <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(s.inputs->db.size / page_size, UINT32_MAX));
}

void note_other_owner(Pass& p, uint32_t page, int table) {
  if (table == snapshot_table_of(p, page)) return;
  std::vector<int>& others = p.other_owners[page];
  if (std::find(others.begin(), others.end(), table) == others.end()) others.push_back(table);
}

// The trees of `schema` walked in `view`: every page's owner in that state
// (while the walks' budget lasts), and the pages of the tables the snapshot
// dropped, which decide between tables of the same shape.
bool note_state_owners(Pass& p, const Snapshot& view, const DatabaseSchema& schema,
                       StateOwners& owners) {
  std::vector<WalkRoot> roots = walk_roots(schema);
  std::vector<int> root_table(roots.size(), kOtherTree);
  bool any_dropped = false;
  for (size_t i = 0; i < schema.entries.size(); ++i) {
    const SchemaEntry& e = schema.entries[i];
    int t = carvable_table(e) ? table_by_name(p.s.tables, e.object.name) : -1;
    if (t >= 0) root_table[i] = t;
    any_dropped = any_dropped || (t >= 0 && !p.s.tables[static_cast<size_t>(t)].in_snapshot);
  }
  owners.known = p.walk_budget > 0;
  if (!owners.known) {
    // Only the dropped tables' trees, as before the budget ran out.
    for (size_t i = 0; i < roots.size(); ++i) {
      int t = root_table[i];
      if (t < 0 || p.s.tables[static_cast<size_t>(t)].in_snapshot) roots[i] = WalkRoot();
    }
    if (!any_dropped) return true;
  }
  DatabaseWalk walk;
  FindingSink ignore = [](const TreeFinding&) {};
  if (!walk_database(view, roots, ignore, walk)) return false;
  if (owners.known) {
    p.walk_budget -= walk.slot_pages;
    owners.pages.assign(static_cast<size_t>(walk.slot_pages) + 1, PageOwner());
  }
  for (uint32_t page = 1; page <= walk.slot_pages; ++page) {
    uint32_t owner = walk_page_owner(walk, page);
    int t = kNoTable;
    if (owner == kSchemaOwner) t = kOtherTree;
    if (owner >= root_owner(0) && owner - root_owner(0) < root_table.size())
      t = root_table[owner - root_owner(0)];
    if (owners.known) owners.pages[page] = {t, walk_page_role(walk, page)};
    if (t >= 0 && !p.s.tables[static_cast<size_t>(t)].in_snapshot && !p.second)
      p.dropped_owner[page] = t;
    if (t >= 0) note_other_owner(p, page, t);
  }
  return true;
}

// Reads the schema from the log as of the current frame (page 1 changed):
// dropped tables come back. `as_of` is lent to a snapshot for the read.
bool read_frame_schema(Pass& p, bool& changed) {
  Snapshot view;
  view.index = p.s.snapshot.index;
  view.db = database_usable(p) ? &p.s.inputs->db : nullptr;
  view.commit = 1;
  view.page_size = p.s.snapshot.page_size;
  // Pointer-map pages are where auto-vacuum, which no write turns off, puts them.
  view.header = p.s.snapshot.header;
  view.db_pages = p.max_page;
  view.usable_size = p.usable;
  view.encoding = p.encoding;
  view.pages = std::move(p.as_of);
  DatabaseSchema schema;
  bool ok = read_schema(view, schema);
  if (ok) {
    changed = merge_tables(p.s, schema, p.schema_tables);
    ok = note_state_owners(p, view, schema, p.frame_owners);
  }
  p.as_of = std::move(view.pages);
  return ok;
}

bool refresh_single(Pass& p, bool changed = false) {
  if (!changed && p.single.size() == p.s.tables.size() && !p.all.shapes.empty()) return true;
  p.single.clear();
  // A table's page in a copy's own state may hold its rows of any shape it
  // had; a page no owner decides is read by the latest shapes alone.
  std::vector<int> tables;
  for (size_t i = 0; i < p.s.tables.size(); ++i) {
    std::vector<int> own{static_cast<int>(i)};
    for (size_t j = 0; j < p.s.tables.size(); ++j)
      if (p.s.tables[j].shape_of_table == static_cast<int>(i)) own.push_back(static_cast<int>(j));
    p.single.push_back(shape_set(p.s, own, false));
    if (p.s.tables[i].shape_of_table < 0) tables.push_back(static_cast<int>(i));
  }
  p.all = shape_set(p.s, tables, true);
  return true;
}

// Page 1 as it bears on which tree owns each page: all of it but the change
// counter and the fields written with it (offsets 24-27 and 92-99) and the
// database size (28-31), given apart. A transaction that only adds rows
// rewrites page 1 for those fields alone, and owns its pages as before.
std::string owner_bearing_bytes(const Block& image, uint32_t& size) {
  std::string bytes(reinterpret_cast<const char*>(image.data()), static_cast<size_t>(image.size));
  size = 0;
  if (bytes.size() < 100) return bytes;
  size = load_be32(image.data() + 28);
  for (size_t at : {size_t{24}, size_t{28}, size_t{92}, size_t{96}}) bytes.replace(at, 4, 4, '\0');
  return bytes;
}

// Whether page 1 at `frame` leaves the owners as they were walked last: the
// same bytes where they bear on owners and no fewer pages.
bool owners_unchanged(Pass& p, uint32_t frame) {
  const LogFile& log = p.s.inputs->log;
  Block image = read_block(log, frame_offset(log, frame) + kFrameHeaderSize, log.page_size);
  if (!image.ok) return false;
  uint32_t size = 0;
  std::string bytes = owner_bearing_bytes(image, size);
  bool same = !p.owners_page_one.empty() && bytes == p.owners_page_one && size >= p.owners_size;
  p.owners_page_one = std::move(bytes);
  p.owners_size = size;
  return same;
}

bool ensure_frame_schema(Pass& p) {
  const PageEntry* first = page_table_find(p.as_of, 1);
  uint32_t frame = first ? first->last_frame : 0;
  if (frame == p.schema_frame) return true;
  p.schema_frame = frame;
  if (frame > 0 && owners_unchanged(p, frame)) return true;
  bool changed = false;
  if (!read_frame_schema(p, changed)) return false;
  return refresh_single(p, changed);
}

bool read_file_schema(Pass& p) {
  bool changed = false;
  if (database_usable(p)) {
    Snapshot file;
    if (!snapshot_at(*p.s.snapshot.index, &p.s.inputs->db, 0, p.s.inputs->options.encoding, file))
      return false;
    file.usable_size = p.usable;
    file.encoding = p.encoding;
    DatabaseSchema schema;
    if (!read_schema(file, schema)) return false;
    changed = merge_tables(p.s, schema, p.schema_tables);
    if (!note_state_owners(p, file, schema, p.file_owners)) return false;
  }
  return refresh_single(p, changed);
}

// ---- the sources in order

const FrameIndex& frame_index(const Pass& p) {
  return *p.s.snapshot.index;
}

// Frames up to the end of frame k's transaction (within 1..last) join the
// as-of table; a new generation starts it afresh.
bool advance_as_of(Pass& p, int k, size_t& transaction) {
  const FrameIndex& index = frame_index(p);
  if (k <= p.added_until) return true;
  const std::vector<Transaction>& all = index.transactions;
  while (transaction < all.size() && all[transaction].last_frame < k) ++transaction;
  int until = k;
  if (transaction < all.size() && all[transaction].first_frame <= k)
    until = all[transaction].last_frame;
  until = std::min(open_transaction_end(index, k, until), p.s.last_frame);
  for (int f = p.added_until + 1; f <= until; ++f) {
    const FrameInfo& info = frame_info(index, f);
    uint32_t generation = frame_generation(index, f);
    if (!p.generation_set || generation != p.generation) {
      p.as_of = PageTable();
      p.generation = generation;
      p.generation_set = true;
    }
    page_table_add(p.as_of, info.page, static_cast<uint32_t>(f));
    if (p.as_of.failed) return false;
  }
  p.added_until = until;
  return true;
}

constexpr int kFramesPerRead = 64;

bool carve_frames(Pass& p) {
  int last = p.s.last_frame;
  const LogFile& log = p.s.inputs->log;
  size_t stride = static_cast<size_t>(log.page_size) + kFrameHeaderSize;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[stride * kFramesPerRead]);
  if (!buffer) {
    report_out_of_memory();
    return false;
  }
  size_t transaction = 0;
  for (int first = 1; first <= last && !p.failed; first += kFramesPerRead) {
    int count = std::min(kFramesPerRead, last - first + 1);
    bool any = !p.second;
    for (int k = first; k < first + count && !any; ++k) any = p.needed[static_cast<size_t>(k)] != 0;
    if (any && !read_log_or_zeros(log, buffer.get(), stride * static_cast<size_t>(count),
                                  frame_offset(log, first)))
      return false;
    for (int i = 0; i < count && !p.failed; ++i) {
      int k = first + i;
      if (!advance_as_of(p, k, transaction) || !ensure_frame_schema(p)) return false;
      if (p.second) flush_schedule(p, static_cast<uint32_t>(k));
      if (p.second && !p.needed[static_cast<size_t>(k)]) continue;
      Source src{k, frame_info(frame_index(p), k).page, static_cast<uint32_t>(k)};
      carve_image(p, src, buffer.get() + stride * static_cast<size_t>(i) + kFrameHeaderSize);
    }
  }
  return !p.failed;
}

bool carve_file(Pass& p) {
  if (p.db_pages == 0) return true;
  int page_size = page_bytes(p);
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[static_cast<size_t>(page_size)]);
  if (!image) {
    report_out_of_memory();
    return false;
  }
  for (uint32_t page = 1; page <= p.db_pages && !p.failed; ++page) {
    uint32_t id = static_cast<uint32_t>(p.s.last_frame) + page;
    if (p.second) flush_schedule(p, id);
    if (p.second && !p.needed[id]) continue;
    if (!read_database_file(p.s.inputs->db, image.get(), static_cast<size_t>(page_size),
                            (int64_t{page} - 1) * page_size))
      break;
    carve_image(p, {0, page, id}, image.get());
  }
  return !p.failed;
}

void reset_sources(Pass& p) {
  // Both passes walk the same states, so both attribute records alike.
  constexpr int64_t kWalksPerInputPage = 8;
  p.walk_budget = kWalksPerInputPage * (int64_t{p.s.last_frame} + p.db_pages) + 4096;
  p.frame_owners = StateOwners();
  p.file_owners = StateOwners();
  p.other_owners = OwnerMap();
  p.as_of = PageTable();
  p.generation_set = false;
  p.added_until = 0;
  p.schema_frame = UINT32_MAX;
  p.owners_page_one.clear();
  p.owners_size = 0;
  p.tails_done = HashSet();
}

bool run_sources(Pass& p) {
  reset_sources(p);
  return read_file_schema(p) && carve_frames(p) && carve_file(p);
}

// The live row `rowid` of the table's tree in the snapshot: whether its
// record starts with `cut`. Found by descending the tree by its keys.
bool live_row_starts_with(Pass& p, int table, int64_t rowid, std::string_view cut) {
  uint32_t page = 0;
  for (size_t e = 0; e < p.s.owner_table.size(); ++e)
    if (p.s.owner_table[e] == table)
      page = static_cast<uint32_t>(p.s.schema.entries[e].object.root_page);
  constexpr int kMaxDepth = 24;
  for (int depth = 0; depth < kMaxDepth && page > 1; ++depth) {
    SnapshotPage sp;
    if (!snapshot_read(p.s.snapshot, page, sp) || sp.origin == PageOrigin::missing || !sp.image.ok)
      return false;
    std::string_view bytes(reinterpret_cast<const char*>(sp.image.data()),
                           static_cast<size_t>(p.usable));
    auto at = [&](size_t i) { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0; };
    auto be32 = [&](size_t i) {
      return (static_cast<uint32_t>(at(i)) << 24) | (at(i + 1) << 16) | (at(i + 2) << 8) |
             at(i + 3);
    };
    uint8_t type = at(0);
    if (type != kTableInterior && type != kTableLeaf) return false;
    bool leaf = type == kTableLeaf;
    size_t pointers = leaf ? kLeafHeaderSize : kInteriorHeaderSize;
    int count = (at(3) << 8) | at(4);
    uint32_t next = leaf ? 0 : be32(8);
    for (int i = 0; i < count; ++i) {
      size_t cell = static_cast<size_t>((at(pointers + 2 * i) << 8) | at(pointers + 2 * i + 1));
      size_t pos = leaf ? cell : cell + 4;
      int64_t payload = 0;
      int64_t key = 0;
      if (leaf && !read_varint_at(bytes, pos, payload)) return false;
      if (!read_varint_at(bytes, pos, key)) return false;
      if (!leaf) {
        if (rowid <= key) {
          next = be32(cell);
          break;
        }
        continue;
      }
      if (key != rowid) continue;
      auto local = static_cast<size_t>(local_payload_size(payload, p.usable, true));
      std::string_view record = bytes.substr(std::min(pos, bytes.size()), local);
      return cut.size() <= record.size() && record.substr(0, cut.size()) == cut;
    }
    if (leaf) return false;
    page = next;
  }
  return false;
}

// A record cut short that is the start of a row still live (a copy the
// page's rebuild left in the gap) is no deleted row.
void drop_cut_live_copies(Pass& p) {
  for (Entry& e : p.found.entries) {
    if (e.rank < 8 || e.merged_into != kNone || !e.has_rowid || !e.stored || e.best == kNone)
      continue;
    // A record no table was named for: any table that held its page.
    std::vector<int> tables{e.table};
    if (e.table < 0) tables = page_tables(p, p.all_other_owners, e.best_place.page);
    for (int t : tables) {
      if (t < 0 || !p.s.tables[static_cast<size_t>(t)].in_snapshot ||
          p.s.tables[static_cast<size_t>(t)].def.without_rowid)
        continue;
      if (live_row_starts_with(p, t, e.rowid, stored_record(p.store, e))) e.dropped = true;
    }
  }
}

}  // namespace

bool carve_run(CarveSession& s, int only, const CarveSink& sink) {
  auto p = std::make_unique<Pass>(s);
  p->only = only;
  p->sink = &sink;
  p->encoding = s.snapshot.encoding;
  int page_size = s.snapshot.page_size;
  p->usable = s.snapshot.usable_size > 0 ? s.snapshot.usable_size : page_size;
  p->db_pages = database_pages(s);
  p->max_page = std::max<uint32_t>(p->db_pages, s.snapshot.db_pages);
  const FrameIndex& index = *s.snapshot.index;
  for (int k = 1; k <= s.last_frame; ++k)
    p->max_page = std::max(p->max_page, frame_info(index, k).page);
  p->chain_page.reset(new (std::nothrow) uint8_t[static_cast<size_t>(std::max(page_size, 1))]);
  if (!p->chain_page) {
    report_out_of_memory();
    return false;
  }
  if (!add_live_rows(*p) || !note_key_bounds(*p) || !refresh_single(*p) || !run_sources(*p))
    return false;
  if (p->live_rows.failed || p->live_bodies.failed) return false;
  p->all_other_owners = p->other_owners;
  merge_partial_records(p->found);
  merge_cut_records(p->found, p->store);
  drop_cut_live_copies(*p);
  drop_contradicted_chains(*p);
  if (!group_places(p->found)) return false;
  p->needed.assign(static_cast<size_t>(s.last_frame) + p->db_pages + 1, 0);
  bool second_pass = false;
  for (uint32_t i = 0; i < p->found.entries.size(); ++i) {
    const Entry& e = p->found.entries[i];
    if (e.merged_into != kNone || e.best == kNone || e.dropped || (only >= 0 && e.table != only))
      continue;
    if (e.stored) {
      p->schedule.push_back(i);
    } else {
      p->needed[e.origin] = 1;
      second_pass = true;
    }
  }
  // By source, then by the best copy's place: one word each.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(p->schedule.size());
  for (uint32_t i : p->schedule) {
    const Entry& e = p->found.entries[i];
    order.emplace_back((uint64_t{e.origin} << 32) | e.best, i);
  }
  std::sort(order.begin(), order.end());
  for (size_t k = 0; k < order.size(); ++k) p->schedule[k] = order[k].second;
  p->second = true;
  if (second_pass && !run_sources(*p)) return false;
  flush_schedule(*p, UINT32_MAX);
  return !p->failed && !p->live_rows.failed && !p->live_bodies.failed;
}

}  // namespace walscope
