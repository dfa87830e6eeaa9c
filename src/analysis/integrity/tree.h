// One b-tree checked in key order: each of its pages (as the page walk
// assigned them, so none twice) laid out soundly, leaves at one depth,
// keys ascending within pages and within the bounds their ancestors set,
// each entry's record and overflow chain sound; every sound entry handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/integrity/finding.h"
#include "analysis/integrity/order.h"
#include "decode/state/snapshot.h"
#include "decode/tree/btree_walk.h"

namespace walscope {

// A sound entry: a row (rowid set) or an index entry, its values viewing
// bytes that live until the next entry.
using EntryHandler = std::function<void(uint32_t page, int cell, int64_t rowid,
                                        const std::vector<RecordValue>& values)>;

struct TreeCheck {
  uint32_t root = 0;
  uint32_t owner = 0;  // the walk's owner of the tree's pages
  bool table = true;   // a rowid b-tree; else an index b-tree
  std::string name;
  // Index b-trees: entries ascend in their first `order_count` values
  // under `order`, unless not order-checked.
  bool order_checked = true;
  std::vector<KeyColumn> order;
  size_t order_count = SIZE_MAX;
  // Nonzero: two entries equal in this many values, none null, are not unique.
  size_t unique_count = 0;
  const std::vector<std::string>* owners = nullptr;  // the walk's owners' names
  EntryHandler on_entry;
  IntegritySink on_unique;  // not-unique findings, apart from the page ones
};

struct TreeOutcome {
  bool incomplete = false;  // a page or overflow page was missing: entries are not all known
  bool damaged = false;     // an entry was not readable
  int64_t entries = 0;      // sound entries handed on
};

// Pages are marked in `seen` (one byte a page 1..walk.slot_pages), so no
// page is read for two trees. False when memory ran out (reported).
bool check_tree(const Snapshot& snapshot, const DatabaseWalk& walk, std::vector<uint8_t>& seen,
                const TreeCheck& check, const IntegritySink& sink, TreeOutcome& out);

}  // namespace walscope
