// The integrity check on databases the builder lays out: clean ones of every
// shape come out clean, and each kind of damage, made byte by byte, is found
// on the page, cell and row it is in, and nothing else is.
#include "analysis/integrity/integrity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "database_builder.h"
#include "opened_database.h"
#include "support.h"

namespace {

using fixture::Bytes;
using fixture::Database;
using fixture::DatabaseOptions;
using fixture::ObjectKind;
using fixture::ObjectPlan;
using fixture::Value;
using test::index_of;
using test::table_of;
using walscope::IntegrityFinding;
using walscope::IntegrityResult;

// ---- building blocks

DatabaseOptions small_pages(int leaf_cells = 0, int interior_cells = 0) {
  // Zero leaves the cell caps unset. A cap is how the tests choose a tree's shape: with 4 cells a
  // leaf, twelve rows make three leaves holding rows 1 to 4, 5 to 8 and 9 to 12, and damage can
  // then be aimed at a known leaf.
  DatabaseOptions o;
  o.page_size = 1024;
  o.max_cells_per_leaf = leaf_cells;
  o.max_cells_per_interior = interior_cells;
  return o;
}

// Opens the built pages as a snapshot with its schema and runs the check on them. The boolean says
// only that the check ran: the damaged databases below expect true as well, and what is wrong with
// them comes back in the findings. A failed expectation here still returns the result, so the
// caller's own assertions go on to run.
IntegrityResult check(const Database& db) {
  test::OpenedDatabase opened(db);
  IntegrityResult result;
  EXPECT_TRUE(walscope::check_integrity(opened.snapshot, opened.schema, result));
  return result;
}

// Keeps the findings' order and repeats, so comparing with a literal vector settles how many
// findings there are and in what sequence, and rules out any extra one.
std::vector<std::string> kinds_of(const IntegrityResult& r) {
  std::vector<std::string> kinds;
  for (const IntegrityFinding& f : r.findings)
    kinds.push_back(walscope::integrity_kind_name(f.kind));
  return kinds;
}

// One line for each finding, streamed into the assertions so that a failure shows the whole result
// and not just the first mismatch.
std::string described(const IntegrityResult& r) {
  std::string text;
  for (const IntegrityFinding& f : r.findings) {
    text += std::string(walscope::integrity_kind_name(f.kind)) + " page " + std::to_string(f.page) +
            " cell " + std::to_string(f.cell) + ": " + f.detail + "\n";
  }
  return text;
}

// The pointer leads into `r.findings`, so it holds only while `r` lives and its findings are
// unchanged. Null means no finding of that kind. Tests use this instead of `kinds_of` where one
// piece of damage brings several findings with it.
const IntegrityFinding* first_of(const IntegrityResult& r, const std::string& kind) {
  for (const IntegrityFinding& f : r.findings) {
    if (walscope::integrity_kind_name(f.kind) == kind) return &f;
  }
  return nullptr;
}

// Pages of `owner` with `role`, in page order.
std::vector<uint32_t> pages_of(const Database& db, const std::string& owner,
                               fixture::PageRole role) {
  // Page numbers start at 1, while `db.pages` is indexed from 0. The tests take the result by
  // position: with four rows a leaf, element 1 is the leaf of rows 5 to 8.
  std::vector<uint32_t> pages;
  for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
    const fixture::PageInfo& info = fixture::page_info(db, p);
    if (info.owner == owner && info.role == role) pages.push_back(p);
  }
  return pages;
}

// The file's first 100 bytes are the database header, so page 1's b-tree header comes after them.
// On other pages it starts at byte 0, which is why tests that damage a table's own page can use
// bare offsets such as 1, 3 or 7.
int header_at(uint32_t page) {
  return page == 1 ? 100 : 0;
}

// Big-endian, as the file format stores its integers. Both bytes are widened to int before the
// shift, so the result is 0 to 65535; `at + 1` must lie inside the buffer.
int be16(const Bytes& b, size_t at) {
  return (b[at] << 8) | b[at + 1];
}

// Reads the type byte in the page image and not the builder's page info, so the answer follows the
// bytes as they are now, including any damage already made.
bool interior(const Bytes& image, uint32_t page) {
  uint8_t type = image[static_cast<size_t>(header_at(page))];
  return type == fixture::kTableInterior || type == fixture::kIndexInterior;
}

// The cell pointer array follows the b-tree header, which is 8 bytes on a leaf and 12 on an
// interior page, where the last four hold the right child. Pointers take two bytes each: cell 2 of
// a leaf has its pointer at 0 + 8 + 4 = 12, or at 112 on page 1.
size_t pointer_at(const Bytes& image, uint32_t page, int i) {
  return static_cast<size_t>(header_at(page) + (interior(image, page) ? 12 : 8) + 2 * i);
}

// The offset a pointer holds counts from the start of the page, on page 1 too, so the result
// indexes the page image directly without adding `header_at`.
int cell_at(const Database& db, uint32_t page, int i) {
  const Bytes& image = db.pages[page - 1];
  return be16(image, pointer_at(image, page, i));
}

// Only the two pointer bytes change; the cell's own bytes stay where they are. Swapping two
// pointers therefore reorders the keys without disturbing the page's space accounting.
void set_pointer(Database& db, uint32_t page, int i, int offset) {
  Bytes& image = db.pages[page - 1];
  fixture::put_be16(image, pointer_at(image, page, i), static_cast<uint32_t>(offset));
}

// Repoints an interior page, leaving its keys alone. An interior cell begins with the four-byte
// number of its left child, and the right child is in the header at offset 8. `children` must not
// be empty and should hold one more page than there are cells: with one cell, {7, 9} writes 7 into
// cell 0 and 9 as the right child.
void set_children(Database& db, uint32_t page, const std::vector<uint32_t>& children) {
  Bytes& image = db.pages[page - 1];
  int at = header_at(page);
  // The cell count is the two-byte field at offset 3 of the b-tree header.
  int cells = be16(image, static_cast<size_t>(at + 3));
  for (int i = 0; i < cells && static_cast<size_t>(i) < children.size() - 1; ++i)
    fixture::put_be32(image, static_cast<size_t>(cell_at(db, page, i)),
                      children[static_cast<size_t>(i)]);
  fixture::put_be32(image, static_cast<size_t>(at + 8), children.back());
}

// Answers from the builder's record of parents, not from the child pointers in the pages, so it
// still gives the original children after `set_children` has changed the bytes. Overflow pages are
// left out even where their info names the same parent.
std::vector<uint32_t> children_of(const Database& db, uint32_t parent) {
  std::vector<uint32_t> children;
  for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
    const fixture::PageInfo& info = fixture::page_info(db, p);
    bool btree = info.role != fixture::PageRole::overflow;
    if (info.parent == parent && btree) children.push_back(p);
  }
  return children;
}

// The overflow pages of cell `cell` of table leaf `leaf`, in chain order.
// Where a table leaf cell names its first overflow page.
size_t first_overflow_link_at(const Database& db, uint32_t leaf, int cell) {
  // A table leaf cell is a payload size, a rowid, the part of the payload kept on the page, and
  // then the four-byte number of the first overflow page. The walk passes over each in turn. It is
  // meaningful only for a cell that does overflow: in others nothing follows the payload.
  const Bytes& image = db.pages[leaf - 1];
  size_t at = static_cast<size_t>(cell_at(db, leaf, cell));
  int64_t payload = 0;
  do {  // the payload size varint, seven bits a byte
    // A set high bit means another byte follows. A size of 3000 is stored as 0x97 0x38: the first
    // byte gives 23, the second (23 << 7) | 56 = 3000. The loop's condition moves `at` past the
    // byte it tests, so it ends on the rowid.
    payload = (payload << 7) | (image[at] & 0x7f);
  } while (image[at++] & 0x80);
  at += 1;  // a rowid below 128
  // How much payload stays in the cell depends on the usable size, which is the page size less the
  // reserved bytes, and not on the page size itself.
  int usable = fixture::usable_size(db.options);
  return at + static_cast<size_t>(fixture::local_payload(payload, usable, true));
}

// Each overflow page starts with the number of the next one, and 0 ends the chain. A number past
// the last page stops the walk before it is used as an index, and the cap of 64 pages ends a chain
// that loops. Tests call this before the damage, to learn which pages to aim at.
std::vector<uint32_t> overflow_chain(const Database& db, uint32_t leaf, int cell) {
  const Bytes& image = db.pages[leaf - 1];
  size_t at = first_overflow_link_at(db, leaf, cell);
  std::vector<uint32_t> chain;
  for (uint32_t next = test::be32_at(image, at);
       next != 0 && next <= fixture::page_count(db) && chain.size() < 64;
       next = test::be32_at(db.pages[next - 1], 0))
    chain.push_back(next);
  return chain;
}

// ---- clean databases of every shape

struct Shape {
  // Put into the failure trace, since all the shapes run inside one test.
  const char* name;
  DatabaseOptions options;
  std::vector<ObjectPlan> objects;
};

// The entries are rows as the table's b-tree stores them, with the primary key's columns first.
// They are handed over in the order given, which lets a test store a key twice.
ObjectPlan keyed_table(const std::string& sql, const std::vector<std::vector<Value>>& entries) {
  ObjectPlan w;
  w.kind = ObjectKind::without_rowid;
  w.name = "w";
  w.sql = sql;
  w.entries = entries;
  return w;
}

ObjectPlan without_rowid_of() {
  ObjectPlan w;
  w.kind = ObjectKind::without_rowid;
  w.name = "w";
  w.sql = "CREATE TABLE w(a TEXT, b INTEGER, c TEXT, PRIMARY KEY(c, a)) WITHOUT ROWID";
  // Thirty distinct keys in ascending order: k = 4 gives c "k11" and a "b". Starting at 10 keeps
  // the number at two digits, k10 to k19, so the text order agrees with the counting order.
  for (int k = 0; k < 30; ++k) {
    std::string c = "k" + std::to_string(10 + k / 3);
    std::string a = std::string(1, static_cast<char>('a' + k % 3));
    // The key columns come first, in the order PRIMARY KEY(c, a) lists them, and b last. That
    // differs from the declared order a, b, c, so the check has to map stored positions to columns
    // to find this table clean.
    w.entries.push_back(
        {fixture::text_value(c), fixture::text_value(a), fixture::integer_value(k)});
  }
  return w;
}

// Each shape brings in a structure the check has to walk or account for, so a false alarm can be
// traced to one feature by its name.
std::vector<Shape> clean_shapes() {
  std::vector<Shape> shapes;
  shapes.push_back({"one leaf", {}, {table_of("t", 5), index_of("i", "t", 5)}});
  // Two cells a leaf and one cell an interior page, which means at most two children for each,
  // make a deep tree out of just twenty rows.
  shapes.push_back(
      {"three levels", small_pages(2, 1), {table_of("t", 20), index_of("i", "t", 20)}});
  shapes.push_back({"overflow", small_pages(), {table_of("t", 4, 3000)}});
  shapes.push_back({"without rowid", small_pages(4, 2), {without_rowid_of()}});
  // Three rows a leaf put 300 rows on at least 100 leaves. A pointer map page of 512 bytes has
  // room for 102 five-byte entries, so with the interior pages added this file needs more than one
  // map page.
  DatabaseOptions av = small_pages(3, 2);
  av.page_size = 512;
  av.auto_vacuum = true;
  shapes.push_back({"auto-vacuum", av, {table_of("t", 300, 100), index_of("i", "t", 300)}});
  DatabaseOptions reserved = small_pages();
  // The usable size drops to 1000 bytes. The rows are long enough to overflow, so the reserved
  // bytes affect both the part kept in a cell and the part each overflow page carries.
  reserved.reserved = 24;
  shapes.push_back({"reserved bytes", reserved, {table_of("t", 3, 3000), index_of("i", "t", 3)}});
  // The header's encoding codes: 2 is UTF-16 little-endian and 3 big-endian. The text in rows,
  // index entries and keys has to be read and compared in that encoding.
  for (uint32_t encoding : {2u, 3u}) {
    DatabaseOptions o = small_pages(3);
    o.text_encoding = encoding;
    shapes.push_back({encoding == 2 ? "utf-16le" : "utf-16be",
                      o,
                      {table_of("t", 12), index_of("i", "t", 12), without_rowid_of()}});
  }
  DatabaseOptions freelist = small_pages();
  // With no more than three leaves to a trunk, eleven pages cannot hang from one trunk, so the
  // check has to follow the links between trunks.
  freelist.freelist.pages = 11;
  freelist.freelist.leaves_per_trunk = 3;
  shapes.push_back({"freelist", freelist, {table_of("t", 5)}});
  return shapes;
}

// Besides the absence of problems, the empty notes matter. A note says that something was not
// checked, so without that expectation an index the check skipped would pass here as clean.
TEST(IntegrityClean, EveryShapeTheBuilderMakesIsClean) {
  for (const Shape& shape : clean_shapes()) {
    SCOPED_TRACE(shape.name);
    IntegrityResult r = check(fixture::build_database(shape.options, shape.objects));
    EXPECT_EQ(r.problems, 0) << described(r);
    EXPECT_EQ(r.missing, 0);
    EXPECT_TRUE(r.notes.empty());
  }
}

// Takes the commits from the tool's own JSON listing and runs the check as of each one, with
// `--end` set to the commit's last frame. The state between commits is thereby checked too, not
// just the one at the end of the log.
TEST(IntegrityClean, TheExampleDatabaseIsCleanAtEveryCommitOfItsLog) {
  test::TempDir dir;
  std::string log = dir.write("shop.wal", fixture::shop_log());
  std::string db = dir.write("shop.db", fixture::database_bytes(fixture::shop_database()));
  test::RunResult commits = test::run_in_process({"ws", "--json", log, "commits"});
  int checked = 0;
  for (const std::string& line : test::lines_of(commits.out)) {
    if (line.find(R"("state":"applied")") == std::string::npos) continue;
    // 13 is the length of `"last_frame":` with its quotes and colon, so `at` is the first digit
    // and the number runs up to the next comma.
    size_t at = line.find(R"("last_frame":)") + 13;
    std::string frame = line.substr(at, line.find(',', at) - at);
    SCOPED_TRACE(frame);
    test::RunResult r =
        test::run_in_process({"ws", log, "--db=" + db, "--end=" + frame, "integrity"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("integrity: clean\n"), std::string::npos) << r.out;
    ++checked;
  }
  // Without a lower bound the test would pass having checked nothing, for instance if the
  // listing's wording changed and no line matched.
  EXPECT_GE(checked, 3);
}

// ---- b-tree pages

TEST(IntegrityPages, TwoCellsSwappedBreakTheKeyOrderOnTheirPage) {
  Database db = fixture::build_database(small_pages(4), {table_of("t", 12)});
  uint32_t leaf = pages_of(db, "t", fixture::PageRole::table_leaf)[1];  // rows 5..8
  // Kept before the first write: pointer 0 is overwritten on the next line, and its old value is
  // needed for pointer 1.
  int first = cell_at(db, leaf, 0);
  set_pointer(db, leaf, 0, cell_at(db, leaf, 1));
  set_pointer(db, leaf, 1, first);
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"key-order"}) << described(r);
  EXPECT_EQ(r.findings[0].page, leaf);
  // The rowids now read 6, 5, 7, 8. The finding goes to the later cell of the pair that is out of
  // order, and the rows after it are in order, so there is only one.
  EXPECT_EQ(r.findings[0].cell, 1);
  EXPECT_EQ(r.findings[0].tree, "t");
  EXPECT_EQ(r.findings[0].detail, "rowid 5 is not above rowid 6");
}

// A leaf can be in order within itself and still be wrong for its place in the tree. With its
// first rowid made 2 the leaf reads 2, 6, 7, 8, which ascends, so only the comparison with the
// ancestor's key can find the damage.
TEST(IntegrityPages, ARowidBelowItsSubtreesBoundIsOutOfOrder) {
  Database db = fixture::build_database(small_pages(4), {table_of("t", 12)});
  uint32_t leaf = pages_of(db, "t", fixture::PageRole::table_leaf)[1];  // rows 5..8
  // The table leaf cell: payload size, then the rowid (one byte below 128).
  fixture::Bytes& image = db.pages[leaf - 1];
  // The payload size of these short rows takes one byte, so the rowid is the byte after it.
  image[static_cast<size_t>(cell_at(db, leaf, 0) + 1)] = 2;
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"key-order"}) << described(r);
  // Named where the engine names it: the root's cell 0, whose key 4 (the
  // first leaf's last row) is above a key of the subtree after it.
  EXPECT_EQ(r.findings[0].page, fixture::root_page(db, "t"));
  EXPECT_EQ(r.findings[0].cell, 0);
  EXPECT_EQ(r.findings[0].detail, "rowid 4 is not below rowid 2 at page " + std::to_string(leaf) +
                                      " cell 0, in the subtree after it");
}

// The third leaf becomes 2, 3, 11, 12. Two rows lie below the bound, but they break the same key
// of the same ancestor, so they must be reported once and not once for each row.
TEST(IntegrityPages, KeysBelowTheBoundAreOneFindingOnTheAncestor) {
  Database db = fixture::build_database(small_pages(4), {table_of("t", 12)});
  uint32_t leaf = pages_of(db, "t", fixture::PageRole::table_leaf)[2];  // rows 9..12
  fixture::Bytes& image = db.pages[leaf - 1];
  image[static_cast<size_t>(cell_at(db, leaf, 0) + 1)] = 2;
  image[static_cast<size_t>(cell_at(db, leaf, 1) + 1)] = 3;
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"key-order"}) << described(r);
  // Rows 9.. follow the root's cell 1 (key 8) through its right child.
  EXPECT_EQ(r.findings[0].page, fixture::root_page(db, "t"));
  EXPECT_EQ(r.findings[0].cell, 1);
}

TEST(IntegrityPages, CellPointersOverlapsFreeblocksAndFragments) {
  struct Case {
    const char* name;
    const char* kind;
    int cell;  // the finding's cell, -1: the page
    // A plain function pointer is enough because the lambdas capture nothing. Each gets the
    // database and the page number of the leaf to damage.
    void (*damage)(Database& db, uint32_t leaf);
  };
  // On a 1024-byte page a pointer of 2 lands in the 8-byte page header, and one of 1022 leaves two
  // bytes for a whole cell. Four bytes past cell 0's start is still inside cell 0. Offset 7 holds
  // the fragment count. A cell count of 600 would need a pointer array of 1200 bytes, more than
  // the page, so the page is named and no cell.
  const std::vector<Case> cases = {
      {"a cell pointer into the header", "cell-out-of-page", 0,
       [](Database& db, uint32_t leaf) { set_pointer(db, leaf, 0, 2); }},
      {"a cell pointer past the usable size", "cell-out-of-page", 2,
       [](Database& db, uint32_t leaf) { set_pointer(db, leaf, 2, 1022); }},
      {"two cells sharing bytes", "cell-overlap", 1,
       [](Database& db, uint32_t leaf) { set_pointer(db, leaf, 1, cell_at(db, leaf, 0) + 4); }},
      {"the fragment count off by one", "fragment-count", -1,
       [](Database& db, uint32_t leaf) { ++db.pages[leaf - 1][7]; }},
      {"a cell count past the page", "cell-out-of-page", -1,
       [](Database& db, uint32_t leaf) { fixture::put_be16(db.pages[leaf - 1], 3, 600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's damage cannot show up in the next.
    Database db = fixture::build_database(small_pages(4), {table_of("t", 12)});
    uint32_t leaf = pages_of(db, "t", fixture::PageRole::table_leaf)[1];
    c.damage(db, leaf);
    IntegrityResult r = check(db);
    const IntegrityFinding* f = first_of(r, c.kind);
    ASSERT_NE(f, nullptr) << described(r);
    EXPECT_EQ(f->page, leaf);
    EXPECT_EQ(f->cell, c.cell);
    // Moving a pointer can also upset the page's byte count or its keys, so other kinds may come
    // along. What is required is that the damage is not blamed on any other page.
    for (const IntegrityFinding& g : r.findings) EXPECT_EQ(g.page, leaf) << described(r);
  }
}

// A leaf's header names its first freeblock at offset 1, and each freeblock begins with the offset
// of the next. The chain has to run upward through the page. Here both blocks remain reachable and
// only their order is wrong.
TEST(IntegrityPages, AFreeblockChainOutOfOrder) {
  Database db = fixture::build_database(small_pages(6), {table_of("t", 6)});
  // Rows 2 and 4 deleted: two freeblocks, rows 1 to 3 lying highest.
  ASSERT_TRUE(fixture::delete_row(db, "t", 2));
  ASSERT_TRUE(fixture::delete_row(db, "t", 4));
  uint32_t leaf = fixture::root_page(db, "t");
  // A copy taken after the deletions and before the damage. It shows that deleting rows leaves a
  // page the check accepts, so the finding further down comes from the reversed chain alone.
  Database sound = db;
  EXPECT_EQ(check(sound).problems, 0) << described(check(sound));
  Bytes& image = db.pages[leaf - 1];
  int first = be16(image, 1);
  int second = be16(image, static_cast<size_t>(first));
  // Makes sure there really are two blocks in ascending order; if the second offset were 0, the
  // rewrite below would not be a reversal.
  ASSERT_GT(second, first);
  // Reversed: the header names the higher one, which leads back down.
  fixture::put_be16(image, 1, static_cast<uint32_t>(second));
  fixture::put_be16(image, static_cast<size_t>(second), static_cast<uint32_t>(first));
  // Zero ends the chain. With its old link left in place, the lower block would lead up to the
  // higher one again and the chain would loop, which is different damage.
  fixture::put_be16(image, static_cast<size_t>(first), 0);
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"freeblock-chain"}) << described(r);
  EXPECT_EQ(r.findings[0].page, leaf);
}

TEST(IntegrityPages, LeavesAtTwoDepths) {
  Database db = fixture::build_database(small_pages(2, 1), {table_of("t", 20)});
  uint32_t root = fixture::root_page(db, "t");
  std::vector<uint32_t> below = children_of(db, root);
  ASSERT_EQ(below.size(), 2u);
  // The root's left child skipped: its leftmost leaf hangs from the root.
  uint32_t skipped = below[0];
  while (interior(db.pages[skipped - 1], skipped)) skipped = children_of(db, skipped)[0];
  // The leaf now hangs one level below the root, while the right child's leaves lie deeper. Its
  // rows were already below the root's key, so the key order still holds, as the last expectation
  // requires. The pages skipped over are no longer reached, so more than one finding is to be
  // expected.
  set_children(db, root, {skipped, below[1]});
  IntegrityResult r = check(db);
  const IntegrityFinding* f = first_of(r, "depth-differs");
  ASSERT_NE(f, nullptr) << described(r);
  EXPECT_EQ(f->page, root);
  EXPECT_EQ(first_of(r, "key-order"), nullptr) << described(r);
}

// ---- records and overflow chains

TEST(IntegrityRecords, OverflowChainsCutShortLoopingOrPastTheEnd) {
  // Each is named on the cell whose payload the chain carries, as the
  // engine names it.
  struct Case {
    const char* name;
    const char* kind;
    uint32_t link;  // the second page's link; 1: back to the first page
  };
  for (const Case& t : std::vector<Case>{{"cut short", "overflow-length", 0},
                                         {"loop", "overflow-loop", 1},
                                         {"past the end", "page-out-of-range", 100000}}) {
    SCOPED_TRACE(t.name);
    // A payload of 4000 bytes on 1024-byte pages fills three overflow pages, which gives the chain
    // a middle page whose link can be changed.
    Database db = fixture::build_database(small_pages(), {table_of("t", 2, 4000)});
    uint32_t leaf = pages_of(db, "t", fixture::PageRole::table_leaf)[0];
    std::vector<uint32_t> chain = overflow_chain(db, leaf, 0);
    ASSERT_EQ(chain.size(), 3u);
    // The cell and the first page are left alone, so the walk reaches the second page in each case
    // and goes wrong on leaving it. The loop's target is filled in here because the first page's
    // number is not known until the database is built.
    fixture::put_be32(db.pages[chain[1] - 1], 0, t.link == 1 ? chain[0] : t.link);
    IntegrityResult r = check(db);
    const IntegrityFinding* f = first_of(r, t.kind);
    ASSERT_NE(f, nullptr) << described(r);
    EXPECT_EQ(f->page, leaf);
    EXPECT_EQ(f->cell, 0);
    // A chain cut short leads to no page, so there is no number to look for in the detail.
    if (t.link != 0) {
      std::string named = "page " + std::to_string(t.link == 1 ? chain[0] : t.link);
      EXPECT_NE(f->detail.find(named), std::string::npos) << f->detail;
    }
    // The chain's last page is used by no one now.
    const IntegrityFinding* unused = first_of(r, "unused-page");
    ASSERT_NE(unused, nullptr) << described(r);
    EXPECT_EQ(unused->page, chain[2]);
  }
}

TEST(IntegrityRecords, AChainOfASharedCellReachingAnotherTreesPageStopsThere) {
  // A table leaf with 1024 usable bytes keeps at most 989 bytes of a payload in the cell, so rows
  // of 1100 bytes overflow yet still fit two to a leaf.
  Database db = fixture::build_database(small_pages(), {table_of("s", 2), table_of("t", 2, 1100)});
  uint32_t leaf = pages_of(db, "t", fixture::PageRole::table_leaf)[0];
  uint32_t other = fixture::root_page(db, "s");
  ASSERT_EQ(fixture::root_page(db, "t"), leaf) << "both rows on one leaf";
  // Cell 1 becomes cell 0's bytes, and their chain starts at s's page,
  // walked before: the walk follows cell 0's chain only.
  size_t link = first_overflow_link_at(db, leaf, 0);
  set_pointer(db, leaf, 1, cell_at(db, leaf, 0));
  fixture::put_be32(db.pages[leaf - 1], link, other);
  IntegrityResult r = check(db);
  const IntegrityFinding* twice = nullptr;
  for (const IntegrityFinding& f : r.findings) {
    // The walk gives up at a page that already has a user, so the chain's length and the record's
    // content cannot be judged. Reporting them too would turn one fault into several.
    EXPECT_NE(integrity_kind_name(f.kind), std::string("overflow-length")) << described(r);
    EXPECT_NE(integrity_kind_name(f.kind), std::string("record-malformed")) << described(r);
    if (f.page == leaf && f.cell == 1 && f.kind == walscope::IntegrityKind::page_used_twice)
      twice = &f;
  }
  ASSERT_NE(twice, nullptr) << described(r);
  // Both users named: the chain's tree and the page's.
  EXPECT_EQ(twice->detail, "the overflow chain of t reaches page " + std::to_string(other) +
                               ", already used by tree s");
}

TEST(IntegrityRecords, AHeaderSizePastThePayloadIsMalformed) {
  Database db = fixture::build_database(small_pages(), {table_of("t", 3)});
  uint32_t leaf = fixture::root_page(db, "t");
  // Cell: payload size, rowid, then the record's header size.
  db.pages[leaf - 1][static_cast<size_t>(cell_at(db, leaf, 1) + 2)] = 100;
  IntegrityResult r = check(db);
  // The pointers, sizes and rowids are untouched, so the page and the tree still check out and the
  // unreadable record is the one finding.
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"record-malformed"}) << described(r);
  EXPECT_EQ(r.findings[0].page, leaf);
  EXPECT_EQ(r.findings[0].cell, 1);
}

// ---- page usage, freelist, pointer map, header

TEST(IntegrityUsage, APageUsedByTwoTrees) {
  Database db = fixture::build_database(small_pages(2), {table_of("t", 4), table_of("s", 4)});
  uint32_t t_root = fixture::root_page(db, "t");
  uint32_t s_root = fixture::root_page(db, "s");
  std::vector<uint32_t> t_leaves = children_of(db, t_root);
  std::vector<uint32_t> s_leaves = children_of(db, s_root);
  // The first leaf of t now has two parents, and the first leaf of s has none. One changed pointer
  // therefore yields two findings on two pages, both looked for below.
  set_children(db, s_root, {t_leaves[0], s_leaves[1]});
  IntegrityResult r = check(db);
  const IntegrityFinding* twice = first_of(r, "page-used-twice");
  ASSERT_NE(twice, nullptr) << described(r);
  EXPECT_EQ(twice->page, t_leaves[0]);
  EXPECT_NE(twice->detail.find("tree s"), std::string::npos) << twice->detail;
  EXPECT_NE(twice->detail.find("tree t"), std::string::npos) << twice->detail;
  const IntegrityFinding* unused = first_of(r, "unused-page");
  ASSERT_NE(unused, nullptr);
  EXPECT_EQ(unused->page, s_leaves[0]);
}

// The page is reached from its parent, and that counts as use even though its type byte is wrong
// for a table. Only the wrong kind may be reported.
TEST(IntegrityUsage, AChildOfTheWrongKindIsNotAlsoUnused) {
  Database db = fixture::build_database(small_pages(2), {table_of("t", 4)});
  uint32_t leaf = children_of(db, fixture::root_page(db, "t"))[1];
  db.pages[leaf - 1][0] = fixture::kIndexLeaf;
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"wrong-page-kind"}) << described(r);
  EXPECT_EQ(r.findings[0].page, leaf);
}

TEST(IntegrityUsage, AnOrphanPage) {
  Database db = fixture::build_database(small_pages(), {table_of("t", 3)});
  db.pages.push_back(Bytes(1024, 0));
  // The builder's info runs parallel to the pages, one element each, so both grow together.
  db.info.emplace_back();
  // Offset 28 of the database header holds the file's size in pages. It is raised to match, so the
  // added page is the only damage and not the header's count as well.
  fixture::put_be32(db.pages[0], 28, fixture::page_count(db));
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"unused-page"}) << described(r);
  EXPECT_EQ(r.findings[0].page, fixture::page_count(db));
}

// The list of findings stops at 20000, while the count of problems goes on. With 20005 orphan
// pages, 20000 are listed, 5 are unlisted, and a single note says so, which keeps memory and
// output bounded on a badly damaged file.
TEST(IntegrityUsage, FindingsPastTheMostHeldAreCountedNotListed) {
  DatabaseOptions o;
  o.page_size = 512;
  Database db = fixture::build_database(o, {table_of("t", 3)});
  const uint32_t orphans = 20005;
  db.pages.resize(db.pages.size() + orphans, Bytes(512, 0));
  db.info.resize(db.pages.size());
  fixture::put_be32(db.pages[0], 28, fixture::page_count(db));
  IntegrityResult r = check(db);
  EXPECT_EQ(r.problems, orphans);
  EXPECT_EQ(r.findings.size(), 20000u);
  EXPECT_EQ(r.unlisted, 5);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0], "5 more findings are counted but not listed");
}

TEST(IntegrityUsage, TheHeadersFreelistCountOff) {
  DatabaseOptions o = small_pages();
  o.freelist.pages = 3;
  Database db = fixture::build_database(o, {table_of("t", 3)});
  // Offset 36 holds the header's count of freelist pages. The list itself still has three, so the
  // mismatch is named on page 1, where the count is stored.
  fixture::put_be32(db.pages[0], 36, 4);
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"freelist-count"}) << described(r);
  EXPECT_EQ(r.findings[0].page, 1u);
}

TEST(IntegrityUsage, APointerMapEntryWithTheWrongParent) {
  DatabaseOptions o = small_pages(3, 2);
  o.page_size = 512;
  o.auto_vacuum = true;
  Database db = fixture::build_database(o, {table_of("t", 40)});
  uint32_t leaf = pages_of(db, "t", fixture::PageRole::table_leaf)[2];
  uint32_t map = fixture::pointer_map_page_for(leaf, 512, 512);
  // A map page describes the pages that follow it, five bytes for each: a type and a four-byte
  // parent. For map page 2 and leaf 6 the entry is at 5 * (6 - 2 - 1) = 15.
  size_t entry = 5 * (leaf - map - 1);
  ASSERT_EQ(db.pages[map - 1][entry], 5);  // a non-root b-tree page
  // Written one byte into the entry, past the type, so the type stays right and the parent alone
  // is wrong.
  fixture::put_be32(db.pages[map - 1], entry + 1, fixture::page_info(db, leaf).parent + 1);
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"pointer-map"}) << described(r);
  EXPECT_EQ(r.findings[0].page, leaf);
}

TEST(IntegrityUsage, TheLargestRootPageOff) {
  DatabaseOptions o = small_pages();
  o.auto_vacuum = true;
  Database db = fixture::build_database(o, {table_of("t", 3), table_of("s", 3)});
  // Offset 52 holds the largest root page of an auto-vacuum database. One above the root of s is
  // no longer the largest root there is.
  fixture::put_be32(db.pages[0], 52, fixture::root_page(db, "s") + 1);
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"largest-root-page"}) << described(r);
}

// Offset 64 is the incremental vacuum flag, which means something only in a file with a pointer
// map, and a nonzero value at offset 52 is what marks such a file. The flag set with a zero there
// is a contradiction within the header.
TEST(IntegrityUsage, IncrementalVacuumWithoutALargestRootPage) {
  Database db = fixture::build_database(small_pages(), {table_of("t", 3)});
  for (size_t i = 52; i < 56; ++i) ASSERT_EQ(db.pages[0][i], 0) << "no largest root page";
  fixture::put_be32(db.pages[0], 64, 1);
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"largest-root-page"}) << described(r);
  EXPECT_EQ(r.findings[0].page, 1u);
}

// A log of one transaction writing every page of `db`.
std::string log_of(const test::TempDir& dir, const Database& db) {
  // Since the log carries every page, the command can run on the log alone, without `--db`, and
  // finds no page missing.
  fixture::Log log = fixture::new_log(fixture::recovery_options(db.options.page_size));
  std::vector<uint32_t> all;
  for (uint32_t p = 1; p <= fixture::page_count(db); ++p) all.push_back(p);
  fixture::add_transaction(log, db, all);
  return dir.write("db.wal", log.bytes);
}

TEST(IntegrityUsage, TheHeadersPageCountOffAtACommit) {
  Database db = fixture::build_database(small_pages(), {table_of("t", 3)});
  // The count is one too high before the log is written, so page 1 in the log disagrees with the
  // size its own commit records.
  fixture::put_be32(db.pages[0], 28, fixture::page_count(db) + 1);
  test::TempDir dir;
  test::RunResult r = test::run_in_process({"ws", log_of(dir, db), "integrity"});
  // The exit status carries the verdict: 0 for clean, 2 when problems were found, and 1, in the
  // test of missing pages, when the answer is not known.
  EXPECT_EQ(r.status, 2) << r.err;
  uint32_t pages = fixture::page_count(db);
  EXPECT_NE(r.out.find("page 1: header-page-count: the header gives " + std::to_string(pages + 1) +
                       " pages, the commit " + std::to_string(pages) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("integrity: 1 problem\n"), std::string::npos) << r.out;
}

// ---- rows against their indexes and declared columns

TEST(IntegrityRows, AnIndexEntrysValueChangedIsMissingForItsRowAndExtra) {
  // The value indexed for a row is seven times its rowid: row 3 has 21, row 5 has 35.
  Database db = fixture::build_database(small_pages(), {table_of("t", 10), index_of("i", "t", 10)});
  uint32_t leaf = fixture::root_page(db, "i");
  // Entry 3 (21, 3): payload size, header size 3, two serial types, then 21.
  db.pages[leaf - 1][static_cast<size_t>(cell_at(db, leaf, 2) + 4)] = 22;
  IntegrityResult r = check(db);
  // Changing 21 to 22 keeps the index in order, since the neighbours are 14 and 28, so no
  // key-order finding appears. One changed byte counts twice because the row's entry (21, 3) is
  // gone and the entry (22, 3) matches no row.
  ASSERT_EQ(kinds_of(r), (std::vector<std::string>{"index-missing-entry", "index-extra-entry"}))
      << described(r);
  const IntegrityFinding& missing = r.findings[0];
  EXPECT_EQ(missing.table, "t");
  EXPECT_EQ(missing.index, "i");
  EXPECT_TRUE(missing.has_rowid);
  EXPECT_EQ(missing.rowid, 3);
  // The missing entry has no place in the index, so it is told by table and row; the extra one
  // exists and is named by the index page it is on.
  EXPECT_EQ(r.findings[1].page, leaf);
  EXPECT_EQ(r.findings[1].rowid, 3);
}

TEST(IntegrityRows, AnIndexEntryRemovedLeavesItsRowMissing) {
  Database db = fixture::build_database(small_pages(), {table_of("t", 10), index_of("i", "t", 10)});
  ASSERT_TRUE(
      fixture::delete_entry(db, "i", {fixture::integer_value(35), fixture::integer_value(5)}));
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"index-missing-entry"}) << described(r);
  EXPECT_EQ(r.findings[0].rowid, 5);
  EXPECT_EQ(r.findings[0].index, "i");
}

// Rows 7 to 10 have no entry, but one short index gives one finding, not four. It names the first
// row without an entry and gives both counts.
TEST(IntegrityRows, AnIndexShorterThanItsTableIsOneFinding) {
  Database db = fixture::build_database(small_pages(), {table_of("t", 10), index_of("i", "t", 6)});
  IntegrityResult r = check(db);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"index-missing-entry"}) << described(r);
  EXPECT_EQ(r.findings[0].rowid, 7);
  EXPECT_NE(r.findings[0].detail.find("holds 6 entries for the 10 rows"), std::string::npos);
}

// Rowids count up from 1, so a value's position in the list gives its row. The first column is
// stored as null because an INTEGER PRIMARY KEY column stands for the rowid and its value is not
// kept in the record.
ObjectPlan values_table(const std::string& sql, const std::vector<Value>& values) {
  ObjectPlan t;
  t.name = "u";
  t.sql = sql;
  for (size_t i = 0; i < values.size(); ++i)
    t.rows.push_back({static_cast<int64_t>(i + 1), {fixture::null_value(), values[i]}});
  return t;
}

// An entry is the indexed value followed by the rowid. The order given is the order stored, so a
// test can lay out an index that is wrongly sorted.
ObjectPlan values_index(const std::string& sql, const std::vector<std::vector<Value>>& entries) {
  ObjectPlan index;
  index.kind = ObjectKind::index;
  index.name = "ux";
  index.table = "u";
  index.sql = sql;
  index.entries = entries;
  return index;
}

TEST(IntegrityRows, IndexesNotRebuiltStillKeepTheirStoredOrder) {
  using fixture::integer_value;
  using fixture::text_value;
  // The entries of these indexes are not recomputed from the rows, so the stored entries are
  // judged only against each other. Equal values fall back on the rowid: (5, 2) before (5, 1) is
  // out of order. Under BINARY "A" sorts before "b", because upper case letters have the lower
  // codes.
  struct Case {
    const char* name;
    const char* table;
    const char* index;
    std::vector<std::vector<Value>> entries;  // in the order stored
    std::vector<std::string> kinds;
  };
  // The rows' values are not read: one row for each entry.
  const std::vector<Case> cases = {
      {"an expression in order",
       "CREATE TABLE u(id INTEGER PRIMARY KEY, a)",
       "CREATE INDEX ux ON u(a * 10)",
       {{integer_value(10), integer_value(1)}, {integer_value(20), integer_value(2)}},
       {}},
      {"an expression out of order",
       "CREATE TABLE u(id INTEGER PRIMARY KEY, a)",
       "CREATE INDEX ux ON u(a * 10)",
       {{integer_value(20), integer_value(1)}, {integer_value(10), integer_value(2)}},
       {"key-order"}},
      {"a partial index out of order",
       "CREATE TABLE u(id INTEGER PRIMARY KEY, a)",
       "CREATE INDEX ux ON u(a) WHERE a > 0",
       {{integer_value(5), integer_value(2)}, {integer_value(5), integer_value(1)}},
       {"key-order"}},
      {"an expression compares as BINARY",
       "CREATE TABLE u(id INTEGER PRIMARY KEY, a TEXT)",
       "CREATE INDEX ux ON u(a || '')",
       {{text_value("b"), integer_value(1)}, {text_value("A"), integer_value(2)}},
       {"key-order"}},
      {"an expression's own COLLATE",
       "CREATE TABLE u(id INTEGER PRIMARY KEY, a TEXT)",
       "CREATE INDEX ux ON u(a || '' COLLATE NOCASE)",
       {{text_value("A"), integer_value(2)}, {text_value("b"), integer_value(1)}},
       {}},
      {"an expression on a NOCASE column: its order is not known",
       "CREATE TABLE u(id INTEGER PRIMARY KEY, a TEXT COLLATE NOCASE)",
       "CREATE INDEX ux ON u((a))",
       {{text_value("b"), integer_value(1)}, {text_value("A"), integer_value(2)}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectPlan t;
    t.name = "u";
    t.sql = c.table;
    // As many rows as entries, so a difference in number cannot add a finding to the ones about
    // order.
    for (size_t i = 0; i < c.entries.size(); ++i)
      t.rows.push_back({static_cast<int64_t>(i + 1), {fixture::null_value(), integer_value(1)}});
    IntegrityResult r = check(fixture::build_database({}, {t, values_index(c.index, c.entries)}));
    EXPECT_EQ(kinds_of(r), c.kinds) << described(r);
  }
}

TEST(IntegrityRows, IndexOrderByTypeValueCollationAndDirection) {
  using fixture::integer_value;
  using fixture::real_value;
  using fixture::text_value;
  // Values sort by class first: null, numbers, text, then blobs. The collation and direction apply
  // within that, and ties go to the rowid. Under NOCASE DESC the order is "C", "b", "a ", "A",
  // because "a " is longer than "A" and so above it. Stored as "b", "C", "A", the first two are
  // the wrong way round.
  struct Case {
    const char* name;
    const char* column;  // the table's column
    const char* index;   // the indexed column
    std::vector<Value> rows;
    std::vector<std::vector<Value>> entries;  // in the order stored
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"1 and 1.0 are equal, the rowid orders them",
       "v",
       "v",
       {integer_value(1), real_value(1.0)},
       {{integer_value(1), integer_value(1)}, {real_value(1.0), integer_value(2)}},
       {}},
      {"a unique index holding 1 and 1.0",
       "v",
       "v UNIQUE_",
       {integer_value(1), real_value(1.0)},
       {{integer_value(1), integer_value(1)}, {real_value(1.0), integer_value(2)}},
       {"not-unique"}},
      {"integers stored for a REAL column",
       "v REAL",
       "v",
       {integer_value(2), real_value(2.5), integer_value(3)},
       {{integer_value(2), integer_value(1)},
        {real_value(2.5), integer_value(2)},
        {integer_value(3), integer_value(3)}},
       {}},
      {"null, numbers, text, blob",
       "v",
       "v",
       {fixture::blob_value({1}), text_value("a"), integer_value(9), fixture::null_value()},
       {{fixture::null_value(), integer_value(4)},
        {integer_value(9), integer_value(3)},
        {text_value("a"), integer_value(2)},
        {fixture::blob_value({1}), integer_value(1)}},
       {}},
      {"text before a number",
       "v",
       "v",
       {integer_value(9), text_value("a")},
       {{text_value("a"), integer_value(2)}, {integer_value(9), integer_value(1)}},
       {"key-order"}},
      {"NOCASE and DESC",
       "v TEXT",
       "v COLLATE NOCASE DESC",
       {text_value("b"), text_value("A"), text_value("a "), text_value("C")},
       {{text_value("C"), integer_value(4)},
        {text_value("b"), integer_value(1)},
        {text_value("a "), integer_value(3)},
        {text_value("A"), integer_value(2)}},
       {}},
      {"NOCASE DESC stored in binary order",
       "v TEXT",
       "v COLLATE NOCASE DESC",
       {text_value("b"), text_value("A"), text_value("C")},
       {{text_value("b"), integer_value(1)},
        {text_value("C"), integer_value(3)},
        {text_value("A"), integer_value(2)}},
       {"key-order"}},
      {"RTRIM ignores trailing spaces",
       "v TEXT COLLATE RTRIM",
       "v",
       {text_value("a  "), text_value("a")},
       {{text_value("a  "), integer_value(1)}, {text_value("a"), integer_value(2)}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string index_column = c.index;
    // The suffix " UNIQUE_" is a marker within the table of cases and not SQL. It is cut off and
    // becomes the UNIQUE in CREATE UNIQUE INDEX: "v UNIQUE_" leaves the column "v".
    bool unique = index_column.find(" UNIQUE_") != std::string::npos;
    if (unique) index_column = index_column.substr(0, index_column.find(" UNIQUE_"));
    ObjectPlan t = values_table(
        std::string("CREATE TABLE u(id INTEGER PRIMARY KEY, ") + c.column + ")", c.rows);
    ObjectPlan i = values_index(
        std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX ux ON u(" + index_column + ")",
        c.entries);
    IntegrityResult r = check(fixture::build_database({}, {t, i}));
    EXPECT_EQ(kinds_of(r), c.kinds) << described(r);
  }
}

TEST(IntegrityRows, NullsInNotNullColumnsAndWithoutRowidKeys) {
  ObjectPlan t = values_table("CREATE TABLE u(id INTEGER PRIMARY KEY, a NOT NULL)",
                              {fixture::integer_value(1), fixture::null_value()});
  IntegrityResult r = check(fixture::build_database({}, {t}));
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"not-null"}) << described(r);
  EXPECT_EQ(r.findings[0].table, "u");
  EXPECT_EQ(r.findings[0].rowid, 2);
  // The key column is not declared NOT NULL: being in the primary key of a WITHOUT ROWID table is
  // enough to forbid nulls. The row has no rowid, so the finding names it by its key, written as a
  // JSON array.
  ObjectPlan w = keyed_table("CREATE TABLE w(k, v, PRIMARY KEY(k)) WITHOUT ROWID",
                             {{fixture::null_value(), fixture::integer_value(1)},
                              {fixture::text_value("a"), fixture::integer_value(2)}});
  r = check(fixture::build_database({}, {w}));
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"not-null"}) << described(r);
  EXPECT_EQ(r.findings[0].key, "[null]");
  EXPECT_FALSE(r.findings[0].has_rowid);
}

// Under the column's NOCASE collation "B" and "b" are one key. Equal neighbours in a unique tree
// are reported as not unique and not also as out of order, and the second of the two, cell 2, is
// the one named.
TEST(IntegrityRows, AWithoutRowidKeyTwiceIsNotUnique) {
  ObjectPlan w = keyed_table("CREATE TABLE w(k TEXT COLLATE NOCASE PRIMARY KEY, v) WITHOUT ROWID",
                             {{fixture::text_value("a"), fixture::integer_value(1)},
                              {fixture::text_value("B"), fixture::integer_value(2)},
                              {fixture::text_value("b"), fixture::integer_value(3)}});
  IntegrityResult r = check(fixture::build_database({}, {w}));
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"not-unique"}) << described(r);
  EXPECT_EQ(r.findings[0].cell, 2);
  EXPECT_EQ(r.findings[0].table, "w");
}

// An index on a WITHOUT ROWID table ends its entries with the row's primary key where another
// index has the rowid. Row "b" therefore lacks its entry (2, "b"), and (2, "c") belongs to no row,
// and each is told by the key it carries.
TEST(IntegrityRows, WithoutRowidRowsAndEntriesAreNamedByTheirKeys) {
  ObjectPlan w = keyed_table("CREATE TABLE w(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID",
                             {{fixture::text_value("a"), fixture::integer_value(1)},
                              {fixture::text_value("b"), fixture::integer_value(2)}});
  ObjectPlan i;
  i.kind = ObjectKind::index;
  i.name = "wv";
  i.table = "w";
  i.sql = "CREATE INDEX wv ON w(v)";
  // The entry of row "b" names "c".
  i.entries = {{fixture::integer_value(1), fixture::text_value("a")},
               {fixture::integer_value(2), fixture::text_value("c")}};
  IntegrityResult r = check(fixture::build_database({}, {w, i}));
  ASSERT_EQ(kinds_of(r), (std::vector<std::string>{"index-missing-entry", "index-extra-entry"}))
      << described(r);
  EXPECT_EQ(r.findings[0].key, R"(["b"])");
  EXPECT_EQ(r.findings[1].key, R"(["c"])");
  EXPECT_FALSE(r.findings[1].has_rowid);
}

// JSON has no infinity: a key holding one is named 1e999 (a number every
// JSON reader takes as infinite, and the form a history= key takes), so the
// finding stays valid JSON.
TEST(IntegrityRows, InfiniteKeysAreNamedAsJsonNumbers) {
  double inf = std::numeric_limits<double>::infinity();
  ObjectPlan w = keyed_table("CREATE TABLE w(k REAL PRIMARY KEY, v INTEGER) WITHOUT ROWID",
                             {{fixture::real_value(-inf), fixture::integer_value(2)},
                              {fixture::real_value(inf), fixture::integer_value(1)}});
  ObjectPlan i;
  i.kind = ObjectKind::index;
  i.name = "wv";
  i.table = "w";
  i.sql = "CREATE INDEX wv ON w(v)";
  // Both rows' entries name other keys.
  i.entries = {{fixture::integer_value(1), fixture::real_value(5.0)},
               {fixture::integer_value(2), fixture::real_value(6.0)}};
  Database db = fixture::build_database({}, {w, i});
  IntegrityResult r = check(db);
  std::vector<std::string> missing;
  for (const IntegrityFinding& f : r.findings)
    if (walscope::integrity_kind_name(f.kind) == std::string_view("index-missing-entry"))
      missing.push_back(f.key);
  // The test is about how the keys are written, not about which row is reported first, so the keys
  // are sorted. The minus sign sorts before the digit 1.
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"[-1e999]", "[1e999]"})) << described(r);
  test::TempDir dir;
  // A log of no bytes holds no commits, so the command sees the database file as it stands.
  std::string empty = dir.write("empty.wal", {});
  std::string path = dir.write("db", fixture::database_bytes(db));
  test::RunResult json = test::run_in_process({"ws", "--json", empty, "--db=" + path, "integrity"});
  EXPECT_EQ(test::json_lines_problem(json.out), "") << json.out;
  EXPECT_NE(json.out.find(R"("table":"w","rowid":null,"key":[1e999],"index":"wv")"),
            std::string::npos)
      << json.out;
}

TEST(IntegrityRows, StrictColumnsHoldOnlyTheirTypes) {
  ObjectPlan t;
  t.name = "s";
  t.sql = "CREATE TABLE s(id INTEGER PRIMARY KEY, i INT, r REAL, x TEXT, y ANY) STRICT";
  // Row 1 is the allowed case: an integer is accepted in a REAL column, and ANY takes a blob. Row
  // 2 breaks INT with text, though the text reads as a number, and REAL with a blob. Its real
  // value in the ANY column is fine, so there are two findings and not three.
  t.rows = {{1,
             {fixture::null_value(), fixture::integer_value(1), fixture::integer_value(2),
              fixture::text_value("t"), fixture::blob_value({1})}},
            {2,
             {fixture::null_value(), fixture::text_value("1"), fixture::blob_value({2}),
              fixture::text_value("t"), fixture::real_value(0.5)}}};
  IntegrityResult r = check(fixture::build_database({}, {t}));
  ASSERT_EQ(kinds_of(r), (std::vector<std::string>{"strict-type", "strict-type"})) << described(r);
  EXPECT_EQ(r.findings[0].rowid, 2);
  EXPECT_EQ(r.findings[0].detail, "column i (INT) holds text");
  EXPECT_EQ(r.findings[1].detail, "column r (REAL) holds a blob");
}

TEST(IntegrityRows, AddedColumnsTakeTheirDefaultsForIndexesAndNotNull) {
  // Rows stored before ADD COLUMN c: their index entries hold the default.
  ObjectPlan t;
  t.name = "u";
  t.sql = "CREATE TABLE u(id INTEGER PRIMARY KEY, a, c NOT NULL DEFAULT 5)";
  // Row 1 stores two values for three declared columns. Reading the absent one as null would
  // report both a NOT NULL breach and an index entry (5, 1) without a row; taking the default 5
  // makes both come out right.
  t.rows = {{1, {fixture::null_value(), fixture::integer_value(1)}},
            {2, {fixture::null_value(), fixture::integer_value(2), fixture::integer_value(6)}}};
  ObjectPlan i = values_index("CREATE INDEX ux ON u(c)",
                              {{fixture::integer_value(5), fixture::integer_value(1)},
                               {fixture::integer_value(6), fixture::integer_value(2)}});
  IntegrityResult r = check(fixture::build_database({}, {t, i}));
  EXPECT_EQ(r.problems, 0) << described(r);
}

TEST(IntegrityRows, ConstraintIndexesAreRebuiltFromTheTablesText) {
  ObjectPlan t;
  t.name = "u";
  t.sql = "CREATE TABLE u(id INTEGER PRIMARY KEY, a TEXT UNIQUE, b)";
  t.rows = {{1, {fixture::null_value(), fixture::text_value("x"), fixture::integer_value(1)}},
            {2, {fixture::null_value(), fixture::text_value("y"), fixture::integer_value(2)}}};
  ObjectPlan i = values_index("", {{fixture::text_value("x"), fixture::integer_value(1)},
                                   {fixture::text_value("y"), fixture::integer_value(2)}});
  i.name = "keys_autoindex_u_1";  // the engine's own name for it ends so
  // An index made by a constraint has no text of its own. Its column has to be worked out from the
  // UNIQUE in the table's text.
  i.sql = std::nullopt;
  EXPECT_EQ(check(fixture::build_database({}, {t, i})).problems, 0);
  // "z" still sorts after "x", so the order holds. The mismatch can be found only if the index is
  // really compared with the rows, which shows that the clean result above was not a skipped
  // index.
  i.entries[1][0] = fixture::text_value("z");
  IntegrityResult r = check(fixture::build_database({}, {t, i}));
  EXPECT_EQ(kinds_of(r), (std::vector<std::string>{"index-missing-entry", "index-extra-entry"}))
      << described(r);
}

TEST(IntegrityRows, TextItCannotReadIsNotCheckedAndSaidSo) {
  ObjectPlan t = table_of("t", 3);
  ObjectPlan i = index_of("i", "t", 2);  // one entry short: not known to be
  // The closing parenthesis is missing, so the text does not parse and the indexed column is
  // unknown. The index is also one entry short, but that is not reported: its contents are not
  // compared at all, and the note says so.
  i.sql = "CREATE INDEX i ON t(a";
  IntegrityResult r = check(fixture::build_database({}, {t, i}));
  // The engine cannot load such a schema: a problem on page 1, the schema
  // table's root.
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"schema-malformed"}) << described(r);
  EXPECT_EQ(r.findings[0].page, 1u);
  EXPECT_EQ(r.findings[0].detail, "the text of index i does not parse");
  EXPECT_EQ(r.notes, std::vector<std::string>{"index i's text is not read: it is not checked"});
}

TEST(IntegrityRows, AnObjectWhoseTextNamesAnotherIsAMalformedSchema) {
  struct Case {
    const char* table_sql;
    const char* index_sql;
    std::vector<std::string> kinds;
  };
  for (const Case& c : std::vector<Case>{
           {"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
            "CREATE INDEX i ON t(a)",
            {}},
           // Names compare as the engine compares them: ASCII case folded.
           {"CREATE TABLE \"T\"(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
            "CREATE INDEX I ON t(a)",
            {}},
           {"CREATE TABLE s(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
            "CREATE INDEX i ON t(a)",
            {"schema-malformed"}},
           {"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
            "CREATE INDEX j ON t(a)",
            {"schema-malformed"}},
       }) {
    SCOPED_TRACE(std::string(c.table_sql) + "; " + c.index_sql);
    // The object keeps its name t, and i below keeps its own; only the SQL text is replaced. A
    // disagreement between the two is what the check is to notice.
    ObjectPlan t = table_of("t", 3);
    t.sql = c.table_sql;
    ObjectPlan i = index_of("i", "t", 3);
    i.sql = c.index_sql;
    IntegrityResult r = check(fixture::build_database({}, {t, i}));
    EXPECT_EQ(kinds_of(r), c.kinds) << described(r);
  }
}

TEST(IntegrityRows, IndexesOnExpressionsAreCountedAgainstTheRows) {
  ObjectPlan t = values_table("CREATE TABLE u(id INTEGER PRIMARY KEY, a)",
                              {fixture::integer_value(1), fixture::integer_value(2)});
  ObjectPlan e = values_index("CREATE INDEX ux ON u(a * 10)",
                              {{fixture::integer_value(10), fixture::integer_value(1)}});
  IntegrityResult r = check(fixture::build_database({}, {t, e}));
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"index-missing-entry"}) << described(r);
  EXPECT_EQ(r.findings[0].detail, "index ux holds 1 entries for the 2 rows of u");
  // Without evaluating the expression the check can tell that an entry is lacking but not for
  // which row, so the finding carries no rowid.
  EXPECT_FALSE(r.findings[0].has_rowid);
}

TEST(IntegrityRows, WhatIsNotCheckedIsSaidOnce) {
  ObjectPlan t;
  t.name = "u";
  t.sql = "CREATE TABLE u(id INTEGER PRIMARY KEY, a, g AS (a * 2), CHECK (a > 0))";
  // Only the id and a are stored. A virtual generated column is computed when read and takes no
  // place in the record, so its absence is not a short row.
  t.rows = {{1, {fixture::null_value(), fixture::integer_value(1)}}};
  // None holds what its row would make: never damage. The partial index
  // is not even counted; the others hold one entry for the row.
  ObjectPlan partial = values_index("CREATE INDEX ux ON u(a) WHERE a > 5", {});
  ObjectPlan expression = values_index("CREATE INDEX ue ON u(a + 1)",
                                       {{fixture::integer_value(7), fixture::integer_value(1)}});
  expression.name = "ue";
  ObjectPlan generated = values_index("CREATE INDEX ug ON u(g)",
                                      {{fixture::integer_value(9), fixture::integer_value(1)}});
  generated.name = "ug";
  ObjectPlan odd = values_index("CREATE INDEX uo ON u(a COLLATE reverse)",
                                {{fixture::integer_value(1), fixture::integer_value(1)}});
  odd.name = "uo";
  IntegrityResult r = check(fixture::build_database({}, {t, partial, expression, generated, odd}));
  EXPECT_EQ(r.problems, 0) << described(r);
  std::string notes;
  for (const std::string& n : r.notes) notes += n + "\n";
  for (const char* part :
       {"index ux is partial", "index ue is on an expression",
        "index ug is on a virtual generated column", "index uo uses a collation other than",
        "virtual generated columns", "CHECK constraints are not evaluated"}) {
    EXPECT_NE(notes.find(part), std::string::npos) << part << "\n" << notes;
  }
  // Six notes for the six things left unchecked: four indexes, the generated column and the CHECK.
  // The exact number is what catches a note said twice.
  EXPECT_EQ(r.notes.size(), 6u) << notes;
}

// ---- the word

TEST(IntegrityWord, TextAndJsonLinesVerdictsAndStatuses) {
  Database db = fixture::build_database(small_pages(), {table_of("t", 10), index_of("i", "t", 10)});
  ASSERT_TRUE(
      fixture::delete_entry(db, "i", {fixture::integer_value(35), fixture::integer_value(5)}));
  test::TempDir dir;
  std::string empty = dir.write("empty.wal", {});
  std::string path = dir.write("db", fixture::database_bytes(db));
  test::RunResult text = test::run_in_process({"ws", empty, "--db=" + path, "integrity"});
  EXPECT_EQ(text.status, 2);
  std::vector<std::string> lines = test::lines_of(text.out);
  ASSERT_GE(lines.size(), 2u);
  // The findings come first and the verdict last, so with one problem the line before the last is
  // the finding.
  EXPECT_EQ(lines[lines.size() - 2],
            "page " + std::to_string(fixture::root_page(db, "t")) +
                ", table t rowid 5: index-missing-entry: the row has no entry in index i");
  EXPECT_EQ(lines.back(), "integrity: 1 problem");
  test::RunResult json = test::run_in_process({"ws", "--json", empty, "--db=" + path, "integrity"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(test::json_lines_problem(json.out), "");
  // Members that do not apply, here the cell and the key, are written as null and not left out, so
  // a finding has the same members whatever its kind.
  EXPECT_NE(json.out.find(R"({"type":"integrity_finding","kind":"index-missing-entry","page":)" +
                          std::to_string(fixture::root_page(db, "t")) +
                          R"(,"cell":null,"tree":"t","table":"t","rowid":5,"key":null,"index":"i",)"
                          R"("detail":"the row has no entry in index i"})"),
            std::string::npos)
      << json.out;
  // The commit frame is null because the log is empty: the state checked comes from the database
  // file and not from a commit.
  EXPECT_NE(json.out.find(R"({"type":"integrity","clean":false,"problems":1,"pages":)" +
                          std::to_string(fixture::page_count(db)) +
                          R"(,"missing":0,"commit_frame":null})"),
            std::string::npos)
      << json.out;
}

TEST(IntegrityWord, MissingPagesMakeTheVerdictUnknown) {
  // A log holding page 1 alone over a 3-page database, no --db.
  Database db = fixture::build_database(small_pages(2), {table_of("t", 4)});
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  // The commit gives the size of the whole database, but the log holds page 1 alone and no
  // database file is named, so the other pages are known to exist and cannot be read.
  fixture::add_transaction(log, db, {1});
  test::TempDir dir;
  std::string path = dir.write("db.wal", log.bytes);
  test::RunResult r = test::run_in_process({"ws", path, "integrity"});
  EXPECT_EQ(r.status, 1) << r.err;
  // All the pages except page 1, which the log holds.
  uint32_t missing = fixture::page_count(db) - 1;
  EXPECT_NE(r.out.find("integrity: not known: " + std::to_string(missing) + " pages missing\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(": missing-page: "), std::string::npos) << r.out;
  test::RunResult json = test::run_in_process({"ws", "--json", path, "integrity"});
  // A missing page is listed but is not counted as a problem. `clean` is null and not true,
  // because nothing found wrong in the pages at hand says nothing about the others.
  EXPECT_NE(json.out.find(R"({"type":"integrity","clean":null,"problems":0,)"), std::string::npos)
      << json.out;
}

}  // namespace
