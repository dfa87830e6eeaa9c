// The b-tree pages of one side of a comparison and which of them to read:
// pages come from the transaction's frames read in one piece, from the
// earlier images read ahead, else from the side's snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "decode/page/cell.h"
#include "decode/page/page_view.h"
#include "decode/state/snapshot.h"
#include "decode/tree/tree_page.h"
#include "io/block_reader.h"
#include "io/log_file.h"

namespace walscope {

using PageHash = std::unordered_set<uint32_t>;

inline bool contains(const PageHash& set, uint32_t page) {
  return set.find(page) != set.end();
}

// ---- b-tree pages

struct TreePage {
  PageView view;
  BtreeHeader header;  // its cell count cut to what the page holds
  bool interior = false;
  bool index = false;  // an index b-tree page (a WITHOUT ROWID table's)
};

// False when the image is no b-tree page (the header as the shared reader
// reads it, after the file header on page 1).
bool parse_tree_page(Block image, uint32_t page, int usable, TreePage& out);

// Cell i when it lies wholly within the page's usable part.
bool tree_cell(const TreePage& p, int i, int usable, CellLayout& layout);

// The frames of the transaction being compared, read in one piece: the
// new side's pages come from there. After a small transaction the frames
// that follow it are read too, for the transactions after it.
struct FrameBuffer {
  LogFile log;
  int first = 0;
  int last = -1;  // the last frame read, which may lie past the transaction
  std::unique_ptr<uint8_t[]> bytes;
  int64_t capacity = 0;
};

constexpr int64_t kFrameBufferLimit = int64_t{64} << 20;

// Kept from one transaction to the next, growing to the largest; frames
// already there are not read again.
void fill_frame_buffer(FrameBuffer& buffer, const LogFile& log, int first, int last);

// Earlier images of the pages a transaction writes, keyed by where they
// come from (a frame, or frame 0 for the database file). The bytes at a
// source never change, so a hit is right whichever side asks.
struct StoredPage {
  uint32_t page = 0;
  int frame = 0;
  bool ok = false;  // the read gave the whole page
};

bool stored_less(const StoredPage& a, const StoredPage& b);

struct PageStore {
  LogFile log;
  std::vector<StoredPage> pages;  // sorted by page, then frame
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;  // pages there is room for
  const DatabaseFile* db = nullptr;
};

// Room for `count` pages; false (the store left empty) when memory is short,
// as the pages are then read one by one.
bool reserve_store(PageStore& store, size_t count);
void fill_store(PageStore& store);

// Pages of a side that its trees could not read (no b-tree page, one of
// the other kind, a loop), noted while `active`.
struct TreeDamage {
  uint32_t page = 0;
  std::string what;
};

struct DamageLog {
  bool active = false;
  std::vector<TreeDamage> found;
};

void note_damage(DamageLog* log, uint32_t page, std::string what);

// One side of a comparison: a snapshot, with the pages whose state it
// cannot know read as missing.
struct Side {
  const Snapshot* snapshot = nullptr;
  const PageHash* unknown = nullptr;
  const FrameBuffer* frames = nullptr;
  const PageStore* store = nullptr;
  DamageLog* damage = nullptr;
};

inline TreeKind tree_kind_of(bool index_pages) {
  return index_pages ? TreeKind::index : TreeKind::table;
}

// False when memory ran out; `found` false for a missing page and for one
// that is no b-tree page of the kind wanted (any: either).
bool read_tree_page(const Side& side, uint32_t page, TreeKind kind, TreePage& out, bool& found,
                    bool& missing);

std::vector<uint32_t> children_of(const TreePage& p, int usable);

// A tree's pages are all of one depth: the first child that can be read
// tells whether the children are leaves, so leaves are read only when they
// are to be compared.
bool children_are_leaves(const Side& side, const std::vector<uint32_t>& children, TreeKind kind,
                         bool& leaves);

// ---- which pages of a tree to read

// The pages a transaction wrote, and the row pages whose overflow chains it
// wrote (an update can rewrite only those).
struct Written {
  PageHash pages;
  PageHash owners;
};

struct TreeScan {
  std::vector<uint32_t> row_pages;  // pages whose rows are compared
  PageHash row_set;
  std::vector<uint32_t> candidates;  // unwritten children of written pages
  bool missing = false;              // a page of the tree was missing
};

void add_row_page(TreeScan& scan, uint32_t page);

// Every interior page of the tree at `root` is read. Row pages (leaves, and
// the interior pages of an index b-tree) are kept when written, when a
// written overflow page leads back to them, or, with `all`, always.
// `classified` gains the written pages met as pages of the tree.
bool scan_tree(const Side& side, uint32_t root, TreeKind kind, const Written& w, bool all,
               PageHash* classified, TreeScan& out);

// The unwritten children of a written interior page, read from its side.
bool add_candidates(const Side& side, uint32_t page, TreeKind kind, const Written& w,
                    TreeScan& out);

// A subtree that hangs under a written page on one side only has left the
// tree (or joined it): every row under it is compared.
bool add_moved_subtrees(const Side& side, TreeKind kind, const std::vector<uint32_t>& other,
                        const Written& w, TreeScan& scan);

}  // namespace walscope
