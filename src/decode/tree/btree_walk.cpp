/*
 * Gives the pages of a snapshot a role, a parent and an owner by following pointers from page 1,
 * the given roots and the freelist. walk_database sizes the slots, marks the pages whose use
 * follows from their number, walks the trees and then the freelist, and last settles the unclaimed
 * slots and adds up totals. Pointers are followed through claim, which lets a page be taken once;
 * that ends walks over looping pointers and turns second claims into findings. A read that fails
 * sets Walker::failed, which stops the loops and makes the result false.
 */
#include "decode/tree/btree_walk.h"

#include <algorithm>
#include <new>

#include "io/format.h"

namespace walscope {

namespace {

// Bounds the climb in leads_back. A loop longer than this is reported as reached_twice instead of
// loop.
constexpr int kParentSteps = 1 << 20;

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
  // With 10 file pages and 3 frame pages the limit is 1048589, so a frame for page 4000000000 does
  // not raise the top.
  uint64_t limit = file_pages + frame_pages + kMostMissingSlots;
  uint64_t top = file_pages;
  for (const Snapshot* s = &snapshot; s; s = s->base) {
    for (uint64_t i = 0; i < s->pages.capacity; ++i) {
      uint64_t page = s->pages.slots[i].page;
      if (s->pages.slots[i].count != 0 && page <= limit) top = std::max(top, page);
    }
  }
  // Capped so that slot_pages never exceeds db_pages; the tail count in finish_roles relies on it.
  return static_cast<uint32_t>(std::min<uint64_t>(top, snapshot.db_pages));
}

bool is_pointer_map_page(const DatabaseWalk& w, uint32_t page) {
  uint32_t n = w.pointer_map_step;
  if (n == 0 || page < 2 || page > w.db_pages) return false;
  uint32_t lock = w.lock_byte_page;
  if (page == lock) return false;
  if ((page - 2) % n == 0) return true;
  // A map position that falls on the lock-byte page moves one page on. With 1024 usable bytes in
  // 1024-byte pages the step is 205 and the lock-byte page 1048577; 1048575 divides by 205, so the
  // map is page 1048578. mark_positional and finish_roles apply the same shift.
  return lock >= 2 && page == lock + 1 && (lock - 2) % n == 0;
}

// For pages past the slots. `page` must not be 0, since a lock_byte_page of 0 means there is none.
PageRole positional_role(const DatabaseWalk& w, uint32_t page) {
  if (page == w.lock_byte_page) return PageRole::lock_byte;
  if (is_pointer_map_page(w, page)) return PageRole::pointer_map;
  return PageRole::none;
}

// A b-tree page already claimed but not yet read. Parent 0 marks a root.
struct Pending {
  uint32_t page;
  uint32_t parent;
  uint32_t owner;
  TreeKind kind;
};

// Only `claimed` lets a caller follow the page. `refused` has already been reported; `past_data`
// comes back without a finding, which leaves it to the caller to note the page as missing.
enum class Claim : uint8_t { claimed, refused, past_data };

// `cells` and `shared` are buffers for the page being walked. Children go to `pending` instead of
// being walked at once, so the buffers keep their contents until walk_cells is done.
struct Walker {
  const Snapshot& snapshot;
  const FindingSink& sink;
  DatabaseWalk& walk;
  int usable;
  std::vector<Pending> pending;
  bool failed = false;
  PageCells cells;
  std::vector<int> shared;
  uint32_t chain_page = 0;  // the cell whose overflow chain is being claimed
  int chain_cell = -1;
};

void report(Walker& k, TreeFinding finding) {
  // Only overflow claims carry the cell that began the chain; walk_overflow sets both fields
  // before its first claim.
  if (finding.claimed_as == PageRole::overflow) {
    finding.chain_page = k.chain_page;
    finding.chain_cell = k.chain_cell;
  }
  if (k.sink) k.sink(finding);
}

// `page` must lie in 1..slot_pages; nothing is checked here.
PageSlot& slot(Walker& k, uint32_t page) {
  return k.walk.slots[page - 1];
}

// Whether `target` lies on the path of claims that led to `from`.
bool leads_back(Walker& k, uint32_t target, uint32_t from) {
  // Climbs parent links until 0, which a root or first trunk has. If trunk 5 leads to 9 and 9 back
  // to 5, the climb from 9 reaches 5 and it is a loop; a page held by another tree is not on the
  // path and counts as reached twice.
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
    TreeFinding f = make_finding(FindingKind::beyond_size, page, parent,
                                 std::string(what) + " names " + page_text(page) + ", past the " +
                                     std::to_string(w.db_pages) + "-page database");
    f.claimed_as = role;
    f.claimed_by = owner;
    report(k, f);
    return Claim::refused;
  }
  // Must come before slot(): the database may be larger than the slot array.
  if (page > w.slot_pages) return Claim::past_data;
  PageSlot& s = slot(k, page);
  // Positional pages were given their role before the walks, so a pointer to one of them is
  // refused here as well.
  if (s.role != PageRole::none) {
    bool loop = leads_back(k, page, parent);
    std::string detail = std::string(what) + " leads " + (loop ? "back " : "") + "to " +
                         page_text(page) + ", already reached as " + page_role_name(s.role);
    TreeFinding f = make_finding(loop ? FindingKind::loop : FindingKind::reached_twice, page,
                                 parent, std::move(detail));
    f.claimed_as = role;
    f.claimed_by = owner;
    report(k, f);
    return Claim::refused;
  }
  // From here on the page is taken, even before it is read. The role may still change, but never
  // back to none.
  s = {owner, parent, role};
  return Claim::claimed;
}

// Reads a claimed page; false when the snapshot lacks it (noted) or memory
// ran out.
bool read_claimed(Walker& k, uint32_t page, uint32_t parent, SnapshotPage& out) {
  if (!snapshot_read(k.snapshot, page, out)) {
    k.failed = true;
    return false;
  }
  if (out.origin != PageOrigin::missing) return true;
  // The slot stays occupied, so another pointer to this page is reported as reached twice and the
  // page is listed as missing only once.
  slot(k, page).role = PageRole::missing;
  k.walk.missing.push_back({page, parent});
  return false;
}

// `stats` has one entry for the schema tree and one for each root, walked or not.
TreeStats& stats_of(Walker& k, uint32_t owner) {
  return k.walk.stats[owner - 1];
}

void walk_overflow(Walker& k, const CellLayout& cell, uint32_t from, int index, uint32_t owner) {
  k.chain_page = from;
  k.chain_cell = index;
  // An overflow page starts with the 4-byte number of the next one. Without room for content the
  // loop below would never shrink `rest`.
  int64_t content = k.usable - 4;
  if (content <= 0) return;
  // What the b-tree page does not hold itself. With 9000 bytes left and 4096 usable, the pages
  // take 4092, 4092 and 816, which leaves 3276 unused in the third.
  int64_t rest = cell.payload_size - std::min(cell.local_size, cell.payload_size);
  uint32_t next = static_cast<uint32_t>(cell.overflow_page);
  uint32_t parent = from;
  TreeStats& stats = stats_of(k, owner);
  // The payload size ends the chain, not a next number of 0. A chain that stops early hands 0 to
  // claim, which reports it, and the last page's next number is not followed.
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
    parent = next;
    next = load_be32(page.image.data());
  }
}

// A child of b-tree page `parent`, walked later.
void add_child(Walker& k, uint32_t child, uint32_t parent, uint32_t owner, TreeKind kind) {
  // A provisional role that holds the page; walk_tree_page replaces it once the page's own type is
  // known.
  PageRole role = kind == TreeKind::index ? PageRole::index_leaf : PageRole::table_leaf;
  Claim c = claim(k, child, parent, owner, role, "a child pointer");
  if (c == Claim::past_data) k.walk.missing.push_back({child, parent});
  if (c == Claim::claimed) k.pending.push_back({child, parent, owner, kind});
}

// Guards the check for lost bytes: a cell that cannot be read covers an unknown stretch, which
// would be counted as lost. True for a page without cells.
bool all_readable(const PageCells& cells) {
  return std::all_of(cells.readable.begin(), cells.readable.end(),
                     [](uint8_t r) { return r != 0; });
}

// A cell read at a damaged offset holds no record that fits.
bool cell_record_fits(const PageView& view, const CellLayout& cell) {
  // A damaged cell can claim a negative size, which would become a huge length in the cast to
  // size_t.
  int64_t local = std::max<int64_t>(0, std::min(cell.local_size, cell.payload_size));
  std::string_view bytes(reinterpret_cast<const char*>(view.image.data()) + cell.payload_start,
                         static_cast<size_t>(local));
  return record_header_fits(bytes, cell.payload_size);
}

void walk_cells(Walker& k, const PageView& view, const BtreeHeader& h, const Pending& item) {
  TreeStats& stats = stats_of(k, item.owner);
  bool interior = is_interior(h.type);
  TreeKind kind = kind_of_type(h.type);
  std::vector<int>& shared = k.shared;
  // Has to run first: the code below reads the layouts and readable flags in k.cells, and nothing
  // else here fills them. When cells share bytes, the check for lost bytes is left out.
  if (int count = find_shared_cells(view, h, k.usable, k.cells, shared); count > 0) {
    TreeFinding f = make_finding(FindingKind::damaged_page, item.page, item.parent,
                                 shared_cells_text(view, h, shared, count));
    f.repeated_cells = shared_cells_repeat(view, h, k.usable, k.cells, shared);
    report(k, f);
  } else if (int64_t lost =
                 all_readable(k.cells) ? unaccounted_bytes(view, h, k.usable, k.cells, shared) : 0;
             lost > 0) {
    // Cells lost from the pointer array: their rows are hidden, not deleted.
    report(k, make_finding(FindingKind::damaged_page, item.page, item.parent,
                           std::to_string(lost) +
                               " bytes of the cell content area are covered by no cell or free "
                               "block, beyond the fragmented bytes the header counts"));
  }
  for (int i = 0; i < h.cells; ++i) {
    // Cells that share bytes are not followed or counted, so their child and overflow pointers
    // claim no pages.
    if (is_shared(shared, i)) continue;
    if (!k.cells.readable[static_cast<size_t>(i)]) {
      report(k, make_finding(FindingKind::damaged_page, item.page, item.parent,
                             "cell " + std::to_string(i) + " at offset " +
                                 std::to_string(cell_offset(view, h, i)) +
                                 " does not lie within the page"));
      continue;
    }
    const CellLayout& cell = k.cells.layouts[static_cast<size_t>(i)];
    if (interior) add_child(k, static_cast<uint32_t>(cell.left_child), item.page, item.owner, kind);
    // Cells of an interior table page carry only a child and a key, so they add no entries.
    if (!cell.has_payload) continue;
    if (!cell_record_fits(view, cell))
      report(k, make_finding(FindingKind::damaged_record, item.page, item.parent,
                             "cell " + std::to_string(i) + " at offset " +
                                 std::to_string(cell_offset(view, h, i)) +
                                 ": its record does not fit its payload"));
    // Reached even when the record does not fit: the cell still counts and its overflow chain is
    // still claimed.
    ++stats.entries;
    // Damaged cells can claim sizes whose sum would overflow.
    stats.payload_bytes = add_saturating(stats.payload_bytes, cell.payload_size);
    if (cell.has_overflow) walk_overflow(k, cell, item.page, i, item.owner);
  }
  // Pushed last and so read first, since `pending` is a stack. The claims themselves were made in
  // cell order, with the right child last.
  if (interior) add_child(k, h.right_child, item.page, item.owner, kind);
}

void walk_tree_page(Walker& k, const Pending& item) {
  SnapshotPage page;
  if (!read_claimed(k, item.page, item.parent, page)) return;
  PageView view;
  view.image = std::move(page.image);
  BtreeHeader h;
  bool readable = read_btree_header(view, item.page, k.usable, h);
  // TreeKind::any accepts either kind at the root; the children are then held to the kind of the
  // page that names them.
  if (!readable || (item.kind != TreeKind::any && kind_of_type(h.type) != item.kind)) {
    std::string expected = item.kind == TreeKind::any ? "a" : kind_text(item.kind);
    // On page 1 the type byte follows the 100-byte file header.
    uint8_t type = image_byte(view, item.page == 1 ? kFileHeaderPrefix : 0);
    report(k, make_finding(FindingKind::wrong_kind, item.page, item.parent,
                           page_text(item.page) + " has " + type_text(type) + " where " + expected +
                               " b-tree page was expected"));
    // Keeps the slot taken for the rest of the walk; finish_roles turns it into unreachable. The
    // page adds nothing to the tree's statistics.
    slot(k, item.page).role = PageRole::rejected;
    return;
  }
  view.type = h.type;
  slot(k, item.page).role = role_of_type(h.type);
  TreeStats& stats = stats_of(k, item.owner);
  ++(is_interior(h.type) ? stats.interior_pages : stats.leaf_pages);
  stats.unused_bytes += free_bytes(view, h, k.usable);
  // Only noted: the walk goes on with the cells in h.cells.
  if (h.cells_cut) {
    report(k, make_finding(
                  FindingKind::damaged_page, item.page, item.parent,
                  "the cell count " + std::to_string(h.stored_cells) + " does not fit the page"));
  }
  walk_cells(k, view, h, item);
}

void walk_tree(Walker& k, uint32_t root, uint32_t owner, TreeKind kind) {
  PageRole role = kind == TreeKind::index ? PageRole::index_leaf : PageRole::table_leaf;
  Claim c = claim(k, root, 0, owner, role, "the schema");
  if (c == Claim::past_data) k.walk.missing.push_back({root, 0});
  if (c != Claim::claimed) return;
  k.pending.push_back({root, 0, owner, kind});
  // Depth first, with the stack on the heap, so a damaged tree of great depth cannot exhaust the
  // call stack. Unless a read fails, `pending` is empty again for the next tree.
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
  // A trunk holds the next trunk, the leaf count and then leaf numbers, four bytes each: 4096
  // usable bytes give 1024 - 2 = 1022 leaves. The lower bound of 0 keeps a tiny size from
  // wrapping.
  uint32_t most = static_cast<uint32_t>(std::max(0, k.usable / 4 - 2));
  uint64_t held = 0;
  bool sound = true;
  // Any claim that does not succeed, trunk or leaf, makes the chain unsound and so drops the
  // comparison with the header's count.
  auto count_claim = [&](Claim c) {
    sound &= c == Claim::claimed;
    return c;
  };
  while (trunk != 0 && !k.failed) {
    Claim c =
        count_claim(claim(k, trunk, parent, kNoOwner, PageRole::freelist_trunk, "the freelist"));
    if (c == Claim::past_data) k.walk.missing.push_back({trunk, parent});
    if (c != Claim::claimed) return;
    SnapshotPage page;
    if (!read_claimed(k, trunk, parent, page)) return;
    const uint8_t* bytes = page.image.data();
    uint32_t leaves = load_be32(bytes + 4);
    // The header's count takes in trunks as well as leaves.
    ++held;
    if (leaves > most) {
      report(k, make_finding(FindingKind::trunk_leaf_count, trunk, parent,
                             "the trunk names " + std::to_string(leaves) + " leaves, at most " +
                                 std::to_string(most) + " fit"));
      sound = false;
      leaves = 0;
    }
    // Leaves are claimed but never read, as a free leaf names no other pages.
    for (uint32_t i = 0; i < leaves; ++i)
      count_claim(claim(k, load_be32(bytes + 8 + 4 * size_t{i}), trunk, kNoOwner,
                        PageRole::freelist_leaf, "a freelist trunk"));
    held += leaves;
    parent = trunk;
    trunk = load_be32(bytes);
  }
  uint32_t counted = k.snapshot.header.freelist_count;
  // After damage the two numbers would differ as a mere consequence, so they are compared only
  // when each claim succeeded. An empty freelist with a nonzero count is still reported.
  if (k.failed || !sound || held == counted) return;
  report(k, make_finding(FindingKind::freelist_count, first, 0,
                         "the header counts " + std::to_string(counted) +
                             " freelist pages, the freelist holds " + std::to_string(held)));
}

// Must run before the first claim, or a damaged pointer could take one of these pages for a tree.
void mark_positional(DatabaseWalk& w) {
  if (w.lock_byte_page != 0 && w.lock_byte_page <= w.slot_pages)
    w.slots[w.lock_byte_page - 1].role = PageRole::lock_byte;
  if (w.pointer_map_step == 0) return;
  // 64 bits wide, so that adding the step near the highest page number cannot wrap round and loop
  // forever.
  for (uint64_t p = 2; p <= w.slot_pages; p += w.pointer_map_step) {
    uint64_t at = p == w.lock_byte_page ? p + 1 : p;
    if (at <= w.slot_pages) w.slots[at - 1].role = PageRole::pointer_map;
  }
}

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
    // finish_roles has replaced none and rejected by the time it counts, so of those only
    // unreachable or missing arrive here.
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
      s.role = absent ? PageRole::missing : PageRole::unreachable;
    } else if (s.role == PageRole::rejected) {
      s.role = PageRole::unreachable;
    }
    count_role(f, s.role);
  }
  // Past the data: the lock-byte page, pointer-map positions, else missing.
  int64_t tail = int64_t{w.db_pages} - w.slot_pages;
  // walk_database sets this page only when the database reaches it, so it lies within the tail.
  if (w.lock_byte_page > w.slot_pages) {
    ++f.lock_byte;
    --tail;
  }
  if (w.pointer_map_step != 0) {
    for (uint64_t p = 2; p <= w.db_pages; p += w.pointer_map_step) {
      uint64_t at = p == w.lock_byte_page ? p + 1 : p;
      if (at > w.slot_pages && at <= w.db_pages) {
        ++f.pointer_map;
        --tail;
      }
    }
  }
  // What is left of the tail. With 1000 pages, 900 slots and a step of 103, only map position 929
  // lies past the slots, so 99 pages are missing.
  f.missing += tail;
}

bool allocate_slots(DatabaseWalk& w) {
  // With no slots the pointer stays null; readers compare with slot_pages before they index.
  if (w.slot_pages == 0) return true;
  w.slots.reset(new (std::nothrow) PageSlot[w.slot_pages]);
  if (w.slots) return true;
  report_out_of_memory();
  return false;
}

}  // namespace

bool walk_database(const Snapshot& snapshot, const std::vector<WalkRoot>& roots,
                   const FindingSink& sink, DatabaseWalk& out) {
  out = DatabaseWalk();
  out.db_pages = snapshot.db_pages;
  out.slot_pages = highest_present_page(snapshot);
  int page_size = snapshot.page_size;
  // The page that holds file offset 2^30: page 262145 with 4096-byte pages. It stays 0 when the
  // database ends before it.
  if (page_size > 0 && (uint64_t{1} << 30) / page_size + 1 <= out.db_pages)
    out.lock_byte_page = static_cast<uint32_t>((uint64_t{1} << 30) / page_size + 1);
  // A nonzero largest root marks an auto-vacuum database, which has pointer maps. An entry takes 5
  // bytes, so 4096 usable bytes describe 819 pages; with the map page itself the step is 820 and
  // maps sit at 2, 822, 1642.
  if (snapshot.header.found && snapshot.header.largest_root != 0 && snapshot.usable_size >= 5)
    out.pointer_map_step = static_cast<uint32_t>(snapshot.usable_size / 5 + 1);
  out.stats.assign(roots.size() + 1, TreeStats());
  if (!allocate_slots(out)) return false;
  mark_positional(out);
  Walker k{snapshot, sink, out, snapshot.usable_size, {}, false, {}, {}};
  // Walk order decides who owns a disputed page: the schema tree comes first, then the roots in
  // the order given, then the freelist.
  walk_tree(k, 1, kSchemaOwner, TreeKind::table);
  for (size_t i = 0; i < roots.size() && !k.failed; ++i) {
    // A root of 0 is passed over, but owners follow the position in `roots`, so the others keep
    // their numbers.
    if (roots[i].page != 0) walk_tree(k, roots[i].page, root_owner(i), roots[i].kind);
  }
  if (!k.failed) walk_freelist(k);
  // `out` then holds provisional roles and no file totals.
  if (k.failed) return false;
  finish_roles(snapshot, out);
  return true;
}

PageRole walk_page_role(const DatabaseWalk& walk, uint32_t page) {
  if (page == 0 || page > walk.db_pages) return PageRole::missing;
  // Past the slots the role is worked out from the page number alone, in line with how
  // finish_roles counts the tail.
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
  // Rests on the order of PageRole: the b-tree roles and overflow must stay together between these
  // two. A missing page still has its claimant in the slot, yet gives kNoOwner.
  return owned ? s.owner : kNoOwner;
}

}  // namespace walscope
