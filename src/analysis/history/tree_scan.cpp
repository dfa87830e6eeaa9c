/*
 * Reads the b-tree pages of one side and picks the row pages to compare. read_tree_page tries the
 * frame buffer, then the page store, then the snapshot, and parses what it gets; the first two
 * give hits only once fill_frame_buffer and fill_store have run. scan_tree walks down from a root,
 * gathering row pages and candidates in a TreeScan, and add_moved_subtrees then sets those
 * candidates against the other side's. A false return ends the work, while missing or damaged
 * pages go into flags and the damage log and the walk goes on.
 */
#include "analysis/history/tree_scan.h"

#include <algorithm>
#include <new>
#include <utility>

#include "io/format.h"

namespace walscope {

// On false, `interior` and `index` keep their former values, so they may be read only after a true
// return.
bool parse_tree_page(Block image, uint32_t page, int usable, TreePage& out) {
  out.view = PageView();
  out.view.image = std::move(image);
  out.header = BtreeHeader();
  if (!read_btree_header(out.view, page, usable, out.header)) return false;
  out.view.type = out.header.type;
  out.view.cell_count = out.header.cells;
  out.interior = is_interior(out.header.type);
  out.index = kind_of_type(out.header.type) == TreeKind::index;
  return true;
}

bool tree_cell(const TreePage& p, int i, int usable, CellLayout& layout) {
  return read_cell(p.view, p.header, cell_offset(p.view, p.header, i), usable, layout);
}

// A transaction of a few frames is read with the frames after it, up to
// this many bytes in all: the next transactions then find theirs there,
// not one read of a frame or two each.
constexpr int64_t kFrameBufferRead = int64_t{256} << 10;

void fill_frame_buffer(FrameBuffer& buffer, const LogFile& log, int first, int last) {
  // An empty buffer has `first` 0 and fails here at once.
  if (buffer.log.fd == log.fd && buffer.first >= 1 && buffer.first <= first &&
      last <= buffer.last && first <= last)
    return;  // read with an earlier transaction's frames
  buffer.log = log;
  // Marked empty until the read succeeds: after any early return below, buffered_page passes the
  // buffer over.
  buffer.first = 0;
  buffer.last = -1;
  int64_t frame_bytes = int64_t{log.page_size} + kFrameHeaderSize;
  int64_t size = (int64_t{last} - first + 1) * frame_bytes;
  if (size <= 0 || size > kFrameBufferLimit) return;
  int read_last = last;
  if (size < kFrameBufferRead) {
    // With 4096-byte pages and 24-byte frame headers, three frames take 12360 bytes, which leaves
    // room for 60 more.
    int64_t more = (kFrameBufferRead - size) / frame_bytes;
    read_last = static_cast<int>(std::min<int64_t>(int64_t{last} + more, log.frame_count));
    // The cap at the log's frame count must not cut off the transaction's own frames.
    read_last = std::max(read_last, last);
  }
  int64_t read_size = (int64_t{read_last} - first + 1) * frame_bytes;
  if (read_size > buffer.capacity) {
    // Cleared first: should the allocation fail, a later call must not take the null buffer for
    // one with room.
    buffer.capacity = 0;
    buffer.bytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(read_size)]);
    if (!buffer.bytes) return;  // pages are then read one by one
    buffer.capacity = read_size;
  }
  // Unread, the frames are read one by one, where a failure is reported.
  if (!read_log_quietly(log, buffer.bytes.get(), static_cast<size_t>(read_size),
                        frame_offset(log, first)))
    return;
  buffer.first = first;
  buffer.last = read_last;
}

// stored_image searches by this order, so `pages` must be sorted with it before fill_store runs:
// image i belongs to entry i.
bool stored_less(const StoredPage& a, const StoredPage& b) {
  return a.page != b.page ? a.page < b.page : a.frame < b.frame;
}

// `store.log` must be set beforehand, as its page size turns the count into bytes.
bool reserve_store(PageStore& store, size_t count) {
  if (count <= store.capacity) return true;
  store.capacity = 0;
  store.bytes.reset(new (std::nothrow) uint8_t[count * static_cast<size_t>(store.log.page_size)]);
  if (!store.bytes) return false;
  store.capacity = count;
  return true;
}

// Puts page i at i * page_size without checking for room, so reserve_store must have succeeded for
// at least `pages.size()` pages. A failed read only leaves `ok` false.
void fill_store(PageStore& store) {
  int page_size = store.log.page_size;
  size_t size = static_cast<size_t>(page_size);
  for (size_t i = 0; i < store.pages.size(); ++i) {
    StoredPage& p = store.pages[i];
    uint8_t* into = store.bytes.get() + i * size;
    if (p.frame > 0) {
      p.ok = read_frame_image_quietly(store.log, p.frame, into);  // else read when needed
    } else {
      // Pages count from 1: with 4096-byte pages, page 3 starts at byte 8192.
      p.ok =
          store.db && read_database_file(*store.db, into, size, (int64_t{p.page} - 1) * page_size);
    }
  }
}

namespace {

uint8_t* stored_image(const PageStore& store, uint32_t page, int frame) {
  StoredPage key;
  key.page = page;
  key.frame = frame;
  auto at = std::lower_bound(store.pages.begin(), store.pages.end(), key, stored_less);
  // The search gives the first entry not below the key, which may be another page or frame. An
  // entry whose read failed counts as absent.
  if (at == store.pages.end() || at->page != page || at->frame != frame || !at->ok) return nullptr;
  return store.bytes.get() +
         static_cast<size_t>(at - store.pages.begin()) * static_cast<size_t>(store.log.page_size);
}

// A page of the read-ahead buffers, filled on the other thread, is brought
// into this processor's cache in one sweep: read cell by cell, each line
// would wait on its own.
Block borrowed_page(uint8_t* image, int page_size) {
  for (int at = 0; at < page_size; at += 64) __builtin_prefetch(image + at);
  return borrowed_block(image, page_size);
}

// The page from the store when it holds the page's source.
bool stored_page(const Side& side, uint32_t page, SnapshotPage& out, bool& done) {
  // `done` false with a true return sends read_tree_page on to its next source.
  done = false;
  if (!side.store || side.store->pages.empty()) return true;
  int frame = 0;
  // The snapshot decides which image this side sees; only that very page and frame is then looked
  // up, so another state's image cannot match.
  PageOrigin origin = snapshot_origin(*side.snapshot, page, frame);
  if (origin == PageOrigin::missing) return true;
  uint8_t* image = stored_image(*side.store, page, frame);
  if (!image) return true;
  done = true;
  out.origin = origin;
  out.frame = frame;
  out.image = borrowed_page(image, side.store->log.page_size);
  return true;
}

// The page from the frame buffer when its frame lies there.
bool buffered_page(const Side& side, uint32_t page, SnapshotPage& out, bool& done) {
  done = false;
  if (!side.frames || side.frames->last < side.frames->first) return true;
  int frame = 0;
  if (snapshot_origin(*side.snapshot, page, frame) != PageOrigin::frame ||
      frame < side.frames->first || frame > side.frames->last)
    return true;
  done = true;
  out.origin = PageOrigin::frame;
  out.frame = frame;
  int page_size = side.frames->log.page_size;
  // With 4096-byte pages, 24-byte headers and `first` 10, frame 12 starts at 2 * 4120 = 8240 and
  // its image at 8264.
  int64_t at = (int64_t{frame} - side.frames->first) * (int64_t{page_size} + kFrameHeaderSize);
  out.image = borrowed_page(side.frames->bytes.get() + at + kFrameHeaderSize, page_size);
  return true;
}

}  // namespace

// A page can be noted twice, since children_are_leaves and scan_tree may both read it.
void note_damage(DamageLog* log, uint32_t page, std::string what) {
  if (log && log->active) log->found.push_back({page, std::move(what)});
}

namespace {

std::string tree_page_problem(bool parsed, TreeKind kind) {
  if (!parsed) return "no b-tree page";
  if (kind == TreeKind::index) return "a table b-tree page where an index b-tree page belongs";
  return "an index b-tree page where a table b-tree page belongs";
}

}  // namespace

bool read_tree_page(const Side& side, uint32_t page, TreeKind kind, TreePage& out, bool& found,
                    bool& missing) {
  found = false;
  missing = false;
  // Asked before any source, so that a buffered image cannot stand in for a page whose state is
  // unknown.
  if (side.unknown && contains(*side.unknown, page)) {
    missing = true;
    return true;
  }
  SnapshotPage read;
  bool buffered = false;
  if (!buffered_page(side, page, read, buffered)) return false;
  if (!buffered && !stored_page(side, page, read, buffered)) return false;
  if (!buffered && !snapshot_read(*side.snapshot, page, read)) return false;
  if (read.origin == PageOrigin::missing) {
    missing = true;
    return true;
  }
  bool parsed = parse_tree_page(std::move(read.image), page, side.snapshot->usable_size, out);
  // `out` may be filled even when `found` is false, as with a page of the other kind, so callers
  // must test `found` first.
  found = parsed && (kind == TreeKind::any || out.index == (kind == TreeKind::index));
  if (!found) note_damage(side.damage, page, tree_page_problem(parsed, kind));
  return true;
}

// Meant for interior pages, in key order with the right child last: cells leading to 5 and 8 and
// right child 9 give 5, 8, 9. Cells that cannot be read are left out.
std::vector<uint32_t> children_of(const TreePage& p, int usable) {
  std::vector<uint32_t> children;
  for (int i = 0; i < p.header.cells; ++i) {
    CellLayout layout;
    if (tree_cell(p, i, usable, layout) && layout.has_left_child)
      children.push_back(static_cast<uint32_t>(layout.left_child));
  }
  children.push_back(p.header.right_child);
  return children;
}

void add_row_page(TreeScan& scan, uint32_t page) {
  if (scan.row_set.insert(page).second) scan.row_pages.push_back(page);
}

bool children_are_leaves(const Side& side, const std::vector<uint32_t>& children, TreeKind kind,
                         bool& leaves) {
  // Stays true when no child can be read; scan_tree then only matches the children's numbers
  // against the written sets.
  leaves = true;
  for (uint32_t child : children) {
    TreePage p;
    bool found = false, missing = false;
    if (!read_tree_page(side, child, kind, p, found, missing)) return false;
    if (found) {
      leaves = !p.interior;
      return true;
    }
  }
  return true;
}

namespace {

struct ScanItem {
  uint32_t page;
  int depth;
};

}  // namespace

// Walks the tree depth first with its own stack. Children known to be leaves are judged by page
// number alone and not read, unless `all` is set.
bool scan_tree(const Side& side, uint32_t root, TreeKind kind, const Written& w, bool all,
               PageHash* classified, TreeScan& out) {
  std::vector<ScanItem> stack{{root, 0}};
  PageHash visited;
  int usable = side.snapshot->usable_size;
  while (!stack.empty()) {
    ScanItem item = stack.back();
    stack.pop_back();
    // Each page is entered once, so a damaged tree that points back to itself still ends the walk.
    if (item.depth > kMaxTreeDepth || !visited.insert(item.page).second) {
      note_damage(side.damage, item.page, "a loop: the tree leads to it again");
      continue;
    }
    TreePage p;
    bool found = false, missing = false;
    if (!read_tree_page(side, item.page, kind, p, found, missing)) return false;
    out.missing |= missing;
    if (!found) continue;
    // The first page read settles the kind: after a start with `any`, a page of the other kind
    // further down is damage.
    kind = tree_kind_of(p.index);
    bool written = contains(w.pages, item.page);
    if (written && classified) classified->insert(item.page);
    bool keep = all || written || contains(w.owners, item.page);
    // Interior pages of an index b-tree hold rows themselves; those of a table b-tree hold only
    // keys and child pointers.
    if (!p.interior || p.index) {
      if (keep) add_row_page(out, item.page);
      if (!p.interior) continue;
    }
    std::vector<uint32_t> children = children_of(p, usable);
    for (uint32_t child : children) {
      // A subtree can change parents without being written itself, so the written sets alone would
      // miss its rows.
      if (written && !contains(w.pages, child)) out.candidates.push_back(child);
    }
    bool leaves = false;
    // With `all`, `leaves` stays false, so every child is pushed and read.
    if (!all && !children_are_leaves(side, children, kind, leaves)) return false;
    if (!leaves) {
      // Pushed last to first, so that the first child is popped next and row pages come in tree
      // order.
      for (size_t i = children.size(); i-- > 0;) stack.push_back({children[i], item.depth + 1});
      continue;
    }
    for (uint32_t child : children) {
      bool child_written = contains(w.pages, child);
      if (child_written && classified) classified->insert(child);
      if (child_written || contains(w.owners, child)) add_row_page(out, child);
    }
  }
  return true;
}

// Both sides must have been scanned before, `other` being the other side's candidates. With 7 and
// 9 here and 9 there, 9 stayed in place and only the subtree at 7 is read.
bool add_moved_subtrees(const Side& side, TreeKind kind, const std::vector<uint32_t>& other,
                        const Written& w, TreeScan& scan) {
  std::vector<uint32_t> others(other);
  std::sort(others.begin(), others.end());
  std::vector<uint32_t> moved;
  for (uint32_t c : scan.candidates) {
    if (!std::binary_search(others.begin(), others.end(), c)) moved.push_back(c);
  }
  for (uint32_t c : moved) {
    TreeScan sub;
    // `all` is needed because these pages were mostly not written and would otherwise be dropped.
    if (!scan_tree(side, c, kind, w, true, nullptr, sub)) return false;
    scan.missing |= sub.missing;
    for (uint32_t page : sub.row_pages) add_row_page(scan, page);
  }
  return true;
}
bool add_candidates(const Side& side, uint32_t page, TreeKind kind, const Written& w,
                    TreeScan& out) {
  TreePage p;
  bool found = false, missing = false;
  if (!read_tree_page(side, page, kind, p, found, missing)) return false;
  // A leaf or an unreadable page has no children to offer, which is no failure.
  if (!found || !p.interior) return true;
  for (uint32_t child : children_of(p, side.snapshot->usable_size)) {
    if (!contains(w.pages, child)) out.candidates.push_back(child);
  }
  return true;
}

}  // namespace walscope
