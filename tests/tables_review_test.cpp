// Where the table words could read a file differently from the database
// engine: the lock-byte page among pointer maps, freelist trunks that name
// too many leaves or a header count that disagrees, a schema table grown
// past page 1, and overflow chains of index entries and WITHOUT ROWID rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "database_builder.h"
#include "decode/btree_walk.h"
#include "decode/database_schema.h"
#include "decode/frame_index.h"
#include "decode/snapshot.h"
#include "opened_database.h"
#include "support.h"

namespace {

using fixture::Bytes;
using fixture::Database;
using fixture::DatabaseOptions;
using fixture::ObjectKind;
using fixture::ObjectPlan;
using walscope::CursorStep;
using walscope::TreeKind;

ObjectPlan table_of(const std::string& name, int rows) {
  ObjectPlan t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER)";
  for (int r = 1; r <= rows; ++r)
    t.rows.push_back({r, {fixture::null_value(), fixture::integer_value(r * 3)}});
  return t;
}

using Opened = test::OpenedDatabase;

std::string role_of(const walscope::DatabaseWalk& w, uint32_t page) {
  return walscope::page_role_name(walscope::walk_page_role(w, page));
}

std::string expected_role(const fixture::PageInfo& info) {
  return info.role == fixture::PageRole::unused ? "unreachable" : fixture::role_name(info.role);
}

uint32_t expected_owner(const fixture::PageInfo& info, const walscope::DatabaseSchema& schema) {
  if (info.owner_kind == fixture::OwnerKind::none) return walscope::kNoOwner;
  if (info.owner_kind == fixture::OwnerKind::schema) return walscope::kSchemaOwner;
  for (size_t i = 0; i < schema.entries.size(); ++i) {
    if (schema.entries[i].object.name == info.owner) return walscope::root_owner(i);
  }
  return 0xdeadbeef;
}

void expect_layout(const Database& db, const walscope::DatabaseWalk& w,
                   const walscope::DatabaseSchema& schema) {
  ASSERT_EQ(w.db_pages, fixture::page_count(db));
  for (uint32_t p = 1; p <= w.db_pages; ++p) {
    const fixture::PageInfo& info = fixture::page_info(db, p);
    EXPECT_EQ(role_of(w, p), expected_role(info)) << "page " << p;
    EXPECT_EQ(walscope::walk_page_owner(w, p), expected_owner(info, schema)) << "page " << p;
  }
}

std::vector<std::string> finding_kinds(const std::vector<walscope::TreeFinding>& findings) {
  std::vector<std::string> kinds;
  for (const walscope::TreeFinding& f : findings)
    kinds.push_back(walscope::finding_kind_name(f.kind));
  return kinds;
}

// ---- the lock-byte page among pointer maps

// 1024-byte pages with 204 reserved: usable 820, a pointer-map page every
// 820 / 5 + 1 = 165 pages from page 2. The lock-byte page 2^30 / 1024 + 1 =
// 1048577 is 2 + 6355 * 165, a pointer-map position, so that map moves on to
// 1048578; the next stands at 2 + 6356 * 165 = 1048742.
constexpr uint32_t kLockPage = 1048577;
constexpr uint32_t kBigDatabase = 1048800;
constexpr int64_t kPointerMaps = 6357;  // 2 + k * 165 <= 1048800 for k = 0..6356

DatabaseOptions lock_byte_options() {
  DatabaseOptions o;
  o.page_size = 1024;
  o.reserved = 204;
  o.auto_vacuum = true;
  return o;
}

TEST(LockBytePage, APointerMapPositionOnItMovesOnePageOn) {
  Database db = fixture::build_database(lock_byte_options(), {table_of("t", 3)});
  ASSERT_EQ(fixture::lock_byte_page(1024), kLockPage);
  Opened opened(db);
  // A commit that grew the database that far; the pages past the file are
  // not held anywhere, so only their positions give them a role.
  opened.snapshot.db_pages = kBigDatabase;
  walscope::DatabaseWalk w = opened.walk();
  EXPECT_EQ(role_of(w, kLockPage - 165), "pointer-map");
  EXPECT_EQ(role_of(w, kLockPage - 1), "missing");
  EXPECT_EQ(role_of(w, kLockPage), "lock-byte");
  EXPECT_EQ(role_of(w, kLockPage + 1), "pointer-map");
  EXPECT_EQ(role_of(w, kLockPage + 2), "missing");
  EXPECT_EQ(role_of(w, 1048742), "pointer-map");
  EXPECT_EQ(role_of(w, 1048743), "missing");
  EXPECT_EQ(w.file.pointer_map, kPointerMaps);
  EXPECT_EQ(w.file.lock_byte, 1);
  EXPECT_EQ(w.file.in_use + w.file.pointer_map + w.file.lock_byte + w.file.missing,
            int64_t{kBigDatabase});
}

TEST(LockBytePage, PagesHeldPastItAreCountedByTheirPositions) {
  Database db = fixture::build_database(lock_byte_options(), {table_of("t", 3)});
  uint32_t file_pages = fixture::page_count(db);
  // The log holds every page of the file and a stray page just past the
  // moved pointer map, so every page up to it has a slot of its own.
  std::vector<uint32_t> pages;
  for (uint32_t p = 1; p <= file_pages; ++p) pages.push_back(p);
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  fixture::add_transaction(log, db, pages, false);
  fixture::add_frame(log, {kLockPage + 2, kBigDatabase}, Bytes(1024, 0));
  test::TempDir dir;
  std::string db_path = dir.write("db", fixture::database_bytes(db));
  std::string log_path = dir.write("log", log.bytes);
  test::RunResult r =
      test::run_in_process({"walscope", log_path, "--db=" + db_path, "--json", "tables"});
  EXPECT_EQ(r.status, 0) << r.err;
  int64_t in_use = 0;
  for (uint32_t p = 1; p <= file_pages; ++p)
    in_use += fixture::page_info(db, p).role != fixture::PageRole::pointer_map;
  std::string expected = R"({"type":"file_stats","pages":)" + std::to_string(kBigDatabase) +
                         R"(,"in_use":)" + std::to_string(in_use) +
                         R"(,"freelist":0,"pointer_map":)" + std::to_string(kPointerMaps) +
                         R"(,"lock_byte":1,"unreachable":1,"missing":)" +
                         std::to_string(kBigDatabase - in_use - kPointerMaps - 2) + "}";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out.substr(r.out.size() - 400);
}

// ---- freelist trunks

uint32_t first_trunk(const Database& db) {
  return test::be32_at(db.pages[0], 32);
}

TEST(Freelist, TrunksHoldingUsableOverFourLessTwoLeavesAreSound) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.freelist.pages = 300;  // trunks of 254 leaves: 1 + 254, then 1 + 44
  Database db = fixture::build_database(o, {table_of("t", 2)});
  uint32_t trunk = first_trunk(db);
  ASSERT_EQ(test::be32_at(db.pages[trunk - 1], 4), 254u);
  Opened opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_TRUE(findings.empty());
  expect_layout(db, w, opened.schema);
  EXPECT_EQ(w.file.freelist, 300);
}

// A trunk naming more leaves than fit is damaged: the engine takes none of
// its leaves as free (its check counts none of them), yet goes on to the
// next trunk.
TEST(Freelist, ATrunkNamingTooManyLeavesGivesNoneOfThem) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.freelist.pages = 11;
  o.freelist.leaves_per_trunk = 3;  // trunks of 3, 3 and 2 leaves
  Database db = fixture::build_database(o, {table_of("t", 2)});
  uint32_t trunk = first_trunk(db);
  std::vector<uint32_t> leaves;
  for (uint32_t i = 0; i < 3; ++i) leaves.push_back(test::be32_at(db.pages[trunk - 1], 8 + 4 * i));
  fixture::put_be32(db.pages[trunk - 1], 4, 1024 / 4 - 2 + 1);
  Opened opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(finding_kinds(findings)[0], "trunk-leaf-count");
  EXPECT_EQ(findings[0].page, trunk);
  EXPECT_EQ(role_of(w, trunk), "freelist-trunk");
  for (uint32_t leaf : leaves) EXPECT_EQ(role_of(w, leaf), "unreachable") << leaf;
  // The other trunks and their leaves are still free.
  EXPECT_EQ(w.file.freelist, 11 - 3);
  EXPECT_EQ(w.file.unreachable, 3);
}

TEST(Freelist, AHeaderCountOtherThanThePagesFoundIsAFinding) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.freelist.pages = 7;
  o.freelist.leaves_per_trunk = 3;
  Database db = fixture::build_database(o, {table_of("t", 2)});
  Opened sound(db);
  std::vector<walscope::TreeFinding> none;
  sound.walk(&none);
  EXPECT_TRUE(none.empty());
  fixture::put_be32(db.pages[0], 36, 9);
  Opened opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_EQ(finding_kinds(findings), std::vector<std::string>{"freelist-count"});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].page, first_trunk(db));
  EXPECT_EQ(findings[0].detail, "the header counts 9 freelist pages, the freelist holds 7");
  EXPECT_EQ(w.file.freelist, 7);  // the pages as found
}

// ---- a schema table past page 1

TEST(SchemaTable, AnInteriorPageOneKeepsItsHeaderAfterTheFileHeader) {
  DatabaseOptions o;
  o.page_size = 1024;
  std::vector<ObjectPlan> objects;
  for (int i = 0; i < 7; ++i) objects.push_back(table_of("t" + std::to_string(i), i + 1));
  // Only the schema table is split: two of its rows a leaf.
  for (ObjectPlan& object : objects) object.max_cells_per_leaf = 100;
  o.max_cells_per_leaf = 2;
  Database db = fixture::build_database(o, objects);
  ASSERT_EQ(db.pages[0][100], fixture::kTableInterior);
  Opened opened(db);
  ASSERT_EQ(opened.schema.entries.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(opened.schema.entries[i].object.name, "t" + std::to_string(i));
    EXPECT_EQ(opened.schema.entries[i].object.root_page,
              fixture::root_page(db, "t" + std::to_string(i)));
  }
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_TRUE(findings.empty());
  expect_layout(db, w, opened.schema);
  EXPECT_EQ(w.stats[0].interior_pages, 1);
  EXPECT_EQ(w.stats[0].leaf_pages, 4);
  EXPECT_EQ(w.stats[0].entries, 7);
}

// ---- overflow chains of index b-trees

std::string long_text(size_t size, char c) {
  return std::string(size, c);
}

// Entries of one index b-tree: leaves of one entry under an interior page,
// so interior entries carry overflow chains of their own too.
TEST(IndexOverflow, EntriesSpillWithTheIndexLimitsAndTheirChainsBelongToTheirTree) {
  DatabaseOptions o;
  o.page_size = 512;
  o.reserved = 12;  // usable 500
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT)";
  ObjectPlan i;
  i.kind = ObjectKind::index;
  i.name = "i";
  i.table = "t";
  i.sql = "CREATE INDEX i ON t(s)";
  i.max_cells_per_leaf = 1;
  i.max_cells_per_interior = 1;
  ObjectPlan w;
  w.kind = ObjectKind::without_rowid;
  w.name = "w";
  w.sql = "CREATE TABLE w(v TEXT, k TEXT PRIMARY KEY) WITHOUT ROWID";
  w.max_cells_per_leaf = 1;
  w.max_cells_per_interior = 1;
  // Sizes around the index limits of usable 500: most local
  // (500 - 12) * 64 / 255 - 23 = 99, least (500 - 12) * 32 / 255 - 23 = 38.
  const std::vector<size_t> sizes = {90, 97, 120, 600, 1500};
  for (size_t n = 0; n < sizes.size(); ++n) {
    std::string s = long_text(sizes[n], static_cast<char>('a' + n));
    auto rowid = static_cast<int64_t>(n + 1);
    t.rows.push_back({rowid, {fixture::null_value(), fixture::text_value(s)}});
    i.entries.push_back({fixture::text_value(s), fixture::integer_value(rowid)});
    w.entries.push_back({fixture::text_value(s), fixture::text_value(long_text(300, 'v'))});
  }
  Database db = fixture::build_database(o, {t, i, w});
  ASSERT_EQ(fixture::local_payload(570, 500, false), 38 + (570 - 38) % 496);
  ASSERT_EQ(fixture::local_payload(1000, 500, false), 38);
  Opened opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk walk = opened.walk(&findings);
  EXPECT_TRUE(findings.empty());
  expect_layout(db, walk, opened.schema);
  // Overflow pages a payload needs past its local part, 496 bytes each.
  auto chain = [](int64_t payload) {
    int64_t max_local = (500 - 12) * 64 / 255 - 23;
    int64_t min_local = (500 - 12) * 32 / 255 - 23;
    if (payload <= max_local) return int64_t{0};
    int64_t local = min_local + (payload - min_local) % 496;
    if (local > max_local) local = min_local;
    return (payload - local + 495) / 496;
  };
  int64_t index_chains = 0, without_rowid_chains = 0;
  for (size_t n = 0; n < sizes.size(); ++n) {
    index_chains += chain(static_cast<int64_t>(fixture::record(i.entries[n]).size()));
    without_rowid_chains += chain(static_cast<int64_t>(fixture::record(w.entries[n]).size()));
  }
  EXPECT_EQ(walk.stats[2].overflow_pages, index_chains);
  EXPECT_EQ(walk.stats[3].overflow_pages, without_rowid_chains);
  EXPECT_GT(walk.stats[2].interior_pages, 0);
  EXPECT_EQ(walk.stats[2].entries, 5);
  // Every entry whole, in key order, interior ones included.
  walscope::BtreeCursor cursor;
  walscope::cursor_open(cursor, opened.snapshot, fixture::root_page(db, "i"), TreeKind::index);
  for (size_t n = 0; n < sizes.size(); ++n) {
    ASSERT_EQ(walscope::cursor_step(cursor), CursorStep::entry) << n;
    ASSERT_EQ(cursor.values.size(), 2u);
    EXPECT_EQ(cursor.values[0].bytes, long_text(sizes[n], static_cast<char>('a' + n))) << n;
    EXPECT_EQ(cursor.values[1].integer, static_cast<int64_t>(n + 1));
  }
  EXPECT_EQ(walscope::cursor_step(cursor), CursorStep::end);
}

// ---- rows as the engine reads them

struct Pair {
  test::TempDir dir;
  std::string db;
  std::string log;
};

test::RunResult run_on(const Database& db, const Bytes& log, std::vector<std::string> words,
                       Pair& pair) {
  pair.db = pair.dir.write("db", fixture::database_bytes(db));
  pair.log = pair.dir.write("log", log);
  std::vector<std::string> args{"walscope", pair.log, "--db=" + pair.db};
  args.insert(args.end(), words.begin(), words.end());
  return test::run_in_process(args);
}

TEST(Rows, RealKeysStoredColumnsAndExtraValuesReadAsDeclared) {
  ObjectPlan w;
  w.kind = ObjectKind::without_rowid;
  w.name = "w";
  w.sql = "CREATE TABLE w(v TEXT, k REAL PRIMARY KEY, g INTEGER AS (k * 2) STORED) WITHOUT ROWID";
  // Key k first (an integral real stored as an integer), then v, then g.
  w.entries = {{fixture::integer_value(2), fixture::text_value("x"), fixture::integer_value(4)}};
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(a, b)";
  // A record holding more values than the table has columns.
  t.rows.push_back(
      {1, {fixture::integer_value(1), fixture::text_value("a\rb"), fixture::integer_value(99)}});
  Database db = fixture::build_database({}, {w, t});
  Pair pair;
  test::RunResult r = run_on(db, {}, {"--json", "rows=w"}, pair);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"type":"row","table":"w","rowid":null,"key":[)"
                       R"({"type":"real","value":2.0}],"values":[{"type":"text","value":"x"},)"
                       R"({"type":"real","value":2.0},{"type":"integer","value":4}]})"),
            std::string::npos)
      << r.out;
  Pair csv_pair;
  test::RunResult csv = run_on(db, {}, {"--csv", "rows=t"}, csv_pair);
  EXPECT_EQ(csv.out, "a,b\r\n1,\"a\rb\"\r\n");
}

// --end picks an earlier commit, whose schema lacks a table created later.
TEST(Rows, AnEarlierCommitReadsItsOwnSchema) {
  DatabaseOptions o;
  o.page_size = 1024;
  Database db = fixture::build_database(o, {table_of("t", 2)});
  Database before = db;
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  ASSERT_TRUE(
      fixture::insert_row(db, "t", {3, {fixture::null_value(), fixture::integer_value(9)}}));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  int first_commit = log.next_frame - 1;
  ObjectPlan u = table_of("u", 1);
  ASSERT_TRUE(fixture::create_object(db, u));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  test::RunResult early =
      run_on(before, log.bytes, {"--end=" + std::to_string(first_commit), "--csv", "rows=t"}, pair);
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_EQ(early.out, "id,a\r\n1,3\r\n2,6\r\n3,9\r\n");
  Pair pair2;
  test::RunResult missing_u =
      run_on(before, log.bytes, {"--end=" + std::to_string(first_commit), "rows=u"}, pair2);
  EXPECT_EQ(missing_u.status, 1);
  EXPECT_NE(missing_u.err.find("the tables are: t\n"), std::string::npos) << missing_u.err;
  Pair pair3;
  test::RunResult late = run_on(before, log.bytes, {"--csv", "rows=u"}, pair3);
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(late.out, "id,a\r\n1,3\r\n");
}

}  // namespace
