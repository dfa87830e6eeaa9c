// The interior pages of a tree and their children, kept from one
// transaction to the next and updated from the interior pages each
// transaction writes: a split or merge rewrites the parents it changes, so
// the work grows with the pages written, not with the tree.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/history/flat_page_map.h"
#include "analysis/history/tree_scan.h"

namespace walscope {

struct ShapeNode {
  std::vector<uint32_t> children;
  bool index = false;          // an index b-tree's interior page: its cells are rows
  bool leaf_children = false;  // its children are leaves
};

// Where a page hangs: its parent and which child of it the page is.
struct ShapePlace {
  uint32_t parent = 0;
  uint32_t index = 0;
};

// A tree read whole that is not plainly sound (a page reached twice or too
// deep, a page that is no page of the tree, leaves at more than one depth,
// a page missing, a root that is a leaf): kept as read, in tree order, and
// read whole again when a transaction writes one of its interior pages.
struct ShapeList {
  struct Node {
    uint32_t page = 0;
    bool index = false;
  };
  std::vector<Node> nodes;  // interior pages in tree order
  PageHash interior;
  // (leaf page, its place in tree order), sorted by page: 8 bytes a leaf.
  std::vector<std::pair<uint32_t, uint32_t>> leaves;
};

struct TreeShape {
  int commit = -1;  // the applied state it was read from
  uint32_t root = 0;
  TreeKind kind = TreeKind::any;       // as asked for
  TreeKind page_kind = TreeKind::any;  // the root's, once read
  bool root_leaf = false;
  bool missing = false;
  bool listed = false;  // not plainly sound: `list` holds it
  ShapeList list;
  // A sound tree: its interior pages, and the place of every page below
  // the root. A place whose parent no longer names the page is stale.
  FlatPageMap<ShapeNode> nodes;
  FlatPageMap<ShapePlace> places;
  int leaf_depth = 0;       // the depth of the interior pages over leaves (the root's is 0)
  bool registered = false;  // its pages are noted as its table's (by changes)
};

// The interior pages a transaction rewrote, as they are after it.
struct ShapeChange {
  FlatPageMap<ShapeNode> nodes;
  FlatPageMap<ShapePlace> places;  // the children of those pages
  int leaf_depth = 0;
};

// A shape as one side sees it: a kept one, maybe with a change over it.
struct ShapeView {
  const TreeShape* shape = nullptr;
  const ShapeChange* change = nullptr;
};

// The whole tree at `root` read from `side`. False when memory ran out.
bool read_shape(const Side& side, uint32_t root, TreeKind kind, TreeShape& out);

// The shape after a transaction that wrote `written`, from `kept`, the one
// before it, and `side`, the state after: `change` over `kept` when the
// pages rewritten tell it, else (`whole`) `fresh`, read whole. An empty
// change leaves the shape as it was. Without `update` a shape whose
// interior pages were written is read whole: pages the transaction did not
// write may read otherwise after it (the database shrank, the file's pages
// are hidden).
bool shape_after(const Side& side, const TreeShape& kept, const PageHash& written, bool update,
                 ShapeChange& change, TreeShape& fresh, bool& whole);

void apply_shape_change(TreeShape& shape, ShapeChange&& change);

// Whether `page` is a page of the tree: its root, an interior page or a leaf.
bool shape_has_page(const ShapeView& view, uint32_t page);

// Every page a shape names (some perhaps twice), and those a change names.
void shape_pages(const TreeShape& shape, std::vector<uint32_t>& out);
void shape_change_pages(const ShapeChange& change, std::vector<uint32_t>& out);

// Whether `page` is the root or an interior page of the shape.
bool shape_has_interior(const ShapeView& view, uint32_t page);

// What scan_tree finds without `all`, from a shape: the work grows with the
// pages written, not with the tree.
bool scan_shape(const Side& side, const ShapeView& view, const Written& w, PageHash* classified,
                TreeScan& out);

}  // namespace walscope
