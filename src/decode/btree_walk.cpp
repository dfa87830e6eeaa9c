/*
 * Reads SQLite b-trees out of a snapshot in two ways that share the header and cell readers.
 * walk_database visits every tree and then the freelist, claiming each page in a slot before
 * reading it, so a second pointer to a page becomes a finding instead of a second visit; pages
 * left unclaimed are settled at the end. The cursor reads one tree in key order and hands back one
 * entry, finding or missing page per step, with its own path and visited set. In both, damage is
 * reported and passed over, while a failed read or lack of memory stops the work.
 */
#include "decode/btree_walk.h"

#include <algorithm>
#include <new>

#include "io/format.h"

namespace walscope {
namespace {

// Only the cursor is held to this depth; the walk keeps its pending pages in a list and has no
// depth limit.
constexpr size_t kMaxDepth = 64;  // a sound tree of 2^32 pages is far shallower
// Bounds the climb in leads_back. Each overflow page has the one before it as parent, so a path
// can be very long; a loop longer than this is reported as reached twice instead.
constexpr int kParentSteps = 1 << 20;

bool is_btree_type(uint8_t type) {
  return type == kIndexInterior || type == kTableInterior || type == kIndexLeaf ||
         type == kTableLeaf;
}

bool is_interior(uint8_t type) {
  return type == kIndexInterior || type == kTableInterior;
}

// Any type that is not a table's counts as an index, so the byte must have passed is_btree_type
// first. role_of_type has the same precondition.
TreeKind kind_of_type(uint8_t type) {
  return type == kTableInterior || type == kTableLeaf ? TreeKind::table : TreeKind::index;
}

PageRole role_of_type(uint8_t type) {
  switch (type) {
    case kTableLeaf:
      return PageRole::table_leaf;
    case kTableInterior:
      return PageRole::table_interior;
    case kIndexLeaf:
      return PageRole::index_leaf;
    default:
      return PageRole::index_interior;
  }
}

const char* kind_text(TreeKind kind) {
  return kind == TreeKind::table ? "a table" : "an index";
}

// A b-tree page's header: where it lies (after the file header on page 1)
// and what it says, the cell count cut to what the page can hold.
struct BtreeHeader {
  uint8_t type = 0;
  int cells_at = 0;  // the cell pointer array
  int cells = 0;
  int stored_cells = 0;  // the count as stored
  bool cells_cut = false;
  // From 1 to 65536 after reading; a damaged page can put it past the usable size.
  int content_start = 0;
  int first_freeblock = 0;
  int fragmented = 0;
  // Set for interior pages only; it stays 0 on a leaf.
  uint32_t right_child = 0;
};

bool read_btree_header(const PageView& view, uint32_t page, int usable, BtreeHeader& h) {
  int at = page == 1 ? kFileHeaderPrefix : 0;
  // The type is not known yet, so room is asked for the larger, interior header.
  if (at + kInteriorHeaderSize > usable) return false;
  h.type = image_byte(view, at);
  if (!is_btree_type(h.type)) return false;
  h.cells_at = at + (is_interior(h.type) ? kInteriorHeaderSize : kLeafHeaderSize);
  h.first_freeblock = image_be16(view, at + 1);
  h.cells = h.stored_cells = image_be16(view, at + 3);
  h.content_start = image_be16(view, at + 5);
  // The field has 16 bits and cannot hold 65536, so the format stores 0 for it.
  if (h.content_start == 0) h.content_start = 65536;
  h.fragmented = image_byte(view, at + 7);
  if (is_interior(h.type)) h.right_child = image_be32(view, at + 8);
  // Each cell pointer takes two bytes. With 512 usable bytes and the array at 8, room is 252: a
  // stored count of 300 is cut to 252 and cells_cut is set, which keeps every later pointer read
  // within the usable part.
  int room = (usable - h.cells_at) / 2;
  h.cells_cut = h.cells > room;
  if (h.cells_cut) h.cells = room;
  return true;
}

// Free bytes: the gap between the cell pointers and the cell content, the
// freeblocks and the fragments. A damaged freeblock chain counts as far as
// it goes forward within the page.
int64_t free_bytes(const PageView& view, const BtreeHeader& h, int usable) {
  // For 512 usable bytes, the array at 8, 3 cells and content at 400, the gap is 400 - 14 = 386; a
  // single freeblock of 20 bytes and 2 fragment bytes make 408.
  int64_t content = std::min<int64_t>(h.content_start, usable);
  int64_t total = std::max<int64_t>(0, content - (h.cells_at + 2 * int64_t{h.cells}));
  total += h.fragmented;
  int64_t at = h.first_freeblock;
  // A freeblock starts with four bytes, its next offset and its size, so both must fit before they
  // are read, and no page holds more than usable / 4 of them.
  for (int steps = 0; at != 0 && at + 4 <= usable && steps < usable / 4; ++steps) {
    total += std::min<int64_t>(image_be16(view, at + 2), usable - at);
    int64_t next = image_be16(view, at);
    // Sound chains go up in offset; stopping at a step back keeps a circular chain from being
    // counted again.
    if (next != 0 && next <= at) break;
    at = next;
  }
  return total;
}

// The cell at `offset` when it lies wholly in the page's usable part after
// the cell pointers.
bool read_cell(const PageView& view, const BtreeHeader& h, int64_t offset, int usable,
               CellLayout& layout) {
  // The lower bound uses the cut cell count, so a cell overlapping the pointer array is refused.
  return decode_cell_in_page(view, offset, h.cells_at + 2 * int64_t{h.cells}, usable, layout);
}

// Offsets count from the start of the page, on page 1 too. The value is as stored, unchecked,
// until read_cell tests it; `i` must be below h.cells.
int64_t cell_offset(const PageView& view, const BtreeHeader& h, int i) {
  return image_be16(view, h.cells_at + 2 * int64_t{i});
}

TreeFinding make_finding(FindingKind kind, uint32_t page, uint32_t parent, std::string detail) {
  TreeFinding f;
  f.kind = kind;
  f.page = page;
  f.parent = parent;
  f.detail = std::move(detail);
  return f;
}

std::string page_text(uint32_t page) {
  return "page " + std::to_string(page);
}

// Two hex digits, one per half byte: 13 gives 0x0d.
std::string type_text(uint8_t type) {
  static constexpr char digits[] = "0123456789abcdef";
  return std::string("type byte 0x") + digits[type >> 4] + digits[type & 15];
}

// Missing pages below the highest present one each need a slot: only so
// many are given one, so that a frame of a damaged page number far past
// the rest costs no slot per page up to it (nor a line per page in pages).
constexpr uint64_t kMostMissingSlots = uint64_t{1} << 20;

// The last page any frame or the database file holds, at most the size. A
// frame page past the file's pages, the frames' pages and that many more
// counts as past the data.
uint32_t highest_present_page(const Snapshot& snapshot) {
  uint64_t file_pages = 0;
  if (snapshot.db && snapshot.db->fd >= 0 && snapshot.page_size > 0)
    file_pages = static_cast<uint64_t>(snapshot.db->size / snapshot.page_size);
  uint64_t frame_pages = 0;
  for (const Snapshot* s = &snapshot; s; s = s->base)
    frame_pages += static_cast<uint64_t>(s->pages.used);
  // With 10 file pages and 5 frame pages the limit is 1048591: a frame for page 2000 raises the
  // top to 2000, while one for page 4000000000 is ignored here. A page held by several snapshots
  // of the base chain is counted more than once, which only loosens the limit.
  uint64_t limit = file_pages + frame_pages + kMostMissingSlots;
  uint64_t top = file_pages;
  for (const Snapshot* s = &snapshot; s; s = s->base) {
    for (uint64_t i = 0; i < s->pages.capacity; ++i) {
      uint64_t page = s->pages.slots[i].page;
      // A count of 0 marks an unused place in the table, whose page number means nothing.
      if (s->pages.slots[i].count != 0 && page <= limit) top = std::max(top, page);
    }
  }
  // The database size caps the result, so file pages past the committed end get no slot and the
  // cast cannot lose bits.
  return static_cast<uint32_t>(std::min<uint64_t>(top, snapshot.db_pages));
}

// Pointer-map pages start at page 2 and come every pointer_map_step pages: with 1024 usable bytes
// the step is 205, giving 2, 207, 412. A map due on the lock-byte page sits one page later. That
// happens with this step: the lock-byte page is 1048577, 1048575 is 205 * 5115, and so the map is
// page 1048578.
bool is_pointer_map_page(const DatabaseWalk& w, uint32_t page) {
  uint32_t n = w.pointer_map_step;
  if (n == 0 || page < 2 || page > w.db_pages) return false;
  uint32_t lock = w.lock_byte_page;
  if (page == lock) return false;
  if ((page - 2) % n == 0) return true;
  // Without the first test, a lock_byte_page of 0 would wrap in the subtraction.
  return lock >= 2 && page == lock + 1 && (lock - 2) % n == 0;
}

// Works out for pages beyond the slots what mark_positional stores for those within them. `page`
// must not be 0, which would match an absent lock-byte page.
PageRole positional_role(const DatabaseWalk& w, uint32_t page) {
  if (page == w.lock_byte_page) return PageRole::lock_byte;
  if (is_pointer_map_page(w, page)) return PageRole::pointer_map;
  return PageRole::none;
}

// A page already claimed but not yet read, with the kind of tree its type byte must agree with.
struct Pending {
  uint32_t page;
  uint32_t parent;
  uint32_t owner;
  TreeKind kind;
};

// A refused claim has been reported already. past_data has not: there is no slot to mark, so the
// callers that need the page add it to walk.missing themselves.
enum class Claim : uint8_t { claimed, refused, past_data };

struct Walker {
  const Snapshot& snapshot;
  const FindingSink& sink;
  DatabaseWalk& walk;
  int usable;
  std::vector<Pending> pending;
  // Set when a snapshot read fails; the loops test it, and walk_database then returns false.
  bool failed = false;
};

void report(Walker& k, const TreeFinding& finding) {
  if (k.sink) k.sink(finding);
}

// Pages count from 1 and slots from 0, so `page` must be from 1 to slot_pages.
PageSlot& slot(Walker& k, uint32_t page) {
  return k.walk.slots[page - 1];
}

// Whether `target` lies on the path of claims that led to `from`.
bool leads_back(Walker& k, uint32_t target, uint32_t from) {
  // If 5 led to 9 and 9 to 12, a pointer from 12 to 5 climbs 12, 9, 5 and is a loop; a pointer
  // from 12 to a page of another branch climbs to parent 0 and is not.
  for (int steps = 0; from != 0 && from <= k.walk.slot_pages && steps < kParentSteps; ++steps) {
    if (from == target) return true;
    from = slot(k, from).parent;
  }
  return false;
}

// Claims `page` for `owner` as `what` of page `parent`: a finding when it is
// 0, past the size or already claimed; past_data when no frame or file
// holds pages that far.
Claim claim(Walker& k, uint32_t page, uint32_t parent, uint32_t owner, PageRole role,
            const char* what) {
  DatabaseWalk& w = k.walk;
  if (page == 0 || page > w.db_pages) {
    report(k, make_finding(FindingKind::beyond_size, page, parent,
                           std::string(what) + " names " + page_text(page) + ", past the " +
                               std::to_string(w.db_pages) + "-page database"));
    return Claim::refused;
  }
  // Must come before the slot is touched: a page can be within the database size and still have no
  // slot.
  if (page > w.slot_pages) return Claim::past_data;
  PageSlot& s = slot(k, page);
  // Lock-byte and pointer-map pages were marked before the walk began, so a tree or freelist
  // pointer to one of them is refused here too.
  if (s.role != PageRole::none) {
    bool loop = leads_back(k, page, parent);
    std::string detail = std::string(what) + " leads " + (loop ? "back " : "") + "to " +
                         page_text(page) + ", already reached as " + page_role_name(s.role);
    report(k, make_finding(loop ? FindingKind::loop : FindingKind::reached_twice, page, parent,
                           std::move(detail)));
    return Claim::refused;
  }
  // The role may be provisional: a tree page is claimed as a leaf and gets its real role once its
  // type byte is read.
  s = {owner, parent, role};
  return Claim::claimed;
}

// Reads a claimed page; false when the snapshot lacks it (noted) or memory
// ran out.
bool read_claimed(Walker& k, uint32_t page, uint32_t parent, SnapshotPage& out) {
  // Both causes give false, and callers just return; k.failed tells them apart for the loops
  // above.
  if (!snapshot_read(k.snapshot, page, out)) {
    k.failed = true;
    return false;
  }
  if (out.origin != PageOrigin::missing) return true;
  // The slot stays taken, so a second pointer to the missing page is still reported and
  // finish_roles need not look it up again.
  slot(k, page).role = PageRole::missing;
  k.walk.missing.push_back({page, parent});
  return false;
}

// Owners count from 1, the schema's first. Freelist claims use kNoOwner and must not come here.
TreeStats& stats_of(Walker& k, uint32_t owner) {
  return k.walk.stats[owner - 1];
}

// Follows one cell's chain by the bytes still owed, not by the chain's end mark. With 1024 usable
// bytes a page carries 1020: 2100 bytes left take three pages of 1020, 1020 and 60, and the last
// adds 960 unused bytes. A chain that breaks keeps the pages counted so far.
void walk_overflow(Walker& k, const CellLayout& cell, uint32_t from, uint32_t owner) {
  int64_t content = k.usable - 4;
  // With no room for content, `rest` would never shrink.
  if (content <= 0) return;
  int64_t rest = cell.payload_size - std::min(cell.local_size, cell.payload_size);
  uint32_t next = static_cast<uint32_t>(cell.overflow_page);
  uint32_t parent = from;
  TreeStats& stats = stats_of(k, owner);
  while (rest > 0) {
    Claim c = claim(k, next, parent, owner, PageRole::overflow, "an overflow chain");
    if (c == Claim::past_data) k.walk.missing.push_back({next, parent});
    if (c != Claim::claimed) return;
    SnapshotPage page;
    if (!read_claimed(k, next, parent, page)) return;
    ++stats.overflow_pages;
    int64_t used = std::min(rest, content);
    rest -= used;
    if (rest == 0) stats.unused_bytes += content - used;
    // The chain's own page becomes the parent, so leads_back can climb a chain that turns back on
    // itself.
    parent = next;
    next = load_be32(page.image.data());
  }
}

// A child of b-tree page `parent`, walked later.
void add_child(Walker& k, uint32_t child, uint32_t parent, uint32_t owner, TreeKind kind) {
  // Claimed when it is named, not when it is read, so two pointers to one child are caught while
  // it still waits in `pending`. The leaf role is a placeholder.
  PageRole role = kind == TreeKind::index ? PageRole::index_leaf : PageRole::table_leaf;
  Claim c = claim(k, child, parent, owner, role, "a child pointer");
  if (c == Claim::past_data) k.walk.missing.push_back({child, parent});
  if (c == Claim::claimed) k.pending.push_back({child, parent, owner, kind});
}

// Overflow chains are followed at once, while child pages wait in `pending`. The children's kind
// comes from this page's own type, so below a root of kind `any` the whole tree is held to one
// kind.
void walk_cells(Walker& k, const PageView& view, const BtreeHeader& h, const Pending& item) {
  TreeStats& stats = stats_of(k, item.owner);
  bool interior = is_interior(h.type);
  TreeKind kind = kind_of_type(h.type);
  for (int i = 0; i < h.cells; ++i) {
    int64_t offset = cell_offset(view, h, i);
    CellLayout cell;
    if (!read_cell(view, h, offset, k.usable, cell)) {
      report(k, make_finding(FindingKind::damaged_page, item.page, item.parent,
                             "cell " + std::to_string(i) + " at offset " + std::to_string(offset) +
                                 " does not lie within the page"));
      // One bad cell costs only itself and the subtree it names; the other cells and the right
      // child are still walked.
      continue;
    }
    if (interior) add_child(k, static_cast<uint32_t>(cell.left_child), item.page, item.owner, kind);
    // Interior cells of a table hold only a child and a rowid, so they are no entries; those of an
    // index carry a key and are counted.
    if (!cell.has_payload) continue;
    ++stats.entries;
    // A damaged cell can state a huge payload, so the sum stops at the limit instead of
    // overflowing.
    stats.payload_bytes = add_saturating(stats.payload_bytes, cell.payload_size);
    if (cell.has_overflow) walk_overflow(k, cell, item.page, item.owner);
  }
  // The rightmost child is named in the page header, not by a cell, and needs its own call.
  if (interior) add_child(k, h.right_child, item.page, item.owner, kind);
}

void walk_tree_page(Walker& k, const Pending& item) {
  SnapshotPage page;
  if (!read_claimed(k, item.page, item.parent, page)) return;
  PageView view;
  view.image = std::move(page.image);
  BtreeHeader h;
  bool readable = read_btree_header(view, item.page, k.usable, h);
  // A root of unknown kind accepts either type of tree; otherwise a table page under an index, or
  // the reverse, is refused with everything below it.
  if (!readable || (item.kind != TreeKind::any && kind_of_type(h.type) != item.kind)) {
    std::string expected = item.kind == TreeKind::any ? "a" : kind_text(item.kind);
    uint8_t type = image_byte(view, item.page == 1 ? kFileHeaderPrefix : 0);
    report(k, make_finding(FindingKind::wrong_kind, item.page, item.parent,
                           page_text(item.page) + " has " + type_text(type) + " where " + expected +
                               " b-tree page was expected"));
    // Not reset to none, so another pointer to this page is still refused; finish_roles later
    // counts it as unreachable. Its bytes enter no tree's statistics.
    slot(k, item.page).role = PageRole::rejected;
    return;
  }
  view.type = h.type;
  slot(k, item.page).role = role_of_type(h.type);
  TreeStats& stats = stats_of(k, item.owner);
  ++(is_interior(h.type) ? stats.interior_pages : stats.leaf_pages);
  stats.unused_bytes += free_bytes(view, h, k.usable);
  // Reported but not given up: the cells that fit are still walked below.
  if (h.cells_cut) {
    report(k, make_finding(
                  FindingKind::damaged_page, item.page, item.parent,
                  "the cell count " + std::to_string(h.stored_cells) + " does not fit the page"));
  }
  walk_cells(k, view, h, item);
}

// Uses a list instead of recursion, so a deep damaged tree cannot exhaust the call stack. It ends
// because a page enters `pending` only after a successful claim, which each page gets at most
// once. Parent 0 marks the root as the top of its path.
void walk_tree(Walker& k, uint32_t root, uint32_t owner, TreeKind kind) {
  PageRole role = kind == TreeKind::index ? PageRole::index_leaf : PageRole::table_leaf;
  Claim c = claim(k, root, 0, owner, role, "the schema");
  if (c == Claim::past_data) k.walk.missing.push_back({root, 0});
  if (c != Claim::claimed) return;
  k.pending.push_back({root, 0, owner, kind});
  while (!k.pending.empty() && !k.failed) {
    Pending item = k.pending.back();
    k.pending.pop_back();
    walk_tree_page(k, item);
  }
}

// A trunk naming more leaves than fit is damaged: none of its leaves is
// taken as free, as the engine takes none, and the chain goes on. When the
// chain ends soundly, the pages it holds must be the header's count.
void walk_freelist(Walker& k) {
  if (!k.snapshot.header.found) return;
  uint32_t first = k.snapshot.header.freelist_trunk;
  uint32_t trunk = first;
  uint32_t parent = 0;
  // A trunk page spends two four-byte fields on the next trunk and the leaf count: 1024 usable
  // bytes leave room for 254 leaves.
  uint32_t most = static_cast<uint32_t>(std::max(0, k.usable / 4 - 2));
  uint64_t held = 0;
  bool sound = true;
  // A claim that does not succeed makes the total unreliable, so the comparison with the header is
  // then left out.
  auto count_claim = [&](Claim c) {
    sound &= c == Claim::claimed;
    return c;
  };
  while (trunk != 0 && !k.failed) {
    Claim c =
        count_claim(claim(k, trunk, parent, kNoOwner, PageRole::freelist_trunk, "the freelist"));
    if (c == Claim::past_data) k.walk.missing.push_back({trunk, parent});
    // A chain that returns to an earlier trunk is refused by claim and ends here, so the loop
    // cannot run on.
    if (c != Claim::claimed) return;
    SnapshotPage page;
    if (!read_claimed(k, trunk, parent, page)) return;
    const uint8_t* bytes = page.image.data();
    uint32_t leaves = load_be32(bytes + 4);
    ++held;
    if (leaves > most) {
      report(k, make_finding(FindingKind::trunk_leaf_count, trunk, parent,
                             "the trunk names " + std::to_string(leaves) + " leaves, at most " +
                                 std::to_string(most) + " fit"));
      sound = false;
      leaves = 0;
    }
    // Leaves are claimed but not read, since a free leaf's content has no meaning.
    for (uint32_t i = 0; i < leaves; ++i)
      count_claim(claim(k, load_be32(bytes + 8 + 4 * size_t{i}), trunk, kNoOwner,
                        PageRole::freelist_leaf, "a freelist trunk"));
    held += leaves;
    parent = trunk;
    trunk = load_be32(bytes);
  }
  uint32_t counted = k.snapshot.header.freelist_count;
  // A single trunk with 3 leaves holds 4 pages; a header count of 5 is then a finding. A header
  // with a count but no first trunk holds 0 and is reported as well, against page 0.
  if (k.failed || !sound || held == counted) return;
  report(k, make_finding(FindingKind::freelist_count, first, 0,
                         "the header counts " + std::to_string(counted) +
                             " freelist pages, the freelist holds " + std::to_string(held)));
}

// Must run after the slots are allocated and before the first claim, so that no tree can take
// these pages.
void mark_positional(DatabaseWalk& w) {
  if (w.lock_byte_page != 0 && w.lock_byte_page <= w.slot_pages)
    w.slots[w.lock_byte_page - 1].role = PageRole::lock_byte;
  if (w.pointer_map_step == 0) return;
  // The 64-bit counter cannot wrap when the step carries it past the last 32-bit page number.
  for (uint64_t p = 2; p <= w.slot_pages; p += w.pointer_map_step) {
    uint64_t at = p == w.lock_byte_page ? p + 1 : p;
    if (at <= w.slot_pages) w.slots[at - 1].role = PageRole::pointer_map;
  }
}

// Puts each page in exactly one total. The default would also take `none` and `rejected`, which
// finish_roles has replaced by then.
void count_role(FileStats& f, PageRole role) {
  switch (role) {
    case PageRole::table_leaf:
    case PageRole::table_interior:
    case PageRole::index_leaf:
    case PageRole::index_interior:
    case PageRole::overflow:
      ++f.in_use;
      break;
    case PageRole::freelist_trunk:
    case PageRole::freelist_leaf:
      ++f.freelist;
      break;
    case PageRole::pointer_map:
      ++f.pointer_map;
      break;
    case PageRole::lock_byte:
      ++f.lock_byte;
      break;
    case PageRole::missing:
      ++f.missing;
      break;
    default:
      ++f.unreachable;
      break;
  }
}

// Pages no walk reached are unreachable, or missing when the snapshot
// lacks them; then the file's totals.
void finish_roles(const Snapshot& snapshot, DatabaseWalk& w) {
  FileStats& f = w.file;
  f = FileStats();
  f.pages = w.db_pages;
  for (uint32_t p = 1; p <= w.slot_pages; ++p) {
    PageSlot& s = w.slots[p - 1];
    if (s.role == PageRole::none) {
      int frame = 0;
      bool absent = snapshot_origin(snapshot, p, frame) == PageOrigin::missing;
      // No read is needed to tell the two apart: an unclaimed page that the snapshot holds is
      // unreachable, one it lacks is missing.
      s.role = absent ? PageRole::missing : PageRole::unreachable;
    } else if (s.role == PageRole::rejected) {
      s.role = PageRole::unreachable;
    }
    count_role(f, s.role);
  }
  // Past the data: the lock-byte page, pointer-map positions, else missing.
  int64_t tail = int64_t{w.db_pages} - w.slot_pages;
  // lock_byte_page is 0 or within the database size, so being above slot_pages puts it in the
  // tail.
  if (w.lock_byte_page > w.slot_pages) {
    ++f.lock_byte;
    --tail;
  }
  if (w.pointer_map_step != 0) {
    for (uint64_t p = 2; p <= w.db_pages; p += w.pointer_map_step) {
      uint64_t at = p == w.lock_byte_page ? p + 1 : p;
      // For 1000 pages with 600 slots and a step of 205, positions 617 and 822 lie past the slots:
      // of the 400 tail pages, 2 are pointer maps and 398 missing. The upper test matters when the
      // lock-byte page is the last page and its map would fall after the end.
      if (at > w.slot_pages && at <= w.db_pages) {
        ++f.pointer_map;
        --tail;
      }
    }
  }
  f.missing += tail;
}

bool allocate_slots(DatabaseWalk& w) {
  // No slots are needed then: the other functions compare with slot_pages before they index.
  if (w.slot_pages == 0) return true;
  w.slots.reset(new (std::nothrow) PageSlot[w.slot_pages]);
  if (w.slots) return true;
  report_out_of_memory();
  return false;
}

}  // namespace

// `none` and `rejected` have no name of their own and read as unreachable.
const char* page_role_name(PageRole role) {
  switch (role) {
    case PageRole::table_leaf:
      return "table-leaf";
    case PageRole::table_interior:
      return "table-interior";
    case PageRole::index_leaf:
      return "index-leaf";
    case PageRole::index_interior:
      return "index-interior";
    case PageRole::overflow:
      return "overflow";
    case PageRole::freelist_trunk:
      return "freelist-trunk";
    case PageRole::freelist_leaf:
      return "freelist-leaf";
    case PageRole::pointer_map:
      return "pointer-map";
    case PageRole::lock_byte:
      return "lock-byte";
    case PageRole::missing:
      return "missing";
    default:
      return "unreachable";
  }
}

// The switch has no default, so a compiler can warn when a new kind is left without a name.
const char* finding_kind_name(FindingKind kind) {
  switch (kind) {
    case FindingKind::reached_twice:
      return "reached-twice";
    case FindingKind::beyond_size:
      return "beyond-size";
    case FindingKind::wrong_kind:
      return "wrong-kind";
    case FindingKind::loop:
      return "loop";
    case FindingKind::trunk_leaf_count:
      return "trunk-leaf-count";
    case FindingKind::damaged_page:
      return "damaged-page";
    case FindingKind::too_deep:
      return "too-deep";
    case FindingKind::freelist_count:
      return "freelist-count";
  }
  return "unknown";
}

// Returns false only when a read or the slot allocation failed, and `out` is then incomplete.
// Damage does not change the result; it goes to the sink, to out.missing and to the roles.
bool walk_database(const Snapshot& snapshot, const std::vector<WalkRoot>& roots,
                   const FindingSink& sink, DatabaseWalk& out) {
  out = DatabaseWalk();
  out.db_pages = snapshot.db_pages;
  out.slot_pages = highest_present_page(snapshot);
  int page_size = snapshot.page_size;
  // The page holding the byte at 1 GiB: 262145 for 4096-byte pages. It stays 0 when the database
  // does not reach that far.
  if (page_size > 0 && (uint64_t{1} << 30) / page_size + 1 <= out.db_pages)
    out.lock_byte_page = static_cast<uint32_t>((uint64_t{1} << 30) / page_size + 1);
  // A nonzero largest root marks an auto-vacuum database, the only sort with pointer maps. Each
  // map page is followed by one page per five-byte entry, hence usable / 5 + 1.
  if (snapshot.header.found && snapshot.header.largest_root != 0 && snapshot.usable_size >= 5)
    out.pointer_map_step = static_cast<uint32_t>(snapshot.usable_size / 5 + 1);
  out.stats.assign(roots.size() + 1, TreeStats());
  if (!allocate_slots(out)) return false;
  mark_positional(out);
  Walker k{snapshot, sink, out, snapshot.usable_size, {}};
  // The schema goes first, so a root that also names one of its pages is the one reported.
  walk_tree(k, 1, kSchemaOwner, TreeKind::table);
  for (size_t i = 0; i < roots.size() && !k.failed; ++i) {
    // Root page 0 means the object has no tree. It still keeps its place in `stats`, so the owner
    // numbers match the order of `roots`.
    if (roots[i].page != 0) walk_tree(k, roots[i].page, root_owner(i), roots[i].kind);
  }
  // The freelist comes after the trees, so a page in both keeps its tree role and the finding
  // names the freelist.
  if (!k.failed) walk_freelist(k);
  if (k.failed) return false;
  finish_roles(snapshot, out);
  return true;
}

// Beyond the slots the role is worked out from the page number alone. A page number outside the
// database gives missing.
PageRole walk_page_role(const DatabaseWalk& walk, uint32_t page) {
  if (page == 0 || page > walk.db_pages) return PageRole::missing;
  if (page <= walk.slot_pages) return walk.slots[page - 1].role;
  PageRole role = positional_role(walk, page);
  return role == PageRole::none ? PageRole::missing : role;
}

uint32_t walk_page_owner(const DatabaseWalk& walk, uint32_t page) {
  if (page == 0 || page > walk.slot_pages) return kNoOwner;
  const PageSlot& s = walk.slots[page - 1];
  // Only b-tree and overflow pages have owners; a claim that came to
  // nothing leaves none.
  bool owned = s.role >= PageRole::table_leaf && s.role <= PageRole::overflow;
  // Depends on the enumerators from table_leaf to overflow being adjacent and holding just the
  // b-tree and overflow roles.
  return owned ? s.owner : kNoOwner;
}

// ---- payloads from the snapshot

bool gather_snapshot_payload(const Snapshot& snapshot, const PageView& view,
                             const CellLayout& layout, Payload& payload, uint32_t& missing_page) {
  // Collects a cell's payload from its page and then its overflow chain. A payload cut short is no
  // failure: payload.complete and missing_page carry that, so callers must look at them.
  // Everything left from the previous cell is reset first, because the cursor reuses one Payload.
  payload.bytes.clear();
  payload.chain.clear();
  payload.complete = true;
  missing_page = 0;
  if (!layout.has_payload || layout.payload_size <= 0) return true;
  // Limits the local part to what the page image holds past payload_start and to the payload's own
  // size, and turns a negative length into 0.
  int64_t local = std::clamp<int64_t>(std::min(layout.local_size, layout.payload_size), 0,
                                      std::max<int64_t>(0, view.image.size - layout.payload_start));
  if (layout.payload_start >= 0 && local > 0)
    payload.bytes.append(reinterpret_cast<const char*>(view.image.data()) + layout.payload_start,
                         static_cast<size_t>(local));
  if (!layout.has_overflow) {
    // Without a chain the payload is whole only if the page supplied every byte the cell states.
    payload.complete = static_cast<int64_t>(payload.bytes.size()) == layout.payload_size;
    return true;
  }
  // Cleared for each payload, so the set catches a chain that repeats a page but not pages read
  // for another cell.
  page_set_clear(payload.visited);
  uint32_t next = static_cast<uint32_t>(layout.overflow_page);
  int64_t content = std::min(snapshot.usable_size, snapshot.page_size) - 4;
  // Keeps two cases apart for the chain reader: a page the snapshot lacks is a successful call
  // with `found` false, while false means the read itself failed.
  auto read = [&snapshot](uint32_t page, Block& image, bool& found, int& frame) {
    SnapshotPage read_page;
    if (!snapshot_read(snapshot, page, read_page)) return false;
    found = read_page.origin != PageOrigin::missing;
    frame = read_page.frame;
    image = std::move(read_page.image);
    return true;
  };
  payload.missing_page = 0;
  bool ok = follow_overflow_chain(next, static_cast<uint64_t>(layout.payload_size), content,
                                  snapshot.db_pages, read, payload);
  missing_page = payload.missing_page;
  return ok;
}

// ---- the cursor

namespace {

CursorStep cursor_finding(BtreeCursor& c, FindingKind kind, uint32_t page, uint32_t parent,
                          std::string detail) {
  c.finding = make_finding(kind, page, parent, std::move(detail));
  return CursorStep::finding;
}

// Looks only at the first `depth` levels; those beyond are leftovers kept for reuse.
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
  // Tested before the page joins the visited set.
  if (c.depth == kMaxDepth)
    return cursor_finding(c, FindingKind::too_deep, page, parent,
                          "the tree goes deeper than " + std::to_string(kMaxDepth) + " levels");
  bool loop = on_path(c, page);
  // False means either that the page was there already or that the set could not grow; its
  // `failed` flag tells which.
  if (!page_set_add(c.visited, page)) {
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
  // Levels are reused after the cursor climbs back, so the vector may be longer than the path.
  if (c.levels.size() == c.depth) c.levels.emplace_back();
  CursorLevel& level = c.levels[c.depth];
  level.view.image = std::move(read.image);
  BtreeHeader h;
  bool readable = read_btree_header(level.view, page, s.usable_size, h);
  // A cursor opened as `any` takes its kind from the root, and each page after it must match.
  if (readable && c.kind == TreeKind::any) c.kind = kind_of_type(h.type);
  if (!readable || kind_of_type(h.type) != c.kind)
    return cursor_finding(c, FindingKind::wrong_kind, page, parent,
                          page_text(page) + " is not " + kind_text(c.kind) + " b-tree page");
  level.page = page;
  level.view.type = h.type;
  // Counts the b-tree header alone, so page 1 has the same header size as other pages, while
  // cells_at keeps the full offset.
  level.view.header_size = h.cells_at - (page == 1 ? kFileHeaderPrefix : 0);
  level.view.cell_count = h.cells;
  level.cells_at = h.cells_at;
  level.next_cell = 0;
  level.entry_pending = false;
  // Only now is the page on the path; the returns above leave the depth as it was.
  ++c.depth;
  if (h.cells_cut)
    return cursor_finding(
        c, FindingKind::damaged_page, page, parent,
        "the cell count " + std::to_string(h.stored_cells) + " does not fit the page");
  return CursorStep::entry;
}

// Rebuilds just the two header fields that cell_offset and read_cell use.
bool level_cell(const BtreeCursor& c, const CursorLevel& level, int i, CellLayout& layout) {
  BtreeHeader h;
  h.cells_at = level.cells_at;
  h.cells = level.view.cell_count;
  return read_cell(level.view, h, cell_offset(level.view, h, i), c.snapshot->usable_size, layout);
}

// `level` must be the deepest one, since the parent is taken from the level just above it.
CursorStep damaged_cell(BtreeCursor& c, const CursorLevel& level, int i) {
  uint32_t parent = c.depth >= 2 ? c.levels[c.depth - 2].page : 0;
  return cursor_finding(c, FindingKind::damaged_page, level.page, parent,
                        "cell " + std::to_string(i) + " does not lie within the page");
}

CursorStep load_entry(BtreeCursor& c, const CursorLevel& level, const CellLayout& layout) {
  c.entry_page = level.page;
  c.rowid = layout.has_rowid ? layout.rowid : 0;
  if (!gather_snapshot_payload(*c.snapshot, level.view, layout, c.payload, c.overflow_missing))
    return CursorStep::failed;
  // The record is decoded even from an incomplete payload, and the step still counts as an entry;
  // overflow_missing names a page that was lacking.
  decode_record(c.payload, c.values);
  return CursorStep::entry;
}

// An index interior cell's own entry, after its left subtree.
CursorStep pending_entry(BtreeCursor& c, CursorLevel& level) {
  // Cleared before the cell is read, so a damaged cell is reported once and not again on the next
  // step.
  level.entry_pending = false;
  // next_cell moved on when the left subtree was entered, so the entry due is the one before it.
  int i = level.next_cell - 1;
  CellLayout layout;
  if (!level_cell(c, level, i, layout)) return damaged_cell(c, level, i);
  return load_entry(c, level, layout);
}

}  // namespace

// Keeps a pointer to the snapshot, which must outlive the cursor. Nothing is read until the first
// step, and the level buffers of an earlier use stay for reuse.
void cursor_open(BtreeCursor& cursor, const Snapshot& snapshot, uint32_t root, TreeKind kind) {
  cursor.snapshot = &snapshot;
  cursor.root = root;
  cursor.kind = kind;
  cursor.started = false;
  cursor.depth = 0;
  page_set_clear(cursor.visited);
}

// An index page with cells A and B gives the subtree left of A, A, the subtree left of B, B, then
// the right child; a table gives entries from its leaves only. After a finding or a missing page
// the next call goes on with what follows. Once the path is empty, each further call returns
// `end`.
CursorStep cursor_step(BtreeCursor& c) {
  if (!c.started) {
    c.started = true;
    CursorStep step = descend(c, c.root, 0);
    if (step != CursorStep::entry) return step;
  }
  while (c.depth > 0) {
    CursorLevel& level = c.levels[c.depth - 1];
    if (level.entry_pending) return pending_entry(c, level);
    bool interior = is_interior(level.view.type);
    if (level.next_cell < level.view.cell_count) {
      // Moved on before the cell is read, so a damaged cell or child is passed over on the next
      // call.
      int i = level.next_cell++;
      CellLayout layout;
      if (!level_cell(c, level, i, layout)) return damaged_cell(c, level, i);
      if (!interior) return load_entry(c, level, layout);
      // Set before descending, so the cell's own entry still comes when its left subtree cannot be
      // read. descend may also grow c.levels, so `level` must not be used after it.
      level.entry_pending = c.kind == TreeKind::index;
      CursorStep step = descend(c, static_cast<uint32_t>(layout.left_child), level.page);
      if (step != CursorStep::entry) return step;
      continue;
    }
    if (interior && level.next_cell == level.view.cell_count) {
      // One past the cell count records that the right child was taken; back on this level, both
      // tests fail and the level is left.
      ++level.next_cell;
      int at = level.page == 1 ? kFileHeaderPrefix : 0;
      CursorStep step = descend(c, image_be32(level.view, at + 8), level.page);
      if (step != CursorStep::entry) return step;
      continue;
    }
    --c.depth;
  }
  return CursorStep::end;
}

}  // namespace walscope
