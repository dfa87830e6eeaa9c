// The table words: the schema read from page 1, every page's owner and role
// from walking the b-trees, statistics, rows in b-tree order, CSV; on
// databases the builder lays out, whose own description gives every
// expected value.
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
using fixture::Value;
using walscope::CursorStep;
using walscope::TreeKind;

// ---- building blocks

ObjectPlan table_of(const std::string& name, int rows, size_t text_size = 20) {
  ObjectPlan t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  for (int r = 1; r <= rows; ++r)
    t.rows.push_back(
        {r,
         {fixture::null_value(), fixture::integer_value(r * 7),
          fixture::text_value(std::string(text_size, static_cast<char>('a' + r % 26)))}});
  return t;
}

ObjectPlan index_of(const std::string& name, const std::string& table, int entries) {
  ObjectPlan index;
  index.kind = ObjectKind::index;
  index.name = name;
  index.table = table;
  index.sql = "CREATE INDEX " + name + " ON " + table + "(a)";
  for (int k = 1; k <= entries; ++k)
    index.entries.push_back({fixture::integer_value(k * 7), fixture::integer_value(k)});
  return index;
}

using Opened = test::OpenedDatabase;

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

// Every page's role and owner as the builder laid the file out.
void expect_layout(const Database& db, const walscope::DatabaseWalk& w,
                   const walscope::DatabaseSchema& schema) {
  ASSERT_EQ(w.db_pages, fixture::page_count(db));
  for (uint32_t p = 1; p <= w.db_pages; ++p) {
    const fixture::PageInfo& info = fixture::page_info(db, p);
    EXPECT_EQ(walscope::page_role_name(walscope::walk_page_role(w, p)), expected_role(info))
        << "page " << p;
    EXPECT_EQ(walscope::walk_page_owner(w, p), expected_owner(info, schema)) << "page " << p;
  }
}

// A value as a short string: i:5, r:1.5, t:text, b:hex, n.
std::string brief(const walscope::RecordValue& v) {
  switch (v.kind) {
    case walscope::ValueKind::integer:
      return "i:" + std::to_string(v.integer);
    case walscope::ValueKind::real:
      return "r:" + std::to_string(v.real);
    case walscope::ValueKind::text:
      return "t:" + std::string(v.bytes);
    case walscope::ValueKind::blob:
      return "b:" + std::to_string(v.bytes.size());
    default:
      return "n";
  }
}

struct Entry {
  int64_t rowid = 0;
  std::vector<std::string> values;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  out << e.rowid << ":";
  for (const std::string& v : e.values) out << " " << v;
  return out;
}

// The cursor's entries, and every step that was not one.
std::vector<Entry> entries_of(const walscope::Snapshot& s, uint32_t root, TreeKind kind,
                              std::vector<CursorStep>* others = nullptr) {
  walscope::BtreeCursor cursor;
  walscope::cursor_open(cursor, s, root, kind);
  std::vector<Entry> out;
  for (int guard = 0; guard < 100000; ++guard) {
    CursorStep step = walscope::cursor_step(cursor);
    if (step == CursorStep::end || step == CursorStep::failed) break;
    if (step != CursorStep::entry) {
      if (others) others->push_back(step);
      continue;
    }
    Entry e;
    e.rowid = cursor.rowid;
    for (const walscope::RecordValue& v : cursor.values) e.values.push_back(brief(v));
    out.push_back(e);
  }
  return out;
}

Entry row_entry(const fixture::Row& row) {
  Entry e;
  e.rowid = row.rowid;
  for (const Value& v : row.values) {
    if (v.serial_type == 0) {
      e.values.push_back("n");
    } else if (v.serial_type >= 13 && v.serial_type % 2 == 1) {
      e.values.push_back("t:" + std::string(v.body.begin(), v.body.end()));
    } else {
      int64_t n = 0;
      if (v.serial_type == 9) n = 1;
      for (uint8_t b : v.body) n = (n << 8) | b;
      if (!v.body.empty() && (v.body[0] & 0x80)) n -= int64_t{1} << (8 * v.body.size());
      e.values.push_back("i:" + std::to_string(n));
    }
  }
  return e;
}

// A database and a log beside it for runs of the command line; the log is
// empty unless given, so the database file alone is read.
struct Pair {
  test::TempDir dir;
  std::string log;
  std::string db;
};

void write_pair(Pair& pair, const Database& db, const Bytes& log = {}) {
  pair.db = pair.dir.write("db", fixture::database_bytes(db));
  pair.log = pair.dir.write("log", log);
}

test::RunResult run_words(const Pair& pair, std::vector<std::string> words, bool with_db = true) {
  std::vector<std::string> args{"walscope", pair.log};
  if (with_db) args.push_back("--db=" + pair.db);
  args.insert(args.end(), words.begin(), words.end());
  return test::run_in_process(args);
}

std::vector<std::string> lines_with(const std::string& out, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : test::lines_of(out)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// ---- b-trees of three levels

class ThreeLevels : public ::testing::Test {
 protected:
  static Database build() {
    DatabaseOptions o;
    o.page_size = 1024;
    o.max_cells_per_leaf = 2;
    o.max_cells_per_interior = 1;
    return fixture::build_database(o, {table_of("t", 20), index_of("i", "t", 20)});
  }
  Database db_ = build();
};

TEST_F(ThreeLevels, EveryPageHasTheBuildersRoleAndOwner) {
  Opened opened(db_);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_TRUE(findings.empty());
  expect_layout(db_, w, opened.schema);
  // Ten leaves of two rows; the interior levels above them.
  EXPECT_EQ(w.stats[1].leaf_pages, 10);
  EXPECT_GE(w.stats[1].interior_pages, 5);
  EXPECT_EQ(w.stats[1].entries, 20);
  EXPECT_EQ(w.stats[2].entries, 20);  // interior entries of the index included
  EXPECT_EQ(w.file.pages, fixture::page_count(db_));
  EXPECT_EQ(w.file.in_use, fixture::page_count(db_));
}

TEST_F(ThreeLevels, RowsComeInRowidOrderAndIndexEntriesInKeyOrder) {
  Opened opened(db_);
  std::vector<Entry> rows =
      entries_of(opened.snapshot, fixture::root_page(db_, "t"), TreeKind::table);
  ObjectPlan t = table_of("t", 20);
  ASSERT_EQ(rows.size(), 20u);
  for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r], row_entry(t.rows[r]));
  // In-order: each interior cell's own entry between its subtrees.
  std::vector<Entry> entries =
      entries_of(opened.snapshot, fixture::root_page(db_, "i"), TreeKind::index);
  ASSERT_EQ(entries.size(), 20u);
  for (int k = 1; k <= 20; ++k) {
    Entry e;
    e.values = {"i:" + std::to_string(k * 7), "i:" + std::to_string(k)};
    EXPECT_EQ(entries[static_cast<size_t>(k - 1)], e);
  }
}

TEST_F(ThreeLevels, RowsWordPrintsEveryRowAndTheIndexWithItsNames) {
  Pair pair;
  write_pair(pair, db_);
  test::RunResult r = run_words(pair, {"--json", "rows=t", "rows=I"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  std::vector<std::string> rows = lines_with(r.out, R"("table":"t")");
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[4], R"({"type":"row","table":"t","rowid":5,"key":null,"values":[)"
                     R"({"type":"integer","value":5},{"type":"integer","value":35},)"
                     R"({"type":"text","value":"ffffffffffffffffffff"}]})");
  std::vector<std::string> entries = lines_with(r.out, R"("table":"i")");
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries[0], R"({"type":"row","table":"i","rowid":null,"key":null,"values":[)"
                        R"({"type":"integer","value":7},{"type":"integer","value":1}]})");
  test::RunResult text = run_words(pair, {"rows=i"});
  std::vector<std::string> lines = test::lines_of(text.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "a  rowid");  // the indexed column, then the rowid
}

// ---- the schema text

TEST(SchemaWord, QuotingFormsCommentsAndNestedParenthesesGiveTheColumns) {
  ObjectPlan t;
  t.name = "odd";
  t.sql =
      "CREATE TABLE odd( -- a comment (with a parenthesis\n"
      "  \"first col\" INTEGER, [second] DECIMAL(10,2) /* block ) comment */,\n"
      "  `third` TEXT CHECK(third > (1 + 2)), 'fourth' DEFAULT (abs(-1)),\n"
      "  \"say \"\"hi\"\"\" BLOB, CONSTRAINT pk PRIMARY KEY(\"first col\"),\n"
      "  UNIQUE(second), CHECK(second > 0), FOREIGN KEY(third) REFERENCES x(y))";
  Database db = fixture::build_database({}, {t});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "schema"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> objects = lines_with(r.out, "schema_object");
  ASSERT_EQ(objects.size(), 1u);
  std::string sql_json = *t.sql;
  // The SQL as a JSON string: quotes and the newlines escaped.
  std::string escaped;
  for (char c : sql_json) escaped += c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
  EXPECT_EQ(objects[0], R"({"type":"schema_object","kind":"table","name":"odd","table":"odd",)"
                        R"("root_page":2,"sql":")" +
                            escaped +
                            R"(","columns":["first col","second","third","fourth","say \"hi\""],)"
                            R"("key":"rowid"})");
}

TEST(SchemaWord, UnreadableTextShowsUnknownColumnsAndPositionalNames) {
  ObjectPlan t;
  t.name = "broken";
  t.sql = "CREATE TABLE broken(a INTEGER, b TEXT";  // cut short
  t.rows.push_back({1, {fixture::integer_value(4), fixture::text_value("x")}});
  Database db = fixture::build_database({}, {t});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "schema", "rows=broken"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("columns":null,"key":null})"), std::string::npos) << r.out;
  test::RunResult csv = run_words(pair, {"--csv", "rows=broken"});
  EXPECT_EQ(csv.out, "c1,c2\r\n4,x\r\n");
}

// ---- the rowid alias

TEST(RowidAlias, OnlyAnIntegerPrimaryKeyAscendingOrUndirectedIsTheRowid) {
  struct Case {
    std::string sql;
    bool alias;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", true},
      {"CREATE TABLE t(id integer primary key asc, v TEXT)", true},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY DESC, v TEXT)", false},
      {"CREATE TABLE t(id INT PRIMARY KEY, v TEXT)", false},
      {"CREATE TABLE t(id INTEGER, v TEXT, PRIMARY KEY(id DESC))", true},
      {"CREATE TABLE t(id INTEGER, v TEXT, PRIMARY KEY(id))", true},
      {"CREATE TABLE t(id INTEGER, v TEXT, PRIMARY KEY(id, v))", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ObjectPlan t;
    t.name = "t";
    t.sql = c.sql;
    // The alias is stored as null and reads as the rowid; otherwise the
    // stored 500 is the value.
    Value id = c.alias ? fixture::null_value() : fixture::integer_value(500);
    t.rows.push_back({3, {id, fixture::text_value("x")}});
    Database db = fixture::build_database({}, {t});
    Pair pair;
    write_pair(pair, db);
    test::RunResult r = run_words(pair, {"--csv", "rows=t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("id,v\r\n") + (c.alias ? "3" : "500") + ",x\r\n");
  }
}

// ---- WITHOUT ROWID

TEST(WithoutRowid, RowsComeInKeyOrderWithColumnsInDeclaredOrder) {
  ObjectPlan w;
  w.kind = ObjectKind::without_rowid;
  w.name = "w";
  w.sql = "CREATE TABLE w(a TEXT, b INTEGER, c TEXT, PRIMARY KEY(c, a)) WITHOUT ROWID";
  // Records hold the key columns c, a first, then b; sorted by (c, a).
  w.entries = {
      {fixture::text_value("k1"), fixture::text_value("z"), fixture::integer_value(1)},
      {fixture::text_value("k2"), fixture::text_value("a"), fixture::integer_value(2)},
      {fixture::text_value("k2"), fixture::text_value("b"), fixture::integer_value(3)},
  };
  Database db = fixture::build_database({}, {w});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "schema", "rows=w"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = lines_with(r.out, R"("type":"row")");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], R"({"type":"row","table":"w","rowid":null,"key":[)"
                     R"({"type":"text","value":"k2"},{"type":"text","value":"a"}],"values":[)"
                     R"({"type":"text","value":"a"},{"type":"integer","value":2},)"
                     R"({"type":"text","value":"k2"}]})");
  EXPECT_NE(r.out.find(R"("columns":["a","b","c"],"key":["c","a"]})"), std::string::npos);
  Opened opened(db);
  expect_layout(db, opened.walk(), opened.schema);
}

// ---- columns added later

TEST(AddedColumns, MissingTrailingValuesTakeTheirLiteralDefaults) {
  ObjectPlan t;
  t.name = "t";
  t.sql =
      "CREATE TABLE t(a INTEGER, b TEXT DEFAULT 'x', c REAL DEFAULT 1, d INTEGER DEFAULT '7', "
      "e DEFAULT NULL, f INTEGER DEFAULT TRUE)";
  t.rows.push_back({1, {fixture::integer_value(9)}});  // written before b to f were added
  Database db = fixture::build_database({}, {t});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "rows=t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_with(r.out, R"("type":"row")"),
            std::vector<std::string>{
                R"({"type":"row","table":"t","rowid":1,"key":null,"values":[)"
                R"({"type":"integer","value":9},{"type":"text","value":"x","default":true},)"
                R"({"type":"real","value":1.0,"default":true},)"
                R"({"type":"integer","value":7,"default":true},)"
                R"({"type":"null","default":true},{"type":"integer","value":1,"default":true}]})"});
}

TEST(GeneratedColumns, VirtualOnesAreNullAndMarked) {
  ObjectPlan t;
  t.name = "g";
  t.sql = "CREATE TABLE g(a INTEGER, b INTEGER AS (a * 2), c TEXT)";
  t.rows.push_back({1, {fixture::integer_value(4), fixture::text_value("s")}});
  Database db = fixture::build_database({}, {t});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "rows=g"});
  EXPECT_NE(r.out.find(R"("values":[{"type":"integer","value":4},)"
                       R"({"type":"null","generated":true},{"type":"text","value":"s"}]})"),
            std::string::npos)
      << r.out;
}

// ---- encodings

TEST(Encodings, Utf16SchemasAndTextReadBackAsUtf8) {
  for (uint32_t encoding : {2u, 3u}) {
    SCOPED_TRACE(encoding);
    DatabaseOptions o;
    o.text_encoding = encoding;
    ObjectPlan t;
    t.name = "caf\u00e9";
    t.sql = "CREATE TABLE \"caf\u00e9\"(id INTEGER PRIMARY KEY, \"na\u00efve\" TEXT)";
    t.rows.push_back({1, {fixture::null_value(), fixture::text_value("\u00fcber \u20ac")}});
    Database db = fixture::build_database(o, {t});
    Pair pair;
    write_pair(pair, db);
    test::RunResult r = run_words(pair, {"--json", "schema", "rows=caf\u00e9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\":\"caf\u00e9\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"columns\":[\"id\",\"na\u00efve\"]"), std::string::npos);
    EXPECT_NE(r.out.find("{\"type\":\"text\",\"value\":\"\u00fcber \u20ac\"}"), std::string::npos);
    test::RunResult csv = run_words(pair, {"--csv", "rows=caf\u00e9"});
    EXPECT_EQ(csv.out, "id,na\u00efve\r\n1,\u00fcber \u20ac\r\n");
  }
}

// ---- pointer maps, the freelist, reserved bytes

TEST(PageRoles, PointerMapPagesStandWhereTheUsableSizePlacesThem) {
  DatabaseOptions o;
  o.page_size = 512;
  o.auto_vacuum = true;
  // 512-byte pages: a pointer-map page every 103 pages after page 2.
  Database db = fixture::build_database(o, {table_of("t", 600, 100)});
  ASSERT_GT(fixture::page_count(db), 110u);
  Opened opened(db);
  walscope::DatabaseWalk w = opened.walk();
  expect_layout(db, w, opened.schema);
  EXPECT_EQ(walscope::page_role_name(walscope::walk_page_role(w, 2)), std::string("pointer-map"));
  EXPECT_EQ(walscope::page_role_name(walscope::walk_page_role(w, 2 + 512 / 5 + 1)),
            std::string("pointer-map"));
}

TEST(PageRoles, FreelistWithSeveralTrunks) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.freelist.pages = 11;
  o.freelist.leaves_per_trunk = 3;  // three trunks: 3, 3 and 2 leaves
  Database db = fixture::build_database(o, {table_of("t", 5)});
  Opened opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_TRUE(findings.empty());
  expect_layout(db, w, opened.schema);
  EXPECT_EQ(w.file.freelist, 11);
  EXPECT_EQ(w.file.in_use + w.file.freelist, w.file.pages);
}

TEST(PageRoles, ReservedBytesShapeLocalPayloadAndOverflowContent) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.reserved = 24;  // usable 1000: overflow pages carry 996 bytes each
  ObjectPlan t = table_of("t", 3, 3000);
  Database db = fixture::build_database(o, {t});
  Opened opened(db);
  walscope::DatabaseWalk w = opened.walk();
  expect_layout(db, w, opened.schema);
  std::vector<Entry> rows = entries_of(opened.snapshot, 2, TreeKind::table);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(rows[r], row_entry(t.rows[r]));
  // Each payload: header 4 bytes + 1 + 2 + 3000 text; local part from usable 1000.
  int64_t payload = fixture::record(t.rows[0].values).size();
  int64_t local = fixture::local_payload(payload, 1000, true);
  int64_t chain = (payload - local + 995) / 996;
  EXPECT_EQ(w.stats[1].overflow_pages, 3 * chain);
  EXPECT_EQ(w.stats[1].payload_bytes, 3 * payload);
}

// ---- statistics

TEST(TablesWord, StatisticsFollowFromTheCells) {
  DatabaseOptions o;
  o.page_size = 1024;
  ObjectPlan t = table_of("t", 4);
  Database db = fixture::build_database(o, {t});
  // One leaf: header 8, pointers 2 each, cells of payload-size varint,
  // rowid varint and the record.
  int64_t payload = 0, cells = 0;
  for (const fixture::Row& row : t.rows) {
    int64_t size = fixture::record(row.values).size();
    payload += size;
    cells += fixture::varint(size).size() + fixture::varint(row.rowid).size() + size;
  }
  int64_t unused = 1024 - 8 - 2 * 4 - cells;
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "tables"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_with(r.out, R"("name":"t")"),
            std::vector<std::string>{
                R"({"type":"table_stats","name":"t","kind":"table","pages":1,"leaf_pages":1,)"
                R"("interior_pages":0,"overflow_pages":0,"entries":4,"payload_bytes":)" +
                std::to_string(payload) + R"(,"unused_bytes":)" + std::to_string(unused) + "}"});
  EXPECT_EQ(lines_with(r.out, "file_stats"),
            std::vector<std::string>{
                R"({"type":"file_stats","pages":2,"in_use":2,"freelist":0,"pointer_map":0,)"
                R"("lock_byte":0,"unreachable":0,"missing":0})"});
}

// ---- missing pages

TEST(MissingPages, WithoutTheDatabaseFileRowsBelowAMissingPageAreNotShown) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.max_cells_per_leaf = 2;
  Database db = fixture::build_database(o, {table_of("t", 6)});
  // The log carries every page but one leaf; no --db.
  uint32_t root = fixture::root_page(db, "t");
  uint32_t dropped = 0;
  std::vector<uint32_t> pages;
  for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
    if (dropped == 0 && fixture::page_info(db, p).role == fixture::PageRole::table_leaf &&
        fixture::page_info(db, p).owner == "t")
      dropped = p;
    else
      pages.push_back(p);
  }
  ASSERT_NE(dropped, 0u);
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  fixture::add_transaction(log, db, pages);
  Pair pair;
  write_pair(pair, db, log.bytes);
  test::RunResult r = run_words(pair, {"--json", "rows=t", "pages"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_with(r.out, R"("type":"row")").size(), 4u);
  EXPECT_NE(r.err.find("page " + std::to_string(dropped) + " (from page " + std::to_string(root) +
                       ") is missing"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lines_with(r.out, R"("page":)" + std::to_string(dropped) + ",")[0],
            R"({"type":"page_owner","page":)" + std::to_string(dropped) +
                R"(,"owner":null,"owner_kind":null,"role":"missing","frame":null})");
}

TEST(MissingPages, UnknownNamesListTheTablesAndLaterWordsStillRun) {
  Database db = fixture::build_database({}, {table_of("t", 1), table_of("u", 1)});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"rows=nope", "tables"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rows=nope: no table or index of that name; the tables are: t, u"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Unreachable"), std::string::npos);
}

// ---- damaged trees

// Interior page `page` of a built table: its cells' left children and the
// right child, overwritten.
void set_children(Database& db, uint32_t page, const std::vector<uint32_t>& children) {
  Bytes& image = db.pages[page - 1];
  int at = page == 1 ? 100 : 0;
  int cells = (image[at + 3] << 8) | image[at + 4];
  for (int i = 0; i < cells && static_cast<size_t>(i) < children.size() - 1; ++i) {
    int offset = (image[at + 12 + 2 * i] << 8) | image[at + 13 + 2 * i];
    fixture::put_be32(image, static_cast<size_t>(offset), children[static_cast<size_t>(i)]);
  }
  fixture::put_be32(image, static_cast<size_t>(at + 8), children.back());
}

TEST(DamagedTrees, LoopsChildrenBeyondTheSizeAndPagesReachedTwiceAreFindings) {
  struct Case {
    const char* name;
    const char* kind;
    int child;   // which child pointer of the root changes
    int target;  // -1: the root itself; -2: past the size; else the other child
  };
  const std::vector<Case> cases = {
      {"loop", "loop", 0, -1},
      {"beyond the size", "beyond-size", 0, -2},
      {"reached twice", "reached-twice", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseOptions o;
    o.page_size = 1024;
    o.max_cells_per_leaf = 2;
    Database db = fixture::build_database(o, {table_of("t", 4)});  // a root over two leaves
    uint32_t root = fixture::root_page(db, "t");
    ASSERT_EQ(db.pages[root - 1][0], fixture::kTableInterior);
    std::vector<uint32_t> children;
    for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
      if (fixture::page_info(db, p).parent == root) children.push_back(p);
    }
    ASSERT_EQ(children.size(), 2u);
    uint32_t target = c.target == -1   ? root
                      : c.target == -2 ? fixture::page_count(db) + 5
                                       : children[static_cast<size_t>(c.target)];
    std::vector<uint32_t> changed = children;
    changed[static_cast<size_t>(c.child)] = target;
    set_children(db, root, changed);
    Opened opened(db);
    std::vector<walscope::TreeFinding> findings;
    walscope::DatabaseWalk w = opened.walk(&findings);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(walscope::finding_kind_name(findings[0].kind), std::string(c.kind));
    EXPECT_EQ(findings[0].page, target);
    EXPECT_EQ(findings[0].parent, root);
    // The left leaf is no longer reached; the rows of the right one still are.
    EXPECT_EQ(walscope::page_role_name(walscope::walk_page_role(w, children[0])),
              std::string("unreachable"));
    std::vector<CursorStep> others;
    std::vector<Entry> rows = entries_of(opened.snapshot, root, TreeKind::table, &others);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(others, std::vector<CursorStep>{CursorStep::finding});
    // The command line: the finding as JSON on standard output, status 0.
    Pair pair;
    write_pair(pair, db);
    test::RunResult r = run_words(pair, {"--json", "pages"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string parent = std::to_string(root);
    EXPECT_EQ(lines_with(r.out, "tree_finding").size(), 1u);
    EXPECT_NE(r.out.find(std::string(R"({"type":"tree_finding","kind":")") + c.kind +
                         R"(","page":)" + std::to_string(target) + R"(,"parent":)" + parent),
              std::string::npos)
        << r.out;
  }
}

// ---- CSV

TEST(Csv, FieldsFollowTheRulesOfRfc4180) {
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(a, b, c, d, e, f)";
  t.rows.push_back(
      {1,
       {fixture::text_value("plain"), fixture::text_value("a,b"), fixture::text_value("say \"hi\""),
        fixture::text_value("two\nlines"), fixture::text_value(""), fixture::null_value()}});
  t.rows.push_back({2,
                    {fixture::integer_value(-12), fixture::real_value(2.5),
                     fixture::real_value(-3.0), fixture::blob_value({0xca, 0xfe, 0x01}),
                     fixture::integer_value(0), fixture::integer_value(1)}});
  Database db = fixture::build_database({}, {t});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--csv", "rows=t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "a,b,c,d,e,f\r\n"
            "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"\",\r\n"
            "-12,2.5,-3.0,cafe01,0,1\r\n");
}

TEST(Csv, OnlyOneTableWordAloneAndNeverWithJson) {
  Database db = fixture::build_database({}, {table_of("t", 1)});
  Pair pair;
  write_pair(pair, db);
  const std::vector<std::vector<std::string>> refused = {
      {"--csv", "--json", "rows=t"}, {"--csv", "rows=t", "schema"}, {"--csv", "frames"}, {"--csv"}};
  for (const auto& words : refused) {
    test::RunResult r = run_words(pair, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--csv"), std::string::npos);
  }
  test::RunResult ok = run_words(pair, {"--csv", "pages"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(
      ok.out,
      "page,owner,owner_kind,role,frame\r\n1,,schema,table-leaf,\r\n2,t,table,table-leaf,\r\n");
}

}  // namespace
