#include "decode/changes.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "decode/affinity.h"
#include "decode/btree_walk.h"
#include "decode/cell.h"
#include "decode/table_row.h"
#include "decode/text_encoding.h"
#include "io/block_reader.h"
#include "io/format.h"

namespace walscope {
namespace {

constexpr int kMaxTreeDepth = 64;  // a sound tree of 2^32 pages is far shallower

using PageHash = std::unordered_set<uint32_t>;

bool contains(const PageHash& set, uint32_t page) {
  return set.find(page) != set.end();
}

// ---- b-tree pages

struct TreePage {
  PageView view;
  int cells_at = 0;
  int cells = 0;
  uint32_t right_child = 0;
  bool interior = false;
  bool index = false;  // an index b-tree page (a WITHOUT ROWID table's)
};

bool parse_tree_page(Block image, uint32_t page, int usable, TreePage& out) {
  out.view = PageView();
  out.view.image = std::move(image);
  int at = page == 1 ? kFileHeaderPrefix : 0;
  if (at + kInteriorHeaderSize > usable) return false;
  uint8_t type = image_byte(out.view, at);
  if (type != kIndexInterior && type != kTableInterior && type != kIndexLeaf && type != kTableLeaf)
    return false;
  out.view.type = type;
  out.interior = type == kIndexInterior || type == kTableInterior;
  out.index = type == kIndexInterior || type == kIndexLeaf;
  out.cells_at = at + (out.interior ? kInteriorHeaderSize : kLeafHeaderSize);
  out.cells = std::min(image_be16(out.view, at + 3), std::max(0, (usable - out.cells_at) / 2));
  out.view.cell_count = out.cells;
  out.right_child = out.interior ? image_be32(out.view, at + 8) : 0;
  return true;
}

// Cell i when it lies wholly within the page's usable part.
bool tree_cell(const TreePage& p, int i, int usable, CellLayout& layout) {
  int64_t offset = image_be16(p.view, p.cells_at + 2 * int64_t{i});
  return decode_cell_in_page(p.view, offset, p.cells_at + 2 * int64_t{p.cells}, usable, layout);
}

// One side of a comparison: a snapshot, with the pages whose state it
// cannot know read as missing.
// The frames of the transaction being compared, read in one piece: the
// new side's pages come from there.
struct FrameBuffer {
  LogFile log;
  int first = 0;
  int last = -1;
  std::unique_ptr<uint8_t[]> bytes;
  int64_t capacity = 0;
};

constexpr int64_t kFrameBufferLimit = int64_t{64} << 20;

// Kept from one transaction to the next, growing to the largest.
void fill_frame_buffer(FrameBuffer& buffer, const LogFile& log, int first, int last) {
  buffer.log = log;
  buffer.first = 0;
  buffer.last = -1;
  int64_t frame_bytes = int64_t{log.page_size} + kFrameHeaderSize;
  int64_t size = (int64_t{last} - first + 1) * frame_bytes;
  if (size <= 0 || size > kFrameBufferLimit) return;
  if (size > buffer.capacity) {
    buffer.capacity = 0;
    buffer.bytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!buffer.bytes) return;  // pages are then read one by one
    buffer.capacity = size;
  }
  read_log_or_zeros(log, buffer.bytes.get(), static_cast<size_t>(size), frame_offset(log, first));
  buffer.first = first;
  buffer.last = last;
}

// Earlier images of the pages a transaction writes, keyed by where they
// come from (a frame, or frame 0 for the database file), read ahead on a
// second thread while the transaction before it is compared. The bytes at
// a source never change, so a hit is right whichever side asks.
struct StoredPage {
  uint32_t page = 0;
  int frame = 0;
  bool ok = false;  // the read gave the whole page
};

bool stored_less(const StoredPage& a, const StoredPage& b) {
  return a.page != b.page ? a.page < b.page : a.frame < b.frame;
}

struct PageStore {
  LogFile log;
  std::vector<StoredPage> pages;  // sorted by page, then frame
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;  // pages there is room for
  const DatabaseFile* db = nullptr;
};

// Room for `count` pages; false (the store left empty) when memory is short,
// as the pages are then read one by one.
bool reserve_store(PageStore& store, size_t count) {
  if (count <= store.capacity) return true;
  store.capacity = 0;
  store.bytes.reset(new (std::nothrow) uint8_t[count * static_cast<size_t>(store.log.page_size)]);
  if (!store.bytes) return false;
  store.capacity = count;
  return true;
}

void fill_store(PageStore& store) {
  int page_size = store.log.page_size;
  size_t size = static_cast<size_t>(page_size);
  for (size_t i = 0; i < store.pages.size(); ++i) {
    StoredPage& p = store.pages[i];
    uint8_t* into = store.bytes.get() + i * size;
    if (p.frame > 0) {
      read_frame_image_into(store.log, p.frame, into);
      p.ok = true;
    } else {
      p.ok =
          store.db && read_database_file(*store.db, into, size, (int64_t{p.page} - 1) * page_size);
    }
  }
}

uint8_t* stored_image(const PageStore& store, uint32_t page, int frame) {
  StoredPage key;
  key.page = page;
  key.frame = frame;
  auto at = std::lower_bound(store.pages.begin(), store.pages.end(), key, stored_less);
  if (at == store.pages.end() || at->page != page || at->frame != frame || !at->ok) return nullptr;
  return store.bytes.get() +
         static_cast<size_t>(at - store.pages.begin()) * static_cast<size_t>(store.log.page_size);
}

// A page of the read-ahead buffers, filled on the other thread, is brought
// into this processor's cache in one sweep: read cell by cell, each line
// would wait on its own.
Block borrowed_page(uint8_t* image, int page_size) {
  for (int at = 0; at < page_size; at += 64) __builtin_prefetch(image + at);
  return borrowed_block(image, page_size);
}

struct Side {
  const Snapshot* snapshot = nullptr;
  const PageHash* unknown = nullptr;
  const FrameBuffer* frames = nullptr;
  const PageStore* store = nullptr;
};

// The page from the store when it holds the page's source.
bool stored_page(const Side& side, uint32_t page, SnapshotPage& out, bool& done) {
  done = false;
  if (!side.store || side.store->pages.empty()) return true;
  int frame = 0;
  PageOrigin origin = snapshot_origin(*side.snapshot, page, frame);
  if (origin == PageOrigin::missing) return true;
  uint8_t* image = stored_image(*side.store, page, frame);
  if (!image) return true;
  done = true;
  out.origin = origin;
  out.frame = frame;
  out.image = borrowed_page(image, side.store->log.page_size);
  return true;
}

// The page from the frame buffer when its frame lies there.
bool buffered_page(const Side& side, uint32_t page, SnapshotPage& out, bool& done) {
  done = false;
  if (!side.frames || side.frames->last < side.frames->first) return true;
  int frame = 0;
  if (snapshot_origin(*side.snapshot, page, frame) != PageOrigin::frame ||
      frame < side.frames->first || frame > side.frames->last)
    return true;
  done = true;
  out.origin = PageOrigin::frame;
  out.frame = frame;
  int page_size = side.frames->log.page_size;
  int64_t at = (int64_t{frame} - side.frames->first) * (int64_t{page_size} + kFrameHeaderSize);
  out.image = borrowed_page(side.frames->bytes.get() + at + kFrameHeaderSize, page_size);
  return true;
}

// False when memory ran out; `found` false for a missing page and for one
// that is no b-tree page of the kind wanted (index: 1, table: 0, any: -1).
bool read_tree_page(const Side& side, uint32_t page, int kind, TreePage& out, bool& found,
                    bool& missing) {
  found = false;
  missing = false;
  if (side.unknown && contains(*side.unknown, page)) {
    missing = true;
    return true;
  }
  SnapshotPage read;
  bool buffered = false;
  if (!buffered_page(side, page, read, buffered)) return false;
  if (!buffered && !stored_page(side, page, read, buffered)) return false;
  if (!buffered && !snapshot_read(*side.snapshot, page, read)) return false;
  if (read.origin == PageOrigin::missing) {
    missing = true;
    return true;
  }
  found = parse_tree_page(std::move(read.image), page, side.snapshot->usable_size, out) &&
          (kind < 0 || out.index == (kind == 1));
  return true;
}

std::vector<uint32_t> children_of(const TreePage& p, int usable) {
  std::vector<uint32_t> children;
  for (int i = 0; i < p.cells; ++i) {
    CellLayout layout;
    if (tree_cell(p, i, usable, layout) && layout.has_left_child)
      children.push_back(static_cast<uint32_t>(layout.left_child));
  }
  children.push_back(p.right_child);
  return children;
}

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

void add_row_page(TreeScan& scan, uint32_t page) {
  if (scan.row_set.insert(page).second) scan.row_pages.push_back(page);
}

// A tree's pages are all of one depth: the first child that can be read
// tells whether the children are leaves, so leaves are read only when they
// are to be compared.
bool children_are_leaves(const Side& side, const std::vector<uint32_t>& children, int kind,
                         bool& leaves) {
  leaves = true;
  for (uint32_t child : children) {
    TreePage p;
    bool found = false, missing = false;
    if (!read_tree_page(side, child, kind, p, found, missing)) return false;
    if (found) {
      leaves = !p.interior;
      return true;
    }
  }
  return true;
}

struct ScanItem {
  uint32_t page;
  int depth;
};

// Every interior page of the tree at `root` is read. Row pages (leaves, and
// the interior pages of an index b-tree) are kept when written, when a
// written overflow page leads back to them, or, with `all`, always.
// `classified` gains the written pages met as pages of the tree.
bool scan_tree(const Side& side, uint32_t root, int kind, const Written& w, bool all,
               PageHash* classified, TreeScan& out) {
  std::vector<ScanItem> stack{{root, 0}};
  PageHash visited;
  int usable = side.snapshot->usable_size;
  while (!stack.empty()) {
    ScanItem item = stack.back();
    stack.pop_back();
    if (item.depth > kMaxTreeDepth || !visited.insert(item.page).second) continue;
    TreePage p;
    bool found = false, missing = false;
    if (!read_tree_page(side, item.page, kind, p, found, missing)) return false;
    out.missing |= missing;
    if (!found) continue;
    kind = p.index ? 1 : 0;
    bool written = contains(w.pages, item.page);
    if (written && classified) classified->insert(item.page);
    bool keep = all || written || contains(w.owners, item.page);
    if (!p.interior || p.index) {
      if (keep) add_row_page(out, item.page);
      if (!p.interior) continue;
    }
    std::vector<uint32_t> children = children_of(p, usable);
    for (uint32_t child : children) {
      if (written && !contains(w.pages, child)) out.candidates.push_back(child);
    }
    bool leaves = false;
    if (!all && !children_are_leaves(side, children, kind, leaves)) return false;
    if (!leaves) {
      for (size_t i = children.size(); i-- > 0;) stack.push_back({children[i], item.depth + 1});
      continue;
    }
    for (uint32_t child : children) {
      bool child_written = contains(w.pages, child);
      if (child_written && classified) classified->insert(child);
      if (child_written || contains(w.owners, child)) add_row_page(out, child);
    }
  }
  return true;
}

// The interior pages of a tree and their children, kept from one
// transaction to the next: a tree whose interior pages a transaction does
// not write keeps its shape, and is then not read again.
struct ShapeNode {
  uint32_t page = 0;
  bool index = false;          // an index b-tree's interior page: its cells are rows
  bool leaf_children = false;  // its children are leaves
};

struct TreeShape {
  int commit = -1;  // the applied state it was read from
  uint32_t root = 0;
  int kind = -1;
  bool root_leaf = false;  // the root was read and is a leaf
  bool missing = false;    // a page was missing
  std::vector<ShapeNode> nodes;
  PageHash interior;
  // (leaf page, its place in tree order), sorted by page: 8 bytes a leaf.
  std::vector<std::pair<uint32_t, uint32_t>> leaves;
};

bool read_shape(const Side& side, uint32_t root, int kind, TreeShape& out) {
  out = TreeShape();
  out.root = root;
  out.kind = kind;
  std::vector<ScanItem> stack{{root, 0}};
  int usable = side.snapshot->usable_size;
  while (!stack.empty()) {
    ScanItem item = stack.back();
    stack.pop_back();
    if (item.depth > kMaxTreeDepth || contains(out.interior, item.page)) continue;
    TreePage p;
    bool found = false, missing = false;
    if (!read_tree_page(side, item.page, kind, p, found, missing)) return false;
    out.missing |= missing;
    if (!found) continue;
    kind = p.index ? 1 : 0;
    if (!p.interior) {
      out.root_leaf = item.depth == 0;
      continue;
    }
    out.interior.insert(item.page);
    ShapeNode node;
    node.page = item.page;
    node.index = p.index;
    std::vector<uint32_t> children = children_of(p, usable);
    if (!children_are_leaves(side, children, kind, node.leaf_children)) return false;
    if (!node.leaf_children) {
      for (size_t i = children.size(); i-- > 0;) stack.push_back({children[i], item.depth + 1});
    } else {
      for (uint32_t child : children)
        out.leaves.emplace_back(child, static_cast<uint32_t>(out.leaves.size()));
    }
    out.nodes.push_back(node);
  }
  std::sort(out.leaves.begin(), out.leaves.end());
  return true;
}

const std::pair<uint32_t, uint32_t>* shape_leaf(const TreeShape& shape, uint32_t page) {
  auto at = std::lower_bound(shape.leaves.begin(), shape.leaves.end(),
                             std::pair<uint32_t, uint32_t>(page, 0));
  return at != shape.leaves.end() && at->first == page ? &*at : nullptr;
}

// The unwritten children of a written interior page, read from its side.
bool add_candidates(const Side& side, uint32_t page, int kind, const Written& w, TreeScan& out) {
  TreePage p;
  bool found = false, missing = false;
  if (!read_tree_page(side, page, kind, p, found, missing)) return false;
  if (!found || !p.interior) return true;
  for (uint32_t child : children_of(p, side.snapshot->usable_size)) {
    if (!contains(w.pages, child)) out.candidates.push_back(child);
  }
  return true;
}

// What scan_tree finds without `all`, from a shape: the work grows with the
// pages written and the interior pages, not with the leaves.
bool scan_shape(const Side& side, const TreeShape& shape, const Written& w, PageHash* classified,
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
  for (const ShapeNode& node : shape.nodes) {
    if (!note(node.page)) continue;
    if (node.index) add_row_page(out, node.page);
    if (contains(w.pages, node.page) &&
        !add_candidates(side, node.page, node.index ? 1 : 0, w, out))
      return false;
  }
  std::vector<std::pair<uint32_t, uint32_t>> found;  // place, page
  for (const PageHash* set : {&w.pages, &w.owners}) {
    for (uint32_t page : *set) {
      if (const auto* leaf = shape_leaf(shape, page)) found.emplace_back(leaf->second, page);
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& [place, page] : found) {
    if (note(page)) add_row_page(out, page);
  }
  return true;
}

// Whether a transaction that wrote `w` leaves the shape as it was.
bool shape_kept(const TreeShape& shape, const PageHash& w) {
  if (shape.root_leaf) return !contains(w, shape.root);
  for (uint32_t page : w) {
    if (contains(shape.interior, page)) return false;
  }
  return true;
}

// A subtree that hangs under a written page on one side only has left the
// tree (or joined it): every row under it is compared.
bool add_moved_subtrees(const Side& side, int kind, const std::vector<uint32_t>& other,
                        const Written& w, TreeScan& scan) {
  PageHash others(other.begin(), other.end());
  std::vector<uint32_t> moved;
  for (uint32_t c : scan.candidates) {
    if (!contains(others, c)) moved.push_back(c);
  }
  for (uint32_t c : moved) {
    TreeScan sub;
    if (!scan_tree(side, c, kind, w, true, nullptr, sub)) return false;
    scan.missing |= sub.missing;
    for (uint32_t page : sub.row_pages) add_row_page(scan, page);
  }
  return true;
}

// ---- rows

// A row read from a page: its payload stays on the page image (kept by the
// caller) when it lies there whole, else it is gathered.
struct FoundRow {
  std::string key;  // ordered bytes: the rowid, or the key values
  int64_t rowid = 0;
  uint32_t page = 0;
  std::string_view local;
  bool gathered = false;
  bool gathered_key = false;         // an index entry: `key` holds its key values
  bool partial = false;              // a page of its overflow chain is unknown
  std::unique_ptr<Payload> payload;  // when gathered
};

// Rows of a table b-tree compare by rowid, index entries by their key bytes.
bool key_less(const FoundRow& a, const FoundRow& b) {
  if (!a.gathered_key && !b.gathered_key) return a.rowid < b.rowid;
  return a.key < b.key;
}

bool same_key(const FoundRow& a, const FoundRow& b) {
  if (!a.gathered_key && !b.gathered_key) return a.rowid == b.rowid;
  return a.key == b.key;
}

std::string_view row_bytes(const FoundRow& row) {
  return row.gathered ? std::string_view(row.payload->bytes) : row.local;
}

bool row_complete(const FoundRow& row) {
  return !row.gathered || row.payload->complete;
}

void decode_row(const FoundRow& row, std::vector<RecordValue>& values, Payload& scratch) {
  if (row.gathered) return decode_record(*row.payload, values);
  scratch.bytes.assign(row.local.data(), row.local.size());
  scratch.complete = true;
  decode_record(scratch, values);
}

void put_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

bool real_is_integer(double real, int64_t& as_integer) {
  if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) return false;
  auto i = static_cast<int64_t>(real);
  if (static_cast<double>(i) != real) return false;
  as_integer = i;
  return true;
}

// Numbers in an order that bytes keep: the sign bit flipped for positive
// values, every bit for negative ones.
void put_ordered_double(std::string& out, double real) {
  uint64_t bits;
  memcpy(&bits, &real, sizeof bits);
  bits = (bits >> 63) ? ~bits : bits ^ (uint64_t{1} << 63);
  put_be64(out, bits);
}

// Text and blobs in byte order: a zero byte escaped, two zeros to end.
void put_ordered_bytes(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    out.push_back(ch);
    if (ch == '\0') out.push_back('\1');
  }
  out.append(2, '\0');
}

// One value of a key as bytes that are equal exactly when the values are
// (an integer and the real of the same value give the same bytes) and that
// sort as the binary collation does: nulls, numbers, text, blobs.
void append_key_value(std::string& out, ValueKind kind, int64_t integer, double real,
                      std::string_view bytes) {
  int64_t as_integer = 0;
  switch (kind) {
    case ValueKind::integer:
      out.push_back('\2');
      put_ordered_double(out, static_cast<double>(integer));
      put_be64(out, static_cast<uint64_t>(integer) ^ (uint64_t{1} << 63));
      return;
    case ValueKind::real:
      if (real_is_integer(real, as_integer))
        return append_key_value(out, ValueKind::integer, as_integer, 0, {});
      out.push_back('\2');
      put_ordered_double(out, real);
      put_be64(out, 0);
      return;
    case ValueKind::text:
    case ValueKind::blob:
      out.push_back(kind == ValueKind::text ? '\3' : '\4');
      put_ordered_bytes(out, bytes);
      return;
    default:
      out.push_back('\1');
      return;
  }
}

size_t key_length(const TableDef& def, size_t value_count) {
  if (!def.parsed || def.primary_key.empty()) return value_count;
  return std::min(def.primary_key.size(), value_count);
}

bool values_equal(const RowValue& a, const RowValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::integer:
      return a.integer == b.integer;
    case ValueKind::real:
      return std::bit_cast<uint64_t>(a.real) == std::bit_cast<uint64_t>(b.real) || a.real == b.real;
    case ValueKind::text:
    case ValueKind::blob:
      return a.bytes == b.bytes && a.complete == b.complete;
    default:
      return a.serial_type == b.serial_type;
  }
}

// The rows of one row page. On the new side `chains` learns which page
// each overflow page now belongs to.
bool collect_rows(const Side& side, uint32_t page, const TableDef& def, int kind,
                  std::vector<FoundRow>& rows, std::vector<Block>& keep, bool& missing,
                  PageTable* chains) {
  TreePage p;
  bool found = false, page_missing = false;
  if (!read_tree_page(side, page, kind, p, found, page_missing)) return false;
  missing |= page_missing;
  if (!found || (p.interior && !p.index)) return true;
  int usable = side.snapshot->usable_size;
  std::vector<RecordValue> values;
  for (int i = 0; i < p.cells; ++i) {
    CellLayout layout;
    if (!tree_cell(p, i, usable, layout) || !layout.has_payload) continue;
    rows.emplace_back();
    FoundRow& row = rows.back();
    row.page = page;
    row.gathered = layout.has_overflow || p.index;
    if (!row.gathered) {
      row.local = std::string_view(
          reinterpret_cast<const char*>(p.view.image.data()) + layout.payload_start,
          static_cast<size_t>(layout.payload_size));
    } else {
      uint32_t lacking = 0;
      row.payload.reset(new (std::nothrow) Payload);
      if (!row.payload) {
        report_out_of_memory();
        return false;
      }
      if (!gather_snapshot_payload(*side.snapshot, p.view, layout, *row.payload, lacking))
        return false;
      if (lacking != 0) missing = row.partial = true;
      if (chains) {
        for (const OverflowPage& o : row.payload->chain) page_table_add(*chains, o.page, page);
        if (chains->failed) return false;
      }
    }
    if (p.index) {
      decode_record(*row.payload, values);
      size_t n = key_length(def, values.size());
      for (size_t k = 0; k < n; ++k)
        append_key_value(row.key, values[k].kind, values[k].integer, values[k].real,
                         values[k].bytes);
      row.gathered_key = true;
    } else {
      row.rowid = layout.rowid;
    }
  }
  keep.push_back(std::move(p.view.image));
  return true;
}

}  // namespace

bool key_values_equal(const RowValue& a, const RowValue& b) {
  std::string x, y;
  append_key_value(x, a.kind, a.integer, a.real, a.bytes);
  append_key_value(y, b.kind, b.integer, b.real, b.bytes);
  return x == y;
}

const char* change_op_name(ChangeOp op) {
  switch (op) {
    case ChangeOp::insert:
      return "insert";
    case ChangeOp::update:
      return "update";
    case ChangeOp::remove:
      break;
  }
  return "delete";
}

namespace {

// ---- comparing one transaction

// The next transaction's frames and the earlier images of the pages it
// writes, read on a second thread while the current one is compared. Of
// each pair one is in use and the other is being filled. Pages read from
// the pair in use borrow its bytes, so it is left alone until the next
// comparison begins.
struct ReadAhead;
void finish_read_ahead(ReadAhead& ahead);

struct ReadAhead {
  LogFile log;
  FrameBuffer frames[2];
  PageStore stores[2];
  int current = 0;
  TransactionRange next;  // what the other pair is filled with
  bool pending = false;
  pthread_t thread{};
  bool running = false;
  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { finish_read_ahead(*this); }
};

void finish_read_ahead(ReadAhead& ahead) {
  if (ahead.running) pthread_join(ahead.thread, nullptr);
  ahead.running = false;
}

void fill_next(ReadAhead& ahead) {
  int other = 1 - ahead.current;
  fill_frame_buffer(ahead.frames[other], ahead.log, ahead.next.first_frame, ahead.next.last_frame);
  fill_store(ahead.stores[other]);
}

void* read_ahead_main(void* arg) {
  fill_next(*static_cast<ReadAhead*>(arg));
  return nullptr;
}

// The pair holding `range`'s frames, read now when the thread did not.
void take_read_ahead(ReadAhead& ahead, const LogFile& log, const TransactionRange& range) {
  finish_read_ahead(ahead);
  ahead.log = log;
  if (ahead.pending && ahead.next.first_frame == range.first_frame &&
      ahead.next.last_frame == range.last_frame)
    ahead.current = 1 - ahead.current;
  else
    fill_frame_buffer(ahead.frames[ahead.current], log, range.first_frame, range.last_frame);
  ahead.pending = false;
}

// Where the pages `range` writes were before it, as `state` (the state it
// starts from) gives them; the reads then run on a second thread, or here
// when no thread can start.
void start_read_ahead(ReadAhead& ahead, const FrameIndex& index, const Snapshot& state,
                      const TransactionRange& range) {
  if (range.last_frame < range.first_frame) return;
  ahead.log = index.log;
  PageStore& store = ahead.stores[1 - ahead.current];
  store.pages.clear();
  store.log = index.log;
  store.db = state.db;
  for (int k = range.first_frame; k <= range.last_frame; ++k) {
    if (!frame_is_valid(index, k)) break;
    StoredPage p;
    p.page = frame_info(index, k).page;
    PageOrigin origin = snapshot_origin(state, p.page, p.frame);
    if (origin != PageOrigin::missing) store.pages.push_back(p);
  }
  std::sort(store.pages.begin(), store.pages.end(), stored_less);
  store.pages.erase(std::unique(store.pages.begin(), store.pages.end(),
                                [](const StoredPage& a, const StoredPage& b) {
                                  return a.page == b.page && a.frame == b.frame;
                                }),
                    store.pages.end());
  int64_t bytes = static_cast<int64_t>(store.pages.size()) * index.log.page_size;
  if (bytes > kFrameBufferLimit || !reserve_store(store, store.pages.size())) store.pages.clear();
  ahead.next = range;
  ahead.pending = true;
  ahead.running = pthread_create(&ahead.thread, nullptr, read_ahead_main, &ahead) == 0;
  if (!ahead.running) fill_next(ahead);
}

struct Run {
  Inputs* inputs = nullptr;
  const FrameIndex* index = nullptr;
  const DatabaseFile* db = nullptr;
  const ChangeOptions* options = nullptr;
  ChangeSink* sink = nullptr;
  int newest_in_file = 0;  // the last frame the database file already holds, 0 if none
  bool chains_built = false;
  bool chains_partial = false;  // built from a state with pages unknown
  PageTable chains;             // overflow page -> the row page it serves (as its last_frame)
  std::unordered_map<uint64_t, TreeShape> shapes;  // by root and kind, of the last applied state
  ReadAhead ahead;                                 // the frames of the transaction compared
  bool has_upcoming = false;                       // the transaction compared after this one
  TransactionRange upcoming;
};

struct Comparison {
  TransactionRange range;
  const Snapshot* old_state = nullptr;
  const Snapshot* new_state = nullptr;
  bool old_size_unknown = false;  // no database file and no earlier commit
  DatabaseSchema old_schema;
  DatabaseSchema new_schema;
  Written written;
  PageHash unknown;
  PageHash classified_old;
  PageHash classified_new;
  std::vector<RowChange> changes;  // of the table being compared
  const FrameBuffer* frames = nullptr;
  const PageStore* store = nullptr;
};

Side old_side(const Comparison& c) {
  return {c.old_state, &c.unknown, nullptr, c.store};
}
Side new_side(const Comparison& c) {
  return {c.new_state, nullptr, c.frames, c.store};
}

bool is_table_with_tree(const SchemaEntry& e) {
  return e.kind == ObjectKind::table && entry_has_tree(e);
}

int tree_kind_code(const SchemaEntry& e) {
  TreeKind kind = entry_tree_kind(e);
  return kind == TreeKind::any ? -1 : kind == TreeKind::index ? 1 : 0;
}

uint32_t root_of(const SchemaEntry& e) {
  return static_cast<uint32_t>(e.object.root_page);
}

char lower(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool wanted(const Run& run, const SchemaEntry& e) {
  if (run.options->by_schema_rowid) return e.rowid == run.options->schema_rowid;
  const char* table = run.options->table;
  return !table || same_name(e.object.name, table);
}

void find_written(Run& run, Comparison& c) {
  for (int k = c.range.first_frame; k <= c.range.last_frame; ++k) {
    if (frame_is_valid(*run.index, k)) c.written.pages.insert(frame_info(*run.index, k).page);
  }
  bool file_newer = run.newest_in_file >= c.range.first_frame;
  for (uint32_t page : c.written.pages) {
    int frame = 0;
    PageOrigin origin = snapshot_origin(*c.old_state, page, frame);
    bool exists = page <= c.old_state->db_pages || c.old_size_unknown;
    if ((origin == PageOrigin::missing && exists) ||
        (origin == PageOrigin::database_file && file_newer))
      c.unknown.insert(page);
  }
}

void find_owners(const Run& run, Comparison& c) {
  c.written.owners.clear();
  for (uint32_t page : c.written.pages) {
    if (const PageEntry* entry = page_table_find(run.chains, page))
      c.written.owners.insert(entry->last_frame);
  }
}

// Which overflow page serves which row page, from one walk of every table
// of the old state: needed once a transaction writes pages no table's tree
// shows, which may be overflow pages.
// A state with pages unknown hides chains, so the walk is made again for a
// later transaction, whose state knows more.
bool build_chains(Run& run, const Comparison& c) {
  run.chains = PageTable();
  Written none;
  Side side = old_side(c);
  bool missing = !c.old_schema.missing.empty() || c.old_size_unknown;
  for (const SchemaEntry& e : c.old_schema.entries) {
    if (!is_table_with_tree(e)) continue;
    TreeScan scan;
    if (!scan_tree(side, root_of(e), tree_kind_code(e), none, true, nullptr, scan)) return false;
    missing |= scan.missing;
    std::vector<FoundRow> rows;
    std::vector<Block> keep;
    for (uint32_t page : scan.row_pages) {
      rows.clear();
      keep.clear();
      if (!collect_rows(side, page, e.table, tree_kind_code(e), rows, keep, missing, &run.chains))
        return false;
    }
  }
  run.chains_built = true;
  run.chains_partial = missing;
  return true;
}

struct TablePair {
  const SchemaEntry* old_entry = nullptr;
  const SchemaEntry* new_entry = nullptr;
  TreeScan old_scan;
  TreeScan new_scan;
};

uint64_t shape_key(uint32_t root, int kind) {
  return (uint64_t{root} << 2) | static_cast<uint64_t>(kind + 1);
}

bool unknown_inside(const Comparison& c, const TreeShape& shape) {
  for (uint32_t page : c.unknown) {
    if (contains(shape.interior, page) || page == shape.root) return true;
  }
  return false;
}

// The tree's shape before and after the transaction: the kept one when it
// is of the old state, read again where the transaction wrote its pages.
bool scan_shapes(Run& run, Comparison& c, uint32_t root, int kind, TablePair& t) {
  TreeShape& kept = run.shapes[shape_key(root, kind)];
  bool usable = kept.commit == c.old_state->commit && kept.root == root && !c.old_size_unknown &&
                !unknown_inside(c, kept);
  if (!usable && !read_shape(old_side(c), root, kind, kept)) return false;
  kept.commit = c.old_state->commit;
  if (!scan_shape(old_side(c), kept, c.written, &c.classified_old, t.old_scan)) return false;
  TreeShape fresh;
  bool same = shape_kept(kept, c.written.pages);
  if (!same && !read_shape(new_side(c), root, kind, fresh)) return false;
  const TreeShape& after = same ? kept : fresh;
  if (!scan_shape(new_side(c), after, c.written, &c.classified_new, t.new_scan)) return false;
  if (c.range.uncommitted) return true;
  if (!same) kept = std::move(fresh);
  kept.commit = c.range.commit_frame;
  // A shape with pages missing, or read with the database file's pages
  // hidden, is read again next time: those pages may be known then.
  if (kept.missing || c.new_state->hide_database_file) kept.commit = -1;
  return true;
}

bool same_default(const ColumnDef& a, const ColumnDef& b) {
  if (a.default_is_literal != b.default_is_literal) return false;
  if (!a.default_is_literal) return true;
  std::string x, y;
  const RowValue& u = a.default_value;
  const RowValue& v = b.default_value;
  append_key_value(x, u.kind, u.integer, u.real, u.bytes);
  append_key_value(y, v.kind, v.integer, v.real, v.bytes);
  return x == y;
}

// Whether rows read back differently with the other definition: columns
// added, renamed or given another affinity or default. Every row is then
// compared, as a reader sees each of them change.
bool columns_differ(const TableDef& a, const TableDef& b) {
  if (a.parsed != b.parsed || a.columns.size() != b.columns.size()) return true;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    const ColumnDef& x = a.columns[i];
    const ColumnDef& y = b.columns[i];
    if (x.name != y.name || x.affinity != y.affinity || x.is_virtual != y.is_virtual ||
        x.record_index != y.record_index || !same_default(x, y))
      return true;
  }
  return a.rowid_alias != b.rowid_alias;
}

bool scan_pair(Run& run, Comparison& c, TablePair& t) {
  const SchemaEntry& o = *t.old_entry;
  const SchemaEntry& n = *t.new_entry;
  bool moved = root_of(o) != root_of(n) || tree_kind_code(o) != tree_kind_code(n) ||
               columns_differ(o.table, n.table);
  t.old_scan = TreeScan();
  t.new_scan = TreeScan();
  if (moved) {
    return scan_tree(old_side(c), root_of(o), tree_kind_code(o), c.written, true, &c.classified_old,
                     t.old_scan) &&
           scan_tree(new_side(c), root_of(n), tree_kind_code(n), c.written, true, &c.classified_new,
                     t.new_scan);
  }
  if (!scan_shapes(run, c, root_of(n), tree_kind_code(n), t)) return false;
  std::vector<uint32_t> old_candidates = t.old_scan.candidates;  // before the old side grows
  return add_moved_subtrees(old_side(c), tree_kind_code(o), t.new_scan.candidates, c.written,
                            t.old_scan) &&
         add_moved_subtrees(new_side(c), tree_kind_code(n), old_candidates, c.written, t.new_scan);
}

bool any_unclassified(const Comparison& c, bool old_too, bool new_too) {
  for (uint32_t page : c.written.pages) {
    bool placed = (old_too && contains(c.classified_old, page)) ||
                  (new_too && contains(c.classified_new, page));
    if (!placed) return true;
  }
  return false;
}

int frame_of(const Comparison& c, uint32_t page) {
  int frame = 0;
  if (snapshot_origin(*c.new_state, page, frame) == PageOrigin::frame &&
      frame >= c.range.first_frame && frame <= c.range.last_frame)
    return frame;
  return c.range.last_frame;
}

void build_values(const SchemaEntry& e, const FoundRow& row, int encoding,
                  std::vector<RowValue>& out) {
  std::vector<RecordValue> values;
  Payload scratch;
  decode_row(row, values, scratch);
  build_row(e.table, values, row.rowid, encoding, out);
}

void fill_identity(const SchemaEntry& e, const FoundRow& row, RowChange& change,
                   const std::vector<RowValue>& values) {
  change.rowid = row.rowid;
  if (e.table.without_rowid) row_key(e.table, values, change.key);
  if (!e.table.parsed && entry_tree_kind(e) != TreeKind::table) {
    change.key.assign(values.begin(),
                      values.begin() + static_cast<long>(key_length(e.table, values.size())));
  }
}

void add_change(Comparison& c, const SchemaEntry& e, ChangeOp op, const FoundRow* before,
                const FoundRow* after, int encoding) {
  RowChange change;
  change.table = &e;
  change.op = op;
  if (before) build_values(e, *before, encoding, change.old_row);
  const FoundRow& row = after ? *after : *before;
  change.page = row.page;
  change.frame = frame_of(c, row.page);
  if (after) build_values(e, *after, encoding, change.new_row);
  fill_identity(e, row, change, after ? change.new_row : change.old_row);
  c.changes.push_back(std::move(change));
}

// An update's values and changed columns; false when nothing differs.
bool fill_update(RowChange& change, const SchemaEntry& old_entry, const SchemaEntry& new_entry,
                 const FoundRow& before, const FoundRow& after, int encoding) {
  build_values(old_entry, before, encoding, change.old_row);
  build_values(new_entry, after, encoding, change.new_row);
  std::vector<std::string> names =
      column_names(new_entry.table, std::max(change.old_row.size(), change.new_row.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    bool differs = i >= change.old_row.size() || i >= change.new_row.size() ||
                   !values_equal(change.old_row[i], change.new_row[i]);
    if (differs) change.changed_columns.push_back(names[i]);
  }
  return !change.changed_columns.empty();
}

bool same_payload(const FoundRow& a, const FoundRow& b) {
  return row_complete(a) && row_complete(b) && row_bytes(a) == row_bytes(b);
}

// Row indexes in key order; pages are read in tree order, so rows mostly
// come sorted already.
std::vector<uint32_t> key_order(const std::vector<FoundRow>& rows) {
  std::vector<uint32_t> order(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto less = [&rows](uint32_t a, uint32_t b) { return key_less(rows[a], rows[b]); };
  if (!std::is_sorted(order.begin(), order.end(), less))
    std::stable_sort(order.begin(), order.end(), less);
  return order;
}

void compare_rows(Comparison& c, const TablePair& t, std::vector<FoundRow>& before,
                  std::vector<FoundRow>& after, int encoding) {
  bool inserts_unknown =
      t.old_scan.missing && (!c.unknown.empty() || any_unclassified(c, true, false));
  bool deletes_unknown = t.new_scan.missing && any_unclassified(c, false, true);
  std::vector<uint32_t> old_order = key_order(before);
  std::vector<uint32_t> new_order = key_order(after);
  std::vector<bool> matched(before.size(), false);
  size_t at = 0;
  const FoundRow* previous = nullptr;
  for (uint32_t n : new_order) {
    const FoundRow& row = after[n];
    if (previous && same_key(*previous, row)) continue;  // a key twice: a damaged tree
    previous = &row;
    while (at < old_order.size() && key_less(before[old_order[at]], row)) ++at;
    if (at == old_order.size() || !same_key(before[old_order[at]], row)) {
      if (!inserts_unknown && !contains(c.unknown, row.page) && !row.partial)
        add_change(c, *t.new_entry, ChangeOp::insert, nullptr, &row, encoding);
      continue;
    }
    matched[old_order[at]] = true;
    const FoundRow& old_row = before[old_order[at]];
    if (old_row.partial || row.partial) continue;  // what it held is not all known
    if (same_payload(old_row, row) && t.old_entry->object.sql == t.new_entry->object.sql) continue;
    RowChange change;
    change.table = t.new_entry;
    change.op = ChangeOp::update;
    change.page = row.page;
    change.frame = frame_of(c, row.page);
    if (!fill_update(change, *t.old_entry, *t.new_entry, old_row, row, encoding)) continue;
    fill_identity(*t.new_entry, row, change, change.new_row);
    change.columns = column_names(t.new_entry->table, change.new_row.size());
    c.changes.push_back(std::move(change));
  }
  for (size_t i = 0; i < old_order.size(); ++i) {
    uint32_t k = old_order[i];
    bool repeated = i > 0 && same_key(before[old_order[i - 1]], before[k]);
    if (!matched[k] && !repeated && !deletes_unknown && !before[k].partial)
      add_change(c, *t.old_entry, ChangeOp::remove, &before[k], nullptr, encoding);
  }
}

bool collect_all(const Side& side, const TreeScan& scan, const SchemaEntry& e,
                 std::vector<FoundRow>& rows, std::vector<Block>& keep, bool& missing,
                 PageTable* chains) {
  for (uint32_t page : scan.row_pages) {
    if (!collect_rows(side, page, e.table, tree_kind_code(e), rows, keep, missing, chains))
      return false;
  }
  return true;
}

PageTable* chains_to_learn(Run& run, const Comparison& c) {
  return run.chains_built && !c.range.uncommitted ? &run.chains : nullptr;
}

// Rowid order for rowid tables; key order of the key's bytes otherwise.
void sort_changes(std::vector<RowChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const RowChange& a, const RowChange& b) {
    if (a.key.empty() && b.key.empty()) return a.rowid < b.rowid;
    std::string x, y;
    for (const RowValue& v : a.key) append_key_value(x, v.kind, v.integer, v.real, v.bytes);
    for (const RowValue& v : b.key) append_key_value(y, v.kind, v.integer, v.real, v.bytes);
    return x < y;
  });
}

void emit_changes(Run& run, Comparison& c) {
  sort_changes(c.changes);
  for (RowChange& change : c.changes) {
    if (change.columns.empty())
      change.columns =
          column_names(change.table->table, std::max(change.old_row.size(), change.new_row.size()));
    run.sink->row(c.range, change);
  }
  c.changes.clear();
}

bool compare_pair(Run& run, Comparison& c, TablePair& t) {
  std::vector<FoundRow> before, after;
  std::vector<Block> keep;
  bool missing_old = false, missing_new = false;
  if (!collect_all(old_side(c), t.old_scan, *t.old_entry, before, keep, missing_old, nullptr) ||
      !collect_all(new_side(c), t.new_scan, *t.new_entry, after, keep, missing_new,
                   chains_to_learn(run, c)))
    return false;
  t.old_scan.missing |= missing_old;
  t.new_scan.missing |= missing_new;
  compare_rows(c, t, before, after, c.new_state->encoding);
  emit_changes(run, c);
  return true;
}

// A table on one side only: every row inserted or deleted, page by page.
bool whole_table(Run& run, Comparison& c, const SchemaEntry& e, bool inserted) {
  Side side = inserted ? new_side(c) : old_side(c);
  TreeScan scan;
  Written none;
  if (!scan_tree(side, root_of(e), tree_kind_code(e), none, true, nullptr, scan)) return false;
  PageTable* chains = inserted ? chains_to_learn(run, c) : nullptr;
  bool missing = false;
  std::vector<FoundRow> rows;
  std::vector<Block> keep;
  for (uint32_t page : scan.row_pages) {
    rows.clear();
    keep.clear();
    if (!collect_rows(side, page, e.table, tree_kind_code(e), rows, keep, missing, chains))
      return false;
    for (const FoundRow& row : rows) {
      if (row.partial) continue;
      add_change(c, e, inserted ? ChangeOp::insert : ChangeOp::remove, inserted ? nullptr : &row,
                 inserted ? &row : nullptr, side.snapshot->encoding);
    }
    emit_changes(run, c);
  }
  return true;
}

const SchemaEntry* entry_by_rowid(const DatabaseSchema& schema, int64_t rowid) {
  for (const SchemaEntry& e : schema.entries) {
    if (e.rowid == rowid) return &e;
  }
  return nullptr;
}

SchemaChange schema_change(const SchemaEntry* before, const SchemaEntry* after) {
  SchemaChange change;
  const SchemaEntry& e = after ? *after : *before;
  change.kind = e.object.type;
  change.name = e.object.name;
  change.op = !before ? ChangeOp::insert : !after ? ChangeOp::remove : ChangeOp::update;
  if (before && after && before->object.name != after->object.name)
    change.old_name = before->object.name;
  if (before && !before->object.sql_null) {
    change.has_old_sql = true;
    change.old_sql = before->object.sql;
  }
  if (after && !after->object.sql_null) {
    change.has_new_sql = true;
    change.new_sql = after->object.sql;
  }
  return change;
}

bool schema_wanted(const Run& run, const SchemaEntry* e) {
  if (run.options->by_schema_rowid) return false;
  const char* table = run.options->table;
  return !e || !table || same_name(e->object.name, table) || same_name(e->object.table, table);
}

void compare_schemas(Run& run, const Comparison& c) {
  bool old_known = c.old_schema.missing.empty() && !c.old_size_unknown;
  bool new_known = c.new_schema.missing.empty();
  for (const SchemaEntry& after : c.new_schema.entries) {
    const SchemaEntry* before = entry_by_rowid(c.old_schema, after.rowid);
    if (!before && !old_known) continue;
    if (before && before->object.type == after.object.type &&
        before->object.name == after.object.name && before->object.table == after.object.table &&
        before->object.sql == after.object.sql && before->object.sql_null == after.object.sql_null)
      continue;
    if (schema_wanted(run, before) && schema_wanted(run, &after))
      run.sink->schema(c.range, schema_change(before, &after));
  }
  if (!new_known) return;
  for (const SchemaEntry& before : c.old_schema.entries) {
    if (!entry_by_rowid(c.new_schema, before.rowid) && schema_wanted(run, &before))
      run.sink->schema(c.range, schema_change(&before, nullptr));
  }
}

std::vector<TablePair> table_pairs(const Run& run, const Comparison& c) {
  std::vector<TablePair> pairs;
  for (const SchemaEntry& after : c.new_schema.entries) {
    if (!is_table_with_tree(after)) continue;
    const SchemaEntry* before = entry_by_rowid(c.old_schema, after.rowid);
    if (!before || !is_table_with_tree(*before)) continue;
    if (!wanted(run, after) && !wanted(run, *before)) continue;
    if (tree_kind_code(*before) != tree_kind_code(after)) continue;
    TablePair t;
    t.old_entry = before;
    t.new_entry = &after;
    pairs.push_back(std::move(t));
  }
  return pairs;
}

bool scan_pairs(Run& run, Comparison& c, std::vector<TablePair>& pairs) {
  c.classified_old.clear();
  c.classified_new.clear();
  for (TablePair& t : pairs) {
    if (!scan_pair(run, c, t)) return false;
  }
  return true;
}

// The written pages of the trees not compared (indexes, other tables) and
// page 1, which are no overflow pages: only pages none of them holds can
// be, and only those make the overflow owners worth finding.
bool classify_side(const Side& side, const DatabaseSchema& schema, const Written& w,
                   PageHash& classified) {
  classified.insert(1);
  for (const SchemaEntry& e : schema.entries) {
    if (!entry_has_tree(e)) continue;
    TreeShape shape;
    TreeScan scan;
    if (!read_shape(side, root_of(e), tree_kind_code(e), shape)) return false;
    if (!scan_shape(side, shape, w, &classified, scan)) return false;
  }
  return true;
}

bool classify_others(Comparison& c) {
  return classify_side(old_side(c), c.old_schema, c.written, c.classified_old) &&
         classify_side(new_side(c), c.new_schema, c.written, c.classified_new);
}

bool compare_tables(Run& run, Comparison& c) {
  std::vector<TablePair> pairs = table_pairs(run, c);
  find_owners(run, c);
  if (!scan_pairs(run, c, pairs)) return false;
  bool need_chains = !run.chains_built || run.chains_partial;
  if (need_chains && any_unclassified(c, true, true) && !classify_others(c)) return false;
  if (need_chains && any_unclassified(c, true, true)) {
    if (!build_chains(run, c)) return false;
    find_owners(run, c);
    if (!c.written.owners.empty() && !scan_pairs(run, c, pairs)) return false;
  }
  bool old_known = c.old_schema.missing.empty() && !c.old_size_unknown;
  for (const SchemaEntry& after : c.new_schema.entries) {
    if (!is_table_with_tree(after) || !wanted(run, after)) continue;
    const SchemaEntry* before = entry_by_rowid(c.old_schema, after.rowid);
    if (before && is_table_with_tree(*before) && tree_kind_code(*before) == tree_kind_code(after)) {
      for (TablePair& t : pairs) {
        if (t.new_entry == &after && !compare_pair(run, c, t)) return false;
      }
    } else if (!before && old_known && !whole_table(run, c, after, true)) {
      return false;
    }
  }
  if (!c.new_schema.missing.empty()) return true;
  for (const SchemaEntry& before : c.old_schema.entries) {
    if (!is_table_with_tree(before) || !wanted(run, before)) continue;
    const SchemaEntry* after = entry_by_rowid(c.new_schema, before.rowid);
    if (!after && !whole_table(run, c, before, false)) return false;
  }
  return true;
}

void report_unknown(Run& run, const Comparison& c) {
  if (c.unknown.empty() || !run.sink->unknown) return;
  std::vector<uint32_t> pages(c.unknown.begin(), c.unknown.end());
  std::sort(pages.begin(), pages.end());
  run.sink->unknown(c.range, pages);
}

// The written pages whose old state is unknown read as missing on the old
// side for as long as the comparison lasts: the schema and overflow chains
// are then never read from a state the database file holds in their place.
// When the database file holds a later state, none of its pages is known
// on either side: rows there are no change of this transaction.
struct HiddenPages {
  Snapshot& snapshot;
  Snapshot& after;
  PageTable pages;
  ~HiddenPages() {
    snapshot.hidden = nullptr;
    snapshot.hide_database_file = false;
    after.hide_database_file = false;
  }
};

bool hide_unknown(const Run& run, const Comparison& c, HiddenPages& hidden) {
  for (uint32_t page : c.unknown) page_table_add(hidden.pages, page, 0);
  if (hidden.pages.failed) return false;
  if (!c.unknown.empty()) hidden.snapshot.hidden = &hidden.pages;
  bool file_newer = run.newest_in_file >= c.range.first_frame;
  hidden.snapshot.hide_database_file = file_newer;
  hidden.after.hide_database_file = file_newer;
  return true;
}

bool compare(Run& run, const TransactionRange& range, Snapshot& before, Snapshot& after,
             bool old_size_unknown) {
  Comparison c;
  c.range = range;
  c.old_state = &before;
  c.new_state = &after;
  c.old_size_unknown = old_size_unknown;
  take_read_ahead(run.ahead, run.index->log, range);
  c.frames = &run.ahead.frames[run.ahead.current];
  c.store = &run.ahead.stores[run.ahead.current];
  // Before the database file's pages are hidden: the next transaction
  // starts from `after` as it stands.
  if (run.has_upcoming) start_read_ahead(run.ahead, *run.index, after, run.upcoming);
  run.has_upcoming = false;
  find_written(run, c);
  HiddenPages hidden{before, after, {}};
  if (!hide_unknown(run, c, hidden)) return false;
  if (!read_schema(before, c.old_schema) || !read_schema(after, c.new_schema)) return false;
  compare_schemas(run, c);
  if (!compare_tables(run, c)) return false;
  report_unknown(run, c);
  return true;
}

// The frames after the last commit looked at that a reader would still
// check: valid, and up to --end.
TransactionRange tail_range(const Run& run, int commit) {
  TransactionRange range;
  range.uncommitted = true;
  range.first_frame = commit + 1;
  int last = run.index->break_frame - 1;
  if (run.options->end >= 0) last = std::min(last, run.options->end);
  range.last_frame = last;
  return range;
}

bool compare_tail(Run& run, Snapshot& applied, bool old_size_unknown) {
  TransactionRange range = tail_range(run, applied.commit);
  if (range.last_frame < range.first_frame) return true;
  Snapshot tail;
  if (!snapshot_overlay(applied, range.first_frame, range.last_frame, tail)) return false;
  // Pages past the committed size that the tail writes are its own.
  for (int k = range.first_frame; k <= range.last_frame; ++k)
    tail.db_pages = std::max(tail.db_pages, frame_info(*run.index, k).page);
  return compare(run, range, applied, tail, old_size_unknown);
}

bool known_tables(Run& run, int commit, std::vector<std::string>& names) {
  Snapshot s;
  DatabaseSchema schema;
  if (!snapshot_at(*run.index, run.db, commit, run.inputs->options.encoding, s) ||
      !read_schema(s, schema))
    return false;
  for (const SchemaEntry& e : schema.entries) {
    if (is_table_with_tree(e)) names.push_back(e.object.name);
  }
  return true;
}

// With changes=TABLE: the table must exist at the start or at the end.
ChangeResult check_table(Run& run, int last_commit, std::vector<std::string>& tables) {
  if (!run.options->table) return ChangeResult::ok;
  std::vector<std::string> names;
  if (!known_tables(run, 0, names) || !known_tables(run, last_commit, names))
    return ChangeResult::failed;
  for (const std::string& name : names) {
    if (same_name(name, run.options->table)) return ChangeResult::ok;
  }
  tables.clear();
  for (const std::string& name : names) {
    if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(name);
  }
  return ChangeResult::unknown_table;
}

// Whether the database file holds exactly the state after commit K, as a
// checkpoint leaves it: every page a frame up to K wrote holds the bytes of
// its last such frame.
bool file_holds_state(const Run& run, int commit, bool& holds) {
  holds = false;
  Snapshot at;
  if (!snapshot_at(*run.index, run.db, commit, run.inputs->options.encoding, at)) return false;
  const LogFile& log = run.index->log;
  int page_size = log.page_size;
  Block file = zero_block(page_size);
  if (!file.ok) return false;
  for (uint64_t i = 0; i < at.pages.capacity; ++i) {
    const PageEntry& entry = at.pages.slots[i];
    if (entry.count == 0 || entry.page > at.db_pages) continue;
    int64_t offset = (int64_t{entry.page} - 1) * page_size;
    if (offset + page_size > run.db->size ||
        !read_database_file(*run.db, file.data(), static_cast<size_t>(page_size), offset))
      return true;
    Block frame = read_frame_image(log, entry.last_frame);
    if (!frame.ok) return false;
    if (memcmp(frame.data(), file.data(), static_cast<size_t>(page_size)) != 0) return true;
  }
  holds = true;
  return true;
}

// Evidence that the file is newer says no more than that: one page equal to
// a later frame's copy comes as well from a page whose bytes came back, or
// from a transaction that rewrote a page unchanged. The state the file holds
// is the last commit whose every page it agrees with.
bool newest_state_in_file(const Run& run, int evidence, int& newest) {
  newest = 0;
  if (evidence <= 0) return true;
  const std::vector<Transaction>& all = run.index->transactions;
  for (size_t i = all.size(); i-- > 0;) {
    const Transaction& t = all[i];
    if (t.state != TransactionState::applied || t.last_frame > run.index->last_commit) continue;
    bool holds = false;
    if (!file_holds_state(run, t.last_frame, holds)) return false;
    if (holds) {
      newest = t.last_frame;
      return true;
    }
  }
  return true;
}

// Evidence that the database file already holds later frames (a checkpoint
// ran before the files were taken): a page the file takes from a frame after
// the first commit, or page 1 equal to a frame's copy of it.
bool first_commit_evidence(Run& run, const Snapshot& full, int& newest) {
  int first = 0;
  for (const Transaction& t : run.index->transactions) {
    if (t.state == TransactionState::applied) {
      first = t.last_frame;
      break;
    }
  }
  if (first == 0) return true;
  Snapshot at_first;
  if (!snapshot_at(*run.index, run.db, first, run.inputs->options.encoding, at_first)) return false;
  int found = database_newer_than(at_first, full);
  if (found < 0) return false;
  newest = std::max(newest, found);
  return true;
}

bool page_one_evidence(Run& run, int& newest) {
  const LogFile& log = run.index->log;
  int page_size = log.page_size;
  if (run.db->size < page_size) return true;
  Block file = zero_block(page_size);
  if (!file.ok) return false;
  if (!read_database_file(*run.db, file.data(), static_cast<size_t>(page_size), 0)) return true;
  for (int k = run.index->last_commit; k >= 1 && k > newest; --k) {
    if (frame_info(*run.index, k).page != 1) continue;
    Block frame = read_frame_image(log, k);
    if (!frame.ok) return false;
    if (memcmp(frame.data(), file.data(), static_cast<size_t>(page_size)) == 0) {
      newest = std::max(newest, k);
      break;
    }
  }
  return true;
}

bool find_newest_in_file(Run& run) {
  run.newest_in_file = 0;
  Snapshot full;
  if (!snapshot_at(*run.index, run.db, run.index->last_commit, run.inputs->options.encoding, full))
    return false;
  int evidence = 0;
  return first_commit_evidence(run, full, evidence) && page_one_evidence(run, evidence) &&
         newest_state_in_file(run, evidence, run.newest_in_file);
}

}  // namespace

ChangeResult check_change_table(Inputs& inputs, const ChangeOptions& options,
                                std::vector<std::string>& tables) {
  Run run;
  run.inputs = &inputs;
  run.index = need_frame_index(inputs);
  if (!run.index) return ChangeResult::failed;
  run.db = inputs.db.fd >= 0 ? &inputs.db : nullptr;
  run.options = &options;
  return check_table(run, commit_for_end(*run.index, options.end), tables);
}

ChangeResult find_changes(Inputs& inputs, const ChangeOptions& options, ChangeSink& sink,
                          std::vector<std::string>& tables) {
  Run run;
  run.inputs = &inputs;
  run.index = need_frame_index(inputs);
  if (!run.index) return ChangeResult::failed;
  run.db = inputs.db.fd >= 0 ? &inputs.db : nullptr;
  run.options = &options;
  run.sink = &sink;
  int last_commit = commit_for_end(*run.index, options.end);
  ChangeResult checked = check_table(run, last_commit, tables);
  if (checked != ChangeResult::ok) return checked;
  Snapshot applied;
  if (!snapshot_at(*run.index, run.db, 0, run.inputs->options.encoding, applied))
    return ChangeResult::failed;
  sink.encoding = applied.encoding;
  std::vector<TransactionRange> ranges;
  for (const Transaction& t : run.index->transactions) {
    if (t.state != TransactionState::applied || t.last_frame > last_commit) continue;
    ranges.push_back({t.last_frame, t.first_frame, t.last_frame, false});
  }
  // The first transaction's pages are read while the database file is checked.
  if (!ranges.empty()) start_read_ahead(run.ahead, *run.index, applied, ranges[0]);
  if (run.db && !find_newest_in_file(run)) return ChangeResult::failed;
  bool size_unknown = run.db == nullptr;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const TransactionRange& range = ranges[i];
    if (i + 1 < ranges.size()) {
      run.upcoming = ranges[i + 1];
      run.has_upcoming = true;
    } else if (options.with_tail) {
      run.upcoming = tail_range(run, range.commit_frame);
      run.has_upcoming = true;
    }
    Snapshot after;
    if (!snapshot_overlay(applied, range.first_frame, range.last_frame, after))
      return ChangeResult::failed;
    sink.encoding = after.encoding;
    if (!compare(run, range, applied, after, size_unknown)) return ChangeResult::failed;
    if (!snapshot_advance(applied, range.first_frame, range.last_frame))
      return ChangeResult::failed;
    size_unknown = false;
  }
  if (options.with_tail && !compare_tail(run, applied, size_unknown)) return ChangeResult::failed;
  return ChangeResult::ok;
}

// ---- every version of one row

namespace {

bool parse_int64(std::string_view text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

struct JsonReader {
  std::string_view text;
  size_t at = 0;
};

void skip_spaces(JsonReader& r) {
  while (r.at < r.text.size() && (r.text[r.at] == ' ' || r.text[r.at] == '\t' ||
                                  r.text[r.at] == '\n' || r.text[r.at] == '\r'))
    ++r.at;
}

bool read_hex4(JsonReader& r, uint32_t& out) {
  if (r.at + 4 > r.text.size()) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    char ch = r.text[r.at++];
    int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                         : -1;
    if (digit < 0) return false;
    out = out * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

bool read_escape(JsonReader& r, std::string& out) {
  if (r.at >= r.text.size()) return false;
  char ch = r.text[r.at++];
  static constexpr char kFrom[] = "\"\\/bfnrt";
  static constexpr char kTo[] = "\"\\/\b\f\n\r\t";
  if (const char* hit = strchr(kFrom, ch); hit && ch != '\0') {
    out.push_back(kTo[hit - kFrom]);
    return true;
  }
  uint32_t unit = 0;
  if (ch != 'u' || !read_hex4(r, unit)) return false;
  if (unit >= 0xD800 && unit < 0xDC00) {
    uint32_t low = 0;
    if (r.at + 2 > r.text.size() || r.text[r.at] != '\\' || r.text[r.at + 1] != 'u') return false;
    r.at += 2;
    if (!read_hex4(r, low) || low < 0xDC00 || low >= 0xE000) return false;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  } else if (unit >= 0xDC00 && unit < 0xE000) {
    return false;
  }
  append_utf8(out, unit);
  return true;
}

bool read_json_string(JsonReader& r, RowValue& value) {
  ++r.at;  // the opening quote
  value.kind = ValueKind::text;
  for (;;) {
    if (r.at >= r.text.size()) return false;
    char ch = r.text[r.at++];
    if (ch == '"') return true;
    if (static_cast<uint8_t>(ch) < 0x20) return false;
    if (ch != '\\') {
      value.bytes.push_back(ch);
    } else if (!read_escape(r, value.bytes)) {
      return false;
    }
  }
}

bool read_json_number(JsonReader& r, RowValue& value) {
  size_t start = r.at;
  while (r.at < r.text.size() && strchr("+-0123456789.eE", r.text[r.at]) && r.text[r.at] != '\0')
    ++r.at;
  std::string number(r.text.substr(start, r.at - start));
  if (number.empty()) return false;
  if (parse_int64(number, value.integer)) {
    value.kind = ValueKind::integer;
    return true;
  }
  char* end = nullptr;
  value.real = strtod(number.c_str(), &end);
  value.kind = ValueKind::real;
  return end == number.c_str() + number.size();
}

bool read_json_word(JsonReader& r, RowValue& value) {
  std::string_view rest = r.text.substr(r.at);
  for (const char* word : {"null", "true", "false"}) {
    size_t n = strlen(word);
    if (rest.substr(0, n) != word) continue;
    r.at += n;
    value.kind = word[0] == 'n' ? ValueKind::null : ValueKind::integer;
    value.integer = word[0] == 't' ? 1 : 0;
    return true;
  }
  return false;
}

bool read_json_value(JsonReader& r, RowValue& value) {
  value = RowValue();
  skip_spaces(r);
  if (r.at >= r.text.size()) return false;
  char ch = r.text[r.at];
  if (ch == '"') return read_json_string(r, value);
  if (ch == '-' || (ch >= '0' && ch <= '9')) return read_json_number(r, value);
  return read_json_word(r, value);
}

// [v, v, ...] and nothing after it: strings, numbers, null, true, false.
bool parse_json_key(std::string_view text, std::vector<RowValue>& key) {
  JsonReader r{text, 1};
  skip_spaces(r);
  if (r.at < text.size() && text[r.at] == ']') {
    ++r.at;
  } else {
    for (;;) {
      key.emplace_back();
      if (!read_json_value(r, key.back())) return false;
      skip_spaces(r);
      if (r.at >= text.size()) return false;
      char ch = text[r.at++];
      if (ch == ']') break;
      if (ch != ',') return false;
    }
  }
  skip_spaces(r);
  return r.at == text.size();
}

}  // namespace

bool parse_history_query(const char* text, HistoryQuery& query, std::string& error) {
  query = HistoryQuery();
  std::string_view all(text);
  size_t last = all.rfind(':');
  if (last != std::string_view::npos && last > 0 &&
      parse_int64(all.substr(last + 1), query.rowid)) {
    query.by_rowid = true;
    query.table = std::string(all.substr(0, last));
    return true;
  }
  size_t first = all.find(":[");
  if (first == std::string_view::npos || first == 0) {
    error = "expected TABLE:ROWID, or TABLE:[KEY,...] for a table without rowid";
    return false;
  }
  query.table = std::string(all.substr(0, first));
  if (!parse_json_key(all.substr(first + 1), query.key) || query.key.empty()) {
    error = "the key after ':' is not a JSON array of values";
    return false;
  }
  return true;
}

namespace {

struct History {
  Inputs* inputs = nullptr;
  const FrameIndex* index = nullptr;
  const DatabaseFile* db = nullptr;
  int end = -1;
  int commit = 0;  // the last applied commit looked at
  int64_t schema_rowid = 0;
  HistoryTarget* target = nullptr;
  std::vector<std::string> key_bytes;  // the target's key, one value a string
  std::string wanted_key;
  const std::function<void(const RowVersion&)>* emit = nullptr;
  std::vector<std::vector<RowValue>> applied;  // every version applied commits show
};

std::string key_of(const std::vector<RowValue>& key) {
  std::string out;
  for (const RowValue& v : key) append_key_value(out, v.kind, v.integer, v.real, v.bytes);
  return out;
}

std::string table_list(const DatabaseSchema& schema) {
  std::string out;
  for (const SchemaEntry& e : schema.entries) {
    if (is_table_with_tree(e)) out += (out.empty() ? "" : ", ") + e.object.name;
  }
  return out.empty() ? "none" : out;
}

HistoryResult set_target(History& h, const SchemaEntry& e, const HistoryQuery& query, int encoding,
                         std::string& error) {
  HistoryTarget& t = *h.target;
  t.table = e.object.name;
  t.by_rowid = !e.table.without_rowid;
  t.encoding = encoding;
  t.columns = column_names(e.table, e.table.columns.size());
  h.schema_rowid = e.rowid;
  if (query.by_rowid != t.by_rowid) {
    error = t.by_rowid ? t.table + " has rowids: give one after the last ':'"
                       : t.table + " is a WITHOUT ROWID table: give its key as a JSON array";
    return HistoryResult::bad_key;
  }
  t.rowid = query.rowid;
  if (t.by_rowid) return HistoryResult::ok;
  if (e.table.parsed && query.key.size() != e.table.primary_key.size()) {
    error = t.table + "'s key has " + std::to_string(e.table.primary_key.size()) + " values, not " +
            std::to_string(query.key.size());
    return HistoryResult::bad_key;
  }
  t.key = query.key;
  for (size_t i = 0; i < t.key.size(); ++i) {
    RowValue& v = t.key[i];
    if (e.table.parsed)
      apply_affinity(v, e.table.columns[static_cast<size_t>(e.table.primary_key[i])].affinity);
    if (v.kind == ValueKind::text) v.bytes = utf8_to_text(v.bytes, encoding);
  }
  h.wanted_key = key_of(t.key);
  return HistoryResult::ok;
}

// The table in the state --end leaves, else in the database file.
HistoryResult find_target(History& h, const HistoryQuery& query, std::string& error) {
  std::string names;
  for (int commit : {h.commit, 0}) {
    Snapshot s;
    DatabaseSchema schema;
    if (!snapshot_at(*h.index, h.db, commit, h.inputs->options.encoding, s) ||
        !read_schema(s, schema))
      return HistoryResult::failed;
    int i = find_entry(schema, query.table);
    if (i >= 0 && is_table_with_tree(schema.entries[static_cast<size_t>(i)]))
      return set_target(h, schema.entries[static_cast<size_t>(i)], query, s.encoding, error);
    if (names.empty()) names = table_list(schema);
  }
  error = "no table of that name; the tables are: " + names;
  return HistoryResult::unknown_table;
}

bool same_values(const std::vector<RowValue>& a, const std::vector<RowValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!values_equal(a[i], b[i])) return false;
  }
  return true;
}

bool matches(const History& h, const RowChange& change) {
  if (h.target->by_rowid) return change.key.empty() && change.rowid == h.target->rowid;
  return key_of(change.key) == h.wanted_key;
}

void emit_version(History& h, RowVersion& v) {
  v.encoding = h.target->encoding;
  if (!v.deleted) h.applied.push_back(v.values);
  (*h.emit)(v);
}

// The row in the database file: a rowid found by descending the tree, a key
// by reading the tree in order.
bool database_version(History& h) {
  if (!h.db) return true;
  Snapshot s;
  DatabaseSchema schema;
  if (!snapshot_at(*h.index, h.db, 0, h.inputs->options.encoding, s) || !read_schema(s, schema))
    return false;
  const SchemaEntry* e = entry_by_rowid(schema, h.schema_rowid);
  if (!e || !is_table_with_tree(*e)) return true;
  BtreeCursor cursor;
  cursor_open(cursor, s, root_of(*e), entry_tree_kind(*e));
  std::vector<RowValue> row, key;
  for (;;) {
    CursorStep step = cursor_step(cursor);
    if (step == CursorStep::failed) return false;
    if (step == CursorStep::end) return true;
    if (step != CursorStep::entry) continue;
    if (h.target->by_rowid && cursor.rowid != h.target->rowid) continue;
    build_row(e->table, cursor.values, cursor.rowid, s.encoding, row);
    if (!h.target->by_rowid) {
      row_key(e->table, row, key);
      if (key_of(key) != h.wanted_key) continue;
    }
    RowVersion v;
    v.values = row;
    emit_version(h, v);
    return true;
  }
}

ChangeResult applied_versions(History& h) {
  ChangeOptions options;
  options.end = h.end;
  options.with_tail = false;
  options.by_schema_rowid = true;
  options.schema_rowid = h.schema_rowid;
  ChangeSink sink;
  sink.schema = [](const TransactionRange&, const SchemaChange&) {};
  sink.row = [&h](const TransactionRange& range, const RowChange& change) {
    if (!matches(h, change)) return;
    RowVersion v;
    v.frame = change.frame;
    v.commit_frame = range.commit_frame;
    v.has_op = true;
    v.op = change.op;
    v.deleted = change.op == ChangeOp::remove;
    if (!v.deleted) v.values = change.new_row;
    emit_version(h, v);
  };
  std::vector<std::string> unused;
  return find_changes(*h.inputs, options, sink, unused);
}

// Frames of applied transactions that a later frame of the same transaction
// rewrites: what they show no commit shows, unless it equals a version one does.
std::vector<bool> rewritten_in_transaction(const History& h) {
  std::vector<bool> rewritten(static_cast<size_t>(h.index->frame_count) + 1, false);
  PageHash seen;
  for (const Transaction& t : h.index->transactions) {
    if (t.state != TransactionState::applied || t.last_frame > h.commit) continue;
    seen.clear();
    for (int k = t.last_frame; k >= t.first_frame; --k)
      rewritten[static_cast<size_t>(k)] = !seen.insert(frame_info(*h.index, k).page).second;
  }
  return rewritten;
}

// The state a reader would see as of frame k: the page source's candidates
// (the frames of k's transaction and every earlier frame of its generation,
// the latest winning, else the database file), and its schema. One view is
// kept per generation and grows as the frames are visited in order, so the
// log is scanned once per generation rather than once per frame.
struct FrameView {
  uint32_t salt1 = 0;
  int scanned = 0;       // frames 1..scanned are in the view's pages when of its salt
  int transaction = -2;  // the transaction whose end the view reaches
  Snapshot snapshot;
  DatabaseSchema schema;
};

int transaction_index(const FrameIndex& index, int k) {
  const std::vector<Transaction>& all = index.transactions;
  auto after = std::upper_bound(all.begin(), all.end(), k, [](int frame, const Transaction& t) {
    return frame < t.first_frame;
  });
  return static_cast<int>(after - all.begin()) - 1;
}

FrameView& view_of_generation(std::vector<FrameView>& views, uint32_t salt1) {
  for (FrameView& v : views) {
    if (v.salt1 == salt1) return v;
  }
  views.emplace_back();
  views.back().salt1 = salt1;
  return views.back();
}

bool open_view(History& h, int k, std::vector<FrameView>& views, FrameView*& out) {
  const FrameIndex& index = *h.index;
  FrameView& view = view_of_generation(views, frame_info(index, k).salt1);
  out = &view;
  int t = transaction_index(index, k);
  if (t == view.transaction) return true;
  view.transaction = t;
  int last = t >= 0 ? std::max(k, index.transactions[static_cast<size_t>(t)].last_frame) : k;
  PageTable pages = std::move(view.snapshot.pages);
  for (int f = view.scanned + 1; f <= last && f <= index.frame_count; ++f) {
    if (frame_info(index, f).salt1 == view.salt1)
      page_table_add(pages, frame_info(index, f).page, static_cast<uint32_t>(f));
  }
  view.scanned = std::max(view.scanned, last);
  if (pages.failed) return false;
  if (!snapshot_of_pages(index, h.db, std::move(pages), UINT32_MAX, h.inputs->options.encoding,
                         view.snapshot))
    return false;
  return read_schema(view.snapshot, view.schema);
}

// The cell of frame k's page holding the row, -1 if none. Without a view
// keys are compared on the page's own bytes: -2 when one does not lie there
// whole.
int cell_with_key(const History& h, const TreePage& p, int usable, const Snapshot* view) {
  std::vector<RecordValue> values;
  bool unsure = false;
  for (int i = 0; i < p.cells; ++i) {
    CellLayout layout;
    if (!tree_cell(p, i, usable, layout) || !layout.has_payload) continue;
    if (h.target->by_rowid) {
      if (layout.rowid == h.target->rowid) return i;
      continue;
    }
    Payload payload;
    uint32_t lacking = 0;
    if (view) {
      if (!gather_snapshot_payload(*view, p.view, layout, payload, lacking)) return -1;
    } else {
      int64_t local = std::min(layout.local_size, layout.payload_size);
      payload.bytes.assign(
          reinterpret_cast<const char*>(p.view.image.data()) + layout.payload_start,
          static_cast<size_t>(std::max<int64_t>(0, local)));
      payload.complete = !layout.has_overflow;
    }
    decode_record(payload, values);
    size_t n = std::min(h.target->key.size(), values.size());
    std::string key;
    for (size_t j = 0; j < n; ++j) {
      unsure |= !values[j].complete;
      append_key_value(key, values[j].kind, values[j].integer, values[j].real, values[j].bytes);
    }
    if (key == h.wanted_key) return i;
  }
  return unsure ? -2 : -1;
}

const char* frame_state(const History& h, int k) {
  if (frame_is_valid(*h.index, k)) return k <= h.commit ? "superseded" : "uncommitted";
  return state_name(frame_info(*h.index, k).state);
}

// Whether page `page` of frame k belongs to the table as of frame k, and its
// entry there.
bool tied_to_table(History& h, const FrameView& view, uint32_t page, const SchemaEntry*& entry,
                   bool& tied) {
  tied = false;
  entry = entry_by_rowid(view.schema, h.schema_rowid);
  if (!entry || !is_table_with_tree(*entry)) return true;
  Written w;
  w.pages.insert(page);
  PageHash classified;
  TreeScan scan;
  if (!scan_tree({&view.snapshot, nullptr}, root_of(*entry), tree_kind_code(*entry), w, false,
                 &classified, scan))
    return false;
  tied = contains(classified, page);
  return true;
}

bool frame_version(History& h, int k, std::vector<FrameView>& views, int usable) {
  uint32_t page = frame_info(*h.index, k).page;
  Block image = read_frame_image(h.index->log, k);
  if (!image.ok) return false;
  TreePage p;
  if (!parse_tree_page(std::move(image), page, usable, p)) return true;
  if (p.index == h.target->by_rowid || (p.interior && !p.index)) return true;
  if (cell_with_key(h, p, usable, nullptr) == -1) return true;
  FrameView* opened = nullptr;
  if (!open_view(h, k, views, opened)) return false;
  const FrameView& view = *opened;
  int at = cell_with_key(h, p, view.snapshot.usable_size, &view.snapshot);
  if (at < 0) return true;
  const SchemaEntry* entry = nullptr;
  bool tied = false;
  if (!tied_to_table(h, view, page, entry, tied)) return false;
  if (!tied) return true;
  CellLayout layout;
  Payload payload;
  uint32_t lacking = 0;
  if (!tree_cell(p, at, view.snapshot.usable_size, layout) ||
      !gather_snapshot_payload(view.snapshot, p.view, layout, payload, lacking))
    return true;
  std::vector<RecordValue> values;
  decode_record(payload, values);
  RowVersion v;
  v.frame = k;
  v.state = frame_state(h, k);
  build_row(entry->table, values, layout.rowid, view.snapshot.encoding, v.values);
  if (k <= h.commit && frame_is_valid(*h.index, k)) {
    for (const std::vector<RowValue>& shown : h.applied) {
      if (same_values(shown, v.values)) return true;
    }
  }
  v.encoding = view.snapshot.encoding;
  (*h.emit)(v);
  return true;
}

bool unreached_versions(History& h) {
  int last = h.end >= 0 ? std::min(h.end, h.index->frame_count) : h.index->frame_count;
  std::vector<bool> rewritten = rewritten_in_transaction(h);
  Snapshot at_end;
  if (!snapshot_at(*h.index, h.db, h.commit, h.inputs->options.encoding, at_end)) return false;
  std::vector<FrameView> views;
  for (int k = 1; k <= last; ++k) {
    bool applied = frame_is_valid(*h.index, k) && k <= h.commit;
    if (applied && !rewritten[static_cast<size_t>(k)]) continue;
    if (!frame_version(h, k, views, at_end.usable_size)) return false;
  }
  return true;
}

}  // namespace

HistoryResult find_history(Inputs& inputs, const HistoryQuery& query, int end,
                           HistoryTarget& target,
                           const std::function<void(const RowVersion&)>& version,
                           std::string& error) {
  History h;
  h.inputs = &inputs;
  h.index = need_frame_index(inputs);
  if (!h.index) return HistoryResult::failed;
  h.db = inputs.db.fd >= 0 ? &inputs.db : nullptr;
  h.end = end;
  h.commit = commit_for_end(*h.index, end);
  h.target = &target;
  h.emit = &version;
  HistoryResult found = find_target(h, query, error);
  if (found != HistoryResult::ok) return found;
  if (!database_version(h)) return HistoryResult::failed;
  if (applied_versions(h) != ChangeResult::ok) return HistoryResult::failed;
  if (!unreached_versions(h)) return HistoryResult::failed;
  return HistoryResult::ok;
}

}  // namespace walscope
