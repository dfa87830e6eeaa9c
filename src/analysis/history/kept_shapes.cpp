#include <utility>
#include <vector>

#include "analysis/history/changes_internal.h"
#include "analysis/history/tree_entries.h"
#include "analysis/history/tree_shape.h"

namespace walscope::changes_internal {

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

// The root above two bits of the kind (any 0, table 1, index 2).
uint64_t shape_key(uint32_t root, TreeKind kind) {
  uint64_t bits = kind == TreeKind::any ? 0 : kind == TreeKind::table ? 1 : 2;
  return (uint64_t{root} << 2) | bits;
}

namespace {

bool unknown_inside(const Comparison& c, const TreeShape& shape) {
  for (uint32_t page : c.unknown) {
    if (shape_has_interior({&shape, nullptr}, page)) return true;
  }
  return false;
}

}  // namespace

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

namespace {

bool shape_still_holds(const Run& run, const Comparison& c, const TreeShape& shape) {
  int at = c.old_state->commit;
  return shape.commit == at ||
         (shape.commit >= 0 && shape.commit >= run.kept_from && at == run.kept_to);
}

}  // namespace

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

}  // namespace walscope::changes_internal
