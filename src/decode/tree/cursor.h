// A cursor over one b-tree's entries in key order, and a seek by rowid or
// key as a reader seeks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "decode/state/snapshot.h"
#include "decode/tree/tree_page.h"

namespace walscope {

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
  int64_t entry_local_size = 0;     // bytes of `payload` that lie on the entry's page
  uint32_t overflow_missing = 0;    // an overflow page the entry's chain lacks, 0 if none
  uint32_t chain_met = 0;  // where the entry's chain met an earlier entry's, 0 if it did not
  // Every entry's chain pages: a chain that meets an earlier one stops
  // there, a finding as its page is left.
  PageSet overflow_pages;
  PageCells cells;  // room for checking a page's cells, reused
  MissingPage missing;
  TreeFinding finding;
};

void cursor_open(BtreeCursor& cursor, const Snapshot& snapshot, uint32_t root, TreeKind kind);

// Whether damage cut the last entry's values short: its record does not
// fit its payload, or its overflow chain ends early. A chain that reaches a
// page the snapshot lacks, or meets an earlier entry's, is said apart and
// is not this.
bool entry_cut_short(const BtreeCursor& cursor);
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

}  // namespace walscope
