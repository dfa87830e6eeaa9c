// Which table's tree held a page: in the snapshot, in the state a copy was
// written in (the log as of a frame, the database file), in a dropped
// table's tree; and the key bounds of WITHOUT ROWID leaves.

#include <algorithm>
#include <string_view>
#include <utility>

#include "analysis/carving/carve_candidates.h"
#include "analysis/carving/carve_internal.h"
#include "decode/page/page_view.h"
#include "decode/tree/tree_page.h"
#include "io/format.h"

namespace walscope::carve_internal {
namespace {

// The table whose tree holds `page` in the snapshot, or -1.
int snapshot_table_of(const Pass& p, uint32_t page) {
  uint32_t owner = walk_page_owner(p.s.walk, page);
  if (owner < root_owner(0) || owner - root_owner(0) >= p.s.owner_table.size()) return -1;
  return p.s.owner_table[owner - root_owner(0)];
}

}  // namespace

// The tables that held `page`: the snapshot's owner and the others met.
void page_tables(const Pass& p, const OwnerMap& others, uint32_t page, std::vector<int>& tables) {
  tables.clear();
  auto at = others.find(page);
  if (at != others.end()) tables = at->second;
  int now = snapshot_table_of(p, page);
  if (now >= 0) tables.push_back(now);
}

std::vector<int> page_tables(const Pass& p, const OwnerMap& others, uint32_t page) {
  std::vector<int> tables;
  page_tables(p, others, page, tables);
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

namespace {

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

}  // namespace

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

int form_of_owner(const Pass& p, const ShapeSet& set, const CarvedRecord& r) {
  int best = -1;
  int best_natural = -1;
  int proper = -1;
  for (size_t k = 0; k < set.shapes.size() && k < set.tables.size(); ++k) {
    int t = set.tables[k];
    if (t < 0 || !carve_record_fits(r, set.shapes[k])) continue;
    if (proper >= 0 && table_proper(p, t) != proper) return -1;
    proper = table_proper(p, t);
    int n = natural_values(r, set.shapes[k]);
    if (n > best_natural || (n == best_natural && t == proper)) {
      best = t;
      best_natural = n;
    }
  }
  return best;
}

// The snapshot's owner of a page a dropped table's tree held before: the
// page was reused, and its bytes may still be the dropped table's.
bool reused_from_dropped(const Pass& p, uint32_t page, int table) {
  auto at = p.dropped_owner.find(page);
  return at != p.dropped_owner.end() && at->second != table;
}

namespace {

// ---- key bounds of WITHOUT ROWID leaves

struct PendingPage {
  uint32_t page;
  KeyBounds bounds;
  int depth;
};

// The children of an index interior page with the bounds its separators
// give them; false when a separator's first key is no integer.
bool split_bounds(const PageView& view, const BtreeHeader& h, int usable, const KeyBounds& bounds,
                  int depth, uint32_t max_page, PageSet& seen, std::vector<PendingPage>& todo) {
  // A page named twice (a damaged tree) is taken once.
  auto add = [&](uint32_t child, const KeyBounds& b) {
    if (child < 2 || child > max_page || !page_set_add(seen, child)) return;
    todo.push_back({child, b, depth + 1});
  };
  std::string_view page(reinterpret_cast<const char*>(view.image.data()),
                        static_cast<size_t>(usable));
  KeyBounds child = bounds;
  for (int i = 0; i < h.cells; ++i) {
    auto cell = static_cast<size_t>(cell_offset(view, h, i));
    int64_t key = 0;
    // The separator's first key is all a bound needs: the rest of a damaged
    // cell may lie past the page.
    if (cell + 4 > page.size() || !first_integer_key(page, cell + 4, key)) return false;
    child.before_open = false;
    child.before = key;
    add(image_be32(view, static_cast<int64_t>(cell)), child);
    child.after_open = false;
    child.after = key;
  }
  child.before_open = bounds.before_open;
  child.before = bounds.before;
  add(h.right_child, child);
  return true;
}

}  // namespace

// Walks each WITHOUT ROWID table's interior pages in the snapshot: the
// bounds its leaves' keys lie in.
bool note_key_bounds(Pass& p) {
  std::vector<PendingPage> todo;
  for (size_t e = 0; e < p.s.owner_table.size(); ++e) {
    int t = p.s.owner_table[e];
    if (t < 0 || !p.s.tables[static_cast<size_t>(t)].def.without_rowid) continue;
    todo.push_back({static_cast<uint32_t>(p.s.schema.entries[e].object.root_page), {}, 0});
  }
  // Sized by the pages the trees reach, not by the largest page number a
  // frame names: one damaged header may name page 4,294,967,295.
  PageSet seen;
  for (const PendingPage& root : todo) page_set_add(seen, root.page);
  while (!todo.empty() && !seen.failed) {
    PendingPage next = todo.back();
    todo.pop_back();
    if (next.page < 2 || next.page > p.max_page || next.depth > kMaxTreeDepth) continue;
    PageRole role = walk_page_role(p.s.walk, next.page);
    if (role == PageRole::index_leaf) {
      p.key_bounds[next.page] = next.bounds;
      continue;
    }
    if (role != PageRole::index_interior) continue;
    SnapshotPage sp;
    if (!snapshot_read(p.s.snapshot, next.page, sp)) return false;
    if (sp.origin == PageOrigin::missing || !sp.image.ok) continue;
    PageView view;
    view.image = std::move(sp.image);
    BtreeHeader h;
    if (!read_btree_header(view, next.page, p.usable, h) || h.type != kIndexInterior) continue;
    split_bounds(view, h, p.usable, next.bounds, next.depth, p.max_page, seen, todo);
  }
  return !seen.failed;
}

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

namespace {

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

}  // namespace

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

// ---- the schema as of a frame

uint32_t database_pages(const CarveSession& s) {
  int page_size = s.snapshot.page_size;
  if (!database_supplying_pages(*s.inputs) || page_size <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(s.inputs->db.size / page_size, UINT32_MAX));
}

namespace {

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

// The database file's owners as the first pass walked them: the file and
// its schema are the same in the second, and so are the tables its names
// give, so its trees are not read again. The budget is charged alike.
void note_file_owners_again(Pass& p) {
  const StateOwners& owners = p.file_owners;
  auto pages = static_cast<uint32_t>(owners.pages.size());
  p.walk_budget -= pages > 0 ? pages - 1 : 0;
  for (uint32_t page = 1; page < pages; ++page)
    if (owners.pages[page].table >= 0) note_other_owner(p, page, owners.pages[page].table);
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

}  // namespace

bool refresh_single(Pass& p, bool changed) {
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

namespace {

// Page 1 as it bears on which tree owns each page: all of it but the change
// counter and the fields written with it (offsets 24-27 and 92-99) and the
// database size (28-31), given apart. A transaction that only changes rows
// in place rewrites page 1 for those fields alone, and owns its pages as
// before.
std::string owner_bearing_bytes(const Block& image, uint32_t& size) {
  std::string bytes(reinterpret_cast<const char*>(image.data()), static_cast<size_t>(image.size));
  size = 0;
  if (bytes.size() < 100) return bytes;
  size = load_be32(image.data() + 28);
  for (size_t at : {size_t{24}, size_t{28}, size_t{92}, size_t{96}}) bytes.replace(at, 4, 4, '\0');
  return bytes;
}

// How page 1 at `frame` leaves the owners as they were walked last: the
// same bytes where they bear on owners and as many pages, or the same bytes
// and more pages (a page past the last walk's end is one the walk never
// saw: a table grew into it).
enum class OwnersAfter : uint8_t { unchanged, grown, changed };

OwnersAfter owners_after(Pass& p, uint32_t frame) {
  const LogFile& log = p.s.inputs->log;
  Block image = read_block(log, frame_offset(log, frame) + kFrameHeaderSize, log.page_size);
  if (!image.ok) return OwnersAfter::changed;
  uint32_t size = 0;
  std::string bytes = owner_bearing_bytes(image, size);
  OwnersAfter after = OwnersAfter::changed;
  if (!p.owners_page_one.empty() && bytes == p.owners_page_one && size >= p.owners_size)
    after = size == p.owners_size ? OwnersAfter::unchanged : OwnersAfter::grown;
  p.owners_page_one = std::move(bytes);
  p.owners_size = size;
  return after;
}

// ---- owners of the pages a transaction grew the file into

// The pages past the last walk's end, given the owner of the page whose
// child or overflow page they became. Only a page the grown transactions
// rewrote can point at one, so those are read, not the trees.
struct Growth {
  Pass& p;
  uint32_t old_size = 0;
  std::vector<uint32_t> pending;  // b-tree pages whose cells may point at new pages
  std::unique_ptr<uint8_t[]> image;
};

// The image of `page` as of now when this run of transactions wrote it.
bool grown_image(Growth& g, uint32_t page) {
  const PageEntry* entry = page_table_find(g.p.as_of, page);
  if (!entry || entry->last_frame <= g.p.owners_through) return false;
  return read_frame_image_quietly(g.p.s.inputs->log, entry->last_frame, g.image.get());
}

// A page the last walk did not place: past its end, or within it but in
// no tree then (the walk reads a database file holding more pages as such).
bool placeable(const Growth& g, uint32_t page) {
  const StateOwners& owners = g.p.frame_owners;
  if (page <= g.old_size || page >= owners.pages.size()) return false;
  PageRole role = owners.pages[page].role;
  return role == PageRole::none || role == PageRole::unreachable || role == PageRole::missing;
}

void own_new_page(Growth& g, uint32_t page, int table, PageRole role) {
  StateOwners& owners = g.p.frame_owners;
  if (!placeable(g, page)) return;
  owners.pages[page] = {table, role};
  if (table >= 0) {
    if (!g.p.s.tables[static_cast<size_t>(table)].in_snapshot && !g.p.second)
      g.p.dropped_owner[page] = table;
    note_other_owner(g.p, page, table);
  }
}

// A new child: its role is what its own image says.
void own_new_child(Growth& g, uint32_t child, int table) {
  if (!placeable(g, child) || !grown_image(g, child)) return;
  uint8_t type = g.image[0];
  if (!btree_type(type)) return;
  own_new_page(g, child, table, role_of_type(type));
  g.pending.push_back(child);
}

void own_new_chain(Growth& g, uint32_t page, int table) {
  for (size_t n = 0; n < g.p.frame_owners.pages.size() && placeable(g, page); ++n) {
    own_new_page(g, page, table, PageRole::overflow);
    if (!grown_image(g, page)) return;
    page = load_be32(g.image.get());
  }
}

void own_children_of(Growth& g, uint32_t page) {
  if (!grown_image(g, page)) return;
  int table = g.p.frame_owners.pages[page].table;
  PageView view;
  view.image = borrowed_block(g.image.get(), g.p.usable);
  BtreeHeader h;
  if (!read_btree_header(view, page, g.p.usable, h)) return;
  view.type = h.type;
  std::vector<uint32_t> children;
  std::vector<uint32_t> chains;
  for (int i = 0; i < h.cells; ++i) {
    CellLayout cell;
    if (!read_cell(view, h, cell_offset(view, h, i), g.p.usable, cell)) continue;
    if (cell.has_left_child) children.push_back(static_cast<uint32_t>(cell.left_child));
    if (cell.has_overflow) chains.push_back(static_cast<uint32_t>(cell.overflow_page));
  }
  if (h.type == kTableInterior || h.type == kIndexInterior) children.push_back(h.right_child);
  // The image buffer is reused by what follows.
  for (uint32_t c : children) own_new_child(g, c, table);
  for (uint32_t c : chains) own_new_chain(g, c, table);
}

// False when the grown pages cannot be placed this way (no walk to extend).
bool extend_owners(Pass& p, uint32_t old_size) {
  StateOwners& owners = p.frame_owners;
  if (!owners.known || owners.pages.empty()) return false;
  // Auto-vacuum moves pages between trees as it commits, the freelist aside.
  const std::string& one = p.owners_page_one;
  if (one.size() < 56 || load_be32(reinterpret_cast<const uint8_t*>(one.data()) + 52) != 0)
    return false;
  Growth g{p, old_size, {}, {}};
  const FrameIndex& index = *p.s.snapshot.index;
  for (uint32_t f = p.owners_through + 1; f <= static_cast<uint32_t>(p.added_until); ++f) {
    uint32_t page = frame_info(index, f).page;
    const PageEntry* entry = page_table_find(p.as_of, page);
    // Page 1 is the same but for its counters and size, or this is no growth.
    if (page == 1 || page > old_size || page >= owners.pages.size() || !entry ||
        entry->last_frame != f)
      continue;
    PageOwner o = owners.pages[page];
    if (!btree_role(o.role)) continue;
    // A page of the schema table (the one table tree no table owns) may
    // hold a new table's row, whose root no page points at: walked again.
    bool table_tree = o.role == PageRole::table_leaf || o.role == PageRole::table_interior;
    if (table_tree && o.table == kOtherTree) return false;
    g.pending.push_back(page);
  }
  g.image.reset(new (std::nothrow) uint8_t[static_cast<size_t>(page_bytes(p))]);
  if (!g.image) return false;
  if (owners.pages.size() <= p.owners_size) owners.pages.resize(size_t{p.owners_size} + 1);
  while (!g.pending.empty()) {
    uint32_t page = g.pending.back();
    g.pending.pop_back();
    own_children_of(g, page);
  }
  return true;
}

}  // namespace

bool ensure_frame_schema(Pass& p) {
  const PageEntry* first = page_table_find(p.as_of, 1);
  uint32_t frame = first ? first->last_frame : 0;
  if (frame == p.schema_frame) return true;
  p.schema_frame = frame;
  uint32_t old_size = p.owners_size;
  OwnersAfter after = frame > 0 ? owners_after(p, frame) : OwnersAfter::changed;
  bool placed = after == OwnersAfter::unchanged ||
                (after == OwnersAfter::grown && extend_owners(p, old_size));
  if (!placed) {
    bool changed = false;
    if (!read_frame_schema(p, changed) || !refresh_single(p, changed)) return false;
  }
  p.owners_through = static_cast<uint32_t>(p.added_until);
  return true;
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
    // The first walk of a pass always has budget, so the first pass knew
    // every page's owner.
    if (p.second && p.file_owners.known)
      note_file_owners_again(p);
    else if (!note_state_owners(p, file, schema, p.file_owners))
      return false;
  }
  return refresh_single(p, changed);
}

}  // namespace walscope::carve_internal
