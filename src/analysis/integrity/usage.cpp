/*
 * Compares what the page walk found with what the database says of itself, and words the
 * differences as findings for a sink. check_page_usage goes over the finished walk's slots for
 * unused pages, then the pointer map, then the header's counts; the pointer map pass alone reads
 * pages, so only it can fail. take_walk_finding instead turns one finding of the walk into at most
 * one integrity finding. Both work from the walk's slots, where page p sits at index p - 1, and
 * owner ids index the names walk_owner_names builds.
 */
#include "analysis/integrity/usage.h"

#include <algorithm>

#include "io/format.h"

namespace walscope {
namespace {

std::string text(int64_t n) {
  return std::to_string(n);
}

}  // namespace

// The roles that belong to no tree are settled first, without looking at `owner`. For the rest an
// id out of range or an empty name gives "?", so the text is usable even when the schema names
// nothing.
std::string page_user_name(const std::vector<std::string>& owners, uint32_t owner, PageRole role) {
  if (role == PageRole::freelist_trunk || role == PageRole::freelist_leaf) return "the freelist";
  if (role == PageRole::pointer_map) return "the pointer map";
  if (role == PageRole::lock_byte) return "the lock-byte page";
  std::string what = role == PageRole::overflow ? "an overflow chain of " : "tree ";
  return owner < owners.size() && !owners[owner].empty() ? what + owners[owner] : what + "?";
}

namespace {

std::string owner_of(const std::vector<std::string>& owners, uint32_t owner) {
  return owner != kNoOwner && owner < owners.size() ? owners[owner] : std::string();
}

bool is_btree_role(PageRole role) {
  return role == PageRole::table_leaf || role == PageRole::table_interior ||
         role == PageRole::index_leaf || role == PageRole::index_interior;
}

// Pointer-map types.
constexpr uint8_t kRootPage = 1;
constexpr uint8_t kFreePage = 2;
constexpr uint8_t kFirstOverflow = 3;
constexpr uint8_t kLaterOverflow = 4;
constexpr uint8_t kChildPage = 5;

// What the pointer map should say of `page`; false for pages it does not
// describe soundly (unused, missing, positional).
bool expected_entry(const DatabaseWalk& w, uint32_t page, uint8_t& type, uint32_t& parent) {
  // Callers keep `page` within 1..slot_pages; the index is not checked here.
  const PageSlot& s = w.slots[page - 1];
  parent = 0;
  if (is_btree_role(s.role)) {
    // A b-tree page without a parent is a root: its entry is type 1 with parent 0, a child's is
    // type 5 with the page above it.
    type = s.parent == 0 ? kRootPage : kChildPage;
    parent = s.parent;
    return true;
  }
  if (s.role == PageRole::overflow) {
    // A chain's first page has a b-tree page as parent, later ones the overflow page before them,
    // so the parent's role picks the type. The range test keeps parent 0 from indexing before the
    // first slot.
    PageRole from =
        s.parent >= 1 && s.parent <= w.slot_pages ? w.slots[s.parent - 1].role : PageRole::none;
    type = from == PageRole::overflow ? kLaterOverflow : kFirstOverflow;
    parent = s.parent;
    return true;
  }
  if (s.role == PageRole::freelist_trunk || s.role == PageRole::freelist_leaf) {
    type = kFreePage;
    return true;
  }
  return false;
}

// The pointer-map page holding `page`'s entry.
uint32_t map_page_for(const DatabaseWalk& w, uint32_t page) {
  // Map pages start at page 2 and recur every `n` pages, so `page` must be at least 2 and `n`
  // nonzero. With a step of 103, page 104 gives 102 / 103 * 103 + 2 = 2, and page 106 gives 105. A
  // map page that would fall on the lock-byte page moves one further.
  uint32_t n = w.pointer_map_step;
  uint32_t map = (page - 2) / n * n + 2;
  return map == w.lock_byte_page ? map + 1 : map;
}

bool check_pointer_map(const Snapshot& snapshot, const DatabaseWalk& w, const IntegritySink& sink) {
  if (w.pointer_map_step == 0) return true;
  // The map page now in `map`, 0 before the first read. Neighbouring pages share a map page, so it
  // is read once for the run of them.
  uint32_t held = 0;
  SnapshotPage map;
  // Page 1 has no entry and page 2 is the first map page, so entries begin with page 3.
  for (uint32_t p = 3; p <= w.slot_pages; ++p) {
    uint8_t type = 0;
    uint32_t parent = 0;
    if (!expected_entry(w, p, type, parent)) continue;
    uint32_t at = map_page_for(w, p);
    // A page that is itself a map page maps to its own number, and the lock-byte page may map to
    // the one after it; neither has an entry. This also keeps the offset below from going
    // negative.
    if (at >= p || at > w.slot_pages) continue;
    if (at != held) {
      if (!snapshot_read(snapshot, at, map)) return false;
      held = at;
    }
    if (map.origin == PageOrigin::missing) continue;
    // Five bytes an entry, a type and a big-endian parent, counted from the page after the map:
    // with the map at page 2, page 3 is at offset 0 and page 4 at 5.
    int64_t offset = 5 * (int64_t{p} - at - 1);
    if (offset + 5 > snapshot.usable_size || offset + 5 > map.image.size) continue;
    const uint8_t* entry = map.image.data() + offset;
    uint8_t stored_type = entry[0];
    uint32_t stored_parent = load_be32(entry + 1);
    if (stored_type == type && stored_parent == parent) continue;
    sink(page_finding(IntegrityKind::pointer_map, p, -1,
                      "pointer-map page " + text(at) + " says type " + text(stored_type) +
                          " parent " + text(stored_parent) + ", the walk found type " + text(type) +
                          " parent " + text(parent)));
  }
  return true;
}

// A page refused for its kind was reached: said as wrong-page-kind, not as
// unused too.
void check_unused(const DatabaseWalk& w, const std::vector<uint32_t>& refused,
                  const IntegritySink& sink) {
  for (uint32_t p = 1; p <= w.slot_pages; ++p) {
    if (w.slots[p - 1].role != PageRole::unreachable) continue;
    // The binary search needs `refused` in ascending order.
    if (std::binary_search(refused.begin(), refused.end(), p)) continue;
    sink(page_finding(IntegrityKind::unused_page, p, -1,
                      "no tree, overflow chain, freelist or pointer map uses page " + text(p)));
  }
}

// The header's size counts when it is valid for the change counter; the
// database file alone takes its size from there, so only a commit's size
// can differ from it.
void check_header_counts(const Snapshot& snapshot, const DatabaseSchema& schema,
                         const IntegritySink& sink) {
  const DatabaseHeader& h = snapshot.header;
  if (!h.found) return;
  if (snapshot.commit > 0 && h.valid_for == h.change_counter && h.page_count != snapshot.db_pages) {
    sink(page_finding(IntegrityKind::header_page_count, 1, -1,
                      "the header gives " + text(h.page_count) + " pages, the commit " +
                          text(snapshot.db_pages)));
  }
  // Incremental vacuum needs the pointer map a zero largest root page denies.
  if (h.largest_root == 0 && h.incremental_vacuum != 0) {
    sink(page_finding(IntegrityKind::largest_root_page, 1, -1,
                      "the header sets incremental vacuum (offset 64) with a largest root page "
                      "(offset 52) of 0"));
  }
  // Zero means the database keeps no pointer map, so there is no largest root to compare.
  if (h.largest_root == 0) return;
  // Starts at 1 because the schema's own tree is rooted at page 1 and is not among its entries.
  int64_t largest = 1;
  for (const SchemaEntry& e : schema.entries) {
    if (entry_has_tree(e)) largest = std::max(largest, e.object.root_page);
  }
  if (largest == h.largest_root) return;
  sink(page_finding(IntegrityKind::largest_root_page, 1, -1,
                    "the header's largest root page is " + text(h.largest_root) +
                        ", the schema's is " + text(largest)));
}

}  // namespace

std::vector<std::string> walk_owner_names(const DatabaseSchema& schema) {
  // Sized by the id one past the last entry's, so each id assigned below has to be smaller than
  // that.
  std::vector<std::string> names(root_owner(schema.entries.size()));
  names[kSchemaOwner] = "schema";
  for (size_t i = 0; i < schema.entries.size(); ++i)
    names[root_owner(i)] = schema.entries[i].object.name;
  return names;
}

void take_walk_finding(const TreeFinding& finding, const DatabaseWalk& walk,
                       const std::vector<std::string>& owners, const IntegritySink& sink) {
  uint32_t page = finding.page;
  // The default stands for a page reached twice and for a loop outside overflow chains.
  IntegrityKind kind = IntegrityKind::page_used_twice;
  switch (finding.kind) {
    case FindingKind::damaged_page:
    case FindingKind::too_deep:
    case FindingKind::damaged_record:  // the walk makes none; records are checked apart
      return;
    case FindingKind::beyond_size:
      // A chain ending early links to page 0: said as the cell's overflow-length.
      if (finding.page == 0 && finding.claimed_as == PageRole::overflow) return;
      kind = IntegrityKind::page_out_of_range;
      // The page out of range cannot carry the finding, so it goes to the page holding the link.
      page = finding.parent;
      break;
    case FindingKind::wrong_kind:
      kind = IntegrityKind::wrong_page_kind;
      break;
    case FindingKind::trunk_leaf_count:
      kind = IntegrityKind::freelist_trunk;
      break;
    case FindingKind::freelist_count:
      kind = IntegrityKind::freelist_count;
      page = 1;
      break;
    case FindingKind::loop:
      if (finding.claimed_as == PageRole::overflow) kind = IntegrityKind::overflow_loop;
      break;
    case FindingKind::reached_twice:
      break;
  }
  std::string detail = finding.detail;
  std::string from = finding.parent != 0 ? " (named by page " + text(finding.parent) + ")" : "";
  if (kind == IntegrityKind::wrong_page_kind) detail += from;
  // The walk's text is replaced by one naming both users: the claimant from the finding, the
  // earlier one from the slot, which exists only for pages in this range.
  if (kind == IntegrityKind::page_used_twice && page >= 1 && page <= walk.slot_pages) {
    const PageSlot& s = walk.slots[page - 1];
    detail = page_user_name(owners, finding.claimed_by, finding.claimed_as) + " uses page " +
             text(page) + from + ", already used by " + page_user_name(owners, s.owner, s.role);
  }
  // A chain's problem is named on the cell whose payload it carries, as the
  // engine names it; the chain's own pages are in the detail.
  int cell = -1;
  // Done after the detail is built, since that text still needs the page the chain reached.
  if (finding.chain_cell >= 0) {
    page = finding.chain_page;
    cell = finding.chain_cell;
  }
  IntegrityFinding f = page_finding(kind, page, cell, std::move(detail));
  f.tree = owner_of(owners, finding.claimed_by);
  sink(std::move(f));
}

bool check_page_usage(const Snapshot& snapshot, const DatabaseSchema& schema,
                      const DatabaseWalk& walk, const std::vector<uint32_t>& refused,
                      const IntegritySink& sink) {
  check_unused(walk, refused, sink);
  // A failed read ends the check here, with the header's counts not compared; findings already
  // sent to `sink` stand.
  if (!check_pointer_map(snapshot, walk, sink)) return false;
  check_header_counts(snapshot, schema, sink);
  return true;
}

}  // namespace walscope
