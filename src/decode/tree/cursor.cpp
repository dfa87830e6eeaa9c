/*
 * Walks one b-tree of a snapshot over an explicit stack of page levels, giving one entry, missing
 * page or finding per call. cursor_open ties the cursor to a tree and must come first; cursor_step
 * then yields entries in key order, while cursor_seek follows a single path down to one entry.
 * Both add levels through descend, which checks a page before it joins the path, and both fill the
 * cursor's payload and values through load_entry, so each entry overwrites the last. A step that
 * returns a missing page or a finding leaves the path ready for the next call to go on past it.
 */
#include "decode/tree/cursor.h"

#include <algorithm>
#include <new>

#include "io/format.h"

namespace walscope {

namespace {

// Counts one unread cell, the one that led here; callers that lose more overwrite the count
// afterwards.
CursorStep cursor_finding(BtreeCursor& c, FindingKind kind, uint32_t page, uint32_t parent,
                          std::string detail) {
  c.finding = make_finding(kind, page, parent, std::move(detail));
  c.finding.unread_cells = 1;
  return CursorStep::finding;
}

bool on_path(const BtreeCursor& c, uint32_t page) {
  for (size_t i = 0; i < c.depth; ++i) {
    if (c.levels[i].page == page) return true;
  }
  return false;
}

// Reads `page` as the next level down. `entry` when it was read; else what
// kept it from being read, and the path stays as it was. A damaged cell
// count is a finding after the level is added.
CursorStep descend(BtreeCursor& c, uint32_t page, uint32_t parent) {
  const Snapshot& s = *c.snapshot;
  if (page == 0 || page > s.db_pages)
    return cursor_finding(c, FindingKind::beyond_size, page, parent,
                          "a child pointer names " + page_text(page) + ", past the " +
                              std::to_string(s.db_pages) + "-page database");
  if (c.depth == static_cast<size_t>(kMaxTreeDepth))
    return cursor_finding(c, FindingKind::too_deep, page, parent,
                          "the tree goes deeper than " + std::to_string(kMaxTreeDepth) + " levels");
  // A page already visited is a loop when it is an ancestor, else it was reached twice. With path
  // 2, 5, 9, a pointer from 9 to 5 is a loop; one to 7, read earlier under 2, is not.
  bool loop = on_path(c, page);
  if (!page_set_add(c.visited, page)) {
    // page_set_add also gives false when memory runs out, so this must be told apart from a
    // repeated page.
    if (c.visited.failed) return CursorStep::failed;
    return cursor_finding(c, loop ? FindingKind::loop : FindingKind::reached_twice, page, parent,
                          "a child pointer leads " + std::string(loop ? "back " : "") + "to " +
                              page_text(page) + ", already read");
  }
  SnapshotPage read;
  if (!snapshot_read(s, page, read)) return CursorStep::failed;
  if (read.origin == PageOrigin::missing) {
    c.missing = {page, parent};
    return CursorStep::missing;
  }
  // Growing the vector can move the levels: a CursorLevel reference a caller holds must not be
  // used after descend. The slot filled here lies past the path until depth is raised, so a page
  // of the wrong kind leaves the path alone.
  if (c.levels.size() == c.depth) c.levels.emplace_back();
  CursorLevel& level = c.levels[c.depth];
  level.view.image = std::move(read.image);
  BtreeHeader h;
  bool readable = read_btree_header(level.view, page, s.usable_size, h);
  // The first readable page, the root, settles the kind; every page below must then match it.
  if (readable && c.kind == TreeKind::any) c.kind = kind_of_type(h.type);
  if (!readable || kind_of_type(h.type) != c.kind)
    return cursor_finding(c, FindingKind::wrong_kind, page, parent,
                          page_text(page) + " is not " + kind_text(c.kind) + " b-tree page");
  level.page = page;
  level.view.type = h.type;
  level.view.header_size = h.cells_at - (page == 1 ? kFileHeaderPrefix : 0);
  level.view.cell_count = h.cells;
  level.cells_at = h.cells_at;
  // Slots are reused by later pages at the same depth, so the walk state of the previous page has
  // to be reset.
  level.next_cell = 0;
  level.entry_pending = false;
  level.shared_count = find_shared_cells(level.view, h, s.usable_size, c.cells, level.shared);
  level.chain_meets = 0;
  level.first_meet = 0;
  ++c.depth;
  if (!h.cells_cut) return CursorStep::entry;
  cursor_finding(c, FindingKind::damaged_page, page, parent,
                 "the cell count " + std::to_string(h.stored_cells) + " does not fit the page");
  // The level stays on the path, so the next step reads the cells that fit. A header claiming 3000
  // cells where 2044 pointers fit leaves 956 unread.
  c.finding.unread_cells = h.stored_cells - h.cells;
  return CursorStep::finding;
}

BtreeHeader level_header(const CursorLevel& level) {
  BtreeHeader h;
  h.cells_at = level.cells_at;
  h.cells = level.view.cell_count;
  return h;
}

bool level_cell(const BtreeCursor& c, const CursorLevel& level, int i, CellLayout& layout) {
  BtreeHeader h = level_header(level);
  return read_cell(level.view, h, cell_offset(level.view, h, i), c.snapshot->usable_size, layout);
}

// Right for the deepest level alone, which is what callers pass; the root's parent is 0.
uint32_t level_parent(const BtreeCursor& c) {
  return c.depth >= 2 ? c.levels[c.depth - 2].page : 0;
}

CursorStep damaged_cell(BtreeCursor& c, const CursorLevel& level, int i) {
  return cursor_finding(c, FindingKind::damaged_page, level.page, level_parent(c),
                        "cell " + std::to_string(i) + " does not lie within the page");
}

// Told once, before the level's first cell.
CursorStep shared_cells(BtreeCursor& c, CursorLevel& level) {
  int count = level.shared_count;
  level.shared_count = 0;
  cursor_finding(c, FindingKind::damaged_page, level.page, level_parent(c),
                 shared_cells_text(level.view, level_header(level), level.shared, count));
  c.finding.unread_cells = count;
  c.finding.repeated_cells = shared_cells_repeat(level.view, level_header(level),
                                                 c.snapshot->usable_size, c.cells, level.shared);
  return CursorStep::finding;
}

// Told once, as the level is left.
CursorStep chain_meets(BtreeCursor& c, CursorLevel& level) {
  int64_t count = level.chain_meets;
  // Cleared before returning, else the next step would tell it again and the level would not be
  // left.
  level.chain_meets = 0;
  cursor_finding(c, FindingKind::reached_twice, level.first_meet, level.page,
                 std::to_string(count) + (count == 1 ? " cell's" : " cells'") +
                     " overflow chain leads to a page already read for an earlier cell (the "
                     "first: page " +
                     std::to_string(level.first_meet) + "); values past it are not read");
  c.finding.unread_cells = count;
  return CursorStep::finding;
}

CursorStep load_entry(BtreeCursor& c, CursorLevel& level, const CellLayout& layout) {
  c.entry_page = level.page;
  c.rowid = layout.has_rowid ? layout.rowid : 0;
  c.entry_local_size = std::max<int64_t>(0, std::min(layout.local_size, layout.payload_size));
  uint32_t met = 0;
  if (!gather_payload_once(*c.snapshot, level.view, layout, c.payload, c.overflow_missing,
                           &c.overflow_pages, met))
    return CursorStep::failed;
  c.chain_met = met;
  // A chain that meets an earlier one still gives an entry, with the payload gathered so far; the
  // level counts it and keeps the first page met.
  if (met != 0 && level.chain_meets++ == 0) level.first_meet = met;
  decode_record(c.payload, c.values);
  return CursorStep::entry;
}

// An index interior cell's own entry, after its left subtree.
CursorStep pending_entry(BtreeCursor& c, CursorLevel& level) {
  level.entry_pending = false;
  // next_cell moved past this cell before its left subtree was walked: cell 3 was entered with
  // next_cell at 4.
  int i = level.next_cell - 1;
  CellLayout layout;
  if (!level_cell(c, level, i, layout)) return damaged_cell(c, level, i);
  return load_entry(c, level, layout);
}

// The first cell of the level at or after the entry sought (the cell count
// when none is); `equal` when it is the one. Index cells are loaded to be
// compared, so the last one compared is the cursor's entry.
CursorStep seek_in_level(BtreeCursor& c, CursorLevel& level, int64_t rowid, const EntryOrder* order,
                         int& at, bool& equal) {
  // Here `entry` means a position was found, not that an entry was loaded. With table interior
  // keys 10, 20, 30, rowid 20 stops at cell 1, whose left subtree holds it, and rowid 35 runs to
  // 3, the cell count, which stands for the right child.
  equal = false;
  for (at = 0; at < level.view.cell_count; ++at) {
    CellLayout layout;
    if (!level_cell(c, level, at, layout)) return damaged_cell(c, level, at);
    int found = 0;
    if (order) {
      if (load_entry(c, level, layout) == CursorStep::failed) return CursorStep::failed;
      found = (*order)(c.values);
    } else {
      found = layout.rowid < rowid ? -1 : layout.rowid > rowid ? 1 : 0;
      equal = found == 0;
      if (equal && !is_interior(level.view.type)) return load_entry(c, level, layout);
    }
    if (found >= 0) {
      equal = found == 0;
      return CursorStep::entry;
    }
  }
  return CursorStep::entry;
}

}  // namespace

CursorStep cursor_seek(BtreeCursor& c, int64_t rowid, const EntryOrder* order) {
  c.started = true;
  c.depth = 0;
  // The root was visited by any earlier seek or step, and would otherwise be reported as reached
  // twice.
  page_set_clear(c.visited);
  // Each seek reads its cells afresh: the chains an earlier seek read are
  // no other cell's.
  page_set_clear(c.overflow_pages);
  CursorStep step = descend(c, c.root, 0);
  while (step == CursorStep::entry) {
    CursorLevel& level = c.levels[c.depth - 1];
    int at = 0;
    bool equal = false;
    step = seek_in_level(c, level, rowid, order, at, equal);
    if (step != CursorStep::entry) return step;
    bool interior = is_interior(level.view.type);
    // An index interior cell holds an entry of its own; a table interior
    // cell's key only bounds its left subtree.
    if (equal && (order || !interior)) return CursorStep::entry;
    if (!interior) return CursorStep::end;
    uint32_t child = image_be32(level.view, (level.page == 1 ? kFileHeaderPrefix : 0) + 8);
    if (at < level.view.cell_count) {
      CellLayout layout;
      if (!level_cell(c, level, at, layout)) return damaged_cell(c, level, at);
      child = static_cast<uint32_t>(layout.left_child);
    }
    step = descend(c, child, level.page);
  }
  return step;
}

bool entry_cut_short(const BtreeCursor& c) {
  if (c.overflow_missing != 0 || c.chain_met != 0) return false;
  // A record that yields no values counts as cut short even when its payload is complete.
  if (!c.payload.complete || c.values.empty()) return true;
  return std::any_of(c.values.begin(), c.values.end(), [](const RecordValue& v) {
    return !v.complete || v.kind == ValueKind::reserved;
  });
}

void cursor_open(BtreeCursor& cursor, const Snapshot& snapshot, uint32_t root, TreeKind kind) {
  // Held by pointer, so the snapshot must outlive the cursor's use. No page is read until the
  // first step or seek.
  cursor.snapshot = &snapshot;
  cursor.root = root;
  cursor.kind = kind;
  cursor.started = false;
  cursor.depth = 0;
  page_set_clear(cursor.visited);
  page_set_clear(cursor.overflow_pages);
}

CursorStep cursor_step(BtreeCursor& c) {
  if (!c.started) {
    // Set before the root is read: if that fails, the path is empty and the next step gives `end`
    // instead of trying again.
    c.started = true;
    CursorStep step = descend(c, c.root, 0);
    if (step != CursorStep::entry) return step;
  }
  while (c.depth > 0) {
    CursorLevel& level = c.levels[c.depth - 1];
    if (level.entry_pending) return pending_entry(c, level);
    bool interior = is_interior(level.view.type);
    if (level.next_cell < level.view.cell_count) {
      if (level.shared_count > 0) return shared_cells(c, level);
      // Advanced before the cell is read, so a damaged cell or child is told once and the next
      // call takes the following cell.
      int i = level.next_cell++;
      if (is_shared(level.shared, i)) continue;
      CellLayout layout;
      if (!level_cell(c, level, i, layout)) return damaged_cell(c, level, i);
      if (!interior) return load_entry(c, level, layout);
      // Set before descend, which may move the level, and so that the cell's own entry still comes
      // when its child cannot be read.
      level.entry_pending = c.kind == TreeKind::index;
      CursorStep step = descend(c, static_cast<uint32_t>(layout.left_child), level.page);
      if (step != CursorStep::entry) return step;
      continue;
    }
    if (interior && level.next_cell == level.view.cell_count) {
      // One past the cell count marks the right child as taken. With 3 cells, next_cell 3 descends
      // to the right and 4 leaves the page; an interior page without cells goes straight to its
      // right child.
      ++level.next_cell;
      int at = level.page == 1 ? kFileHeaderPrefix : 0;
      CursorStep step = descend(c, image_be32(level.view, at + 8), level.page);
      if (step != CursorStep::entry) return step;
      continue;
    }
    if (level.chain_meets > 0) return chain_meets(c, level);
    --c.depth;
  }
  return CursorStep::end;
}

}  // namespace walscope
