// The database builder checked against the file format's arithmetic.
#include "database_builder.h"

#include <gtest/gtest.h>

#include "support.h"

namespace {

using fixture::Bytes;
using fixture::Database;
using fixture::DatabaseOptions;
using fixture::ObjectKind;
using fixture::ObjectPlan;
using fixture::PageRole;
using test::table_of;

uint32_t be16(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}
uint32_t be32(const Bytes& b, size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}

TEST(DatabaseBuilder, HeaderFieldsFollowTheOptions) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.reserved = 8;
  o.change_counter = 42;
  o.user_version = 7;
  Database db = fixture::build_database(o, {table_of("t", 3)});
  const Bytes& p1 = db.pages[0];
  EXPECT_EQ(be16(p1, 16), 1024u);
  EXPECT_EQ(p1[18], 2);
  EXPECT_EQ(p1[19], 2);
  EXPECT_EQ(p1[20], 8);
  EXPECT_EQ(p1[21], 64);
  EXPECT_EQ(p1[22], 32);
  EXPECT_EQ(p1[23], 32);
  EXPECT_EQ(be32(p1, 24), 42u);
  EXPECT_EQ(be32(p1, 28), db.pages.size());
  EXPECT_EQ(be32(p1, 44), 4u);
  EXPECT_EQ(be32(p1, 56), 1u);
  EXPECT_EQ(be32(p1, 60), 7u);
  EXPECT_EQ(be32(p1, 92), 42u);
  // Page 1 and the root of t: the schema leaf at offset 100 holds one row.
  EXPECT_EQ(db.pages.size(), 2u);
  EXPECT_EQ(p1[100], fixture::kTableLeaf);
  EXPECT_EQ(be16(p1, 103), 1u);
  EXPECT_EQ(fixture::root_page(db, "t"), 2u);
}

}  // namespace

namespace {

// A table leaf cell's payload size, rowid and where its local payload starts.
struct LeafCell {
  uint64_t payload = 0;
  int64_t rowid = 0;
  size_t local_at = 0;
};

uint64_t varint_at(const Bytes& b, size_t& at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 7) | (b[at] & 0x7f);
    if (!(b[at++] & 0x80)) return v;
  }
  return (v << 8) | b[at++];
}

LeafCell leaf_cell(const Bytes& page, size_t offset) {
  LeafCell c;
  c.payload = varint_at(page, offset);
  c.rowid = static_cast<int64_t>(varint_at(page, offset));
  c.local_at = offset;
  return c;
}

TEST(DatabaseBuilder, OverflowChainFollowsTheUsableSize) {
  // 1024-byte pages less 24 reserved: usable 1000. A 3004-byte payload is
  // over the table leaf limit of 1000 - 35; the least local part is
  // (988 * 32 / 255) - 23 = 100, and 100 + (3004 - 100) % 996 = 1012 is over
  // that limit too, so 100 bytes stay and 2904 go to pages of 996: 996, 996, 912.
  DatabaseOptions o;
  o.page_size = 1024;
  o.reserved = 24;
  ObjectPlan t = table_of("t", 0);
  t.rows.push_back({1, {fixture::null_value(), fixture::text_value(std::string(3000, 'q'))}});
  Database db = fixture::build_database(o, {t});
  const Bytes& leaf = db.pages[fixture::root_page(db, "t") - 1];
  size_t offset = be16(leaf, 8);
  LeafCell cell = leaf_cell(leaf, offset);
  EXPECT_EQ(cell.payload, 3004u);
  EXPECT_EQ(cell.rowid, 1);
  uint32_t page = be32(leaf, cell.local_at + 100);
  std::vector<uint32_t> chain;
  for (; page && chain.size() < 10; page = be32(db.pages[page - 1], 0)) chain.push_back(page);
  ASSERT_EQ(chain.size(), 3u);
  for (uint32_t p : chain) EXPECT_EQ(fixture::page_info(db, p).role, PageRole::overflow);
  // The last page holds 912 bytes, then zeros up to the reserved tail.
  const Bytes& last = db.pages[chain[2] - 1];
  EXPECT_EQ(last[4 + 911], 'q');
  EXPECT_EQ(last[4 + 912], 0);
  EXPECT_EQ(fixture::local_payload(3004, 1000, true), 100);
}

// Interior pages of a table tree: each cell's rowid is the largest rowid
// under its left child; returns the rowids under `page` in order.
void walk_table(const Database& db, uint32_t page, int depth, std::vector<int64_t>& rowids,
                std::vector<int>& leaf_depths) {
  const Bytes& p = db.pages[page - 1];
  size_t h = page == 1 ? 100 : 0;
  uint32_t cells = be16(p, h + 3);
  if (p[h] == fixture::kTableLeaf) {
    for (uint32_t i = 0; i < cells; ++i)
      rowids.push_back(leaf_cell(p, be16(p, h + 8 + 2 * i)).rowid);
    leaf_depths.push_back(depth);
    return;
  }
  ASSERT_EQ(p[h], fixture::kTableInterior);
  EXPECT_GE(cells, 1u);
  for (uint32_t i = 0; i < cells; ++i) {
    size_t at = be16(p, h + 12 + 2 * i);
    uint32_t child = be32(p, at);
    at += 4;
    int64_t key = static_cast<int64_t>(varint_at(p, at));
    EXPECT_EQ(fixture::page_info(db, child).parent, page);
    walk_table(db, child, depth + 1, rowids, leaf_depths);
    EXPECT_EQ(rowids.back(), key) << "page " << page << " cell " << i;
  }
  walk_table(db, be32(p, h + 8), depth + 1, rowids, leaf_depths);
}

TEST(DatabaseBuilder, ThreeLevelTableTreeLeadsToEveryRowInOrder) {
  DatabaseOptions o;
  o.page_size = 512;
  o.max_cells_per_leaf = 2;
  o.max_cells_per_interior = 1;
  Database db = fixture::build_database(o, {table_of("t", 8)});
  std::vector<int64_t> rowids;
  std::vector<int> depths;
  walk_table(db, fixture::root_page(db, "t"), 1, rowids, depths);
  EXPECT_EQ(rowids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // 8 rows by 2: 4 leaves; by 2 children: 2 interior pages; then the root.
  EXPECT_EQ(depths, (std::vector<int>{3, 3, 3, 3}));
  EXPECT_EQ(db.pages.size(), 1u + 1 + 4 + 2);
}

TEST(DatabaseBuilder, IndexInteriorCellsHoldEntriesOfTheirOwn) {
  DatabaseOptions o;
  o.page_size = 512;
  o.max_cells_per_leaf = 2;
  ObjectPlan index;
  index.kind = ObjectKind::index;
  index.name = "i";
  index.table = "t";
  for (int k = 1; k <= 5; ++k)
    index.entries.push_back({fixture::integer_value(100 + k), fixture::integer_value(k)});
  Database db = fixture::build_database(o, {table_of("t", 0), index});
  // Leaves [101, 102], [104, 105] and 103 in the root between them.
  const Bytes& root = db.pages[fixture::root_page(db, "i") - 1];
  ASSERT_EQ(root[0], fixture::kIndexInterior);
  ASSERT_EQ(be16(root, 3), 1u);
  size_t at = be16(root, 12);
  uint32_t left = be32(root, at);
  // Payload: header size 3, serial types 1 and 1, then 103 and 3.
  EXPECT_EQ(root[at + 4], 5);
  Bytes entry(root.begin() + at + 5, root.begin() + at + 10);
  EXPECT_EQ(entry, fixture::record({fixture::integer_value(103), fixture::integer_value(3)}));
  EXPECT_EQ(be16(db.pages[left - 1], 3), 2u);
  EXPECT_EQ(be16(db.pages[be32(root, 8) - 1], 3), 2u);
}

TEST(DatabaseBuilder, PointerMapEntriesNameEachPagesParent) {
  DatabaseOptions o;
  o.page_size = 512;
  o.auto_vacuum = true;
  ObjectPlan t = table_of("t", 300, 300);  // one row a leaf
  t.rows[10].values[2] = fixture::text_value(std::string(1500, 'o'));
  Database db = fixture::build_database(o, {t, table_of("u", 2)});
  // 512 / 5 + 1 = 103 pages a map: maps at 2, 105, 208, ...
  ASSERT_GT(db.pages.size(), 208u);
  EXPECT_EQ(fixture::page_info(db, 2).role, PageRole::pointer_map);
  EXPECT_EQ(fixture::page_info(db, 105).role, PageRole::pointer_map);
  EXPECT_EQ(fixture::page_info(db, 208).role, PageRole::pointer_map);
  EXPECT_EQ(fixture::root_page(db, "t"), 3u);
  EXPECT_EQ(fixture::root_page(db, "u"), 4u);
  EXPECT_EQ(be32(db.pages[0], 52), 4u);  // the largest root page
  int overflow_first = 0, overflow_later = 0;
  for (uint32_t p = 3; p <= db.pages.size(); ++p) {
    if ((p - 2) % 103 == 0) continue;  // a pointer-map page
    uint32_t map = 2 + (p - 2) / 103 * 103;
    size_t at = 5 * (p - map - 1);
    uint8_t type = db.pages[map - 1][at];
    uint32_t parent = be32(db.pages[map - 1], at + 1);
    const fixture::PageInfo& info = fixture::page_info(db, p);
    if (p <= 4) {
      EXPECT_EQ(type, 1) << p;
      EXPECT_EQ(parent, 0u);
    } else if (info.role == PageRole::overflow) {
      bool first = fixture::page_info(db, parent).role != PageRole::overflow;
      EXPECT_EQ(type, first ? 3 : 4) << p;
      (first ? overflow_first : overflow_later) += 1;
    } else {
      EXPECT_EQ(type, 5) << p;
      // The parent names p as a child: a cell's left child or its right child.
      const Bytes& up = db.pages[parent - 1];
      bool named = be32(up, 8) == p;
      for (uint32_t i = 0; i < be16(up, 3); ++i) named |= be32(up, be16(up, 12 + 2 * i)) == p;
      EXPECT_TRUE(named) << p;
    }
  }
  EXPECT_EQ(overflow_first, 1);
  EXPECT_EQ(overflow_later, 2);  // 1500 + header bytes less the local part, in pages of 508
}

TEST(DatabaseBuilder, FreelistTrunksCountTheirLeaves) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.freelist.pages = 10;
  o.freelist.leaves_per_trunk = 3;
  Bytes old_leaf(1024, 0xab);
  o.freelist.images = {Bytes(1024, 0xcd), old_leaf};
  Database db = fixture::build_database(o, {table_of("t", 3)});
  EXPECT_EQ(be32(db.pages[0], 36), 10u);
  // Ten pages: trunk, 3 leaves, trunk, 3 leaves, trunk, 1 leaf.
  std::vector<uint32_t> counts;
  uint32_t total = 0;
  for (uint32_t trunk = be32(db.pages[0], 32); trunk && counts.size() < 10;
       trunk = be32(db.pages[trunk - 1], 0)) {
    EXPECT_EQ(fixture::page_info(db, trunk).role, PageRole::freelist_trunk);
    uint32_t leaves = be32(db.pages[trunk - 1], 4);
    counts.push_back(leaves);
    for (uint32_t i = 0; i < leaves; ++i)
      EXPECT_EQ(fixture::page_info(db, be32(db.pages[trunk - 1], 8 + 4 * i)).role,
                PageRole::freelist_leaf);
    total += 1 + leaves;
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{3, 3, 1}));
  EXPECT_EQ(total, 10u);
  // The first free page is the first trunk: its old image survives past 8 + 4 * 3 bytes.
  uint32_t first = be32(db.pages[0], 32);
  EXPECT_EQ(be32(db.pages[first - 1], 16), first + 3);
  EXPECT_EQ(db.pages[first - 1][20], 0xcd);
  EXPECT_EQ(db.pages[first], old_leaf);
}

TEST(DatabaseBuilder, TextIsWrittenInTheDatabasesEncoding) {
  DatabaseOptions o;
  o.text_encoding = 3;
  Database db = fixture::build_database(o, {table_of("t", 1)});
  EXPECT_EQ(be32(db.pages[0], 56), 3u);
  const Bytes& p1 = db.pages[0];
  // The schema row's first value, "table", as UTF-16be: serial type 13 + 2 * 10.
  size_t at = be16(p1, 108);
  LeafCell cell = leaf_cell(p1, at);
  EXPECT_EQ(p1[cell.local_at + 1], 33);
  Bytes header_size_and_types(p1.begin() + cell.local_at, p1.begin() + cell.local_at + 1);
  size_t body = cell.local_at + p1[cell.local_at];
  EXPECT_EQ(Bytes(p1.begin() + body, p1.begin() + body + 4), (Bytes{0, 't', 0, 'a'}));
}

// Cells on a leaf built by the builder lie from the end of the page down, in
// rowid order: cell i + 1 ends where cell i starts.
TEST(DatabaseBuilder, DeleteInPlaceLeavesFreeblocksTheWayTheEngineDoes) {
  DatabaseOptions o;
  o.page_size = 1024;
  Database before = fixture::build_database(o, {table_of("t", 6)});
  uint32_t leaf = fixture::root_page(before, "t");
  const Bytes& p0 = before.pages[leaf - 1];
  std::vector<uint32_t> at;
  for (int i = 0; i < 6; ++i) at.push_back(be16(p0, 8 + 2 * i));
  uint32_t size = at[0] - at[1];  // every cell: 3 + 1 + 1 + 2 + 1 + 20 bytes... all alike
  ASSERT_EQ(size, 1024 - at[0]);

  Database db = before;
  ASSERT_TRUE(fixture::delete_row(db, "t", 3));
  EXPECT_EQ(fixture::changed_pages(before, db), std::vector<uint32_t>{leaf});
  const Bytes& p = db.pages[leaf - 1];
  EXPECT_EQ(be16(p, 3), 5u);
  EXPECT_EQ(be16(p, 1), at[2]);  // first freeblock
  EXPECT_EQ(be16(p, at[2]), 0u);
  EXPECT_EQ(be16(p, at[2] + 2), size);
  EXPECT_TRUE(std::equal(p.begin() + at[2] + 4, p.begin() + at[2] + size, p0.begin() + at[2] + 4));

  // Row 2's cell starts where that freeblock ends: it joins it, keeping its own first bytes.
  ASSERT_TRUE(fixture::delete_row(db, "t", 2));
  EXPECT_EQ(be16(p, 1), at[2]);
  EXPECT_EQ(be16(p, at[2] + 2), 2 * size);
  EXPECT_TRUE(std::equal(p.begin() + at[1], p.begin() + at[1] + size, p0.begin() + at[1]));

  // Row 4's cell ends where the freeblock starts: the block starts at it now.
  ASSERT_TRUE(fixture::delete_row(db, "t", 4));
  EXPECT_EQ(be16(p, 1), at[3]);
  EXPECT_EQ(be16(p, at[3] + 2), 3 * size);

  // Row 6's cell is the start of the content area: the start moves past it.
  ASSERT_TRUE(fixture::delete_row(db, "t", 6));
  EXPECT_EQ(be16(p, 5), at[5] + size);
  EXPECT_EQ(be16(p, 1), at[3]);
  EXPECT_TRUE(std::equal(p.begin() + at[5], p.begin() + at[5] + size, p0.begin() + at[5]));
  EXPECT_EQ(be16(p, 3), 2u);
  EXPECT_FALSE(fixture::delete_row(db, "t", 6));
}

TEST(DatabaseBuilder, SameSizeUpdateRewritesOnlyTheOverflowPageThatChanges) {
  DatabaseOptions o;
  o.page_size = 1024;
  ObjectPlan t = table_of("t", 2);
  std::string text(3000, 'a');
  t.rows[1].values[2] = fixture::text_value(text);
  Database before = fixture::build_database(o, {t});
  Database db = before;
  text[2990] = 'z';  // past the local part and the first overflow page
  fixture::Row row = t.rows[1];
  row.values[2] = fixture::text_value(text);
  ASSERT_TRUE(fixture::update_row(db, "t", row));
  std::vector<uint32_t> changed = fixture::changed_pages(before, db);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(fixture::page_info(db, changed[0]).role, PageRole::overflow);
  EXPECT_EQ(fixture::take_written_pages(db), changed);
}

}  // namespace
