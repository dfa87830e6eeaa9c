#include "analysis/integrity/tree.h"

#include <memory>
#include <utility>

#include "analysis/integrity/page.h"
#include "analysis/integrity/record.h"
#include "analysis/integrity/usage.h"
#include "decode/tree/tree_page.h"

namespace walscope {
namespace {

// Far deeper than any sound tree; a damaged one stops here.
constexpr size_t kMostLevels = 64;

struct Bounds {
  bool has_low = false;  // keys must be above `low`
  int64_t low = 0;
  uint32_t low_page = 0;  // the ancestor cell whose key `low` is
  int low_cell = -1;
  bool has_high = false;  // ... and at most `high`
  int64_t high = 0;
};

struct Level {
  uint32_t page = 0;
  PageView view;
  BtreeHeader h;
  std::vector<CellLayout> cells;
  std::vector<uint8_t> ok;
  int next = 0;
  bool entry_pending = false;
  Bounds bounds;
  bool has_last_key = false;  // the last rowid of this page (table trees)
  int64_t last_key = 0;
  int last_cell = -1;
  int child_height = -1;  // the first known child subtree's height
  bool depth_said = false;
};

// The previous entry of an index b-tree, kept while the next is read.
struct Entry {
  Payload payload;
  std::vector<RecordValue> values;
  uint32_t page = 0;
  int cell = -1;
};

struct Checker {
  const Snapshot& snapshot;
  const DatabaseWalk& walk;
  std::vector<uint8_t>& seen;
  const TreeCheck& check;
  const IntegritySink& sink;
  TreeOutcome& out;
  std::vector<Level> levels;
  size_t depth = 0;
  std::unique_ptr<Entry> current = std::make_unique<Entry>();
  std::unique_ptr<Entry> previous = std::make_unique<Entry>();
  bool has_previous = false;
  bool failed = false;
  // The ancestor cell last named for a key below it: one finding for the
  // subtree, not one a key.
  uint32_t low_said_page = 0;
  int low_said_cell = -1;
};

void say(Checker& c, IntegrityKind kind, uint32_t page, int cell, std::string detail) {
  IntegrityFinding f = page_finding(kind, page, cell, std::move(detail));
  f.tree = c.check.name;
  c.sink(std::move(f));
}

bool is_interior_type(uint8_t type) {
  return type == kIndexInterior || type == kTableInterior;
}

bool is_btree_role(PageRole role) {
  return role == PageRole::table_leaf || role == PageRole::table_interior ||
         role == PageRole::index_leaf || role == PageRole::index_interior;
}

// Whether the walk gave `page` to this tree from `parent`: other references
// to it are findings of the walk, and a page is checked once.
bool walk_gave(Checker& c, uint32_t page, uint32_t parent) {
  if (page == 0 || page > c.walk.db_pages) return false;
  if (page > c.walk.slot_pages) {
    c.out.incomplete = true;  // past every page the inputs hold
    return false;
  }
  const PageSlot& slot = c.walk.slots[page - 1];
  if (slot.owner != c.check.owner || slot.parent != parent) return false;
  if (slot.role == PageRole::missing) c.out.incomplete = true;
  return is_btree_role(slot.role) && !c.seen[page - 1];
}

void enter(Checker& c, uint32_t page, uint32_t parent, const Bounds& bounds) {
  if (!walk_gave(c, page, parent)) return;
  if (c.depth >= kMostLevels) {
    say(c, IntegrityKind::depth_differs, parent, -1,
        "the tree goes deeper than " + std::to_string(kMostLevels) + " levels");
    return;
  }
  SnapshotPage read;
  if (!snapshot_read(c.snapshot, page, read)) {
    c.failed = true;
    return;
  }
  if (read.origin == PageOrigin::missing) {
    c.out.incomplete = true;
    return;
  }
  c.seen[page - 1] = 1;
  if (c.levels.size() <= c.depth) c.levels.emplace_back();
  Level& level = c.levels[c.depth];
  level.page = page;
  level.view = PageView();
  level.view.image = std::move(read.image);
  level.view.page_size = c.snapshot.page_size;
  int usable = c.snapshot.usable_size;
  if (!read_btree_header(level.view, page, usable, level.h)) return;  // the walk said so
  bool table = level.h.type == kTableLeaf || level.h.type == kTableInterior;
  if (table != c.check.table) return;
  level.view.type = level.h.type;
  level.view.cell_count = level.h.cells;
  check_page_layout(level.view, page, level.h, usable, c.sink, level.cells, level.ok);
  level.next = 0;
  level.entry_pending = false;
  level.bounds = bounds;
  level.has_last_key = false;
  level.child_height = -1;
  level.depth_said = false;
  ++c.depth;
}

std::string place(uint32_t page, int cell) {
  return "page " + std::to_string(page) + " cell " + std::to_string(cell);
}

// A table b-tree's rowid: above the page's last and within its bounds.
void check_rowid(Checker& c, Level& level, int cell, int64_t key) {
  const Bounds& b = level.bounds;
  std::string rowid = "rowid " + std::to_string(key);
  if (level.has_last_key && key <= level.last_key) {
    say(c, IntegrityKind::key_order, level.page, cell,
        rowid + " is not above rowid " + std::to_string(level.last_key));
  } else if (b.has_low && key <= b.low) {
    // Named on the ancestor cell, as the engine does: its key is above a key
    // of the subtree after it.
    if (b.low_page != c.low_said_page || b.low_cell != c.low_said_cell) {
      c.low_said_page = b.low_page;
      c.low_said_cell = b.low_cell;
      say(c, IntegrityKind::key_order, b.low_page, b.low_cell,
          "rowid " + std::to_string(b.low) + " is not below " + rowid + " at " +
              place(level.page, cell) + ", in the subtree after it");
    }
  } else if (b.has_high && key > b.high) {
    say(c, IntegrityKind::key_order, level.page, cell,
        rowid + " is above rowid " + std::to_string(b.high) + ", its parent's key");
  }
  level.has_last_key = true;
  level.last_key = key;
  level.last_cell = cell;
}

bool has_null(const std::vector<RecordValue>& values, size_t count) {
  for (size_t i = 0; i < count && i < values.size(); ++i) {
    if (values[i].kind == ValueKind::null) return true;
  }
  return false;
}

// An index b-tree's entry against the one before it in key order.
void check_entry_order(Checker& c, uint32_t page, int cell) {
  if (!c.has_previous || !c.check.order_checked) return;
  const Entry& prev = *c.previous;
  const Entry& cur = *c.current;
  TextEncoding encoding = c.snapshot.encoding;
  int order =
      compare_entries(prev.values, cur.values, c.check.order, c.check.order_count, encoding);
  size_t n = c.check.unique_count;
  bool same_unique = n > 0 && c.check.on_unique && !has_null(cur.values, n) &&
                     compare_entries(prev.values, cur.values, c.check.order, n, encoding) == 0;
  if (order > 0 || (order == 0 && !same_unique)) {
    say(c, IntegrityKind::key_order, page, cell,
        "the entry is not above the one before it at " + place(prev.page, prev.cell));
    return;
  }
  if (!same_unique) return;
  IntegrityFinding f =
      page_finding(IntegrityKind::not_unique, page, cell,
                   "the entry's indexed values equal those at " + place(prev.page, prev.cell));
  f.tree = c.check.name;
  c.check.on_unique(std::move(f));
}

// The first page of the cell's chain the walk did not give it, or 0. The
// walk does not follow the chains of cells sharing bytes; a chain it left
// at a page already used was said by the walk.
uint32_t chain_page_taken(Checker& c, const Level& level, const Payload& payload) {
  uint32_t prev = level.page;
  for (const OverflowPage& o : payload.chain) {
    if (o.page == 0 || o.page > c.walk.slot_pages) return 0;
    const PageSlot& s = c.walk.slots[o.page - 1];
    if (s.role != PageRole::overflow || s.owner != c.check.owner || s.parent != prev) return o.page;
    prev = o.page;
  }
  return 0;
}

std::string user_of(const Checker& c, const PageSlot& slot) {
  static const std::vector<std::string> kNone;
  return page_user_name(c.check.owners ? *c.check.owners : kNone, slot.owner, slot.role);
}

bool is_shared_cell(const Level& level, int usable, int cell) {
  PageCells cells;
  std::vector<int> shared;
  find_shared_cells(level.view, level.h, usable, cells, shared);
  return is_shared(shared, cell);
}

// A chain reaching a page already used stops there, as the engine's does:
// a page used twice, named on the cell.
bool chain_stops(Checker& c, const Level& level, int cell, const Payload& payload) {
  uint32_t taken = chain_page_taken(c, level, payload);
  if (taken == 0) return false;
  const PageSlot& slot = c.walk.slots[taken - 1];
  PageRole role = slot.role;
  bool used = role != PageRole::none && role != PageRole::unreachable;
  if (used && is_shared_cell(level, c.snapshot.usable_size, cell)) {
    say(c, IntegrityKind::page_used_twice, level.page, cell,
        "the overflow chain of " + c.check.name + " reaches page " + std::to_string(taken) +
            ", already used by " + user_of(c, slot));
  }
  return used;
}

// The cell's payload gathered and judged; the entry handed on when sound.
void read_entry(Checker& c, const Level& level, int cell) {
  const CellLayout& layout = level.cells[static_cast<size_t>(cell)];
  Entry& cur = *c.current;
  uint32_t missing = 0;
  if (!gather_snapshot_payload(c.snapshot, level.view, layout, cur.payload, missing)) {
    c.failed = true;
    return;
  }
  if (missing != 0) {
    c.out.incomplete = true;
    return;
  }
  if (layout.has_overflow && chain_stops(c, level, cell, cur.payload)) {
    c.out.damaged = true;
    return;
  }
  if (layout.has_overflow) {
    std::string problem = overflow_problem(cur.payload, layout.payload_size, c.walk.db_pages);
    if (!problem.empty()) say(c, IntegrityKind::overflow_length, level.page, cell, problem);
  }
  if (!cur.payload.complete) {
    c.out.damaged = true;
    return;
  }
  std::string problem = record_problem(cur.payload.bytes);
  if (!problem.empty()) {
    say(c, IntegrityKind::record_malformed, level.page, cell, problem);
    c.out.damaged = true;
    return;
  }
  decode_record(cur.payload, cur.values);
  cur.page = level.page;
  cur.cell = cell;
  if (!c.check.table) check_entry_order(c, level.page, cell);
  ++c.out.entries;
  if (c.check.on_entry) c.check.on_entry(level.page, cell, layout.rowid, cur.values);
  if (!c.check.table) {
    std::swap(c.current, c.previous);
    c.has_previous = true;
  }
}

// The bounds of a child after the page's last key so far: above it, and
// within the page's own bounds.
Bounds child_bounds(const Level& level) {
  Bounds b = level.bounds;
  if (level.has_last_key) {
    b.has_low = true;
    b.low = level.last_key;
    b.low_page = level.page;
    b.low_cell = level.last_cell;
  }
  return b;
}

void leave(Checker& c) {
  Level& level = c.levels[c.depth - 1];
  int height =
      is_interior_type(level.h.type) ? (level.child_height >= 0 ? level.child_height + 1 : -1) : 0;
  --c.depth;
  if (c.depth == 0 || height < 0) return;
  Level& parent = c.levels[c.depth - 1];
  if (parent.child_height < 0) {
    parent.child_height = height;
  } else if (parent.child_height != height && !parent.depth_said) {
    parent.depth_said = true;
    say(c, IntegrityKind::depth_differs, parent.page, -1,
        "child page " + std::to_string(level.page) + " has leaves " + std::to_string(height) +
            " levels down, an earlier child " + std::to_string(parent.child_height));
  }
}

void step_cell(Checker& c, Level& level, int i) {
  bool interior = is_interior_type(level.h.type);
  const CellLayout& layout = level.cells[static_cast<size_t>(i)];
  if (!c.check.table) {
    if (!interior) return read_entry(c, level, i);
    level.entry_pending = true;
    return enter(c, static_cast<uint32_t>(layout.left_child), level.page, Bounds());
  }
  // The left child's keys follow the key before this one and are at most
  // this one.
  Bounds left = child_bounds(level);
  left.has_high = true;
  left.high = layout.rowid;
  check_rowid(c, level, i, layout.rowid);
  if (!interior) return read_entry(c, level, i);
  enter(c, static_cast<uint32_t>(layout.left_child), level.page, left);
}

}  // namespace

bool check_tree(const Snapshot& snapshot, const DatabaseWalk& walk, std::vector<uint8_t>& seen,
                const TreeCheck& check, const IntegritySink& sink, TreeOutcome& out) {
  out = TreeOutcome();
  Checker c{snapshot, walk, seen, check, sink, out, {}, 0};
  enter(c, check.root, 0, Bounds());
  while (c.depth > 0 && !c.failed) {
    Level& level = c.levels[c.depth - 1];
    if (level.entry_pending) {
      level.entry_pending = false;
      read_entry(c, level, level.next - 1);
      continue;
    }
    if (level.next < level.h.cells) {
      int i = level.next++;
      if (level.ok[static_cast<size_t>(i)]) step_cell(c, level, i);
      continue;
    }
    if (is_interior_type(level.h.type) && level.next == level.h.cells) {
      ++level.next;
      Bounds b = c.check.table ? child_bounds(level) : Bounds();
      enter(c, level.h.right_child, level.page, b);
      continue;
    }
    leave(c);
  }
  return !c.failed;
}

}  // namespace walscope
