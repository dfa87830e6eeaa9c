// The b-trees of a snapshot: every page's owner and role found by walking
// each tree from its root, what is wrong with the trees, and statistics per
// tree and for the file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/state/snapshot.h"
#include "decode/tree/tree_page.h"

namespace walscope {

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

// Walks the schema table from page 1, then each root in order, then the
// freelist, and gives every page 1..database size a role: no page is
// visited twice. Findings go to `sink` as they are met. False when memory
// ran out (reported).
bool walk_database(const Snapshot& snapshot, const std::vector<WalkRoot>& roots,
                   const FindingSink& sink, DatabaseWalk& out);

// Page `page`'s role and owner (kNoOwner, kSchemaOwner, root_owner(i)).
PageRole walk_page_role(const DatabaseWalk& walk, uint32_t page);
uint32_t walk_page_owner(const DatabaseWalk& walk, uint32_t page);

}  // namespace walscope
