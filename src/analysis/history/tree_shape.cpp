#include "analysis/history/tree_shape.h"

#include <algorithm>
#include <string>

namespace walscope {
namespace {

struct ShapeItem {
  uint32_t page;
  int depth;
};

// As children_are_leaves, and whether the first child decided it: a tree
// whose first child cannot be read is read whole each time.
bool first_child_kind(const Side& side, const std::vector<uint32_t>& children, TreeKind kind,
                      bool& leaves, bool& first_decides) {
  leaves = true;
  first_decides = false;
  for (size_t i = 0; i < children.size(); ++i) {
    TreePage p;
    bool found = false, missing = false;
    if (!read_tree_page(side, children[i], kind, p, found, missing)) return false;
    if (found) {
      leaves = !p.interior;
      first_decides = i == 0;
      return true;
    }
  }
  return true;
}

// ---- a sound shape, maybe with a change over it

const ShapeNode* view_node(const ShapeView& v, uint32_t page) {
  if (v.change) {
    if (const ShapeNode* node = v.change->nodes.find(page)) return node;
  }
  return v.shape->nodes.find(page);
}

// The page's place when its parent still names it there.
const ShapePlace* view_place(const ShapeView& v, uint32_t page) {
  const ShapePlace* place = nullptr;
  if (v.change) place = v.change->places.find(page);
  if (!place) {
    place = v.shape->places.find(page);
    if (!place) return nullptr;
    // A parent rewritten names its children in the change.
    if (v.change && v.change->nodes.count(place->parent)) return nullptr;
  }
  const ShapeNode* parent = view_node(v, place->parent);
  if (!parent || place->index >= parent->children.size() || parent->children[place->index] != page)
    return nullptr;
  return place;
}

// The depth of `page` below the root, through interior pages that hang
// under interior pages; -1 when it is not in the tree or lies past `limit`.
int view_depth(const ShapeView& v, uint32_t page, int limit) {
  int depth = 0;
  for (uint32_t at = page; at != v.shape->root; ++depth) {
    const ShapePlace* place = depth < limit ? view_place(v, at) : nullptr;
    if (!place) return -1;
    if (at != page && view_node(v, place->parent)->leaf_children) return -1;
    at = place->parent;
  }
  return depth;
}

bool is_node(const ShapeView& v, uint32_t page) {
  if (!view_node(v, page)) return false;
  if (page == v.shape->root) return true;
  const ShapePlace* place = view_place(v, page);
  return place && !view_node(v, place->parent)->leaf_children &&
         view_depth(v, page, kMaxTreeDepth) >= 0;
}

bool is_leaf(const ShapeView& v, uint32_t page) {
  if (page == v.shape->root) return false;
  const ShapePlace* place = view_place(v, page);
  return place && view_node(v, place->parent)->leaf_children &&
         view_depth(v, page, kMaxTreeDepth + 1) >= 0;
}

// The child indexes from the root down to `page`, two bytes each, most
// significant first: sorted, pages come in tree order.
std::string tree_path(const ShapeView& v, uint32_t page) {
  std::string path;
  for (uint32_t at = page; at != v.shape->root && path.size() <= 2 * kMaxTreeDepth + 2;) {
    const ShapePlace* place = view_place(v, at);
    if (!place) break;  // only pages found in the tree are asked for
    path.push_back(static_cast<char>(place->index & 0xff));
    path.push_back(static_cast<char>(place->index >> 8));
    at = place->parent;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Interior pages already found in the tree or not, for one scan: the leaves
// written share few parents, each then walked up to the root once.
struct NodeMemo {
  const ShapeView& view;
  FlatPageMap<bool> found;
};

bool memo_is_node(NodeMemo& m, uint32_t page) {
  if (const bool* known = m.found.find(page)) return *known;
  bool node = is_node(m.view, page);
  m.found.emplace(page, node);
  return node;
}

// As is_leaf, its parent looked up in the memo: a parent that is an
// interior page of the tree lies no deeper than kMaxTreeDepth.
bool memo_is_leaf(NodeMemo& m, uint32_t page) {
  if (page == m.view.shape->root) return false;
  const ShapePlace* place = view_place(m.view, page);
  return place && view_node(m.view, place->parent)->leaf_children && memo_is_node(m, place->parent);
}

using PathPages = std::vector<std::pair<std::string, uint32_t>>;

// The written and owner pages that `keep` accepts, in tree order.
template <typename Keep>
PathPages pages_in_tree_order(const ShapeView& v, const Written& w, Keep keep) {
  PathPages found;
  for (const PageHash* set : {&w.pages, &w.owners}) {
    for (uint32_t page : *set) {
      if (keep(page)) found.emplace_back(tree_path(v, page), page);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// ---- reading a tree whole

struct WholeRead {
  TreeShape& out;
  std::vector<ShapeItem> stack;
  int leaf_depth = -1;
  bool odd = false;
};

void read_node(WholeRead& r, const ShapeItem& item, const TreePage& p, ShapeNode&& node) {
  TreeShape& out = r.out;
  out.list.interior.insert(item.page);
  if (!node.leaf_children) {
    for (size_t i = node.children.size(); i-- > 0;)
      r.stack.push_back({node.children[i], item.depth + 1});
  } else {
    for (uint32_t child : node.children)
      out.list.leaves.emplace_back(child, static_cast<uint32_t>(out.list.leaves.size()));
    if (r.leaf_depth < 0) r.leaf_depth = item.depth;
    r.odd |= r.leaf_depth != item.depth;
  }
  for (size_t i = 0; i < node.children.size(); ++i) {
    ShapePlace place{item.page, static_cast<uint32_t>(i)};
    r.odd |= !out.places.emplace(node.children[i], place).second;
  }
  out.list.nodes.push_back({item.page, p.index});
  out.nodes.emplace(item.page, std::move(node));
}

// ---- a change from the pages a transaction rewrote

struct ChangeRead {
  const Side& side;
  const TreeShape& kept;
  const PageHash& written;
  ShapeChange& change;
  std::vector<uint32_t> queue;  // interior pages to read again
  PageHash queued;
  std::vector<uint32_t> gone;  // written interior pages that are interior no more
  bool sound = true;
};

bool reread_node(ChangeRead& r, uint32_t page) {
  TreePage p;
  bool found = false, missing = false;
  if (!read_tree_page(r.side, page, r.kept.page_kind, p, found, missing)) return false;
  if (missing) r.sound = false;
  if (missing || !found || !p.interior) {
    r.gone.push_back(page);
    return true;
  }
  ShapeNode node;
  node.index = p.index;
  node.children = children_of(p, r.side.snapshot->usable_size);
  bool first_decides = false;
  if (!first_child_kind(r.side, node.children, r.kept.page_kind, node.leaf_children, first_decides))
    return false;
  r.sound &= first_decides;
  ShapeView before{&r.kept, nullptr};
  for (size_t i = 0; i < node.children.size() && r.sound; ++i) {
    uint32_t child = node.children[i];
    r.sound &= r.change.places.emplace(child, ShapePlace{page, static_cast<uint32_t>(i)}).second;
    if (node.leaf_children) continue;
    if (contains(r.written, child)) {
      if (r.queued.insert(child).second) r.queue.push_back(child);
    } else {
      r.sound &= is_node(before, child);  // an unwritten subtree must be one the shape knows
    }
  }
  r.change.nodes[page] = std::move(node);
  return true;
}

// A written page that is the first child of an interior page not rewritten
// must keep its kind: that child told whether the siblings are leaves.
bool first_children_kept(ChangeRead& r) {
  ShapeView before{&r.kept, nullptr};
  for (uint32_t page : r.written) {
    const ShapePlace* place = view_place(before, page);
    if (!place || place->index != 0 || r.change.nodes.count(place->parent)) continue;
    TreePage p;
    bool found = false, missing = false;
    if (!read_tree_page(r.side, page, r.kept.page_kind, p, found, missing)) return false;
    bool leaves = view_node(before, place->parent)->leaf_children;
    if (missing || !found || p.interior == leaves) r.sound = false;
  }
  return true;
}

// The depth the leaves' parents lie at after the change, every path agreeing.
bool agree_depth(int depth, bool& known, int& leaf_depth) {
  if (!known) {
    known = true;
    leaf_depth = depth;
  }
  return depth == leaf_depth && depth <= kMaxTreeDepth;
}

// Each page the change places is in the tree once, and every path from the
// root reaches leaves at one depth.
bool change_is_sound(const TreeShape& kept, const std::vector<uint32_t>& gone,
                     ShapeChange& change) {
  ShapeView before{&kept, nullptr};
  ShapeView after{&kept, &change};
  if (change.places.count(kept.root)) return false;
  for (const auto& [page, place] : change.places) {
    const ShapePlace* old = view_place(before, page);
    if (old && old->parent != place.parent && !change.nodes.count(old->parent) &&
        is_node(after, old->parent))
      return false;  // also still under a parent the transaction did not rewrite
  }
  for (uint32_t page : gone) {
    const ShapePlace* place = view_place(after, page);
    if (page == kept.root || (place && !view_node(after, place->parent)->leaf_children))
      return false;  // a page still named as an interior page that is none
  }
  bool known = !change.nodes.count(kept.root);
  change.leaf_depth = kept.leaf_depth;
  int cap = static_cast<int>(kept.nodes.size() + change.nodes.size()) + 2;
  for (const auto& [page, node] : change.nodes) {
    int depth = view_depth(after, page, kMaxTreeDepth + 1);
    if (depth < 0 && view_depth(after, page, cap) >= 0) return false;  // too deep
    if (depth < 0) continue;                                           // left the tree
    if (node.leaf_children) {
      if (!agree_depth(depth, known, change.leaf_depth)) return false;
      continue;
    }
    for (uint32_t child : node.children) {
      if (change.nodes.count(child)) continue;
      int below = kept.leaf_depth - view_depth(before, child, kMaxTreeDepth);
      if (!agree_depth(depth + 1 + below, known, change.leaf_depth)) return false;
    }
  }
  return true;
}

// ---- the shape of a tree not plainly sound

// A root written may now be a tree where there was none (a page reused
// from the freelist for a new table): the shape is then read again.
bool list_kept(const TreeShape& shape, const PageHash& w) {
  if (contains(w, shape.root)) return false;
  if (shape.root_leaf) return true;
  for (uint32_t page : w) {
    if (contains(shape.list.interior, page)) return false;
  }
  return true;
}

const std::pair<uint32_t, uint32_t>* listed_leaf(const ShapeList& list, uint32_t page) {
  auto at = std::lower_bound(list.leaves.begin(), list.leaves.end(),
                             std::pair<uint32_t, uint32_t>(page, 0));
  return at != list.leaves.end() && at->first == page ? &*at : nullptr;
}

bool scan_list(const Side& side, const TreeShape& shape, const Written& w, PageHash* classified,
               TreeScan& out) {
  out.missing |= shape.missing;
  auto note = [&](uint32_t page) {
    bool written = contains(w.pages, page);
    if (written && classified) classified->insert(page);
    return written || contains(w.owners, page);
  };
  if (shape.root_leaf) {
    if (note(shape.root)) add_row_page(out, shape.root);
    return true;
  }
  for (const ShapeList::Node& node : shape.list.nodes) {
    if (!note(node.page)) continue;
    if (node.index) add_row_page(out, node.page);
    if (contains(w.pages, node.page) &&
        !add_candidates(side, node.page, tree_kind_of(node.index), w, out))
      return false;
  }
  std::vector<std::pair<uint32_t, uint32_t>> found;  // place, page
  for (const PageHash* set : {&w.pages, &w.owners}) {
    for (uint32_t page : *set) {
      if (const auto* leaf = listed_leaf(shape.list, page)) found.emplace_back(leaf->second, page);
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& [place, page] : found) {
    if (note(page)) add_row_page(out, page);
  }
  return true;
}

}  // namespace

bool read_shape(const Side& side, uint32_t root, TreeKind kind, TreeShape& out) {
  out = TreeShape();
  out.root = root;
  out.kind = kind;
  WholeRead r{out, {{root, 0}}};
  int usable = side.snapshot->usable_size;
  while (!r.stack.empty()) {
    ShapeItem item = r.stack.back();
    r.stack.pop_back();
    if (item.depth > kMaxTreeDepth || contains(out.list.interior, item.page)) {
      note_damage(side.damage, item.page, "a loop: the tree leads to it again");
      r.odd = true;
      continue;
    }
    TreePage p;
    bool found = false, missing = false;
    if (!read_tree_page(side, item.page, kind, p, found, missing)) return false;
    out.missing |= missing;
    if (!found) {
      r.odd = true;
      continue;
    }
    kind = tree_kind_of(p.index);
    if (!p.interior) {
      out.root_leaf = item.depth == 0;
      r.odd = true;
      continue;
    }
    ShapeNode node;
    node.index = p.index;
    node.children = children_of(p, usable);
    bool first_decides = false;
    if (!first_child_kind(side, node.children, kind, node.leaf_children, first_decides))
      return false;
    r.odd |= !first_decides;
    read_node(r, item, p, std::move(node));
  }
  std::sort(out.list.leaves.begin(), out.list.leaves.end());
  out.page_kind = kind;
  out.leaf_depth = r.leaf_depth;
  out.listed = r.odd || out.missing || out.list.nodes.empty() || out.places.count(root);
  if (out.listed) {
    out.nodes.clear();
    out.places.clear();
  } else {
    out.list = ShapeList();
  }
  return true;
}

bool shape_after(const Side& side, const TreeShape& kept, const PageHash& written, bool update,
                 ShapeChange& change, TreeShape& fresh, bool& whole) {
  change = ShapeChange();
  change.leaf_depth = kept.leaf_depth;
  whole = false;
  if (kept.listed) {
    if (list_kept(kept, written)) return true;
    whole = true;
    return read_shape(side, kept.root, kept.kind, fresh);
  }
  // Written pages that were interior pages may be anything now: what they
  // are is no damage unless the tree read whole says so.
  Side quiet = side;
  quiet.damage = nullptr;
  ChangeRead r{quiet, kept, written, change, {}, {}, {}, true};
  ShapeView before{&kept, nullptr};
  for (uint32_t page : written) {
    if (is_node(before, page) && r.queued.insert(page).second) r.queue.push_back(page);
  }
  if (r.queue.empty()) return true;
  r.sound = update;
  for (size_t i = 0; i < r.queue.size() && r.sound; ++i) {
    if (!reread_node(r, r.queue[i])) return false;
  }
  if (r.sound && !first_children_kept(r)) return false;
  if (r.sound && change_is_sound(kept, r.gone, change)) return true;
  change = ShapeChange();
  whole = true;
  return read_shape(side, kept.root, kept.kind, fresh);
}

void apply_shape_change(TreeShape& shape, ShapeChange&& change) {
  for (auto& [page, node] : change.nodes) shape.nodes[page] = std::move(node);
  for (const auto& [page, place] : change.places) shape.places[page] = place;
  shape.leaf_depth = change.leaf_depth;
}

bool shape_has_page(const ShapeView& view, uint32_t page) {
  if (page == view.shape->root) return true;
  if (!view.shape->listed) return is_node(view, page) || is_leaf(view, page);
  const auto& leaves = view.shape->list.leaves;
  auto at = std::lower_bound(leaves.begin(), leaves.end(), std::pair<uint32_t, uint32_t>(page, 0));
  return contains(view.shape->list.interior, page) || (at != leaves.end() && at->first == page);
}

void shape_pages(const TreeShape& shape, std::vector<uint32_t>& out) {
  out.push_back(shape.root);
  for (const ShapeList::Node& node : shape.list.nodes) out.push_back(node.page);
  for (const auto& leaf : shape.list.leaves) out.push_back(leaf.first);
  for (const auto& [page, node] : shape.nodes) out.push_back(page);
  for (const auto& [page, place] : shape.places) out.push_back(page);
}

void shape_change_pages(const ShapeChange& change, std::vector<uint32_t>& out) {
  for (const auto& [page, node] : change.nodes) out.push_back(page);
  for (const auto& [page, place] : change.places) out.push_back(page);
}

bool shape_has_interior(const ShapeView& view, uint32_t page) {
  if (page == view.shape->root) return true;
  if (view.shape->listed) return contains(view.shape->list.interior, page);
  return is_node(view, page);
}

bool scan_shape(const Side& side, const ShapeView& view, const Written& w, PageHash* classified,
                TreeScan& out) {
  if (view.shape->listed) return scan_list(side, *view.shape, w, classified, out);
  auto note = [&](uint32_t page) {
    bool written = contains(w.pages, page);
    if (written && classified) classified->insert(page);
    return written || contains(w.owners, page);
  };
  NodeMemo memo{view, {}};
  for (const auto& [path, page] :
       pages_in_tree_order(view, w, [&](uint32_t page) { return memo_is_node(memo, page); })) {
    if (!note(page)) continue;
    const ShapeNode& node = *view_node(view, page);
    if (node.index) add_row_page(out, page);
    if (!contains(w.pages, page)) continue;
    for (uint32_t child : node.children) {
      if (!contains(w.pages, child)) out.candidates.push_back(child);
    }
  }
  for (const auto& [path, page] :
       pages_in_tree_order(view, w, [&](uint32_t page) { return memo_is_leaf(memo, page); })) {
    if (note(page)) add_row_page(out, page);
  }
  return true;
}

}  // namespace walscope
