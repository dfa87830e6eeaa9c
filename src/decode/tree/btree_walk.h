// The b-trees of a snapshot: every page's owner and role found by walking
// each tree from its root, what is wrong with the trees, statistics per
// tree and for the file, and a cursor over one tree's entries in key order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decode/page/cell.h"
#include "decode/page/page_table.h"
#include "decode/page/page_view.h"
#include "decode/record/values.h"
#include "decode/state/snapshot.h"

namespace walscope {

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
  // A refused claim: what it would have made the page, and for whom (an
  // owner as walk_page_owner gives; 0 for the freelist).
  PageRole claimed_as = PageRole::none;
  uint32_t claimed_by = 0;
};

// A page the snapshot lacks where a walk needed to read it: what lies
// below it is unknown.
struct MissingPage {
  uint32_t page = 0;
  uint32_t parent = 0;  // 0 for a root
};

struct WalkRoot {
  uint32_t page = 0;
  TreeKind kind = TreeKind::any;
};

struct TreeStats {
  int64_t leaf_pages = 0;
  int64_t interior_pages = 0;
  int64_t overflow_pages = 0;
  int64_t entries = 0;  // rows, or index entries (interior ones included)
  int64_t payload_bytes = 0;
  int64_t unused_bytes = 0;  // free bytes of its b-tree pages, unused tails of overflow chains
};

struct FileStats {
  int64_t pages = 0;   // the database size
  int64_t in_use = 0;  // b-tree and overflow pages
  int64_t freelist = 0;
  int64_t pointer_map = 0;
  int64_t lock_byte = 0;
  int64_t unreachable = 0;
  int64_t missing = 0;
};

// Owners of pages: none, the schema table, or root i of the walk.
constexpr uint32_t kNoOwner = 0;
constexpr uint32_t kSchemaOwner = 1;
constexpr uint32_t root_owner(size_t root) {
  return static_cast<uint32_t>(root) + 2;
}

struct PageSlot {
  uint32_t owner = kNoOwner;
  uint32_t parent = 0;
  PageRole role = PageRole::none;
};

struct DatabaseWalk {
  uint32_t db_pages = 0;
  // Pages 1..slot_pages have a slot; past the last page any frame or the
  // database file holds, every page is missing and needs none.
  uint32_t slot_pages = 0;
  std::unique_ptr<PageSlot[]> slots;  // page p at p - 1
  uint32_t lock_byte_page = 0;        // 0 when the database is not that large
  uint32_t pointer_map_step = 0;      // 0 without auto-vacuum
  std::vector<TreeStats> stats;       // [0] the schema table, [1 + i] root i
  FileStats file;
  std::vector<MissingPage> missing;  // met by the walks, in the order met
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

// Walks the schema table from page 1, then each root in order, then the
// freelist, and gives every page 1..database size a role: no page is
// visited twice. Findings go to `sink` as they are met. False when memory
// ran out (reported).
bool walk_database(const Snapshot& snapshot, const std::vector<WalkRoot>& roots,
                   const FindingSink& sink, DatabaseWalk& out);

// Page `page`'s role and owner (kNoOwner, kSchemaOwner, root_owner(i)).
PageRole walk_page_role(const DatabaseWalk& walk, uint32_t page);
uint32_t walk_page_owner(const DatabaseWalk& walk, uint32_t page);

// The bytes a cell takes on its page: [start, end).
struct CellExtent {
  int64_t start = 0;
  int64_t end = 0;
};

// A page's cells decoded once: room reused page after page.
struct PageCells {
  std::vector<CellLayout> layouts;  // per cell, when `readable`
  std::vector<uint8_t> readable;
  std::vector<CellExtent> extents;
};

// One page of a cursor's path from the root.
struct CursorLevel {
  uint32_t page = 0;
  PageView view;     // the whole page; cells at their stored offsets
  int cells_at = 0;  // the cell pointer array
  int next_cell = 0;
  bool entry_pending = false;  // an index interior cell's own entry comes next
  std::vector<int> shared;     // per cell: the earlier cell whose bytes it shares, or -1
  int shared_count = 0;        // cells that share, until told
  int64_t chain_meets = 0;     // entries whose chains met an earlier entry's, until told
  uint32_t first_meet = 0;     // the first page where they met
};

enum class CursorStep : uint8_t {
  // `rowid` (table b-trees), `payload` and `values` hold the next entry;
  // cells that share bytes with earlier ones are one finding for the page,
  // and are read once.
  entry,
  missing,  // `missing` names a b-tree page the snapshot lacks; entries below it are skipped
  finding,  // `finding` says what is wrong; that branch is skipped
  end,
  failed,  // memory ran out (reported)
};

// The entries of one b-tree in key order: rowid order for a table b-tree;
// for an index b-tree an in-order walk, each interior cell's entry after
// its left child's subtree. Pages are read one block each, and each
// entry's payload is gathered from the snapshot, overflow chains followed:
// memory stays within the tree's depth in pages plus the largest entry.
struct BtreeCursor {
  const Snapshot* snapshot = nullptr;
  uint32_t root = 0;
  TreeKind kind = TreeKind::any;  // set by the root page when opened with `any`
  bool started = false;
  std::vector<CursorLevel> levels;  // the path; levels past `depth` keep their room
  size_t depth = 0;
  PageSet visited;  // b-tree pages, so none is read twice
  // The last entry.
  int64_t rowid = 0;
  uint32_t entry_page = 0;
  Payload payload;
  std::vector<RecordValue> values;  // views into `payload`
  uint32_t overflow_missing = 0;    // an overflow page the entry's chain lacks, 0 if none
  // Every entry's chain pages: a chain that meets an earlier one stops
  // there, a finding as its page is left.
  PageSet overflow_pages;
  PageCells cells;  // room for checking a page's cells, reused
  MissingPage missing;
  TreeFinding finding;
};

void cursor_open(BtreeCursor& cursor, const Snapshot& snapshot, uint32_t root, TreeKind kind);
CursorStep cursor_step(BtreeCursor& cursor);

// Where an entry lies against the one sought: below 0 before it, 0 the
// one, above 0 after it.
using EntryOrder = std::function<int(const std::vector<RecordValue>& values)>;

// Descends from the root of an opened cursor to the entry sought, as a
// reader seeks: by rowid in a table b-tree (`order` null), else by `order`,
// which the keys of an index b-tree must follow. `entry` with it loaded,
// `end` when the tree has none there; `missing` and `finding` as
// cursor_step gives them (the seek then stops).
CursorStep cursor_seek(BtreeCursor& cursor, int64_t rowid, const EntryOrder* order);

// The payload of a cell on `view` with the local part from the page and the
// rest from its overflow chain in the snapshot (usable size - 4 bytes a
// page). Incomplete when the chain is cut short; `missing_page` is then the
// page the snapshot lacked, if that was why. False when memory ran out.
bool gather_snapshot_payload(const Snapshot& snapshot, const PageView& view,
                             const CellLayout& layout, Payload& payload, uint32_t& missing_page);

}  // namespace walscope
