/*
 * Builds a complete database file image in memory from object descriptions, then edits it in place
 * the way an engine would and hands the touched pages to a log. Pages are numbered from 1, so page
 * n lies at index n - 1 in both db.pages and the parallel db.info. A build reserves the root pages
 * first, then fills the trees, freelist, header and pointer maps, because each step needs numbers
 * settled by the one before. An edit finds its spot, changes pages through an Edit and ends with
 * finish(), which refreshes the header and pointer maps and adds changed pages to db.written.
 */
#include "database_builder.h"

#include <algorithm>
#include <cstring>

namespace fixture {

namespace {

// Big-endian, as are the numbers in the page format. There is no bounds check, so the caller must
// know that two bytes exist at this position.
uint32_t get16(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}

uint32_t get32(const Bytes& b, size_t at) {
  return (get16(b, at) << 16) | get16(b, at + 2);
}

void append(Bytes& to, const Bytes& from) {
  to.insert(to.end(), from.begin(), from.end());
}

bool is_interior(uint8_t type) {
  return type == kIndexInterior || type == kTableInterior;
}

// Page 1 starts with the file header, so its b-tree header begins after it. Cell offsets still
// count from the start of the page.
size_t header_offset(uint32_t page) {
  return page == 1 ? kFileHeaderSize : 0;
}

// An interior header is 4 bytes longer because it ends with the right-most child's page number at
// offset 8.
size_t btree_header_size(uint8_t type) {
  return is_interior(type) ? 12 : 8;
}

// A type other than the first three comes back as index_interior, so pass only one of the four
// b-tree page types.
PageRole role_of_type(uint8_t type) {
  switch (type) {
    case kTableLeaf:
      return PageRole::table_leaf;
    case kTableInterior:
      return PageRole::table_interior;
    case kIndexLeaf:
      return PageRole::index_leaf;
    default:
      return PageRole::index_interior;
  }
}

// UTF-8 to UTF-16 in either byte order; input is trusted test text.
Bytes utf16(const Bytes& utf8, bool big_endian) {
  Bytes out;
  auto unit = [&](uint32_t u) {
    uint8_t hi = static_cast<uint8_t>(u >> 8), lo = static_cast<uint8_t>(u);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
  };
  for (size_t i = 0; i < utf8.size();) {
    uint8_t c = utf8[i];
    // The lead byte tells how many continuation bytes follow: 0xc3 gives 1, 0xe2 gives 2, 0xf0
    // gives 3.
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    // The mask keeps only the data bits of the lead byte: 0x1f, 0x0f or 0x07 for one, two or three
    // continuation bytes.
    uint32_t cp = extra == 0 ? c : c & (0x3f >> extra);
    // The size test ends a sequence that the input cuts short instead of reading past the end.
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3f);
    i += 1 + extra;
    if (cp >= 0x10000) {
      // Code points above 0xffff need a surrogate pair. For U+1F600 the remainder is 0xf600, whose
      // high bits give 0xd83d and low ten bits 0xde00.
      cp -= 0x10000;
      unit(0xd800 | (cp >> 10));
      unit(0xdc00 | (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace

const char* role_name(PageRole role) {
  // The role's numeric value is the index, so these names must stay in the same order as the
  // enumerators of PageRole.
  static const char* const kNames[] = {
      "unused",   "table-leaf",     "table-interior", "index-leaf",  "index-interior",
      "overflow", "freelist-trunk", "freelist-leaf",  "pointer-map", "lock-byte",
  };
  return kNames[static_cast<int>(role)];
}

int usable_size(const DatabaseOptions& options) {
  return options.page_size - options.reserved;
}

// Bytes of a payload kept in the cell, the rest going to overflow pages. With 4096 usable bytes a
// table leaf keeps up to 4061. A payload of 5000 gives min_local 489 plus 4511 % 4092 = 419, so
// 908 stay and the other 4092 fill one overflow page exactly.
int64_t local_payload(int64_t payload, int usable, bool table_leaf) {
  int64_t u = usable;
  int64_t max_local = table_leaf ? u - 35 : (u - 12) * 64 / 255 - 23;
  int64_t min_local = (u - 12) * 32 / 255 - 23;
  if (payload <= max_local) return payload;
  int64_t local = min_local + (payload - min_local) % (u - 4);
  // If the remainder doesn't fit, only the minimum stays local. An index payload of 1100 with 4096
  // usable bytes has max_local 1002, and 489 + 611 = 1100 is over it, so 489 bytes stay.
  return local <= max_local ? local : min_local;
}

// The page that holds the byte at 1 GiB, which never stores data. For 4096-byte pages it is 262144
// + 1 = 262145.
uint32_t lock_byte_page(int page_size) {
  return static_cast<uint32_t>((uint64_t{1} << 30) / page_size + 1);
}

uint32_t pointer_map_page_for(uint32_t page, int usable, int page_size) {
  // A map page has one 5-byte entry for each page after it, so a map and the pages it covers form
  // a run of usable / 5 + 1. With 4096 usable bytes that is 820, which puts maps at 2, 822 and
  // 1642.
  uint32_t per_map = static_cast<uint32_t>(usable / 5 + 1);
  // The page must be at least 2, since the unsigned subtraction wraps below that. Page 1000 gives
  // 998 / 820 = 1, hence map 822.
  uint32_t map = (page - 2) / per_map * per_map + 2;
  // A map that would fall on the lock-byte page moves one page up.
  return map == lock_byte_page(page_size) ? map + 1 : map;
}

bool is_pointer_map_page(uint32_t page, int usable, int page_size) {
  // The range test comes first because pointer_map_page_for can't take page 1.
  return page >= 2 && pointer_map_page_for(page, usable, page_size) == page;
}

Value encoded_value(const Value& value, uint32_t text_encoding) {
  // Odd serial types from 13 up are text of (type - 13) / 2 bytes. Other values have no encoding
  // to change.
  bool text = value.serial_type >= 13 && value.serial_type % 2 == 1;
  if (!text || text_encoding == 1) return value;
  Bytes body = utf16(value.body, text_encoding == 3);
  // The serial type is rebuilt from the new length: two ASCII letters go from type 17 with 2 bytes
  // to type 21 with 4.
  return {13 + 2 * body.size(), body};
}

Bytes encoded_record(const std::vector<Value>& values, uint32_t text_encoding) {
  std::vector<Value> encoded;
  encoded.reserve(values.size());
  for (const Value& v : values) encoded.push_back(encoded_value(v, text_encoding));
  return record(encoded);
}

// Gives 0 for an unknown name, and also for a view or trigger, which has no root page.
uint32_t root_page(const Database& db, const std::string& name) {
  for (const BuiltObject& o : db.objects)
    if (o.name == name) return o.root_page;
  return 0;
}

const PageInfo& page_info(const Database& db, uint32_t page) {
  // at() throws for a page past the end and for page 0 too, because page - 1 then wraps to a huge
  // index.
  return db.info.at(page - 1);
}

uint32_t page_count(const Database& db) {
  return static_cast<uint32_t>(db.pages.size());
}

Bytes database_bytes(const Database& db) {
  Bytes out;
  out.reserve(db.pages.size() * db.options.page_size);
  for (const Bytes& page : db.pages) append(out, page);
  return out;
}

bool write_database(std::FILE* out, const Database& db) {
  for (const Bytes& page : db.pages)
    if (std::fwrite(page.data(), 1, page.size(), out) != page.size()) return false;
  return true;
}

bool write_database(const std::string& path, const Database& db) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = write_database(out, db);
  // The file is closed even after a failed write. A failed close counts as a failure as well,
  // because buffered bytes may only reach the disk there.
  return std::fclose(out) == 0 && ok;
}

// ---- layout shared by building and editing ----

namespace {

// The object a page belongs to. append_page copies it into the page's info, where drop_object and
// alter_object later look for it.
struct Owner {
  OwnerKind kind = OwnerKind::none;
  std::string name;
};

// A cell before its page numbers are known.
struct CellPlan {
  Bytes prefix;   // child placeholder, payload size and rowid varints
  Bytes payload;  // the whole payload
  // Payload bytes kept in the cell itself. When this is less than the payload size, a 4-byte
  // overflow page number follows them.
  int64_t local = 0;
  bool child = false;  // the first 4 bytes of prefix take a child page number
  // Must equal the length emit_cell produces, since insert_cell reserves this many bytes before
  // the cell exists. A 2-byte prefix with a 1-byte payload makes 3 and counts as 4.
  size_t size() const {
    size_t n = prefix.size() + static_cast<size_t>(local);
    if (local < static_cast<int64_t>(payload.size())) n += 4;
    return std::max<size_t>(n, 4);  // the engine never keeps a cell under 4 bytes
  }
};

CellPlan table_leaf_plan(int64_t rowid, const Bytes& payload, int usable) {
  CellPlan plan;
  plan.prefix = varint(payload.size());
  append(plan.prefix, varint(static_cast<uint64_t>(rowid)));
  plan.payload = payload;
  plan.local = local_payload(static_cast<int64_t>(payload.size()), usable, true);
  return plan;
}

// The key is the largest rowid under the child. There is no payload, so such a cell never has an
// overflow chain.
CellPlan table_interior_plan(int64_t rowid) {
  CellPlan plan;
  // Four zero bytes hold the place of the child page number until emit_cell fills it in.
  plan.prefix.assign(4, 0);
  append(plan.prefix, varint(static_cast<uint64_t>(rowid)));
  plan.child = true;
  return plan;
}

CellPlan index_plan(const Bytes& payload, int usable, bool interior) {
  CellPlan plan;
  if (interior) plan.prefix.assign(4, 0);
  append(plan.prefix, varint(payload.size()));
  plan.payload = payload;
  // Leaf and interior index cells share the index limit, so an entry splits at the same byte on
  // either level.
  plan.local = local_payload(static_cast<int64_t>(payload.size()), usable, false);
  plan.child = interior;
  return plan;
}

// The lock-byte page is set aside in any database, pointer-map pages only with auto_vacuum.
// append_page never hands out either kind.
bool is_special_page(const Database& db, uint32_t page) {
  const DatabaseOptions& o = db.options;
  if (page == lock_byte_page(o.page_size)) return true;
  return o.auto_vacuum && is_pointer_map_page(page, usable_size(o), o.page_size);
}

// The next page at the end of the file, pointer-map and lock-byte pages
// placed on the way.
uint32_t append_page(Database& db, PageRole role, const Owner& owner) {
  // Adds pages until one is ordinary. With auto_vacuum the page after page 1 is a pointer map, so
  // the second call adds pages 2 and 3 and returns 3.
  for (;;) {
    uint32_t page = page_count(db) + 1;
    // Growing db.pages may move its elements, so don't keep a reference to a page across a call
    // that can append.
    db.pages.emplace_back(db.options.page_size, 0);
    db.info.emplace_back();
    // Appended pages count as written at once. Edit compares only pages it saved beforehand and
    // would miss these.
    db.written.insert(page);
    if (is_special_page(db, page)) {
      db.info.back().role = page == lock_byte_page(db.options.page_size) ? PageRole::lock_byte
                                                                         : PageRole::pointer_map;
      continue;
    }
    // The parent starts as 0, which the pointer map reads as a root. A caller that hangs the page
    // under another one sets it afterwards.
    db.info.back() = {role, owner.kind, owner.name, 0};
    return page;
  }
}

// The payload's overflow chain, appended to the file; returns its first page.
uint32_t write_overflow(Database& db, const Bytes& payload, size_t from, uint32_t cell_page,
                        const Owner& owner) {
  int usable = usable_size(db.options);
  uint32_t first = 0, previous = 0;
  // Each overflow page carries usable - 4 bytes after its 4-byte link. The last page keeps link 0
  // because append_page starts pages zeroed.
  for (size_t at = from; at < payload.size(); at += usable - 4) {
    uint32_t page = append_page(db, PageRole::overflow, owner);
    // The first page's parent is the page with the cell and each later one's is the overflow page
    // before it. pointer_map_type tells the two cases apart by this.
    db.info[page - 1].parent = previous ? previous : cell_page;
    if (previous) put_be32(db.pages[previous - 1], 0, page);
    if (!first) first = page;
    size_t n = std::min<size_t>(usable - 4, payload.size() - at);
    std::copy(payload.begin() + at, payload.begin() + at + n, db.pages[page - 1].begin() + 4);
    previous = page;
  }
  return first;
}

Bytes emit_cell(Database& db, const CellPlan& plan, uint32_t page, uint32_t child,
                const Owner& owner) {
  Bytes cell = plan.prefix;
  if (plan.child) put_be32(cell, 0, child);
  cell.insert(cell.end(), plan.payload.begin(), plan.payload.begin() + plan.local);
  // Writing the cell also appends its overflow chain to the file, so emit a cell just once and
  // only when its place is certain.
  if (plan.local < static_cast<int64_t>(plan.payload.size()))
    append_be32(cell, write_overflow(db, plan.payload, plan.local, page, owner));
  if (cell.size() < 4) cell.resize(4, 0);
  return cell;
}

// Cells placed from the end of the usable area down, cell 0 last in the page.
void write_btree_page(Database& db, uint32_t page, uint8_t type, const std::vector<Bytes>& cells,
                      uint32_t right_child) {
  Bytes& image = db.pages[page - 1];
  size_t h = header_offset(page);
  // Clears the old tree content but keeps the file header on page 1. It also leaves the freeblock
  // link and fragment count at 0, which suits a freshly packed page.
  std::fill(image.begin() + h, image.end(), 0);
  size_t pointers = h + btree_header_size(type);
  // Filling starts below the reserved bytes at the end of the page. Nothing here checks that cells
  // and pointers fit, so the caller's grouping must ensure it.
  size_t content = usable_size(db.options);
  for (size_t i = 0; i < cells.size(); ++i) {
    content -= cells[i].size();
    std::copy(cells[i].begin(), cells[i].end(), image.begin() + content);
    put_be16(image, pointers + 2 * i, static_cast<uint32_t>(content));
  }
  image[h] = type;
  put_be16(image, h + 3, static_cast<uint32_t>(cells.size()));
  put_be16(image, h + 5, static_cast<uint32_t>(content & 0xffff));  // 65536 is stored as 0
  if (is_interior(type)) put_be32(image, h + 8, right_child);
  db.info[page - 1].role = role_of_type(type);
}

// How full a page may get while a tree is built. The byte limits cover cells and their 2-byte
// pointers but not the page header.
struct Limits {
  size_t leaf_bytes = 0;  // room for cells and pointers on a leaf (not page 1)
  size_t interior_bytes = 0;
  int leaf_cells = 0;  // 0: no limit
  int interior_cells = 0;
};

// A half-open range of cells, children or entries that share one page; end is not included.
struct Group {
  size_t begin = 0, end = 0;
};

// Tests one more item of `add` bytes against both limits. `count` is the number already on the
// page, and a max_count of 0 switches the count limit off.
bool fits(size_t bytes, size_t add, int count, size_t capacity, int max_count) {
  return bytes + add <= capacity && (max_count == 0 || count + 1 <= max_count);
}

// Table leaves: consecutive rows, each group within the room and count.
std::vector<Group> leaf_groups(const std::vector<CellPlan>& cells, size_t capacity, int max_count) {
  std::vector<Group> groups;
  for (size_t i = 0; i < cells.size();) {
    Group g{i, i};
    size_t bytes = 0;
    // The first cell is taken without a test, so the loop moves on even under a tiny limit. With
    // capacity 20 and cells of 8 bytes, each costs 10 with its pointer, so five cells give groups
    // of 2, 2 and 1.
    while (i < cells.size() && (g.end == g.begin || fits(bytes, cells[i].size() + 2,
                                                         int(i - g.begin), capacity, max_count))) {
      bytes += cells[i].size() + 2;
      g.end = ++i;
    }
    groups.push_back(g);
  }
  return groups;
}

// Table interior pages: consecutive children, every one but the last a cell,
// at least two children a page.
std::vector<Group> child_groups(const std::vector<CellPlan>& cells, size_t capacity,
                                int max_count) {
  std::vector<Group> groups;
  for (size_t i = 0; i < cells.size();) {
    // Braced initialisers run left to right, so begin gets the old i and end the next one.
    Group g{i, ++i};
    size_t bytes = 0;
    // Taking child i turns child i - 1 from the right-most child into a cell, so it is the cell of
    // i - 1 that must fit. The first two children are taken regardless, since a page with one
    // child would have no cell.
    while (i < cells.size() &&
           (g.end - g.begin < 2 ||
            fits(bytes, cells[i - 1].size() + 2, int(g.end - g.begin - 1), capacity, max_count))) {
      bytes += cells[i - 1].size() + 2;
      g.end = ++i;
    }
    groups.push_back(g);
  }
  // A single child left over would make a page without cells. Groups of 3 and 1 become 2 and 2,
  // while 2 and 1 become one group of 3.
  if (groups.size() > 1 && groups.back().end - groups.back().begin == 1) {
    Group& before = groups[groups.size() - 2];
    if (before.end - before.begin >= 3) {
      --before.end;
      --groups.back().begin;
    } else {
      before.end = groups.back().end;
      groups.pop_back();
    }
  }
  return groups;
}

// Index pages: groups of entries, the entry after each group but the last
// going up to the parent level.
std::vector<Group> separated_groups(const std::vector<CellPlan>& cells, size_t capacity,
                                    int max_count) {
  std::vector<Group> groups;
  size_t i = 0;
  while (i < cells.size()) {
    Group g{i, i};
    size_t bytes = 0;
    while (i < cells.size() && (g.end == g.begin || fits(bytes, cells[i].size() + 2,
                                                         int(i - g.begin), capacity, max_count))) {
      bytes += cells[i].size() + 2;
      g.end = ++i;
    }
    groups.push_back(g);
    // The skipped entry belongs to no group, so groups[k].end is the separator between groups k
    // and k + 1. With two cells a page, entries 0 to 6 give 0-1, 3-4 and 6, with 2 and 5 going up.
    if (i < cells.size()) ++i;  // the separator
    if (i == cells.size() && g.end + 1 == cells.size()) {
      // The last entry went up with nothing after it.
      Group& last = groups.back();
      // A separator needs a page on its right. With three cells a page and four entries, group 0-2
      // with separator 3 becomes 0-1, separator 2 and a new group holding 3.
      if (last.end - last.begin >= 2) {
        Group moved{last.end, last.end + 1};
        // The group is shortened before the push, which may move the vector's storage and leave
        // `last` dangling.
        --last.end;
        groups.push_back(moved);
      } else {
        // A group of one has no cell to spare, so it takes the last entry in and no separator is
        // needed.
        ++last.end;
      }
    }
  }
  return groups;
}

// The page a group of this level goes to: the root when it is alone.
uint32_t level_page(Database& db, size_t groups, uint32_t root, PageRole role, const Owner& owner) {
  return groups == 1 ? root : append_page(db, role, owner);
}

size_t room(const Database& db, uint32_t page, size_t limit, uint8_t type) {
  // On page 1 the file header comes off the room as well.
  size_t whole = usable_size(db.options) - header_offset(page) - btree_header_size(type);
  return std::min(whole, limit);
}

void build_table_tree(Database& db, uint32_t root, const std::vector<Row>& rows,
                      const Limits& limits, const Owner& owner) {
  int usable = usable_size(db.options);
  std::vector<CellPlan> cells;
  // The rows must already be in ascending rowid order. They are stored as given, and the last
  // rowid of a leaf becomes its key in the parent.
  for (const Row& row : rows)
    cells.push_back(
        table_leaf_plan(row.rowid, encoded_record(row.values, db.options.text_encoding), usable));
  std::vector<Group> groups = leaf_groups(cells, limits.leaf_bytes, limits.leaf_cells);
  // Page 1 has less room: a tree that is that one page must fit it.
  if (groups.size() == 1 && root == 1)
    groups = leaf_groups(cells, room(db, 1, limits.leaf_bytes, kTableLeaf), limits.leaf_cells);
  // An empty table still needs its root written as a leaf with no cells.
  if (groups.empty()) groups.push_back({0, 0});
  struct Node {
    // A finished page of the level below, with the largest rowid found under it.
    uint32_t page;
    int64_t key;
  };
  std::vector<Node> nodes;
  for (const Group& g : groups) {
    uint32_t page = level_page(db, groups.size(), root, PageRole::table_leaf, owner);
    std::vector<Bytes> out;
    // Overflow pages are appended as the cells are made, so a leaf's chains follow it in the file
    // before the next new leaf.
    for (size_t i = g.begin; i < g.end; ++i) out.push_back(emit_cell(db, cells[i], page, 0, owner));
    write_btree_page(db, page, kTableLeaf, out, 0);
    nodes.push_back({page, g.end > g.begin ? rows[g.end - 1].rowid : 0});
  }
  // Each pass builds the level above and ends when one group remains, which goes to the root. With
  // at most 2 interior cells, five leaves give pages of 3 and 2 children, then a root with one
  // cell and a right child. Groups of two or more make each level smaller.
  while (nodes.size() > 1) {
    std::vector<CellPlan> plans;
    for (const Node& n : nodes) plans.push_back(table_interior_plan(n.key));
    groups = child_groups(plans, limits.interior_bytes, limits.interior_cells);
    std::vector<Node> parents;
    for (const Group& g : groups) {
      uint32_t page = level_page(db, groups.size(), root, PageRole::table_interior, owner);
      std::vector<Bytes> out;
      // The last child gets no cell here, as it goes into the header as the right child.
      for (size_t i = g.begin; i + 1 < g.end; ++i)
        out.push_back(emit_cell(db, plans[i], page, nodes[i].page, owner));
      // The right child is included: its parent must be known too, or the pointer map would take
      // it for a root.
      for (size_t i = g.begin; i < g.end; ++i) db.info[nodes[i].page - 1].parent = page;
      write_btree_page(db, page, kTableInterior, out, nodes[g.end - 1].page);
      parents.push_back({page, nodes[g.end - 1].key});
    }
    nodes = parents;
  }
}

void build_index_tree(Database& db, uint32_t root, const std::vector<std::vector<Value>>& entries,
                      const Limits& limits, const Owner& owner) {
  int usable = usable_size(db.options);
  // Entries must come in key order. The payloads are kept because an entry that moves up is
  // planned again as an interior cell.
  std::vector<Bytes> payloads;
  for (const auto& e : entries) payloads.push_back(encoded_record(e, db.options.text_encoding));
  std::vector<CellPlan> cells;
  for (const Bytes& p : payloads) cells.push_back(index_plan(p, usable, false));
  std::vector<Group> groups = separated_groups(cells, limits.leaf_bytes, limits.leaf_cells);
  // An index without entries still gets an empty leaf as its root.
  if (groups.empty()) groups.push_back({0, 0});
  std::vector<uint32_t> children;
  std::vector<size_t> separators;  // entry numbers between consecutive children
  for (size_t k = 0; k < groups.size(); ++k) {
    const Group& g = groups[k];
    uint32_t page = level_page(db, groups.size(), root, PageRole::index_leaf, owner);
    std::vector<Bytes> out;
    for (size_t i = g.begin; i < g.end; ++i) out.push_back(emit_cell(db, cells[i], page, 0, owner));
    write_btree_page(db, page, kIndexLeaf, out, 0);
    children.push_back(page);
    // The entry between this leaf and the next was left out of both. It is stored only on an
    // interior page, so its overflow chain is written only there.
    if (k + 1 < groups.size()) separators.push_back(g.end);
  }
  // There is one child more than there are separators. Seven entries with two cells a leaf give
  // three leaves and separators 2 and 5, and the root then holds both cells with the third leaf on
  // its right.
  while (children.size() > 1) {
    std::vector<CellPlan> plans;
    for (size_t e : separators) plans.push_back(index_plan(payloads[e], usable, true));
    groups = separated_groups(plans, limits.interior_bytes, limits.interior_cells);
    std::vector<uint32_t> parents;
    std::vector<size_t> up;
    for (size_t k = 0; k < groups.size(); ++k) {
      const Group& g = groups[k];
      uint32_t page = level_page(db, groups.size(), root, PageRole::index_interior, owner);
      std::vector<Bytes> out;
      for (size_t i = g.begin; i < g.end; ++i)
        out.push_back(emit_cell(db, plans[i], page, children[i], owner));
      // This range includes g.end, the child to the right of the group's last cell.
      for (size_t i = g.begin; i <= g.end; ++i) db.info[children[i] - 1].parent = page;
      write_btree_page(db, page, kIndexInterior, out, children[g.end]);
      parents.push_back(page);
      // The separator between two pages of this level moves up in turn, still held as an entry
      // number so that its payload can be found.
      if (k + 1 < groups.size()) up.push_back(separators[g.end]);
    }
    children = parents;
    separators = up;
  }
}

const char* schema_type(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::index:
      return "index";
    case ObjectKind::view:
      return "view";
    case ObjectKind::trigger:
      return "trigger";
    // Object kinds without a case of their own, such as without_rowid, are listed as tables.
    default:
      return "table";
  }
}

// Views and triggers live only in their schema row and keep root page 0.
bool has_btree(ObjectKind kind) {
  return kind != ObjectKind::view && kind != ObjectKind::trigger;
}

Row schema_row(const BuiltObject& o, const std::optional<std::string>& sql) {
  // create_object replaces the root page by its position, values[3], so the column order matters
  // to it.
  return {o.schema_rowid,
          {text_value(schema_type(o.kind)), text_value(o.name), text_value(o.table),
           integer_value(o.root_page), sql ? text_value(*sql) : null_value()}};
}

Limits limits_for(const DatabaseOptions& o, const ObjectPlan* description) {
  Limits l;
  size_t usable = usable_size(o);
  // Measured for an ordinary page with an 8-byte leaf header. build_table_tree handles the smaller
  // page 1 through room().
  l.leaf_bytes = usable - 8;
  if (o.leaf_budget > 0) l.leaf_bytes = std::min<size_t>(l.leaf_bytes, o.leaf_budget);
  l.interior_bytes = usable - 12;
  // A limit set on the object wins over the database-wide one, and 0 in the description means it
  // sets none. The schema tree has no description and passes null.
  l.leaf_cells = description && description->max_cells_per_leaf ? description->max_cells_per_leaf
                                                                : o.max_cells_per_leaf;
  l.interior_cells = description && description->max_cells_per_interior
                         ? description->max_cells_per_interior
                         : o.max_cells_per_interior;
  return l;
}

void build_freelist(Database& db) {
  const FreelistPlan& f = db.options.freelist;
  int usable = usable_size(db.options);
  // A trunk is an array of 4-byte numbers whose first two are the next trunk and the leaf count,
  // so 4096 usable bytes leave room for 1022 leaves.
  uint32_t per_trunk = f.leaves_per_trunk > 0 ? f.leaves_per_trunk : usable / 4 - 2;
  std::vector<uint32_t> pages;
  for (uint32_t i = 0; i < f.pages; ++i) {
    uint32_t page = append_page(db, PageRole::freelist_leaf, {});
    if (i < f.images.size()) {
      Bytes image = f.images[i];
      // A supplied image is cut or padded with zeros, because a page must have exactly the page
      // size.
      image.resize(db.options.page_size, 0);
      db.pages[page - 1] = image;
    }
    pages.push_back(page);
  }
  uint32_t previous_trunk = 0;
  // Pages are taken in runs of one trunk and its leaves. Five pages with two leaves a trunk make
  // the first and fourth trunks, with leaves 2-3 and leaf 5.
  for (size_t at = 0; at < pages.size(); at += per_trunk + 1) {
    uint32_t trunk = pages[at];
    Bytes& image = db.pages[trunk - 1];
    size_t leaves = std::min<size_t>(per_trunk, pages.size() - at - 1);
    db.info[trunk - 1].role = PageRole::freelist_trunk;
    // Clears any link that a supplied image left in the first bytes. A following trunk fills it in
    // later.
    put_be32(image, 0, 0);
    put_be32(image, 4, static_cast<uint32_t>(leaves));
    for (size_t k = 0; k < leaves; ++k) put_be32(image, 8 + 4 * k, pages[at + 1 + k]);
    if (previous_trunk) put_be32(db.pages[previous_trunk - 1], 0, trunk);
    previous_trunk = trunk;
  }
  if (!pages.empty()) put_be32(db.pages[0], 32, pages[0]);
  // The count at offset 36 covers trunks as well as leaves.
  put_be32(db.pages[0], 36, static_cast<uint32_t>(pages.size()));
}

void write_header(Database& db) {
  const DatabaseOptions& o = db.options;
  // The freelist fields at 32 and 36 are not written here. build_freelist, free_page and
  // take_free_page maintain them, so rewriting the header after an edit doesn't lose them.
  Bytes& p = db.pages[0];
  Bytes magic = text_bytes("walscope test db");
  std::copy(magic.begin(), magic.end(), p.begin());
  // 65536 doesn't fit in two bytes and is stored as 1.
  put_be16(p, 16, o.page_size == 65536 ? 1 : static_cast<uint32_t>(o.page_size));
  p[18] = 2;  // log mode
  p[19] = 2;
  p[20] = static_cast<uint8_t>(o.reserved);
  p[21] = 64;
  p[22] = 32;
  p[23] = 32;
  put_be32(p, 24, o.change_counter);
  put_be32(p, 28, page_count(db));
  put_be32(p, 40, o.schema_cookie);
  put_be32(p, 44, 4);
  put_be32(p, 48, o.default_cache);
  // Stays 0 without auto_vacuum. The value comes from db.objects, so the object list must be up to
  // date before the header is written.
  uint32_t largest_root = 0;
  if (o.auto_vacuum)
    for (const BuiltObject& b : db.objects) largest_root = std::max(largest_root, b.root_page);
  put_be32(p, 52, largest_root);
  put_be32(p, 56, o.text_encoding);
  put_be32(p, 60, o.user_version);
  put_be32(p, 64, o.auto_vacuum && o.incremental_vacuum ? 1 : 0);
  put_be32(p, 68, o.application_id);
  put_be32(p, 92, o.change_counter);
  put_be32(p, 96, o.version_number);
}

// Entry types: 1 for a tree root, 5 for another tree page, 2 for a free page, 3 for the first
// overflow page of a cell and 4 for a later one. Other roles give 0.
uint8_t pointer_map_type(const Database& db, uint32_t page) {
  const PageInfo& i = db.info[page - 1];
  switch (i.role) {
    case PageRole::table_leaf:
    case PageRole::table_interior:
    case PageRole::index_leaf:
    case PageRole::index_interior:
      return i.parent == 0 ? 1 : 5;
    case PageRole::freelist_trunk:
    case PageRole::freelist_leaf:
      return 2;
    case PageRole::overflow:
      // An overflow page must have its parent set by now, as the parent's role decides between 3
      // and 4.
      return db.info[i.parent - 1].role == PageRole::overflow ? 4 : 3;
    default:
      return 0;
  }
}

// Every pointer-map entry rewritten from the pages' roles and parents;
// unchanged entries keep their bytes.
void write_pointer_maps(Database& db) {
  if (!db.options.auto_vacuum) return;
  int usable = usable_size(db.options);
  // Page 1 has no entry and page 2 is the first map, so the first mapped page is 3.
  for (uint32_t page = 3; page <= page_count(db); ++page) {
    if (is_special_page(db, page)) continue;
    uint32_t map = pointer_map_page_for(page, usable, db.options.page_size);
    // Entries are 5 bytes, a type and a parent. With 820-page runs, page 3 is at offset 0 of map 2
    // and page 823 at offset 0 of map 822.
    size_t at = 5 * (page - map - 1);
    uint8_t type = pointer_map_type(db, page);
    // Roots and free pages have no parent to record.
    uint32_t parent = type == 1 || type == 2 ? 0 : db.info[page - 1].parent;
    Bytes& image = db.pages[map - 1];
    Bytes before(image.begin() + at, image.begin() + at + 5);
    image[at] = type;
    put_be32(image, at + 1, parent);
    if (!std::equal(before.begin(), before.end(), image.begin() + at)) db.written.insert(map);
  }
}

Owner owner_of(const BuiltObject& o) {
  return {o.kind == ObjectKind::index ? OwnerKind::index : OwnerKind::table, o.name};
}

}  // namespace

Database build_database(const DatabaseOptions& options, const std::vector<ObjectPlan>& objects) {
  Database db;
  db.options = options;
  // The schema root must be the first page appended, so that it becomes page 1.
  append_page(db, PageRole::table_leaf, {OwnerKind::schema, ""});
  // All roots are reserved before a tree is filled. The schema rows can then name them, and the
  // roots lie together at the front of the file.
  for (size_t i = 0; i < objects.size(); ++i) {
    const ObjectPlan& s = objects[i];
    // An empty table name means the object's own name. Without a given rowid, the object's place
    // in the list counted from 1 is used.
    BuiltObject b{s.kind, s.name, s.table.empty() ? s.name : s.table, 0,
                  s.schema_rowid ? s.schema_rowid : static_cast<int64_t>(i + 1)};
    if (has_btree(s.kind)) {
      PageRole role = s.kind == ObjectKind::table ? PageRole::table_leaf : PageRole::index_leaf;
      b.root_page = append_page(db, role, owner_of(b));
    }
    db.objects.push_back(b);
  }
  std::vector<Row> schema_rows;
  for (size_t i = 0; i < objects.size(); ++i)
    schema_rows.push_back(schema_row(db.objects[i], objects[i].sql));
  // Given rowids can be in any order, but build_table_tree needs them ascending.
  std::sort(schema_rows.begin(), schema_rows.end(),
            [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
  build_table_tree(db, 1, schema_rows, limits_for(options, nullptr), {OwnerKind::schema, ""});
  for (size_t i = 0; i < objects.size(); ++i) {
    const BuiltObject& b = db.objects[i];
    Limits limits = limits_for(options, &objects[i]);
    if (b.kind == ObjectKind::table)
      build_table_tree(db, b.root_page, objects[i].rows, limits, owner_of(b));
    else if (has_btree(b.kind))
      build_index_tree(db, b.root_page, objects[i].entries, limits, owner_of(b));
  }
  // The freelist comes last so its pages end the file. The header then sees the final page count,
  // and the pointer maps see the final roles and parents.
  build_freelist(db);
  write_header(db);
  write_pointer_maps(db);
  // Building marks its pages as written; clearing the set leaves only later edits to be reported.
  db.written.clear();
  return db;
}

// ---- edits ----

namespace {

// The pages an edit touches, kept as they were so that only pages whose
// bytes change count as written.
struct Edit {
  Database& db;
  std::vector<std::pair<uint32_t, Bytes>> saved;
  // Call this before the first change to a page, because the copy made then is what finish()
  // compares with. Later calls keep that first copy. The reference holds only until the next
  // append_page.
  Bytes& page(uint32_t p) {
    bool known =
        std::any_of(saved.begin(), saved.end(), [&](const auto& s) { return s.first == p; });
    if (!known) saved.emplace_back(p, db.pages[p - 1]);
    return db.pages[p - 1];
  }
  void finish() {
    // Page 1 is saved before write_header changes it, so a changed header counts as a write.
    page(1);
    write_header(db);
    write_pointer_maps(db);
    for (const auto& [p, before] : saved)
      if (db.pages[p - 1] != before) db.written.insert(p);
  }
};

// Returns the number of bytes read, or 0 when the input ends inside the number. The bytes 0x81
// 0x00 give 1 * 128 + 0 = 128 with length 2.
size_t read_varint(const Bytes& b, size_t at, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < 9 && at + i < b.size(); ++i) {
    // The ninth byte adds all eight bits, which makes 8 * 7 + 8 = 64.
    if (i == 8) {
      value = (value << 8) | b[at + i];
      return 9;
    }
    value = (value << 7) | (b[at + i] & 0x7f);
    if (!(b[at + i] & 0x80)) return i + 1;
  }
  return 0;
}

// Where a cell's parts lie.
struct CellView {
  size_t offset = 0;
  size_t payload_at = 0;  // first local payload byte
  uint64_t payload = 0;   // whole payload size
  int64_t local = 0;
  int64_t rowid = 0;      // table cells
  uint32_t child = 0;     // interior cells
  uint32_t overflow = 0;  // first overflow page, 0 when none
  size_t size = 0;        // bytes the cell takes
};

struct PageView {
  size_t h = 0;
  uint8_t type = 0;
  uint32_t cells = 0;
};

// A copy of the header values: `cells` keeps the old count after the page changes, which drop_cell
// and insert_cell depend on when shifting pointers.
PageView view_page(const Database& db, uint32_t page) {
  const Bytes& p = db.pages[page - 1];
  size_t h = header_offset(page);
  return {h, p[h], get16(p, h + 3)};
}

// With i equal to the cell count this is the end of the pointer array, where the free gap begins.
size_t pointer_at(const PageView& v, uint32_t i) {
  return v.h + btree_header_size(v.type) + 2 * i;
}

CellView view_cell(const Database& db, uint32_t page, uint32_t i) {
  const Bytes& p = db.pages[page - 1];
  PageView v = view_page(db, page);
  CellView c;
  c.offset = get16(p, pointer_at(v, i));
  size_t at = c.offset;
  if (is_interior(v.type)) {
    c.child = get32(p, at);
    at += 4;
  }
  uint64_t value = 0;
  if (v.type == kTableInterior) {
    at += read_varint(p, at, value);
    c.rowid = static_cast<int64_t>(value);
    // The 4-byte minimum matches CellPlan::size, so freeing a cell returns exactly what was
    // reserved for it.
    c.size = std::max<size_t>(at - c.offset, 4);
    return c;
  }
  at += read_varint(p, at, c.payload);
  if (v.type == kTableLeaf) {
    at += read_varint(p, at, value);
    c.rowid = static_cast<int64_t>(value);
  }
  c.payload_at = at;
  // The same split as when the cell was planned. The stored payload size is enough to tell where
  // the local bytes end.
  c.local =
      local_payload(static_cast<int64_t>(c.payload), usable_size(db.options), v.type == kTableLeaf);
  at += c.local;
  if (c.local < static_cast<int64_t>(c.payload)) {
    c.overflow = get32(p, at);
    at += 4;
  }
  c.size = std::max<size_t>(at - c.offset, 4);
  return c;
}

Bytes cell_payload(const Database& db, uint32_t page, const CellView& c) {
  const Bytes& p = db.pages[page - 1];
  Bytes out(p.begin() + c.payload_at, p.begin() + c.payload_at + c.local);
  size_t per_page = usable_size(db.options) - 4;
  // Stops at link 0 or once the stated size is reached, so the unused tail of the last overflow
  // page is left out.
  for (uint32_t o = c.overflow; o && out.size() < c.payload; o = get32(db.pages[o - 1], 0)) {
    size_t n = std::min<size_t>(per_page, c.payload - out.size());
    out.insert(out.end(), db.pages[o - 1].begin() + 4, db.pages[o - 1].begin() + 4 + n);
  }
  return out;
}

uint32_t content_start(const Bytes& p, const PageView& v) {
  // The two-byte field can't hold 65536, which is stored as 0.
  uint32_t c = get16(p, v.h + 5);
  return c == 0 ? 65536 : c;
}

// Frees [start, start + size) the way the engine does: a freeblock of its
// own, merged with a freeblock it touches (fragments of up to 3 bytes
// between them rejoin), or the content area's start moved past it.
void free_space(Bytes& p, const PageView& v, uint32_t start, uint32_t size) {
  uint32_t end = start + size;
  uint32_t link = static_cast<uint32_t>(v.h + 1);  // where the pointer to `next` lies
  uint32_t next = get16(p, link);
  // Freeblocks are linked in ascending order. This walk ends with the neighbours on both sides of
  // the freed range, which are the only blocks it can merge with.
  while (next && next < start) {
    link = next;
    next = get16(p, next);
  }
  uint32_t fragments = 0;
  // Freeing 100 to 110 with a freeblock of 8 bytes at 112 takes in the 2 bytes between them and
  // ends at 120.
  if (next && end + 3 >= next) {
    fragments = next - end;
    end = next + get16(p, next + 2);
    next = get16(p, next);
  }
  // Only a link past the header field is a real freeblock that could lie just before the range.
  if (link > v.h + 1) {
    uint32_t link_end = link + get16(p, link + 2);
    if (link_end + 3 >= start) {
      fragments += start - link_end;
      start = link;
    }
  }
  // Stray bytes that rejoined a block must leave the fragment count, or free_bytes would count
  // them twice.
  p[v.h + 7] = static_cast<uint8_t>(p[v.h + 7] - fragments);
  // A range at the start of the content area is not kept as a freeblock: the gap grows over it and
  // the following block becomes the first.
  if (start <= content_start(p, v)) {
    put_be16(p, v.h + 1, next);
    put_be16(p, v.h + 5, end & 0xffff);
    return;
  }
  // Keep this order. After a merge with the block before, link equals start, so this line writes
  // the block's own address and the next one replaces it with the real link.
  put_be16(p, link, start);
  put_be16(p, start, next);
  put_be16(p, start + 2, end - start);
}

void drop_cell(Edit& e, uint32_t page, uint32_t i) {
  // The cell is measured first, since freeing its space overwrites its first bytes. Its overflow
  // chain isn't touched here; drop_cell_and_chain does that.
  CellView c = view_cell(e.db, page, i);
  Bytes& p = e.page(page);
  PageView v = view_page(e.db, page);
  free_space(p, v, static_cast<uint32_t>(c.offset), static_cast<uint32_t>(c.size));
  size_t at = pointer_at(v, i);
  // The later pointers move down by one place. The content of the other cells stays where it is.
  std::copy(p.begin() + at + 2, p.begin() + pointer_at(v, v.cells), p.begin() + at);
  put_be16(p, v.h + 3, v.cells - 1);
  // Without cells the page goes back to the state of a new one, with no freeblocks or fragments
  // and the whole area as gap.
  if (v.cells == 1) {
    std::fill(p.begin() + v.h + 1, p.begin() + v.h + 5, 0);
    p[v.h + 7] = 0;
    put_be16(p, v.h + 5, usable_size(e.db.options) & 0xffff);
  }
}

size_t free_bytes(const Bytes& p, const PageView& v) {
  // The gap between pointers and content, the fragments and the freeblocks. This is what
  // defragment can join into one piece, so allocate_cell may test against it.
  size_t total = content_start(p, v) - pointer_at(v, v.cells) + p[v.h + 7];
  for (uint32_t b = get16(p, v.h + 1); b; b = get16(p, b)) total += get16(p, b + 2);
  return total;
}

// Cells packed at the end of the page in pointer order, free space zeroed.
void defragment(Database& db, uint32_t page, Bytes& p, const PageView& v) {
  // The cells are copied out first, because packing them could overwrite one that hasn't been
  // moved yet. `p` must be the page that `page` names.
  std::vector<Bytes> cells;
  for (uint32_t i = 0; i < v.cells; ++i) {
    CellView c = view_cell(db, page, i);
    cells.emplace_back(p.begin() + c.offset, p.begin() + c.offset + c.size);
  }
  size_t top = usable_size(db.options);
  std::fill(p.begin() + pointer_at(v, v.cells), p.begin() + top, 0);
  for (uint32_t i = 0; i < v.cells; ++i) {
    top -= cells[i].size();
    std::copy(cells[i].begin(), cells[i].end(), p.begin() + top);
    put_be16(p, pointer_at(v, i), static_cast<uint32_t>(top));
  }
  put_be16(p, v.h + 1, 0);
  put_be16(p, v.h + 5, top & 0xffff);
  p[v.h + 7] = 0;
}

// A freeblock that holds `size` bytes, first fit: the end of a larger one,
// or the whole of one left with under 4 bytes (which become fragments).
uint32_t take_freeblock(Bytes& p, const PageView& v, uint32_t size) {
  uint32_t link = static_cast<uint32_t>(v.h + 1);
  for (uint32_t b = get16(p, link); b; link = b, b = get16(p, b)) {
    uint32_t have = get16(p, b + 2);
    if (have < size) continue;
    // Cutting from the end leaves the block's header and links in place. A block of 30 bytes at
    // 200 asked for 12 shrinks to 18 and gives out 218.
    if (have - size >= 4) {
      put_be16(p, b + 2, have - size);
      return b + have - size;
    }
    // Taking the whole block adds up to 3 fragment bytes, and the count may not pass 60. Returning
    // 0 makes allocate_cell use the gap or defragment.
    if (p[v.h + 7] > 57) return 0;
    put_be16(p, link, get16(p, b));
    p[v.h + 7] = static_cast<uint8_t>(p[v.h + 7] + have - size);
    return b;
  }
  return 0;
}

// Room for a cell of `size` bytes and its pointer; 0 when there is none.
uint32_t allocate_cell(Edit& e, uint32_t page, uint32_t size) {
  Bytes& p = e.page(page);
  PageView v = view_page(e.db, page);
  size_t gap = pointer_at(v, v.cells);
  // The extra 2 bytes are for the cell pointer. A refusal comes before any byte changes, so the
  // caller can simply give up.
  if (free_bytes(p, v) < size + 2) return 0;
  // A freeblock helps only if the pointer array can still grow by 2 bytes without running into the
  // content.
  if ((get16(p, v.h + 1) || p[v.h + 7]) && gap + 2 <= content_start(p, v)) {
    if (uint32_t at = take_freeblock(p, v, size)) return at;
  }
  // There is enough space in total but not in one piece. Packing keeps the cell count, so `v`
  // stays valid, and the content start is read again afterwards.
  if (gap + 2 + size > content_start(p, v)) defragment(e.db, page, p, v);
  uint32_t top = content_start(p, v) - size;
  put_be16(p, v.h + 5, top & 0xffff);
  return top;
}

bool insert_cell(Edit& e, uint32_t page, uint32_t i, const CellPlan& plan, uint32_t child,
                 const Owner& owner) {
  // Space is secured before emit_cell runs, so a cell that doesn't fit appends no overflow pages.
  uint32_t at = allocate_cell(e, page, static_cast<uint32_t>(plan.size()));
  if (!at) return false;
  Bytes cell = emit_cell(e.db, plan, page, child, owner);
  // Taken only now, because emit_cell may have appended pages and moved db.pages.
  Bytes& p = e.page(page);
  PageView v = view_page(e.db, page);
  std::copy(cell.begin(), cell.end(), p.begin() + at);
  size_t from = pointer_at(v, i);
  // Copied from the back because the ranges overlap. An i equal to the cell count moves nothing
  // and adds the cell at the end.
  std::copy_backward(p.begin() + from, p.begin() + pointer_at(v, v.cells),
                     p.begin() + pointer_at(v, v.cells) + 2);
  put_be16(p, from, at);
  put_be16(p, v.h + 3, v.cells + 1);
  return true;
}

// A freed page on the freelist, its bytes kept: a leaf of the first trunk
// while it has room, else the new first trunk.
void free_page(Edit& e, uint32_t page) {
  Bytes& first = e.page(1);
  uint32_t trunk = get32(first, 32);
  // Stops short of what a trunk could hold: 1016 leaves instead of 1022 with 4096 usable bytes.
  uint32_t limit = static_cast<uint32_t>(usable_size(e.db.options) / 4 - 8);
  PageInfo& info = e.db.info[page - 1];
  // The former owner is cleared so that drop_object and alter_object no longer match the page, and
  // parent 0 suits its pointer-map entry.
  info.owner_kind = OwnerKind::none;
  info.owner.clear();
  info.parent = 0;
  if (trunk && get32(e.db.pages[trunk - 1], 4) < limit) {
    Bytes& t = e.page(trunk);
    uint32_t leaves = get32(t, 4);
    put_be32(t, 8 + 4 * leaves, page);
    put_be32(t, 4, leaves + 1);
    info.role = PageRole::freelist_leaf;
  } else {
    // Only the first 8 bytes change when the page becomes a trunk. A page that becomes a leaf
    // isn't written at all.
    Bytes& p = e.page(page);
    put_be32(p, 0, trunk);
    put_be32(p, 4, 0);
    put_be32(first, 32, page);
    info.role = PageRole::freelist_trunk;
  }
  put_be32(first, 36, get32(first, 36) + 1);
}

void free_chain(Edit& e, uint32_t first) {
  // The links are collected first, because a freed page that becomes a trunk has its first 4 bytes
  // overwritten. The size limit ends a chain that loops.
  std::vector<uint32_t> chain;
  for (uint32_t o = first; o && chain.size() < e.db.pages.size(); o = get32(e.db.pages[o - 1], 0))
    chain.push_back(o);
  for (uint32_t o : chain) free_page(e, o);
}

// The pointer leads into db.objects and is lost when an object is added or erased.
const BuiltObject* find_object(const Database& db, const std::string& name) {
  for (const BuiltObject& o : db.objects)
    if (o.name == name) return &o;
  return nullptr;
}

// Where a search ended. Page 0 means that no leaf was reached.
struct Spot {
  uint32_t page = 0;
  uint32_t index = 0;  // the cell, or where it would go
  bool found = false;
};

Spot find_rowid(const Database& db, uint32_t root, int64_t rowid) {
  uint32_t page = root;
  // The depth limit ends the search if child pointers form a loop.
  for (size_t depth = 0; depth < 64; ++depth) {
    PageView v = view_page(db, page);
    uint32_t i = 0;
    while (i < v.cells && view_cell(db, page, i).rowid < rowid) ++i;
    if (v.type == kTableLeaf)
      return {page, i, i < v.cells && view_cell(db, page, i).rowid == rowid};
    // A cell's key is the largest rowid in its child, so the first key not below the target leads
    // to it. A target above all keys goes to the right child.
    page = i < v.cells ? view_cell(db, page, i).child : get32(db.pages[page - 1], v.h + 8);
  }
  return {};
}

struct Field {
  uint64_t type = 0;
  Bytes body;
};

std::vector<Field> decode_record(const Bytes& payload) {
  std::vector<Field> out;
  uint64_t header = 0;
  size_t at = read_varint(payload, 0, header);
  // The header size includes its own varint, so it is also the offset of the first body.
  size_t body = header;
  while (at < header && at < payload.size()) {
    Field f;
    at += read_varint(payload, at, f.type);
    static const size_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
    // One formula serves blobs and text, as the odd type rounds down: 16 and 17 both give 2 bytes.
    size_t n = f.type >= 12 ? (f.type - 12) / 2 : kSizes[f.type];
    // A field is cut where the payload ends.
    n = std::min(n, payload.size() - std::min(body, payload.size()));
    f.body.assign(payload.begin() + body, payload.begin() + body + n);
    body += n;
    out.push_back(f);
  }
  return out;
}

// Classes in sort order: null, number, text, blob. compare_records looks at the values only when
// the classes match.
int value_class(uint64_t type) {
  if (type == 0) return 0;
  if (type <= 9) return 1;
  return type % 2 ? 2 : 3;
}

double number_of(const Field& f) {
  // Types 8 and 9 are the numbers 0 and 1 and have no body.
  if (f.type == 8) return 0;
  if (f.type == 9) return 1;
  uint64_t bits = 0;
  for (uint8_t b : f.body) bits = (bits << 8) | b;
  if (f.type == 7) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  // Shifting up and back down extends the sign, so the single byte 0xff with a shift of 56 becomes
  // -1.
  int shift = 64 - 8 * static_cast<int>(f.body.size());
  return static_cast<double>(static_cast<int64_t>(bits << shift) >> shift);
}

// Records in key order as the binary collation orders them.
int compare_records(const Bytes& a, const Bytes& b) {
  std::vector<Field> x = decode_record(a), y = decode_record(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    int cx = value_class(x[i].type), cy = value_class(y[i].type);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 1) {
      double nx = number_of(x[i]), ny = number_of(y[i]);
      if (nx != ny) return nx < ny ? -1 : 1;
    } else if (cx > 1 && x[i].body != y[i].body) {
      return x[i].body < y[i].body ? -1 : 1;
    }
  }
  // If the shared fields are equal, the record with fewer fields sorts first.
  return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

Spot find_entry(const Database& db, uint32_t root, const Bytes& entry) {
  uint32_t page = root;
  for (size_t depth = 0; depth < 64; ++depth) {
    PageView v = view_page(db, page);
    uint32_t i = 0;
    // Starts as 1 so that a page without cells counts as "entry is larger": not found, or on to
    // the right child.
    int order = 1;
    for (; i < v.cells; ++i) {
      order = compare_records(entry, cell_payload(db, page, view_cell(db, page, i)));
      if (order <= 0) break;
    }
    // Entries also live on interior pages, so a match can end the search above the leaves. A miss
    // always ends on a leaf, which is where insert_entry puts the new cell.
    if (order == 0 || v.type == kIndexLeaf) return {page, i, order == 0};
    page = i < v.cells ? view_cell(db, page, i).child : get32(db.pages[page - 1], v.h + 8);
  }
  return {};
}

void drop_cell_and_chain(Edit& e, uint32_t page, uint32_t i) {
  CellView c = view_cell(e.db, page, i);
  if (c.overflow) free_chain(e, c.overflow);
  drop_cell(e, page, i);
}

// The same payload size: local bytes and overflow pages overwritten.
void overwrite_payload(Edit& e, uint32_t page, const CellView& c, const Bytes& payload) {
  // Compares before asking for the page, so an overflow page with equal bytes is neither saved nor
  // reported as written.
  auto store = [&](uint32_t p, size_t at, size_t from, size_t n) {
    const Bytes& now = e.db.pages[p - 1];
    if (!std::equal(payload.begin() + from, payload.begin() + from + n, now.begin() + at))
      std::copy(payload.begin() + from, payload.begin() + from + n, e.page(p).begin() + at);
  };
  store(page, c.payload_at, 0, c.local);
  size_t done = c.local, per_page = usable_size(e.db.options) - 4;
  // The chain's links stay as they are; an equal payload size means the same number of pages.
  for (uint32_t o = c.overflow; o && done < payload.size(); o = get32(e.db.pages[o - 1], 0)) {
    size_t n = std::min(per_page, payload.size() - done);
    store(o, 4, done, n);
    done += n;
  }
}

bool table_object(const Database& db, const std::string& name, uint32_t& root, Owner& owner) {
  const BuiltObject* o = find_object(db, name);
  if (!o || o->kind != ObjectKind::table) return false;
  root = o->root_page;
  owner = owner_of(*o);
  return true;
}

// Indexes and without_rowid tables both keep their entries in index trees, so one pair of entry
// functions serves both.
bool entry_object(const Database& db, const std::string& name, uint32_t& root, Owner& owner) {
  const BuiltObject* o = find_object(db, name);
  if (!o || (o->kind != ObjectKind::index && o->kind != ObjectKind::without_rowid)) return false;
  root = o->root_page;
  owner = owner_of(*o);
  return true;
}

bool insert_table_row(Database& db, uint32_t root, const Row& row, const Owner& owner) {
  Spot s = find_rowid(db, root, row.rowid);
  if (!root || !s.page || s.found) return false;
  CellPlan plan = table_leaf_plan(row.rowid, encoded_record(row.values, db.options.text_encoding),
                                  usable_size(db.options));
  Edit e{db, {}};
  // Pages are not split here: a full leaf makes the insert fail with its bytes unchanged.
  if (!insert_cell(e, s.page, s.index, plan, 0, owner)) return false;
  e.finish();
  return true;
}

// The pages from the root down the right-most children to the last leaf.
std::vector<uint32_t> rightmost_path(const Database& db, uint32_t root) {
  std::vector<uint32_t> path{root};
  for (size_t depth = 0; depth < 64; ++depth) {
    PageView v = view_page(db, path.back());
    if (v.type != kTableInterior) break;
    path.push_back(get32(db.pages[path.back() - 1], v.h + 8));
  }
  return path;
}

int64_t last_rowid(const Database& db, uint32_t page) {
  PageView v = view_page(db, page);
  // An empty leaf reports 0, so append_table_row accepts only positive rowids there.
  return v.cells == 0 ? 0 : view_cell(db, page, v.cells - 1).rowid;
}

void set_right_child(Edit& e, uint32_t page, uint32_t child) {
  PageView v = view_page(e.db, page);
  put_be32(e.page(page), v.h + 8, child);
}

// A full root keeps its page number: its bytes move to a new page, the root
// becoming an interior page over that page alone.
uint32_t deepen_root(Edit& e, uint32_t root, const Owner& owner) {
  uint32_t child = append_page(e.db, e.db.info[root - 1].role, owner);
  // The bytes fit unchanged because the root is never page 1 here, where the header would start at
  // another offset. append_table_row refuses that root.
  e.db.pages[child - 1] = e.page(root);
  write_btree_page(e.db, root, kTableInterior, {}, child);
  return child;
}

// A row past every rowid: into the last leaf while it has room, else into a
// new last leaf hung on the parent with a divider cell, new interior pages
// added up the right edge where the parents are full and the root deepened
// when it is (as the engine's quick balance does for appends).
bool append_table_row(Database& db, uint32_t root, const Row& row, const Owner& owner) {
  if (!root || root == 1) return false;
  std::vector<uint32_t> path = rightmost_path(db, root);
  if (view_page(db, path.back()).type != kTableLeaf || last_rowid(db, path.back()) >= row.rowid)
    return false;
  CellPlan plan = table_leaf_plan(row.rowid, encoded_record(row.values, db.options.text_encoding),
                                  usable_size(db.options));
  Edit e{db, {}};
  if (!insert_cell(e, path.back(), view_page(db, path.back()).cells, plan, 0, owner)) {
    // The old last leaf loses its place as right child and gets a cell with its largest rowid as
    // key.
    int64_t divider = last_rowid(db, path.back());
    uint32_t node = append_page(db, PageRole::table_leaf, owner);
    write_btree_page(db, node, kTableLeaf, {emit_cell(db, plan, node, 0, owner)}, 0);
    size_t c = path.size() - 1;
    // Climbs until a parent has room for the divider. path[c] moves from right child to that new
    // cell, and `node`, the new right edge, takes its place.
    for (; c > 0; --c) {
      uint32_t parent = path[c - 1];
      if (insert_cell(e, parent, view_page(db, parent).cells, table_interior_plan(divider), path[c],
                      owner)) {
        set_right_child(e, parent, node);
        break;
      }
      // A full parent gets no cell. A new interior page without cells is put over `node` instead,
      // and the climb goes on with that page.
      uint32_t above = append_page(db, PageRole::table_interior, owner);
      write_btree_page(db, above, kTableInterior, {}, node);
      node = above;
    }
    // Reached with c at 0 only when no parent had room or the root is a leaf. The root then gets
    // one cell for its moved content and the new edge as right child.
    if (c == 0) {
      uint32_t moved = deepen_root(e, root, owner);
      if (!insert_cell(e, root, 0, table_interior_plan(divider), moved, owner)) return false;
      set_right_child(e, root, node);
    }
  }
  e.finish();
  return true;
}

bool delete_table_row(Database& db, uint32_t root, int64_t rowid) {
  Spot s = find_rowid(db, root, rowid);
  if (!root || !s.found) return false;
  Edit e{db, {}};
  // Pages are not merged. A leaf that loses its last row stays in the tree, empty.
  drop_cell_and_chain(e, s.page, s.index);
  e.finish();
  return true;
}

bool update_table_row(Database& db, uint32_t root, const Row& row, const Owner& owner) {
  Spot s = find_rowid(db, root, row.rowid);
  if (!root || !s.found) return false;
  Bytes payload = encoded_record(row.values, db.options.text_encoding);
  CellView old = view_cell(db, s.page, s.index);
  Edit e{db, {}};
  // An equal payload size lets the cell and its overflow pages stay where they are.
  if (old.payload == payload.size()) {
    overwrite_payload(e, s.page, old, payload);
    e.finish();
    return true;
  }
  CellPlan plan = table_leaf_plan(row.rowid, payload, usable_size(db.options));
  PageView v = view_page(db, s.page);
  // Tested before the old cell is dropped, so a row that can't grow is left whole. The old
  // pointer's 2 bytes are reused and needn't be counted.
  if (free_bytes(db.pages[s.page - 1], v) + old.size < plan.size()) return false;
  drop_cell_and_chain(e, s.page, s.index);
  insert_cell(e, s.page, s.index, plan, 0, owner);
  e.finish();
  return true;
}

}  // namespace

bool delete_row(Database& db, const std::string& table, int64_t rowid) {
  uint32_t root = 0;
  Owner owner;
  return table_object(db, table, root, owner) && delete_table_row(db, root, rowid);
}

bool update_row(Database& db, const std::string& table, const Row& row) {
  uint32_t root = 0;
  Owner owner;
  return table_object(db, table, root, owner) && update_table_row(db, root, row, owner);
}

// Places the row anywhere in rowid order but fails if its leaf is full. append_row grows the tree
// but only takes rowids past the last.
bool insert_row(Database& db, const std::string& table, const Row& row) {
  uint32_t root = 0;
  Owner owner;
  return table_object(db, table, root, owner) && insert_table_row(db, root, row, owner);
}

bool append_row(Database& db, const std::string& table, const Row& row) {
  uint32_t root = 0;
  Owner owner;
  return table_object(db, table, root, owner) && append_table_row(db, root, row, owner);
}

bool delete_entry(Database& db, const std::string& name, const std::vector<Value>& entry) {
  uint32_t root = 0;
  Owner owner;
  if (!entry_object(db, name, root, owner)) return false;
  Spot s = find_entry(db, root, encoded_record(entry, db.options.text_encoding));
  // An entry on an interior page also separates two children, so only leaf entries can be deleted.
  if (!s.found || view_page(db, s.page).type != kIndexLeaf) return false;
  Edit e{db, {}};
  drop_cell_and_chain(e, s.page, s.index);
  e.finish();
  return true;
}

bool insert_entry(Database& db, const std::string& name, const std::vector<Value>& entry) {
  uint32_t root = 0;
  Owner owner;
  if (!entry_object(db, name, root, owner)) return false;
  Bytes payload = encoded_record(entry, db.options.text_encoding);
  Spot s = find_entry(db, root, payload);
  if (s.found || !s.page) return false;
  Edit e{db, {}};
  if (!insert_cell(e, s.page, s.index, index_plan(payload, usable_size(db.options), false), 0,
                   owner))
    return false;
  e.finish();
  return true;
}

namespace {

// One more than the largest rowid in use, or 1 when there are no objects. Gaps left by dropped
// objects are not filled.
int64_t next_schema_rowid(const Database& db) {
  int64_t top = 0;
  for (const BuiltObject& o : db.objects) top = std::max(top, o.schema_rowid);
  return top + 1;
}

}  // namespace

// The freelist's first page taken for reuse, as the engine hands out a
// freed page: the first trunk's last leaf, or the trunk itself when it has
// none. 0 when the freelist is empty.
uint32_t take_free_page(Edit& e) {
  Bytes& first = e.page(1);
  uint32_t trunk = get32(first, 32);
  if (!trunk) return 0;
  Bytes& t = e.page(trunk);
  uint32_t leaves = get32(t, 4);
  uint32_t page = trunk;
  if (leaves) {
    page = get32(t, 8 + 4 * (leaves - 1));
    put_be32(t, 8 + 4 * (leaves - 1), 0);
    put_be32(t, 4, leaves - 1);
  } else {
    // A trunk without leaves is used up itself, so the next trunk becomes the first.
    put_be32(first, 32, get32(t, 0));
  }
  put_be32(first, 36, get32(first, 36) - 1);
  e.db.written.insert(page);
  return page;
}

bool create_object(Database& db, const ObjectPlan& object, bool reuse_free_page) {
  // Reuse does not keep a pointer map.
  if (find_object(db, object.name) || (reuse_free_page && db.options.auto_vacuum)) return false;
  BuiltObject b{object.kind, object.name, object.table.empty() ? object.name : object.table, 0,
                object.schema_rowid ? object.schema_rowid : next_schema_rowid(db)};
  Row row = schema_row(b, object.sql);
  // A provisional root number gives the row a realistic size, so the schema leaf's room can be
  // checked before pages are added.
  row.values[3] = integer_value(has_btree(b.kind) ? page_count(db) + 1 : 0);
  Spot s = find_rowid(db, 1, b.schema_rowid);
  CellPlan plan =
      table_leaf_plan(b.schema_rowid, encoded_record(row.values, db.options.text_encoding),
                      usable_size(db.options));
  if (!s.page || s.found ||
      free_bytes(db.pages[s.page - 1], view_page(db, s.page)) < plan.size() + 2)
    return false;
  if (has_btree(b.kind)) {
    PageRole role = b.kind == ObjectKind::table ? PageRole::table_leaf : PageRole::index_leaf;
    Edit e{db, {}};
    b.root_page = reuse_free_page ? take_free_page(e) : 0;
    if (b.root_page)
      db.info[b.root_page - 1] = {role, owner_of(b).kind, owner_of(b).name, 0};
    else
      b.root_page = append_page(db, role, owner_of(b));
    // The root is known only now, since append_page may have skipped special pages or a free page
    // was reused.
    row.values[3] = integer_value(b.root_page);
    Limits limits = limits_for(db.options, &object);
    if (b.kind == ObjectKind::table)
      build_table_tree(db, b.root_page, object.rows, limits, owner_of(b));
    else
      build_index_tree(db, b.root_page, object.entries, limits, owner_of(b));
  }
  db.objects.push_back(b);
  // Raised before the row goes in, because insert_table_row ends with finish(), which writes the
  // cookie to the header.
  db.options.schema_cookie += 1;
  return insert_table_row(db, 1, row, {OwnerKind::schema, ""});
}

bool drop_object(Database& db, const std::string& name) {
  const BuiltObject* o = find_object(db, name);
  if (!o) return false;
  // A copy, because the erase below invalidates the pointer.
  BuiltObject gone = *o;
  db.objects.erase(db.objects.begin() + (o - db.objects.data()));
  db.options.schema_cookie += 1;
  delete_table_row(db, 1, gone.schema_rowid);
  Edit e{db, {}};
  // Pages are found by owner instead of by walking the tree, which covers overflow pages too.
  // Indexes on a dropped table have their own name as owner and stay.
  if (has_btree(gone.kind))
    for (uint32_t p = 1; p <= page_count(db); ++p) {
      const PageInfo& i = db.info[p - 1];
      if (i.owner == gone.name && i.owner_kind == owner_of(gone).kind) free_page(e, p);
    }
  e.finish();
  return true;
}

bool alter_object(Database& db, const std::string& name, const std::string& new_name,
                  const std::string& new_sql) {
  const BuiltObject* found = find_object(db, name);
  if (!found) return false;
  BuiltObject& o = db.objects[found - db.objects.data()];
  // An index keeps the name of the table it belongs to.
  if (o.kind != ObjectKind::index) o.table = new_name;
  o.name = new_name;
  // Page owners follow the new name; otherwise a later drop_object would not find the pages.
  for (PageInfo& i : db.info)
    if (i.owner == name && i.owner_kind == owner_of(o).kind) i.owner = new_name;
  db.options.schema_cookie += 1;
  return update_table_row(db, 1, schema_row(o, new_sql), {OwnerKind::schema, ""});
}

void append_free_pages(Database& db, uint32_t count) {
  Edit e{db, {}};
  // The page is appended before free_page starts, so the references free_page holds stay valid
  // while it works.
  for (uint32_t i = 0; i < count; ++i) free_page(e, append_page(db, PageRole::freelist_leaf, {}));
  e.finish();
}

// Compares contents, so a page rewritten with the same bytes isn't listed. A page that exists on
// only one side is.
std::vector<uint32_t> changed_pages(const Database& before, const Database& after) {
  std::vector<uint32_t> out;
  size_t n = std::max(before.pages.size(), after.pages.size());
  for (size_t i = 0; i < n; ++i)
    if (i >= before.pages.size() || i >= after.pages.size() || before.pages[i] != after.pages[i])
      out.push_back(static_cast<uint32_t>(i + 1));
  return out;
}

// Empties the set, so each call reports only what was written since the last one.
std::vector<uint32_t> take_written_pages(Database& db) {
  std::vector<uint32_t> out(db.written.begin(), db.written.end());
  db.written.clear();
  return out;
}

void add_transaction(Log& log, const Database& db, const std::vector<uint32_t>& pages,
                     bool commit) {
  for (size_t k = 0; k < pages.size(); ++k) {
    // Only the last frame of a committed transaction carries the page count; the others carry 0.
    // Pages 1 and 5 give 0 and then the count. An empty list adds no frame, even with commit set.
    bool last = commit && k + 1 == pages.size();
    add_frame(log, {pages[k], last ? page_count(db) : 0}, db.pages[pages[k] - 1]);
  }
}

}  // namespace fixture
