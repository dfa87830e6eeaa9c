/*
 * Checks how a b-tree page's bytes are shared out between its cell pointers, cells, free blocks
 * and fragments. check_page_layout runs the steps in order; the cell and free block steps gather
 * the byte ranges they accept in one list, which the overlap and fragment steps then read. The
 * fragment count is compared only when every cell was placed, the free block chain is whole and
 * nothing overlaps, since otherwise the uncovered bytes would say nothing about the header's
 * count.
 */
#include "analysis/integrity/page.h"

#include <algorithm>
#include <string>

namespace walscope {
namespace {

struct Extent {
  int64_t start = 0;
  int64_t end = 0;  // one past the last byte
  int cell = -1;    // -1: a free block
};

std::string text(int64_t n) {
  return std::to_string(n);
}

// Bytes a cell takes: its header, the local payload, the overflow link;
// never fewer than 4, as the engine allots none smaller.
int64_t cell_bytes(const CellLayout& layout, int64_t offset) {
  // payload_start is an offset in the page, like `offset`. A cell at 4000 with 3 header bytes and
  // 10 local payload bytes ends at 4013 and takes 13 bytes, or 17 with an overflow link; one of 3
  // bytes in all counts as 4.
  int64_t end = layout.payload_start;
  if (layout.has_payload) end += std::min(layout.local_size, layout.payload_size);
  if (layout.has_overflow) end += 4;
  return std::max<int64_t>(4, end - offset);
}

// Whether the header's numbers fit: false when no cell can be placed.
bool check_header(uint32_t page, const BtreeHeader& h, int usable, const IntegritySink& sink) {
  // A cut cell count is reported but does not stop the check: the cells counted in h.cells are
  // still looked at.
  if (h.cells_cut) {
    sink(page_finding(IntegrityKind::cell_out_of_page, page, -1,
                      "the cell count " + text(h.stored_cells) + " does not fit the page"));
  }
  if (h.content_start > usable) {
    sink(page_finding(IntegrityKind::cell_out_of_page, page, -1,
                      "the cell content area starts at " + text(h.content_start) +
                          ", past the usable size " + text(usable)));
    return false;
  }
  // Each pointer takes 2 bytes, so 10 cells with pointers from offset 8 end at 28. Running into
  // the content area is reported without giving up, because check_cells raises its lower bound to
  // the pointers' end.
  int64_t pointers_end = h.cells_at + 2 * int64_t{h.cells};
  if (pointers_end > h.content_start) {
    sink(page_finding(IntegrityKind::cell_out_of_page, page, -1,
                      "the cell pointers end at " + text(pointers_end) +
                          ", past the cell content area's start " + text(h.content_start)));
  }
  return true;
}

void check_cells(const PageView& view, uint32_t page, const BtreeHeader& h, int usable,
                 const IntegritySink& sink, std::vector<CellLayout>& cells,
                 std::vector<uint8_t>& cell_ok, std::vector<Extent>& extents) {
  // A cell must lie past both the content area's start and the pointers, whichever is later. The
  // last offset allowed leaves room for the smallest cell: 4092 when 4096 bytes are usable.
  int64_t low = std::max<int64_t>(h.content_start, h.cells_at + 2 * int64_t{h.cells});
  for (int i = 0; i < h.cells; ++i) {
    int64_t offset = image_be16(view, h.cells_at + 2 * int64_t{i});
    if (offset < low || offset > usable - 4) {
      sink(page_finding(IntegrityKind::cell_out_of_page, page, i,
                        "the cell pointer " + text(offset) + " lies outside " + text(low) + ".." +
                            text(usable - 4)));
      continue;
    }
    CellLayout layout = decode_cell_usable(view, offset, usable);
    // Tested before the size is worked out, because a negative size would shorten the cell and let
    // it pass the end test below.
    if (layout.has_payload && (layout.payload_size < 0 || layout.local_size < 0)) {
      sink(page_finding(IntegrityKind::cell_out_of_page, page, i,
                        "the cell at " + text(offset) + " names a payload of " +
                            text(layout.payload_size) + " bytes"));
      continue;
    }
    int64_t size = cell_bytes(layout, offset);
    if (offset + size > usable) {
      sink(page_finding(IntegrityKind::cell_out_of_page, page, i,
                        "the cell at " + text(offset) + " of " + text(size) +
                            " bytes ends past the usable size " + text(usable)));
      continue;
    }
    // Only a cell that passed every test gets its layout and its mark. The others keep an empty
    // layout and a 0, so cell_ok must be read before cells.
    cells[static_cast<size_t>(i)] = layout;
    cell_ok[static_cast<size_t>(i)] = 1;
    extents.push_back({offset, offset + size, i});
  }
}

// The chain from the header's first free block: false when it is damaged
// (said), and what it covers is then not known.
bool check_freeblocks(const PageView& view, uint32_t page, const BtreeHeader& h, int usable,
                      const IntegritySink& sink, std::vector<Extent>& extents) {
  // Follows the chain with a lower bound that rises at every block, so a chain that turns back is
  // reported instead of followed for ever. A block at 3000 of 20 bytes ends at 3020, and the next
  // may start at 3024 at the earliest.
  int64_t at = h.first_freeblock;
  int64_t low = h.content_start;
  auto damaged = [&](const std::string& why) {
    sink(page_finding(IntegrityKind::freeblock_chain, page, -1,
                      "the free block at " + text(at) + " " + why));
    return false;
  };
  while (at != 0) {
    if (at < low) {
      // The bound equals the content area's start only for the first block, which tells the two
      // messages apart; later on, low - 4 is the end of the block before.
      return damaged(low == h.content_start
                         ? "lies before the cell content area's start " + text(low)
                         : "does not lie past the one before it (ending at " + text(low - 4) + ")");
    }
    if (at > usable - 4) return damaged("lies past the usable size " + text(usable));
    // A free block opens with the offset of the next one, 0 at the end of the chain, and then its
    // own size, 2 bytes each.
    int64_t size = image_be16(view, at + 2);
    if (size < 4) return damaged("is " + text(size) + " bytes, fewer than 4");
    if (at + size > usable) return damaged("of " + text(size) + " bytes runs past the usable size");
    extents.push_back({at, at + size, -1});
    // The next must start past this one and the 3 bytes after it: closer
    // blocks are merged by the engine.
    low = at + size + 4;
    at = image_be16(view, at);
  }
  return true;
}

std::string extent_name(const Extent& e) {
  return e.cell >= 0 ? "cell " + text(e.cell) : "the free block at " + text(e.start);
}

// False when two extents share bytes (said once, on the later one).
bool check_overlap(uint32_t page, std::vector<Extent>& extents, const IntegritySink& sink) {
  // Once sorted by start, the first shared bytes show up between two neighbours, so one pass over
  // the pairs is enough.
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.start < b.start; });
  for (size_t i = 1; i < extents.size(); ++i) {
    const Extent& a = extents[i - 1];
    const Extent& b = extents[i];
    if (b.start >= a.end) continue;
    // Names a cell if either of the two is one; two free blocks leave it at -1.
    int cell = b.cell >= 0 ? b.cell : a.cell;
    sink(page_finding(IntegrityKind::cell_overlap, page, cell,
                      extent_name(b) + " at " + text(b.start) + " shares bytes with " +
                          extent_name(a) + " (" + text(a.start) + ".." + text(a.end - 1) + ")"));
    return false;
  }
  return true;
}

// If cells and free blocks cover 93 of the 96 bytes between a content start of 4000 and a usable
// size of 4096, the header must count 3 fragmented bytes.
void check_fragments(uint32_t page, const BtreeHeader& h, int usable,
                     const std::vector<Extent>& extents, const IntegritySink& sink) {
  int64_t gaps = uncovered_bytes(h.content_start, usable, extents);
  if (gaps == h.fragmented) return;
  sink(page_finding(IntegrityKind::fragment_count, page, -1,
                    "the header counts " + text(h.fragmented) + " fragmented bytes, " + text(gaps) +
                        " bytes are covered by no cell or free block"));
}

}  // namespace

// Leaves `row` false, so the finding is sorted among the page findings unless the caller changes
// that.
IntegrityFinding page_finding(IntegrityKind kind, uint32_t page, int cell, std::string detail) {
  IntegrityFinding f;
  f.kind = kind;
  f.page = page;
  f.cell = cell;
  f.detail = std::move(detail);
  return f;
}

void check_page_layout(const PageView& view, uint32_t page, const BtreeHeader& h, int usable,
                       const IntegritySink& sink, std::vector<CellLayout>& cells,
                       std::vector<uint8_t>& cell_ok) {
  // Sized before any test, so a caller can index both by cell number even when the header is
  // refused.
  cells.assign(static_cast<size_t>(h.cells), CellLayout());
  cell_ok.assign(static_cast<size_t>(h.cells), 0);
  if (!check_header(page, h, usable, sink)) return;
  std::vector<Extent> extents;
  check_cells(view, page, h, usable, sink, cells, cell_ok, extents);
  // Must be taken before check_freeblocks, which adds its blocks to the same list and would spoil
  // the count.
  bool all_cells = extents.size() == static_cast<size_t>(h.cells) && !h.cells_cut;
  bool chain_ok = check_freeblocks(view, page, h, usable, sink, extents);
  // check_overlap stands first in the condition so that it runs even when a cell or the chain was
  // refused.
  if (check_overlap(page, extents, sink) && all_cells && chain_ok)
    check_fragments(page, h, usable, extents, sink);
}

}  // namespace walscope
