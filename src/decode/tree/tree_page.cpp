#include "decode/tree/tree_page.h"

#include <algorithm>
#include <map>
#include <new>

#include "io/format.h"

namespace walscope {

namespace {

bool is_btree_type(uint8_t type) {
  return type == kIndexInterior || type == kTableInterior || type == kIndexLeaf ||
         type == kTableLeaf;
}

// Whether no two extents overlap; sorts them by where they start unless
// they lie in falling or rising order already, as a page written in key
// order keeps them.
bool extents_disjoint(std::vector<CellExtent>& extents) {
  bool falling = true, rising = true;
  for (size_t i = 1; i < extents.size() && (falling || rising); ++i) {
    falling = falling && extents[i].end <= extents[i - 1].start;
    rising = rising && extents[i].start >= extents[i - 1].end;
  }
  if (falling || rising) return true;
  std::sort(extents.begin(), extents.end(),
            [](const CellExtent& x, const CellExtent& y) { return x.start < y.start; });
  for (size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].start < extents[i - 1].end) return false;
  }
  return true;
}

}  // namespace

bool is_interior(uint8_t type) {
  return type == kIndexInterior || type == kTableInterior;
}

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

bool read_btree_header(const PageView& view, uint32_t page, int usable, BtreeHeader& h) {
  int at = page == 1 ? kFileHeaderPrefix : 0;
  if (at + kInteriorHeaderSize > usable) return false;
  h.type = image_byte(view, at);
  if (!is_btree_type(h.type)) return false;
  h.cells_at = at + (is_interior(h.type) ? kInteriorHeaderSize : kLeafHeaderSize);
  h.first_freeblock = image_be16(view, at + 1);
  h.cells = h.stored_cells = image_be16(view, at + 3);
  h.content_start = image_be16(view, at + 5);
  if (h.content_start == 0) h.content_start = 65536;
  h.fragmented = image_byte(view, at + 7);
  if (is_interior(h.type)) h.right_child = image_be32(view, at + 8);
  int room = (usable - h.cells_at) / 2;
  h.cells_cut = h.cells > room;
  if (h.cells_cut) h.cells = room;
  return true;
}

const char* kind_text(TreeKind kind) {
  return kind == TreeKind::table ? "a table" : "an index";
}

// Free bytes: the gap between the cell pointers and the cell content, the
// freeblocks and the fragments. A damaged freeblock chain counts as far as
// it goes forward within the page.
int64_t free_bytes(const PageView& view, const BtreeHeader& h, int usable) {
  int64_t content = std::min<int64_t>(h.content_start, usable);
  int64_t total = std::max<int64_t>(0, content - (h.cells_at + 2 * int64_t{h.cells}));
  total += h.fragmented;
  int64_t at = h.first_freeblock;
  for (int steps = 0; at != 0 && at + 4 <= usable && steps < usable / 4; ++steps) {
    total += std::min<int64_t>(image_be16(view, at + 2), usable - at);
    int64_t next = image_be16(view, at);
    if (next != 0 && next <= at) break;
    at = next;
  }
  return total;
}

// The cell at `offset` when it lies wholly in the page's usable part after
// the cell pointers.
bool read_cell(const PageView& view, const BtreeHeader& h, int64_t offset, int usable,
               CellLayout& layout) {
  return decode_cell_in_page(view, offset, h.cells_at + 2 * int64_t{h.cells}, usable, layout);
}

int64_t cell_offset(const PageView& view, const BtreeHeader& h, int i) {
  return image_be16(view, h.cells_at + 2 * int64_t{i});
}

// A damaged page can name one cell many times, or cells that overlap: each
// byte is read for one cell only, so that the page cannot multiply what it
// holds. `shared` gets, for each cell in pointer order, the earlier cell
// whose bytes it shares, or -1 (also for a cell that does not lie within
// the page); it is left empty when no cell shares. Returns how many share.
int find_shared_cells(const PageView& view, const BtreeHeader& h, int usable, PageCells& cells,
                      std::vector<int>& shared) {
  size_t n = static_cast<size_t>(h.cells);
  cells.layouts.resize(n);
  cells.readable.assign(n, 0);
  cells.extents.clear();
  shared.clear();
  for (size_t i = 0; i < n; ++i) {
    int64_t start = cell_offset(view, h, static_cast<int>(i));
    // A cell outside the page is its own finding; it shares nothing.
    if (!read_cell(view, h, start, usable, cells.layouts[i])) continue;
    cells.readable[i] = 1;
    cells.extents.push_back({start, std::max(cell_local_end(cells.layouts[i]), start + 1)});
  }
  // Sound pages need no more than this.
  if (extents_disjoint(cells.extents)) return 0;
  shared.assign(n, -1);
  std::map<int64_t, std::pair<int64_t, int>> taken;  // start -> end, cell
  int count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!cells.readable[i]) continue;
    int64_t start = cell_offset(view, h, static_cast<int>(i));
    int64_t end = std::max(cell_local_end(cells.layouts[i]), start + 1);
    // The kept cells are disjoint: the last one starting before `end` is the
    // one reaching furthest.
    auto next = taken.lower_bound(end);
    if (next != taken.begin() && std::prev(next)->second.first > start) {
      shared[i] = std::prev(next)->second.second;
      ++count;
      continue;
    }
    taken.emplace(start, std::make_pair(end, static_cast<int>(i)));
  }
  if (count == 0) shared.clear();
  return count;
}

bool is_shared(const std::vector<int>& shared, int i) {
  return !shared.empty() && shared[static_cast<size_t>(i)] >= 0;
}

namespace {

// The free blocks' extents, false when the chain is damaged (each block
// must lie past the one before it, so the walk ends).
bool freeblock_extents(const PageView& view, const BtreeHeader& h, int usable,
                       std::vector<CellExtent>& out) {
  int64_t low = h.content_start;
  for (int64_t at = h.first_freeblock; at != 0; at = image_be16(view, at)) {
    if (at < low || at > usable - 4) return false;
    int64_t size = image_be16(view, at + 2);
    if (size < 4 || at + size > usable) return false;
    out.push_back({at, at + size});
    low = at + size;
  }
  return true;
}

}  // namespace

namespace {

// The same for a page whose cells share nothing, as sound pages are: their
// extents lie in order (rising, or falling as pointers of appended rows do)
// since find_shared_cells, so they merge with the free blocks as the chain
// gives them, with nothing copied or sorted.
int64_t unaccounted_in_order(const PageView& view, const BtreeHeader& h, int usable,
                             const std::vector<CellExtent>& cells) {
  size_t n = cells.size();
  bool falling = n > 1 && cells[0].start > cells[1].start;
  auto cell = [&](size_t i) -> const CellExtent& { return cells[falling ? n - 1 - i : i]; };
  int64_t covered_to = h.content_start;
  int64_t gaps = 0;
  auto cover = [&](int64_t start, int64_t end) {
    gaps += std::max<int64_t>(0, start - covered_to);
    covered_to = std::max(covered_to, end);
  };
  size_t i = 0;
  int64_t low = h.content_start;
  for (int64_t at = h.first_freeblock; at != 0; at = image_be16(view, at)) {
    if (at < low || at > usable - 4) return -1;
    int64_t size = image_be16(view, at + 2);
    if (size < 4 || at + size > usable) return -1;
    for (; i < n && cell(i).start < at; ++i) cover(cell(i).start, cell(i).end);
    cover(at, at + size);
    low = at + size;
  }
  for (; i < n; ++i) cover(cell(i).start, cell(i).end);
  gaps += std::max<int64_t>(0, usable - covered_to);
  return std::max<int64_t>(0, gaps - h.fragmented);
}

}  // namespace

int64_t unaccounted_bytes(const PageView& view, const BtreeHeader& h, int usable,
                          const PageCells& cells, const std::vector<int>& shared) {
  if (shared.empty()) return unaccounted_in_order(view, h, usable, cells.extents);
  std::vector<CellExtent> covered;
  for (int i = 0; i < h.cells; ++i) {
    auto at = static_cast<size_t>(i);
    if (!cells.readable[at] || is_shared(shared, i)) continue;
    int64_t start = cell_offset(view, h, i);
    covered.push_back({start, std::max(cell_local_end(cells.layouts[at]), start + 1)});
  }
  if (!freeblock_extents(view, h, usable, covered)) return -1;
  std::sort(covered.begin(), covered.end(),
            [](const CellExtent& a, const CellExtent& b) { return a.start < b.start; });
  return std::max<int64_t>(0, uncovered_bytes(h.content_start, usable, covered) - h.fragmented);
}

bool shared_cells_repeat(const PageView& view, const BtreeHeader& h, int usable,
                         const PageCells& cells, const std::vector<int>& shared) {
  for (int i = 0; i < h.cells; ++i) {
    if (is_shared(shared, i) &&
        cell_offset(view, h, i) != cell_offset(view, h, shared[static_cast<size_t>(i)]))
      return false;
  }
  return unaccounted_bytes(view, h, usable, cells, shared) == 0;
}

// One finding for all of a page's cells that share bytes: a page naming one
// cell thousands of times gives one line, not thousands.
std::string shared_cells_text(const PageView& view, const BtreeHeader& h,
                              const std::vector<int>& shared, int count) {
  int i = 0;
  while (i < h.cells && !is_shared(shared, i)) ++i;
  return std::to_string(count) + (count == 1 ? " cell shares" : " cells share") +
         " bytes with earlier cells of the page (the first: cell " + std::to_string(i) +
         " at offset " + std::to_string(cell_offset(view, h, i)) + ", with cell " +
         std::to_string(shared[static_cast<size_t>(i)]) + "); each byte is read once";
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

std::string type_text(uint8_t type) {
  static constexpr char digits[] = "0123456789abcdef";
  return std::string("type byte 0x") + digits[type >> 4] + digits[type & 15];
}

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
    case FindingKind::damaged_record:
      return "damaged-record";
    case FindingKind::freelist_count:
      return "freelist-count";
  }
  return "unknown";
}

// The payload as gather_snapshot_payload gathers it. With `seen`, the chain
// also stops at an overflow page an earlier payload took (`shared` names
// it): each overflow page is read for one cell only.
bool gather_payload_once(const Snapshot& snapshot, const PageView& view, const CellLayout& layout,
                         Payload& payload, uint32_t& missing_page, PageSet* seen,
                         uint32_t& shared) {
  payload.bytes.clear();
  payload.chain.clear();
  payload.complete = true;
  missing_page = 0;
  shared = 0;
  if (!layout.has_payload || layout.payload_size <= 0) return true;
  int64_t local = std::clamp<int64_t>(std::min(layout.local_size, layout.payload_size), 0,
                                      std::max<int64_t>(0, view.image.size - layout.payload_start));
  if (layout.payload_start >= 0 && local > 0)
    payload.bytes.append(reinterpret_cast<const char*>(view.image.data()) + layout.payload_start,
                         static_cast<size_t>(local));
  if (!layout.has_overflow) {
    payload.complete = static_cast<int64_t>(payload.bytes.size()) == layout.payload_size;
    return true;
  }
  page_set_clear(payload.visited);
  uint32_t next = static_cast<uint32_t>(layout.overflow_page);
  int64_t content = std::min(snapshot.usable_size, snapshot.page_size) - 4;
  auto read = [&snapshot, seen, &shared](uint32_t page, Block& image, bool& found, int& frame) {
    if (seen && !page_set_add(*seen, page)) {
      if (seen->failed) return false;
      shared = page;
      found = false;
      return true;
    }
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
  if (shared != 0) payload.missing_page = 0;
  missing_page = payload.missing_page;
  return ok;
}

bool gather_snapshot_payload(const Snapshot& snapshot, const PageView& view,
                             const CellLayout& layout, Payload& payload, uint32_t& missing_page) {
  uint32_t shared = 0;
  return gather_payload_once(snapshot, view, layout, payload, missing_page, nullptr, shared);
}

}  // namespace walscope
