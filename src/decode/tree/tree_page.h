// The one reader of b-tree pages and their cells for every walk of a tree:
// page headers, cells that lie in the page, cells that share bytes, the
// findings about them, and payloads gathered from a snapshot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decode/page/cell.h"
#include "decode/page/page_table.h"
#include "decode/page/page_view.h"
#include "decode/record/values.h"
#include "decode/state/snapshot.h"

namespace walscope {

// The deepest a b-tree is followed: a sound tree of 2^32 pages is far
// shallower, so a deeper one is a loop or damage.
constexpr int kMaxTreeDepth = 64;

enum class PageRole : uint8_t {
  none,  // not reached (only while walking)
  table_leaf,
  table_interior,
  index_leaf,
  index_interior,
  overflow,
  freelist_trunk,
  freelist_leaf,
  pointer_map,
  lock_byte,
  unreachable,
  missing,
  rejected,  // reached but not of the kind expected (only while walking)
};

// "table-leaf", "overflow", ...
const char* page_role_name(PageRole role);

// The b-tree a root starts: rows with rowids, or index entries (indexes
// and tables without rowid); `any` takes what the root page says.
enum class TreeKind : uint8_t { table, index, any };

enum class FindingKind : uint8_t {
  reached_twice,     // a page two references lead to
  beyond_size,       // a child past the database size, or page 0
  wrong_kind,        // a child that is no b-tree page of its tree's kind
  loop,              // a chain, freelist or tree leading back to itself
  trunk_leaf_count,  // a freelist trunk naming more leaves than fit
  damaged_page,      // a cell count or cell offset that does not fit the page
  too_deep,          // a b-tree deeper than any sound one can be
  freelist_count,    // the header's freelist count is not the pages the freelist holds
  damaged_record,    // an entry whose record or overflow chain does not give all its values
};

// "reached-twice", "beyond-size", ...
const char* finding_kind_name(FindingKind kind);

struct TreeFinding {
  FindingKind kind = FindingKind::reached_twice;
  uint32_t page = 0;    // the page the finding is about
  uint32_t parent = 0;  // the page referring to it; 0 for a root or the file header
  std::string detail;
  // A cursor's: the cells it could not read because of it (a child pointer
  // whose page it could not read counts as one).
  int64_t unread_cells = 0;
  // Cells that share bytes with earlier cells only as pointers naming a
  // cell again (shared_cells_repeat): read through it, no row is hidden by
  // it. Other sharing may hide a row.
  bool repeated_cells = false;
  // A refused claim: what it would have made the page, and for whom (an
  // owner as walk_page_owner gives; 0 for the freelist).
  PageRole claimed_as = PageRole::none;
  uint32_t claimed_by = 0;
  // A refused overflow claim: the b-tree page and cell whose payload the
  // chain carries (cell -1: not an overflow chain's).
  uint32_t chain_page = 0;
  int chain_cell = -1;
};

// A page the snapshot lacks where a walk needed to read it: what lies
// below it is unknown.
struct MissingPage {
  uint32_t page = 0;
  uint32_t parent = 0;  // 0 for a root
};

// A b-tree page's header: where it lies (after the file header on page 1)
// and what it says, the cell count cut to what the page can hold.
struct BtreeHeader {
  uint8_t type = 0;
  int cells_at = 0;  // the cell pointer array
  int cells = 0;
  int stored_cells = 0;  // the count as stored
  bool cells_cut = false;
  int content_start = 0;
  int first_freeblock = 0;
  int fragmented = 0;
  uint32_t right_child = 0;
};

// False when the page is too small for a header or its type byte is none
// of the four b-tree page types.
bool read_btree_header(const PageView& view, uint32_t page, int usable, BtreeHeader& h);

using FindingSink = std::function<void(const TreeFinding&)>;

// The bytes a cell takes on its page: [start, end).
struct CellExtent {
  int64_t start = 0;
  int64_t end = 0;
};

// A page's cells decoded once: room reused page after page.
// Bytes from `content_start` to `usable` that no extent covers; `extents`
// (with start and end) sorted by start.
template <typename Extents>
int64_t uncovered_bytes(int64_t content_start, int64_t usable, const Extents& extents) {
  int64_t covered_to = content_start;
  int64_t gaps = 0;
  for (const auto& e : extents) {
    gaps += std::max<int64_t>(0, e.start - covered_to);
    covered_to = std::max<int64_t>(covered_to, e.end);
  }
  return gaps + std::max<int64_t>(0, usable - covered_to);
}

struct PageCells {
  std::vector<CellLayout> layouts;  // per cell, when `readable`
  std::vector<uint8_t> readable;
  std::vector<CellExtent> extents;
};

bool is_interior(uint8_t type);
TreeKind kind_of_type(uint8_t type);
PageRole role_of_type(uint8_t type);
const char* kind_text(TreeKind kind);  // "a table", "an index"

// Free bytes: the gap between the cell pointers and the cell content, the
// freeblocks and the fragments.
int64_t free_bytes(const PageView& view, const BtreeHeader& h, int usable);

// The cell pointer `i` as stored.
int64_t cell_offset(const PageView& view, const BtreeHeader& h, int i);

// The cell at `offset` when it lies wholly in the page's usable part after
// the cell pointers.
bool read_cell(const PageView& view, const BtreeHeader& h, int64_t offset, int usable,
               CellLayout& layout);

// Cells that share bytes with earlier cells of the page: `shared` gets, for
// each cell in pointer order, the earlier cell whose bytes it shares, or -1;
// empty when none does. Returns how many share.
int find_shared_cells(const PageView& view, const BtreeHeader& h, int usable, PageCells& cells,
                      std::vector<int>& shared);
bool is_shared(const std::vector<int>& shared, int i);
// Bytes of the cell content area that no cell (but those sharing bytes
// with earlier ones) or free block covers, beyond the fragmented bytes the
// header counts: where a cell no pointer names may lie (freed cells become
// free blocks or counted fragments). -1 when the free block chain is
// damaged.
int64_t unaccounted_bytes(const PageView& view, const BtreeHeader& h, int usable,
                          const PageCells& cells, const std::vector<int>& shared);
// Whether the cells that share bytes only name a cell again and hide none:
// each starts where the cell it shares with does, and the other cells and
// the free blocks cover the cell content area but for the fragmented bytes
// the header counts (a pointer written over with another's leaves its own
// cell's bytes covered by nothing).
bool shared_cells_repeat(const PageView& view, const BtreeHeader& h, int usable,
                         const PageCells& cells, const std::vector<int>& shared);
// The one finding's text for all of a page's cells that share bytes.
std::string shared_cells_text(const PageView& view, const BtreeHeader& h,
                              const std::vector<int>& shared, int count);

TreeFinding make_finding(FindingKind kind, uint32_t page, uint32_t parent, std::string detail);
std::string page_text(uint32_t page);  // "page 7"
std::string type_text(uint8_t type);   // "type byte 0x0d"

// The payload of a cell on `view` with the local part from the page and the
// rest from its overflow chain in the snapshot (usable size - 4 bytes a
// page). Incomplete when the chain is cut short; `missing_page` is then the
// page the snapshot lacked, if that was why. False when memory ran out.
bool gather_snapshot_payload(const Snapshot& snapshot, const PageView& view,
                             const CellLayout& layout, Payload& payload, uint32_t& missing_page);

// The same, and with `seen` the chain also stops at an overflow page an
// earlier payload took (`shared` names it): each overflow page is read for
// one cell only.
bool gather_payload_once(const Snapshot& snapshot, const PageView& view, const CellLayout& layout,
                         Payload& payload, uint32_t& missing_page, PageSet* seen, uint32_t& shared);

}  // namespace walscope
