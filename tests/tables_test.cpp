// The table words: the schema read from page 1, every page's owner and role
// from walking the b-trees, statistics, rows in b-tree order, CSV; on
// databases the builder lays out, whose own description gives every
// expected value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database_builder.h"
#include "decode/log/frame_index.h"
#include "decode/schema/database_schema.h"
#include "decode/state/snapshot.h"
#include "decode/tree/btree_walk.h"
#include "decode/tree/cursor.h"
#include "opened_database.h"
#include "support.h"
#include "table_pair.h"

namespace {

using fixture::Bytes;
using fixture::Database;
using fixture::DatabaseOptions;
using fixture::ObjectKind;
using fixture::ObjectPlan;
using fixture::Value;
using test::index_of;
using test::table_of;
using walscope::CursorStep;
using walscope::TreeKind;

// ---- building blocks

using Opened = test::OpenedDatabase;

// The builder's role in the words the walk prints. A page the builder left unused has no pointer
// leading to it, so the walk can't learn of it and calls it "unreachable"; the other roles keep
// the builder's own names.
std::string expected_role(const fixture::PageInfo& info) {
  return info.role == fixture::PageRole::unused ? "unreachable" : fixture::role_name(info.role);
}

// The builder names an owner by object name, the walk by number, so the name is looked up among
// the schema entries and its position turned into a number by root_owner. The schema must
// therefore be the one read from the same database as the walk.
uint32_t expected_owner(const fixture::PageInfo& info, const walscope::DatabaseSchema& schema) {
  if (info.owner_kind == fixture::OwnerKind::none) return walscope::kNoOwner;
  if (info.owner_kind == fixture::OwnerKind::schema) return walscope::kSchemaOwner;
  for (size_t i = 0; i < schema.entries.size(); ++i) {
    if (schema.entries[i].object.name == info.owner) return walscope::root_owner(i);
  }
  // Reached when the builder names an owner that the schema read back doesn't contain;
  // expect_layout then compares the walk's owner with this marker.
  return 0xdeadbeef;
}

// Every page's role and owner as the builder laid the file out.
void expect_layout(const Database& db, const walscope::DatabaseWalk& w,
                   const walscope::DatabaseSchema& schema) {
  // A failed ASSERT in a helper leaves only the helper, and the calling test goes on. Returning
  // here keeps the loop below from asking the builder about page numbers it never laid out.
  ASSERT_EQ(w.db_pages, fixture::page_count(db));
  // Page numbers start at 1, and the last page is included.
  for (uint32_t p = 1; p <= w.db_pages; ++p) {
    const fixture::PageInfo& info = fixture::page_info(db, p);
    EXPECT_EQ(walscope::page_role_name(walscope::walk_page_role(w, p)), expected_role(info))
        << "page " << p;
    EXPECT_EQ(walscope::walk_page_owner(w, p), expected_owner(info, schema)) << "page " << p;
  }
}

// A value as a short string: i:5, r:1.5, t:text, b:hex, n.
std::string brief(const walscope::RecordValue& v) {
  // The letter in front keeps kinds apart, so the integer 5 and the text "5" differ as i:5 and
  // t:5. Comparisons of Entry rest on these strings.
  switch (v.kind) {
    case walscope::ValueKind::integer:
      return "i:" + std::to_string(v.integer);
    case walscope::ValueKind::real:
      // std::to_string writes six decimals, so 1.5 becomes r:1.500000.
      return "r:" + std::to_string(v.real);
    case walscope::ValueKind::text:
      return "t:" + std::string(v.bytes);
    case walscope::ValueKind::blob:
      // A blob is shown by its byte count, so the three bytes ca fe 01 give b:3. Two blobs of the
      // same length compare equal here, whatever they hold.
      return "b:" + std::to_string(v.bytes.size());
    default:
      return "n";
  }
}

// One row or index entry in a form that tests can compare and print. Index entries are expected
// with rowid 0, since the rowid they carry is their last value.
struct Entry {
  int64_t rowid = 0;
  std::vector<std::string> values;
  // Compares the rowid, then the values in order, so a missing, extra or swapped value makes two
  // entries differ.
  bool operator==(const Entry&) const = default;
};

// Lets gtest print the two entries when an EXPECT_EQ fails; without it the message would show raw
// bytes of the struct.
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
  // The bound ends the loop even if a cursor keeps returning steps on a damaged tree. The largest
  // tree listed by these tests has 2,000 entries, far below it.
  for (int guard = 0; guard < 100000; ++guard) {
    CursorStep step = walscope::cursor_step(cursor);
    // The end of the tree and a failure both stop the listing, and neither goes into `others`. A
    // caller notices an early stop by the number of entries it gets back.
    if (step == CursorStep::end || step == CursorStep::failed) break;
    if (step != CursorStep::entry) {
      if (others) others->push_back(step);
      // A step such as a finding doesn't end the walk: the cursor is stepped again, so entries
      // that come after a damaged place are still collected.
      continue;
    }
    Entry e;
    e.rowid = cursor.rowid;
    // The values become strings of their own here, before the next cursor_step puts another entry
    // in the cursor.
    for (const walscope::RecordValue& v : cursor.values) e.values.push_back(brief(v));
    out.push_back(e);
  }
  return out;
}

// The builder's row as entries_of should return it, worked out from the serial types and bodies
// without the reader under test. It tells null, text and integers apart; a row holding a real or a
// blob would fall into the integer branch, so such rows can't be checked with it.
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
      // Serial types 8 and 9 stand for the constants 0 and 1 and have no body. Type 8 needs no
      // line, as n already starts at 0.
      if (v.serial_type == 9) n = 1;
      // Integers are stored with the high byte first, so the bytes 01 2c give 1 * 256 + 44 = 300.
      for (uint8_t b : v.body) n = (n << 8) | b;
      // Stored integers are two's complement of their own width. With the top bit set, the
      // unsigned sum is 2^(8 * size) too large: the single byte ff reads as 255, and 255 - 256 =
      // -1.
      if (!v.body.empty() && (v.body[0] & 0x80)) n -= int64_t{1} << (8 * v.body.size());
      e.values.push_back("i:" + std::to_string(n));
    }
  }
  return e;
}

using test::lines_with;
using test::Pair;
using test::run_words;
using test::write_pair;

// ---- b-trees of three levels

class ThreeLevels : public ::testing::Test {
 protected:
  static Database build() {
    DatabaseOptions o;
    o.page_size = 1024;
    // Two rows a leaf and one cell an interior page, which means two children each, make 20 small
    // rows grow a deep tree. Without these limits the rows would need far fewer pages and interior
    // levels would hardly be tested.
    o.max_cells_per_leaf = 2;
    o.max_cells_per_interior = 1;
    return fixture::build_database(o, {table_of("t", 20), index_of("i", "t", 20)});
  }
  // gtest constructs a new fixture object for each test, so a test here starts from a newly built
  // database.
  Database db_ = build();
};

// Builds nothing itself: the fixture's database is walked, and the walk is checked against the
// builder's page list and against counts worked out by hand. stats[0] belongs to the schema table,
// and the objects follow in the order they were built, so t is 1 and i is 2.
TEST_F(ThreeLevels, EveryPageHasTheBuildersRoleAndOwner) {
  Opened opened(db_);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_TRUE(findings.empty());
  expect_layout(db_, w, opened.schema);
  // Ten leaves of two rows; the interior levels above them.
  EXPECT_EQ(w.stats[1].leaf_pages, 10);
  // An interior page has at most two children here, so ten leaves need at least five pages right
  // above them, with more levels up to the root. The lower bound avoids tying the test to how the
  // builder groups the upper levels.
  EXPECT_GE(w.stats[1].interior_pages, 5);
  // Interior cells of a table tree hold only keys that guide the search, so the 20 entries come
  // from the leaves alone.
  EXPECT_EQ(w.stats[1].entries, 20);
  EXPECT_EQ(w.stats[2].entries, 20);  // interior entries of the index included
  EXPECT_EQ(w.file.pages, fixture::page_count(db_));
  // This database has no freelist, no pointer maps and no unused pages, so the pages in use add up
  // to the whole file.
  EXPECT_EQ(w.file.in_use, fixture::page_count(db_));
}

TEST_F(ThreeLevels, RowsComeInRowidOrderAndIndexEntriesInKeyOrder) {
  Opened opened(db_);
  std::vector<Entry> rows =
      entries_of(opened.snapshot, fixture::root_page(db_, "t"), TreeKind::table);
  ObjectPlan t = table_of("t", 20);
  // An ASSERT and not an EXPECT, because the loop below uses the same index for the plan's rows
  // and would read past them if more came back.
  ASSERT_EQ(rows.size(), 20u);
  for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r], row_entry(t.rows[r]));
  // In-order: each interior cell's own entry between its subtrees.
  std::vector<Entry> entries =
      entries_of(opened.snapshot, fixture::root_page(db_, "i"), TreeKind::index);
  ASSERT_EQ(entries.size(), 20u);
  for (int k = 1; k <= 20; ++k) {
    Entry e;
    // Key k of the index is 7k, followed by the rowid k: for k = 3 the entry is i:21 i:3. The
    // rowid of e stays 0, so the comparison also demands that the cursor report 0 for an index
    // entry.
    e.values = {"i:" + std::to_string(k * 7), "i:" + std::to_string(k)};
    EXPECT_EQ(entries[static_cast<size_t>(k - 1)], e);
  }
}

// The entry a seek lands on, or what stopped it.
CursorStep seek(const walscope::Snapshot& s, uint32_t root, TreeKind kind, int64_t rowid,
                const walscope::EntryOrder* order, Entry& found) {
  walscope::BtreeCursor cursor;
  walscope::cursor_open(cursor, s, root, kind);
  // One function serves both kinds of tree: callers pass a null order and a rowid for a table, and
  // an order with rowid 0 for an index.
  CursorStep step = walscope::cursor_seek(cursor, rowid, order);
  // Cleared before the step is looked at, so a seek that finds nothing can't leave an earlier
  // entry in the caller's variable.
  found = Entry();
  if (step != CursorStep::entry) return step;
  found.rowid = cursor.rowid;
  for (const walscope::RecordValue& v : cursor.values) found.values.push_back(brief(v));
  return step;
}

TEST_F(ThreeLevels, SeeksFindEveryRowAndIndexEntryOnLeavesAndInteriorPages) {
  Opened opened(db_);
  ObjectPlan t = table_of("t", 20);
  // Goes two past either end of the rowids 1 to 20, so -1, 0, 21 and 22 check that a seek before
  // the first row and after the last one reports the end.
  for (int64_t rowid = -1; rowid <= 22; ++rowid) {
    SCOPED_TRACE(rowid);
    Entry found;
    CursorStep step =
        seek(opened.snapshot, fixture::root_page(db_, "t"), TreeKind::table, rowid, nullptr, found);
    if (rowid < 1 || rowid > 20) {
      EXPECT_EQ(step, CursorStep::end);
      continue;
    }
    ASSERT_EQ(step, CursorStep::entry);
    EXPECT_EQ(found, row_entry(t.rows[static_cast<size_t>(rowid - 1)]));
  }
  // Entries (7k, k): each found by its first value, values between none.
  for (int64_t a = 0; a <= 150; ++a) {
    SCOPED_TRACE(a);
    // Tells the seek where an entry lies relative to the wanted value: negative when the entry
    // comes before it, positive when after, 0 on a match. For a = 10 the entry 7 gives -1 and 14
    // gives 1, so the seek ends between them with no match.
    walscope::EntryOrder order = [a](const std::vector<walscope::RecordValue>& values) {
      int64_t v = values.empty() ? 0 : values[0].integer;
      return v < a ? -1 : v > a ? 1 : 0;
    };
    Entry found;
    CursorStep step =
        seek(opened.snapshot, fixture::root_page(db_, "i"), TreeKind::index, 0, &order, found);
    // The keys are 7, 14 and so on up to 140. Divisibility alone isn't enough: 0 and 147 are
    // multiples of 7 too, but lie before the first and after the last entry.
    if (a % 7 != 0 || a == 0 || a > 140) {
      EXPECT_EQ(step, CursorStep::end);
      continue;
    }
    ASSERT_EQ(step, CursorStep::entry);
    Entry e;
    // For a = 21 the entry is i:21 i:3: dividing by 7 gives back the rowid that was indexed under
    // this key.
    e.values = {"i:" + std::to_string(a), "i:" + std::to_string(a / 7)};
    EXPECT_EQ(found, e);
  }
}

TEST(BuilderAppends, FullLastLeavesSplitAndTheRootDeepensWithEveryRowInOrder) {
  // A 1024-byte leaf holds six of these 162-byte cells (pointer included), an
  // interior page 126 cells of 8 bytes and its right child: the root leaf
  // deepens once it is full, and again when 2,000 rows fill 334 leaves,
  // more than one interior page can hold.
  DatabaseOptions o;
  o.page_size = 1024;
  Database db = fixture::build_database(o, {table_of("t", 2, 150)});
  // The full plan repeats the two rows already built, which is why the appending loop starts at
  // index 2, that is, at the third row.
  ObjectPlan all = table_of("t", 2000, 150);
  for (size_t r = 2; r < all.rows.size(); ++r)
    ASSERT_TRUE(fixture::append_row(db, "t", all.rows[r]));
  // rows[0] has a rowid that the table already holds. Appending goes after the last row, so a
  // rowid that isn't larger must be refused.
  EXPECT_FALSE(fixture::append_row(db, "t", all.rows[0]));  // not past every rowid
  Opened opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(w.stats[1].entries, 2000);
  // 333 full leaves hold 1,998 rows, and the last two rows need one more.
  EXPECT_EQ(w.stats[1].leaf_pages, 334);
  // An interior page has room for 127 children, its 126 cells and the right child. Two full ones
  // cover 254 leaves and a third the other 80, with the root above them.
  EXPECT_EQ(w.stats[1].interior_pages, 4);  // the root over three
  std::vector<Entry> rows =
      entries_of(opened.snapshot, fixture::root_page(db, "t"), TreeKind::table);
  ASSERT_EQ(rows.size(), 2000u);
  for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r], row_entry(all.rows[r]));
}

TEST_F(ThreeLevels, RowsWordPrintsEveryRowAndTheIndexWithItsNames) {
  Pair pair;
  write_pair(pair, db_);
  test::RunResult r = run_words(pair, {"--json", "rows=t", "rows=I"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  std::vector<std::string> rows = lines_with(r.out, R"("table":"t")");
  ASSERT_EQ(rows.size(), 20u);
  // Index 4 is rowid 5: its second value is 5 * 7 = 35, and the text is twenty times the letter f.
  // A rowid table has no separate key, so "key" is null.
  EXPECT_EQ(rows[4], R"({"type":"row","table":"t","rowid":5,"key":null,"values":[)"
                     R"({"type":"integer","value":5},{"type":"integer","value":35},)"
                     R"({"type":"text","value":"ffffffffffffffffffff"}]})");
  std::vector<std::string> entries = lines_with(r.out, R"("table":"i")");
  ASSERT_EQ(entries.size(), 20u);
  // An index entry has no rowid of its own to report, so the member is null and the indexed row's
  // rowid comes last among the values: 7, then 1.
  EXPECT_EQ(entries[0], R"({"type":"row","table":"i","rowid":null,"key":null,"values":[)"
                        R"({"type":"integer","value":7},{"type":"integer","value":1}]})");
  test::RunResult text = run_words(pair, {"rows=i"});
  std::vector<std::string> lines = test::lines_of(text.out);
  // Keeps lines[2] within bounds if the text output is shorter than expected.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "a  rowid");  // the indexed column, then the rowid
}

// ---- the schema text

TEST(SchemaWord, QuotingFormsCommentsAndNestedParenthesesGiveTheColumns) {
  // The statement holds traps for a parser that merely counts parentheses or splits at commas: an
  // opening parenthesis in a line comment, a closing one in a block comment, the comma within
  // DECIMAL(10,2), and four ways to quote a name. The table constraints after the last column must
  // not turn into columns.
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
  // Escapes just the two characters of this statement that JSON requires it for. The brackets,
  // backticks and single quotes pass through as they are.
  for (char c : sql_json) escaped += c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
  // Page 1 holds the schema table, so the root of the first object built is page 2. The doubled
  // quotes in the column name come back as single ones, escaped again for JSON.
  EXPECT_EQ(objects[0], R"({"type":"schema_object","kind":"table","name":"odd","table":"odd",)"
                        R"("root_page":2,"sql":")" +
                            escaped +
                            R"(","columns":["first col","second","third","fourth","say \"hi\""],)"
                            R"("key":"rowid"})");
}

TEST(SchemaWord, UnreadableTextShowsUnknownColumnsAndPositionalNames) {
  ObjectPlan t;
  t.name = "broken";
  // The column list is never closed, so the statement gives no column names that can be relied on,
  // while the row below is still stored in a sound b-tree.
  t.sql = "CREATE TABLE broken(a INTEGER, b TEXT";  // cut short
  t.rows.push_back({1, {fixture::integer_value(4), fixture::text_value("x")}});
  Database db = fixture::build_database({}, {t});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "schema", "rows=broken"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both members are null when the text can't be read, and the command still succeeds: unreadable
  // SQL doesn't keep the rows from being printed.
  EXPECT_NE(r.out.find(R"("columns":null,"key":null})"), std::string::npos) << r.out;
  // With the columns unknown, the header numbers the stored values from 1: c1 for the integer and
  // c2 for the text.
  test::RunResult csv = run_words(pair, {"--csv", "rows=broken"});
  // No rowid alias is known: the rowid comes first.
  EXPECT_EQ(csv.out, "rowid,c1,c2\r\n1,4,x\r\n");
}

// ---- the rowid alias

TEST(RowidAlias, OnlyAnIntegerPrimaryKeyAscendingOrUndirectedIsTheRowid) {
  // One form of primary key and whether its column stands for the rowid.
  struct Case {
    std::string sql;
    bool alias;
  };
  // The engine asks for the exact type name INTEGER, in either case, and a key of one column; INT
  // doesn't count. DESC written in the column definition rules the alias out, whereas DESC within
  // a separate PRIMARY KEY(...) clause doesn't, so the third and the fifth case differ although
  // they look alike.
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
    // The rowid is 3 and the stored value 500, so the output shows which of the two was read for
    // id.
    t.rows.push_back({3, {id, fixture::text_value("x")}});
    Database db = fixture::build_database({}, {t});
    Pair pair;
    write_pair(pair, db);
    test::RunResult r = run_words(pair, {"--csv", "rows=t"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without an alias, CSV gives the rowid its own first column.
    EXPECT_EQ(r.out, c.alias ? "id,v\r\n3,x\r\n" : "rowid,id,v\r\n3,500,x\r\n");
  }
}

// ---- WITHOUT ROWID

TEST(WithoutRowid, RowsComeInKeyOrderWithColumnsInDeclaredOrder) {
  // A WITHOUT ROWID table is stored as an index b-tree, so its plan has entries and no rows, and
  // they must be given in the order the tree stores them.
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
  // The middle entry is stored as k2, a, 2. The key lists c and a in key order; the values follow
  // the declaration as a, b, c and so read a, 2, k2. A reader that ignored the stored order would
  // show k2 under a.
  EXPECT_EQ(rows[1], R"({"type":"row","table":"w","rowid":null,"key":[)"
                     R"({"type":"text","value":"k2"},{"type":"text","value":"a"}],"values":[)"
                     R"({"type":"text","value":"a"},{"type":"integer","value":2},)"
                     R"({"type":"text","value":"k2"}]})");
  EXPECT_NE(r.out.find(R"("columns":["a","b","c"],"key":["c","a"]})"), std::string::npos);
  Opened opened(db);
  // Checks that the pages of an index-shaped tree still get the role and owner of the table.
  expect_layout(db, opened.walk(), opened.schema);
}

// ---- columns added later

TEST(AddedColumns, MissingTrailingValuesTakeTheirLiteralDefaults) {
  ObjectPlan t;
  t.name = "t";
  // The defaults are chosen so that the column type matters: 1 in a REAL column reads as 1.0, the
  // text '7' in an INTEGER column as the number 7, and TRUE as 1. Column e has an explicit NULL,
  // which still counts as a default.
  t.sql =
      "CREATE TABLE t(a INTEGER, b TEXT DEFAULT 'x', c REAL DEFAULT 1, d INTEGER DEFAULT '7', "
      "e DEFAULT NULL, f INTEGER DEFAULT TRUE)";
  t.rows.push_back({1, {fixture::integer_value(9)}});  // written before b to f were added
  Database db = fixture::build_database({}, {t});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "rows=t"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The "default" mark separates a value filled in from the declaration from one that is stored: a
  // was stored as 9 and carries no mark.
  EXPECT_EQ(lines_with(r.out, R"("type":"row")"),
            std::vector<std::string>{
                R"({"type":"row","table":"t","rowid":1,"key":null,"values":[)"
                R"({"type":"integer","value":9},{"type":"text","value":"x","default":true},)"
                R"({"type":"real","value":1.0,"default":true},)"
                R"({"type":"integer","value":7,"default":true},)"
                R"({"type":"null","default":true},{"type":"integer","value":1,"default":true}]})"});
}

TEST(GeneratedColumns, VirtualOnesAreNullAndMarked) {
  // Without the word STORED a generated column is virtual and has no value in the record. The
  // record therefore has two values for three columns, and c must take the second one; counting b
  // as stored would shift the text into it.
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
  // The values of the header's encoding field: 2 is UTF-16 little-endian and 3 is big-endian.
  for (uint32_t encoding : {2u, 3u}) {
    SCOPED_TRACE(encoding);
    DatabaseOptions o;
    o.text_encoding = encoding;
    ObjectPlan t;
    t.name = "caf\u00e9";
    // The table name, a column name and the stored text have characters outside ASCII, so a
    // mistake in converting any of them shows. The euro sign needs three bytes in UTF-8, the
    // accented letters two.
    t.sql = "CREATE TABLE \"caf\u00e9\"(id INTEGER PRIMARY KEY, \"na\u00efve\" TEXT)";
    t.rows.push_back({1, {fixture::null_value(), fixture::text_value("\u00fcber \u20ac")}});
    Database db = fixture::build_database(o, {t});
    Pair pair;
    write_pair(pair, db);
    // The name on the command line is UTF-8, while the schema stores it as UTF-16, so the lookup
    // works only if the stored name is converted first.
    test::RunResult r = run_words(pair, {"--json", "schema", "rows=caf\u00e9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\":\"caf\u00e9\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"columns\":[\"id\",\"na\u00efve\"]"), std::string::npos);
    EXPECT_NE(r.out.find("{\"type\":\"text\",\"value\":\"\u00fcber \u20ac\"}"), std::string::npos);
    test::RunResult csv = run_words(pair, {"--csv", "rows=caf\u00e9"});
    EXPECT_EQ(csv.out, "id,na\u00efve\r\n1,\u00fcber \u20ac\r\n");
  }
}

TEST(Encodings, AnEncodingOptionOverPageOneReadsTheRows) {
  // Page 1 says UTF-8, but the text is stored as UTF-16be: only
  // --encoding=utf-16be reads it back.
  DatabaseOptions o;
  o.text_encoding = 3;
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT)";
  t.rows.push_back({1, {fixture::null_value(), fixture::text_value("\u00fcber \u20ac")}});
  Database db = fixture::build_database(o, {t});
  // The encoding field is at byte 56 of the file header. Changing it after the build leaves the
  // text itself as it was stored.
  fixture::put_be32(db.pages[0], 56, 1);
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--encoding=utf-16be", "--csv", "rows=t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "id,b\r\n1,\u00fcber \u20ac\r\n");
  test::RunResult as_stored = run_words(pair, {"--csv", "rows=t"});
  // Shows that the option made the difference: read by the header's word alone, the same file
  // gives other output.
  EXPECT_NE(as_stored.out, r.out);
}

// ---- pointer maps, the freelist, reserved bytes

TEST(PageRoles, PointerMapPagesStandWhereTheUsableSizePlacesThem) {
  // Pointer maps belong to auto-vacuum databases. Small pages make the second map come early
  // enough for a small table to reach it.
  DatabaseOptions o;
  o.page_size = 512;
  o.auto_vacuum = true;
  // 512-byte pages: a pointer-map page every 103 pages after page 2.
  Database db = fixture::build_database(o, {table_of("t", 600, 100)});
  // The second map stands at page 105, so the database must reach well beyond it; with fewer pages
  // the checks below would ask about a page that isn't there.
  ASSERT_GT(fixture::page_count(db), 110u);
  Opened opened(db);
  walscope::DatabaseWalk w = opened.walk();
  expect_layout(db, w, opened.schema);
  EXPECT_EQ(walscope::page_role_name(walscope::walk_page_role(w, 2)), std::string("pointer-map"));
  // A map entry takes 5 bytes, so a 512-byte page describes 512 / 5 = 102 pages. The next map
  // follows after those: 2 + 102 + 1 = 105.
  EXPECT_EQ(walscope::page_role_name(walscope::walk_page_role(w, 2 + 512 / 5 + 1)),
            std::string("pointer-map"));
}

TEST(PageRoles, FreelistWithSeveralTrunks) {
  DatabaseOptions o;
  o.page_size = 1024;
  // The 11 pages include the trunks themselves: three trunks and 3 + 3 + 2 = 8 leaves.
  o.freelist.pages = 11;
  o.freelist.leaves_per_trunk = 3;  // three trunks: 3, 3 and 2 leaves
  Database db = fixture::build_database(o, {table_of("t", 5)});
  Opened opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_TRUE(findings.empty());
  expect_layout(db, w, opened.schema);
  EXPECT_EQ(w.file.freelist, 11);
  // Free pages aren't counted as in use, and with no pointer maps or missing pages the two counts
  // cover the file.
  EXPECT_EQ(w.file.in_use + w.file.freelist, w.file.pages);
}

TEST(PageRoles, ReservedBytesShapeLocalPayloadAndOverflowContent) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.reserved = 24;  // usable 1000: overflow pages carry 996 bytes each
  // Texts of 3,000 characters can't fit in a page of 1,024 bytes, so each of the three rows needs
  // an overflow chain.
  ObjectPlan t = table_of("t", 3, 3000);
  Database db = fixture::build_database(o, {t});
  Opened opened(db);
  walscope::DatabaseWalk w = opened.walk();
  expect_layout(db, w, opened.schema);
  // Page 1 is the schema table's, so the one table built has its root at page 2.
  std::vector<Entry> rows = entries_of(opened.snapshot, 2, TreeKind::table);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(rows[r], row_entry(t.rows[r]));
  // Each payload: header 4 bytes + 1 + 2 + 3000 text; local part from usable 1000.
  int64_t payload = fixture::record(t.rows[0].values).size();
  // The builder's own calculation, given the usable size of 1000 and not the page size; using 1024
  // would put the split between the leaf and the chain in the wrong place.
  int64_t local = fixture::local_payload(payload, 1000, true);
  // Adding 995 before dividing by 996 rounds up: 996 remaining bytes take one page, 997 take two.
  int64_t chain = (payload - local + 995) / 996;
  // The first row's figures stand for the three, which holds because their records are equally
  // long.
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
  // Adds up the record sizes alone for payload_bytes, and the records with their two varints for
  // the space that the cells take on the page.
  for (const fixture::Row& row : t.rows) {
    int64_t size = fixture::record(row.values).size();
    payload += size;
    cells += fixture::varint(size).size() + fixture::varint(row.rowid).size() + size;
  }
  // What is left of the page after the 8-byte leaf header, four cell pointers of 2 bytes and the
  // cells. This also assumes that no cell spills into overflow pages, which such short rows don't.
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
  // Two pages: the schema table on page 1 and the table's single leaf.
  EXPECT_EQ(lines_with(r.out, "file_stats"),
            std::vector<std::string>{
                R"({"type":"file_stats","pages":2,"in_use":2,"freelist":0,"pointer_map":0,)"
                R"("lock_byte":0,"unreachable":0,"missing":0})"});
}

// Compares two runs on the same database, before and after one byte of the leaf header changes, so
// the test needn't know the leaf's unused bytes beforehand.
TEST(TablesWord, FragmentedBytesCountAsUnused) {
  DatabaseOptions o;
  o.page_size = 1024;
  Database db = fixture::build_database(o, {table_of("t", 4)});
  // Written out before the byte is changed, so the first run reads the page as it was built.
  Pair sound;
  write_pair(sound, db);
  test::RunResult before = run_words(sound, {"--csv", "tables"});
  // Three bytes of fragments on the table's leaf (header byte 7).
  db.pages[fixture::root_page(db, "t") - 1][7] = 3;
  Pair fragmented;
  write_pair(fragmented, db);
  test::RunResult after = run_words(fragmented, {"--csv", "tables"});
  EXPECT_EQ(after.status, 0) << after.err;
  // Takes the unused bytes from the CSV line of table t, and returns -1 when there is no such
  // line.
  auto unused_of_t = [](const std::string& csv) -> int64_t {
    for (const std::string& line : test::lines_of(csv)) {
      if (line.rfind("t,table,", 0) != 0) continue;
      // name,kind,pages,leaf,interior,overflow,entries,payload,unused,...
      size_t at = 0;
      // Each turn moves `at` just past the next comma. After eight of them it stands at the start
      // of the ninth field, the unused bytes.
      for (int field = 0; field < 8; ++field) at = line.find(',', at) + 1;
      return std::stoll(line.substr(at, line.find(',', at) - at));
    }
    return -1;
  };
  // Rules out the -1 for a missing line. Without this check, a missing first line could only show
  // up as a puzzling difference in the comparison below.
  ASSERT_GE(unused_of_t(before.out), 0) << before.out;
  EXPECT_EQ(unused_of_t(after.out), unused_of_t(before.out) + 3);
}

TEST(TablesWord, EveryCsvRowHasTheHeadersFields) {
  Database db = fixture::build_database({}, {table_of("t", 3), index_of("i", "t", 3)});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--csv", "tables"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u);  // header, schema, t, i, file
  // Counting commas is enough because the names t and i and the numbers contain none.
  auto fields = [](const std::string& line) {
    return std::count(line.begin(), line.end(), ',') + 1;  // no field here needs quotes
  };
  // name, kind, 7 tree columns, 6 file columns.
  EXPECT_EQ(fields(lines[0]), 15);
  // Rows for trees and the row for the file fill different columns, and the ones that don't apply
  // must still be present as empty fields, or a reader of the CSV would see them shifted.
  for (const std::string& line : lines) EXPECT_EQ(fields(line), 15) << line;
  // The last row describes the file, which has no name, so the line starts with the comma after
  // the empty first field.
  EXPECT_EQ(lines[4].substr(0, 6), ",file,");
}

// ---- missing pages

TEST(MissingPages, WithoutTheDatabaseFileRowsBelowAMissingPageAreNotShown) {
  // Six rows at two a leaf give three leaves, so losing one leaf costs exactly two rows.
  DatabaseOptions o;
  o.page_size = 1024;
  o.max_cells_per_leaf = 2;
  Database db = fixture::build_database(o, {table_of("t", 6)});
  // The log carries every page but one leaf; no --db.
  uint32_t root = fixture::root_page(db, "t");
  uint32_t dropped = 0;
  std::vector<uint32_t> pages;
  for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
    // Takes the first leaf that belongs to t. Checking the owner matters, because page 1 is a
    // table leaf too and without it no schema could be read.
    if (dropped == 0 && fixture::page_info(db, p).role == fixture::PageRole::table_leaf &&
        fixture::page_info(db, p).owner == "t")
      dropped = p;
    else
      pages.push_back(p);
  }
  // If no leaf had been found, the log would carry the whole database and nothing would be
  // missing.
  ASSERT_NE(dropped, 0u);
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  fixture::add_transaction(log, db, pages);
  Pair pair;
  write_pair(pair, db, log.bytes);
  test::RunResult r = run_words(pair, {"--json", "rows=t", "pages"}, false);
  // The rows can't be shown in full, so the command reports failure, though it still prints what
  // it could read and goes on to the next word.
  EXPECT_EQ(r.status, 1);
  // Six rows less the two on the dropped leaf: the walk goes on to the leaves beside it.
  EXPECT_EQ(lines_with(r.out, R"("type":"row")").size(), 4u);
  EXPECT_NE(r.err.find("page " + std::to_string(dropped) + " (from page " + std::to_string(root) +
                       ") is missing"),
            std::string::npos)
      << r.err;
  // The comma after the number keeps, for example, page 3 from matching page 30. Without the
  // page's content there is no telling whose it is, so the owner and the frame are null.
  EXPECT_EQ(lines_with(r.out, R"("page":)" + std::to_string(dropped) + ",")[0],
            R"({"type":"page_owner","page":)" + std::to_string(dropped) +
                R"(,"owner":null,"owner_kind":null,"role":"missing","frame":null})");
}

// A word that fails sets the exit status but doesn't stop the words after it, which is why the
// output of `tables` is looked for below.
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
  // Edits the stored page in place, so a database opened afterwards sees the changed pointers. The
  // list must not be empty, as its last element becomes the right child; the ones before it go to
  // the cells from left to right.
  Bytes& image = db.pages[page - 1];
  // On page 1 the b-tree header comes after the 100-byte file header, while cell offsets still
  // count from the start of the page. That is why `at` is added to the header fields but not to
  // `offset`.
  int at = page == 1 ? 100 : 0;
  // Bytes 3 and 4 of the b-tree header hold the number of cells, high byte first.
  int cells = (image[at + 3] << 8) | image[at + 4];
  for (int i = 0; i < cells && static_cast<size_t>(i) < children.size() - 1; ++i) {
    // The header of an interior page is 12 bytes long, and the cell pointers follow it at 2 bytes
    // each. The cell that a pointer leads to begins with its 4-byte left child, which is what gets
    // overwritten.
    int offset = (image[at + 12 + 2 * i] << 8) | image[at + 13 + 2 * i];
    fixture::put_be32(image, static_cast<size_t>(offset), children[static_cast<size_t>(i)]);
  }
  // The right child isn't in a cell: it has its own field at byte 8 of the header.
  fixture::put_be32(image, static_cast<size_t>(at + 8), children.back());
}

// Each case redirects the left child of a two-leaf root and then checks the walk, the cursor, a
// seek and the command line on the same damage. The four must agree that there is one finding and
// that the right leaf's rows remain readable.
TEST(DamagedTrees, LoopsChildrenBeyondTheSizeAndPagesReachedTwiceAreFindings) {
  // One kind of damage to the root's child pointers and what is expected of it.
  struct Case {
    const char* name;
    const char* kind;
    int child;              // which child pointer of the root changes
    int target;             // -1: the root itself; -2: past the size; else the other child
    CursorStep seek_first;  // a seek of the first row, whose leaf is no longer reached
  };
  // The seek differs in the last case because it follows a single path down. Sent to the right
  // leaf, it meets that page for the first time, finds rows 3 and 4 but not row 1, and ends; a
  // full walk comes to the page a second time and reports it.
  const std::vector<Case> cases = {
      {"loop", "loop", 0, -1, CursorStep::finding},
      {"beyond the size", "beyond-size", 0, -2, CursorStep::finding},
      {"reached twice", "reached-twice", 0, 1, CursorStep::end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseOptions o;
    o.page_size = 1024;
    o.max_cells_per_leaf = 2;
    Database db = fixture::build_database(o, {table_of("t", 4)});  // a root over two leaves
    uint32_t root = fixture::root_page(db, "t");
    // set_children expects an interior page, so the test stops here if the four rows didn't split
    // the table.
    ASSERT_EQ(db.pages[root - 1][0], fixture::kTableInterior);
    std::vector<uint32_t> children;
    for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
      // Collects the leaves by ascending page number. The checks below take the first one as the
      // left child, so they depend on the builder numbering the leaves from left to right.
      if (fixture::page_info(db, p).parent == root) children.push_back(p);
    }
    ASSERT_EQ(children.size(), 2u);
    // Turns the case's code into a page number: the root itself, a page five past the end, or one
    // of the leaves.
    uint32_t target = c.target == -1   ? root
                      : c.target == -2 ? fixture::page_count(db) + 5
                                       : children[static_cast<size_t>(c.target)];
    std::vector<uint32_t> changed = children;
    changed[static_cast<size_t>(c.child)] = target;
    set_children(db, root, changed);
    Opened opened(db);
    std::vector<walscope::TreeFinding> findings;
    walscope::DatabaseWalk w = opened.walk(&findings);
    // Exactly one finding: one bad pointer must not set off others, and the ASSERT keeps
    // findings[0] valid.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(walscope::finding_kind_name(findings[0].kind), std::string(c.kind));
    EXPECT_EQ(findings[0].page, target);
    EXPECT_EQ(findings[0].parent, root);
    // The left leaf is no longer reached; the rows of the right one still are.
    EXPECT_EQ(walscope::page_role_name(walscope::walk_page_role(w, children[0])),
              std::string("unreachable"));
    std::vector<CursorStep> others;
    std::vector<Entry> rows = entries_of(opened.snapshot, root, TreeKind::table, &others);
    // Two rows in each case. In the last one they come through the left pointer, and it is the
    // right pointer that then gives the finding.
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(others, std::vector<CursorStep>{CursorStep::finding});
    Entry found;
    EXPECT_EQ(seek(opened.snapshot, root, TreeKind::table, 1, nullptr, found), c.seek_first);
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
  // The columns have no type, so the values are printed as they were stored, without conversion to
  // a declared type.
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(a, b, c, d, e, f)";
  // Commas, quotes and line breaks call for quoting, and a quote inside is doubled. The last two
  // fields show how empty text and null stay apart: the text is written as two quotes, the null as
  // nothing.
  t.rows.push_back(
      {1,
       {fixture::text_value("plain"), fixture::text_value("a,b"), fixture::text_value("say \"hi\""),
        fixture::text_value("two\nlines"), fixture::text_value(""), fixture::null_value()}});
  // Covers the number and blob forms: a real with a whole value keeps its .0, so -3.0 doesn't look
  // like an integer, and a blob is written as lower-case hex.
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
            "rowid,a,b,c,d,e,f\r\n"
            "1,plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"\",\r\n"
            "2,-12,2.5,-3.0,cafe01,0,1\r\n");
}

// A leading rowid is needed only where it would otherwise be lost. A WITHOUT ROWID table has none,
// and an index entry already ends with the rowid of its row.
TEST(Csv, OnlyARowidTableWithoutAnAliasLeadsWithTheRowid) {
  ObjectPlan plain;
  plain.name = "plain";
  plain.sql = "CREATE TABLE plain(a TEXT)";
  plain.rows.push_back({9, {fixture::text_value("x")}});
  ObjectPlan keyed;
  keyed.kind = ObjectKind::without_rowid;
  keyed.name = "keyed";
  keyed.sql = "CREATE TABLE keyed(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID";
  keyed.entries.push_back({fixture::text_value("k1"), fixture::integer_value(5)});
  ObjectPlan index;
  index.kind = ObjectKind::index;
  index.name = "by_a";
  index.table = "plain";
  index.sql = "CREATE INDEX by_a ON plain(a)";
  index.entries.push_back({fixture::text_value("x"), fixture::integer_value(9)});
  Database db = fixture::build_database({}, {plain, keyed, index});
  Pair pair;
  write_pair(pair, db);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rows=plain", "rowid,a\r\n9,x\r\n"},
      {"rows=keyed", "k,v\r\nk1,5\r\n"},
      {"rows=by_a", "a,rowid\r\nx,9\r\n"},
  };
  // A separate run for each word, because CSV output holds a single table and refuses two words at
  // once.
  for (const auto& [word, expected] : cases) {
    test::RunResult r = run_words(pair, {"--csv", word});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected) << word;
  }
}

TEST(Csv, OnlyOneTableWordAloneAndNeverWithJson) {
  Database db = fixture::build_database({}, {table_of("t", 1)});
  Pair pair;
  write_pair(pair, db);
  // In order: together with JSON, with a second word, with a word that has no CSV form, and with
  // no word at all.
  const std::vector<std::vector<std::string>> refused = {
      {"--csv", "--json", "rows=t"}, {"--csv", "rows=t", "schema"}, {"--csv", "frames"}, {"--csv"}};
  for (const auto& words : refused) {
    test::RunResult r = run_words(pair, words);
    EXPECT_EQ(r.status, 1);
    // The refusal comes before any output, so nobody mistakes half a result for a CSV file.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--csv"), std::string::npos);
  }
  test::RunResult ok = run_words(pair, {"--csv", "pages"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The schema's page has an empty owner but the owner kind "schema". The comma at the end of the
  // lines belongs to the empty frame field.
  EXPECT_EQ(
      ok.out,
      "page,owner,owner_kind,role,frame\r\n1,,schema,table-leaf,\r\n2,t,table,table-leaf,\r\n");
}

// ---- where the table words could read a file differently from the engine:
// the lock-byte page among pointer maps, freelist trunks that name too many
// leaves or a header count that disagrees, a schema table grown past page 1,
// and overflow chains of index entries and WITHOUT ROWID rows

ObjectPlan integer_table(const std::string& name, int rows) {
  // A table whose id is the rowid alias, stored as null, and whose column a is three times the
  // rowid: row 2 reads as 2,6. The small rows keep the tree of a short table to one leaf.
  ObjectPlan t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER)";
  for (int r = 1; r <= rows; ++r)
    t.rows.push_back({r, {fixture::null_value(), fixture::integer_value(r * 3)}});
  return t;
}

std::string role_of(const walscope::DatabaseWalk& w, uint32_t page) {
  return walscope::page_role_name(walscope::walk_page_role(w, page));
}

// Just the kinds, in the order found, so a test can compare them with a list of names.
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
// 58 pages past the pointer map at 1048742, so that map is counted and the next one, at 1048907,
// is not.
constexpr uint32_t kBigDatabase = 1048800;
constexpr int64_t kPointerMaps = 6357;  // 2 + k * 165 <= 1048800 for k = 0..6356

// The reserved bytes are what make the lock-byte page fall on a pointer-map position; another
// usable size would give another spacing, and the case would not arise.
DatabaseOptions lock_byte_options() {
  DatabaseOptions o;
  o.page_size = 1024;
  o.reserved = 204;
  o.auto_vacuum = true;
  return o;
}

TEST(LockBytePage, APointerMapPositionOnItMovesOnePageOn) {
  Database db = fixture::build_database(lock_byte_options(), {integer_table("t", 3)});
  // Ties the constant worked out above to the builder's own rule for 1024-byte pages.
  ASSERT_EQ(fixture::lock_byte_page(1024), kLockPage);
  Opened opened(db);
  // A commit that grew the database that far; the pages past the file are
  // not held anywhere, so only their positions give them a role.
  opened.snapshot.db_pages = kBigDatabase;
  walscope::DatabaseWalk w = opened.walk();
  // The map before the lock-byte page, at 2 + 6354 * 165 = 1048412, stands in its usual place.
  EXPECT_EQ(role_of(w, kLockPage - 165), "pointer-map");
  EXPECT_EQ(role_of(w, kLockPage - 1), "missing");
  EXPECT_EQ(role_of(w, kLockPage), "lock-byte");
  EXPECT_EQ(role_of(w, kLockPage + 1), "pointer-map");
  EXPECT_EQ(role_of(w, kLockPage + 2), "missing");
  // The moved map doesn't shift those after it: positions are still counted from page 2, not from
  // 1048578.
  EXPECT_EQ(role_of(w, 1048742), "pointer-map");
  EXPECT_EQ(role_of(w, 1048743), "missing");
  EXPECT_EQ(w.file.pointer_map, kPointerMaps);
  EXPECT_EQ(w.file.lock_byte, 1);
  // The four groups together cover the whole database. This shows that pointer maps aren't counted
  // as in use and that no page is counted twice or left out.
  EXPECT_EQ(w.file.in_use + w.file.pointer_map + w.file.lock_byte + w.file.missing,
            int64_t{kBigDatabase});
}

TEST(LockBytePage, PagesHeldPastItAreCountedByTheirPositions) {
  Database db = fixture::build_database(lock_byte_options(), {integer_table("t", 3)});
  uint32_t file_pages = fixture::page_count(db);
  // The log holds every page of the file and a stray page just past the
  // moved pointer map, so every page up to it has a slot of its own.
  std::vector<uint32_t> pages;
  for (uint32_t p = 1; p <= file_pages; ++p) pages.push_back(p);
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  fixture::add_transaction(log, db, pages, false);
  // The second number of a frame header is the database size after a commit, so this frame commits
  // the transaction and sets the size to 1,048,800 pages. Its page is all zeros, and nothing
  // points to it.
  fixture::add_frame(log, {kLockPage + 2, kBigDatabase}, Bytes(1024, 0));
  test::TempDir dir;
  std::string db_path = dir.write("db", fixture::database_bytes(db));
  std::string log_path = dir.write("log", log.bytes);
  test::RunResult r =
      test::run_in_process({"walscope", log_path, "--db=" + db_path, "--json", "tables"});
  EXPECT_EQ(r.status, 0) << r.err;
  int64_t in_use = 0;
  // Pointer-map pages within the file are left out here because kPointerMaps already includes
  // them.
  for (uint32_t p = 1; p <= file_pages; ++p)
    in_use += fixture::page_info(db, p).role != fixture::PageRole::pointer_map;
  // The 2 taken from the missing pages stands for the lock-byte page and the stray page, which
  // have counts of their own; the rest is what neither the file nor the log holds.
  std::string expected = R"({"type":"file_stats","pages":)" + std::to_string(kBigDatabase) +
                         R"(,"in_use":)" + std::to_string(in_use) +
                         R"(,"freelist":0,"pointer_map":)" + std::to_string(kPointerMaps) +
                         R"(,"lock_byte":1,"unreachable":1,"missing":)" +
                         std::to_string(kBigDatabase - in_use - kPointerMaps - 2) + "}";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out.substr(r.out.size() - 400);
}

// ---- freelist trunks

uint32_t first_trunk(const Database& db) {
  // Bytes 32 to 35 of the file header hold the number of the first trunk page. It is 0 for an
  // empty freelist, so callers need a database built with free pages before they subtract 1 to
  // index the page list.
  return test::be32_at(db.pages[0], 32);
}

TEST(Freelist, TrunksHoldingUsableOverFourLessTwoLeavesAreSound) {
  DatabaseOptions o;
  o.page_size = 1024;
  // A trunk of 1024 usable bytes has 256 four-byte fields, two of which are the next trunk and the
  // leaf count. That leaves 254 for leaves, and the first trunk here is filled to exactly this
  // limit.
  o.freelist.pages = 300;  // trunks of 254 leaves: 1 + 254, then 1 + 44
  Database db = fixture::build_database(o, {integer_table("t", 2)});
  uint32_t trunk = first_trunk(db);
  // Bytes 4 to 7 of a trunk hold its leaf count. The check makes sure that the limit itself is
  // tested and not a number below it.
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
  Database db = fixture::build_database(o, {integer_table("t", 2)});
  uint32_t trunk = first_trunk(db);
  std::vector<uint32_t> leaves;
  // The leaf numbers start at byte 8 of a trunk, 4 bytes each. They are noted so that the pages
  // can be looked up in the walk afterwards.
  for (uint32_t i = 0; i < 3; ++i) leaves.push_back(test::be32_at(db.pages[trunk - 1], 8 + 4 * i));
  // 1024 / 4 - 2 + 1 = 255, one more than the 254 that fit, so this is the smallest count that
  // must be refused.
  fixture::put_be32(db.pages[trunk - 1], 4, 1024 / 4 - 2 + 1);
  Opened opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  ASSERT_FALSE(findings.empty());
  // Only the first finding is fixed by the test. Others may follow, since the pages found no
  // longer agree with the count in the header.
  EXPECT_EQ(finding_kinds(findings)[0], "trunk-leaf-count");
  EXPECT_EQ(findings[0].page, trunk);
  EXPECT_EQ(role_of(w, trunk), "freelist-trunk");
  for (uint32_t leaf : leaves) EXPECT_EQ(role_of(w, leaf), "unreachable") << leaf;
  // The other trunks and their leaves are still free.
  EXPECT_EQ(w.file.freelist, 11 - 3);
  // The three leaves are lost from the freelist, and nothing else points to them.
  EXPECT_EQ(w.file.unreachable, 3);
}

TEST(Freelist, AHeaderCountOtherThanThePagesFoundIsAFinding) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.freelist.pages = 7;
  o.freelist.leaves_per_trunk = 3;
  Database db = fixture::build_database(o, {integer_table("t", 2)});
  // The unchanged database is walked first to show that it gives no findings, so the one below
  // comes from the altered count alone.
  Opened sound(db);
  std::vector<walscope::TreeFinding> none;
  sound.walk(&none);
  EXPECT_TRUE(none.empty());
  // Bytes 36 to 39 of the file header hold the number of freelist pages; the list itself stays as
  // it is, with 7.
  fixture::put_be32(db.pages[0], 36, 9);
  Opened opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_EQ(finding_kinds(findings), std::vector<std::string>{"freelist-count"});
  ASSERT_EQ(findings.size(), 1u);
  // A wrong total belongs to no particular page of the list, so the finding is placed at its
  // start.
  EXPECT_EQ(findings[0].page, first_trunk(db));
  EXPECT_EQ(findings[0].detail, "the header counts 9 freelist pages, the freelist holds 7");
  EXPECT_EQ(w.file.freelist, 7);  // the pages as found
}

// ---- a schema table past page 1

TEST(SchemaTable, AnInteriorPageOneKeepsItsHeaderAfterTheFileHeader) {
  DatabaseOptions o;
  o.page_size = 1024;
  std::vector<ObjectPlan> objects;
  // Each table gets a different number of rows, from 1 to 7.
  for (int i = 0; i < 7; ++i) objects.push_back(integer_table("t" + std::to_string(i), i + 1));
  // Only the schema table is split: two of its rows a leaf.
  for (ObjectPlan& object : objects) object.max_cells_per_leaf = 100;
  o.max_cells_per_leaf = 2;
  Database db = fixture::build_database(o, objects);
  // On page 1 the b-tree header starts at byte 100. Without this check, a schema that still fitted
  // on one leaf would let the test pass without touching the case it is about.
  ASSERT_EQ(db.pages[0][100], fixture::kTableInterior);
  Opened opened(db);
  // The entries are compared by position below, so the reader must return them in rowid order
  // across the leaves, which is the order in which the tables were created.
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
  // Seven schema rows at two a leaf need four leaves, and page 1 is the one interior page above
  // them.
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
  // 512 - 12 = 500 usable bytes. An overflow page begins with the 4-byte number of the next one,
  // which leaves 496 bytes for content.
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
    // The letter grows with n, so the texts sort as a, b, c and so on whatever their lengths. The
    // entries pushed below are thus already in key order, as the builder's plan needs them.
    std::string s = long_text(sizes[n], static_cast<char>('a' + n));
    auto rowid = static_cast<int64_t>(n + 1);
    t.rows.push_back({rowid, {fixture::null_value(), fixture::text_value(s)}});
    i.entries.push_back({fixture::text_value(s), fixture::integer_value(rowid)});
    // The key column k is declared second but stored first. The 300 bytes of v make the records of
    // w spill even where the key alone would fit.
    w.entries.push_back({fixture::text_value(s), fixture::text_value(long_text(300, 'v'))});
  }
  Database db = fixture::build_database(o, {t, i, w});
  // Checks the builder's own limits before relying on them: 38 + 532 % 496 = 74 bytes stay local
  // for a payload of 570. For 1000 the same sum gives 504, over the limit of 99, so only 38 stay.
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
    // Keeps so many bytes local that the chain's pages are filled completely, if that many fit. A
    // payload of 570 keeps 74 and fills one page with the other 496.
    int64_t local = min_local + (payload - min_local) % 496;
    // For a payload of 605 the sum is 38 + 567 % 496 = 109, above 99, so it falls back to 38, and
    // the remaining 567 bytes take two pages.
    if (local > max_local) local = min_local;
    return (payload - local + 495) / 496;
  };
  int64_t index_chains = 0, without_rowid_chains = 0;
  for (size_t n = 0; n < sizes.size(); ++n) {
    index_chains += chain(static_cast<int64_t>(fixture::record(i.entries[n]).size()));
    without_rowid_chains += chain(static_cast<int64_t>(fixture::record(w.entries[n]).size()));
  }
  // Trees are numbered in the order t, i, w after the schema table at 0. Comparing i and w
  // separately would show a chain counted for the wrong tree.
  EXPECT_EQ(walk.stats[2].overflow_pages, index_chains);
  EXPECT_EQ(walk.stats[3].overflow_pages, without_rowid_chains);
  EXPECT_GT(walk.stats[2].interior_pages, 0);
  EXPECT_EQ(walk.stats[2].entries, 5);
  // Every entry whole, in key order, interior ones included.
  walscope::BtreeCursor cursor;
  walscope::cursor_open(cursor, opened.snapshot, fixture::root_page(db, "i"), TreeKind::index);
  for (size_t n = 0; n < sizes.size(); ++n) {
    // Steps the cursor by hand and not through entries_of, so the full bytes of each key are
    // compared and an unexpected step is reported at its position.
    ASSERT_EQ(walscope::cursor_step(cursor), CursorStep::entry) << n;
    ASSERT_EQ(cursor.values.size(), 2u);
    EXPECT_EQ(cursor.values[0].bytes, long_text(sizes[n], static_cast<char>('a' + n))) << n;
    EXPECT_EQ(cursor.values[1].integer, static_cast<int64_t>(n + 1));
  }
  EXPECT_EQ(walscope::cursor_step(cursor), CursorStep::end);
}

// ---- rows as the engine reads them

test::RunResult run_on(const Database& db, const Bytes& log, std::vector<std::string> words,
                       Pair& pair) {
  // The caller supplies the Pair, and the callers here use a new one for each run, so files from
  // one run don't mix with those of another.
  write_pair(pair, db, log);
  return run_words(pair, std::move(words));
}

TEST(Rows, RealKeysStoredColumnsAndExtraValuesReadAsDeclared) {
  ObjectPlan w;
  w.kind = ObjectKind::without_rowid;
  w.name = "w";
  // A STORED generated column has its value in the record, unlike a virtual one, so g must read as
  // the stored 4 and carry no "generated" mark.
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
  // The integer 2 in the record is shown as 2.0 both in the key and among the values, because k is
  // declared REAL. The values are back in the declared order v, k, g.
  EXPECT_NE(r.out.find(R"({"type":"row","table":"w","rowid":null,"key":[)"
                       R"({"type":"real","value":2.0}],"values":[{"type":"text","value":"x"},)"
                       R"({"type":"real","value":2.0},{"type":"integer","value":4}]})"),
            std::string::npos)
      << r.out;
  Pair csv_pair;
  test::RunResult csv = run_on(db, {}, {"--csv", "rows=t"}, csv_pair);
  // The third stored value, 99, has no column and is left out. A lone carriage return inside a
  // field calls for quotes just as a line feed does.
  EXPECT_EQ(csv.out, "rowid,a,b\r\n1,1,\"a\rb\"\r\n");
}

// --end picks an earlier commit, whose schema lacks a table created later.
TEST(Rows, AnEarlierCommitReadsItsOwnSchema) {
  DatabaseOptions o;
  o.page_size = 1024;
  Database db = fixture::build_database(o, {integer_table("t", 2)});
  // A copy made before any change serves as the database file. The new row and the new table then
  // exist in the log alone, and reading them depends on the chosen commit.
  Database before = db;
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  ASSERT_TRUE(
      fixture::insert_row(db, "t", {3, {fixture::null_value(), fixture::integer_value(9)}}));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  // next_frame is the number the next frame will get, so one less is the last frame of the first
  // transaction, its commit.
  int first_commit = log.next_frame - 1;
  ObjectPlan u = integer_table("u", 1);
  ASSERT_TRUE(fixture::create_object(db, u));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  test::RunResult early =
      run_on(before, log.bytes, {"--end=" + std::to_string(first_commit), "--csv", "rows=t"}, pair);
  EXPECT_EQ(early.status, 0) << early.err;
  // Row 3 with the value 9 comes from the first transaction, so the log was read up to and
  // including that commit.
  EXPECT_EQ(early.out, "id,a\r\n1,3\r\n2,6\r\n3,9\r\n");
  Pair pair2;
  test::RunResult missing_u =
      run_on(before, log.bytes, {"--end=" + std::to_string(first_commit), "rows=u"}, pair2);
  EXPECT_EQ(missing_u.status, 1);
  // The line break after t shows that the list ends there: u isn't offered as a table at this
  // commit.
  EXPECT_NE(missing_u.err.find("the tables are: t\n"), std::string::npos) << missing_u.err;
  Pair pair3;
  // Without --end the last commit counts, and u is there.
  test::RunResult late = run_on(before, log.bytes, {"--csv", "rows=u"}, pair3);
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(late.out, "id,a\r\n1,3\r\n");
}

// ---- inputs the fuzz targets found

// A real in a JSON row without a default or generated mark: the members
// after its value are the empty view.
TEST(Rows, JsonRowWithPlainRealValues) {
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, v REAL)";
  // 2.5 and -0.25 are exact in binary, so their printed form leaves no room for rounding.
  t.rows.push_back({1, {fixture::null_value(), fixture::real_value(2.5)}});
  t.rows.push_back({2, {fixture::null_value(), fixture::real_value(-0.25)}});
  fixture::DatabaseOptions options;
  options.page_size = 512;
  Pair pair;
  write_pair(pair, fixture::build_database(options, {t}));
  test::RunResult r = run_words(pair, {"--json", "rows=t"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows;
  for (const std::string& line : test::lines_of(r.out)) {
    if (line.find(R"("type":"row")") != std::string::npos) rows.push_back(line);
  }
  // The id stored as null comes out as an integer equal to the rowid, and the reals are followed
  // directly by the closing brace.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"type":"row","table":"t","rowid":1,"key":null,"values":[)"
                      R"({"type":"integer","value":1},{"type":"real","value":2.5}]})",
                      R"({"type":"row","table":"t","rowid":2,"key":null,"values":[)"
                      R"({"type":"integer","value":2},{"type":"real","value":-0.25}]})"}));
}

// A table leaf cell claiming `payload` bytes: its local part (zeros) and an
// overflow page number of 0, so the chain ends at once.
Bytes cell_claiming(int64_t rowid, uint64_t payload, int page_size) {
  // The claimed size goes into the cell as it is, while the cell's real length depends on the
  // local part alone. This lets a page of 512 bytes hold cells that claim payloads of exabytes.
  Bytes cell = fixture::varint(payload);
  Bytes id = fixture::varint(static_cast<uint64_t>(rowid));
  cell.insert(cell.end(), id.begin(), id.end());
  int64_t local = fixture::local_size(static_cast<int64_t>(payload), page_size, true);
  // The 4 bytes added to the local part are the overflow page number that follows it in a cell
  // that spills.
  cell.insert(cell.end(), static_cast<size_t>(local) + 4, 0);
  return cell;
}

// Two cells whose claimed payload sizes sum past 2^63: the table's payload
// total stops at the largest 64-bit value instead of overflowing.
TEST(TablesWord, PayloadClaimsPastTheLargestSumStopThere) {
  constexpr int kPage = 512;
  // Each claim fits in a signed 64-bit integer, but twice 0x7000000000000000 is
  // 0xe000000000000000, which doesn't.
  constexpr uint64_t kClaim = 0x7000000000000000;
  fixture::DatabaseOptions options;
  options.page_size = kPage;
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(a)";
  t.rows.push_back({1, {fixture::integer_value(1)}});
  Database db = fixture::build_database(options, {t});
  uint32_t root = fixture::root_page(db, "t");
  // Replaces the leaf after the build. The schema still points to this page as the root of t, so
  // the table is found as usual.
  db.pages[root - 1] =
      fixture::btree_page({kPage, fixture::kTableLeaf, 0, 0, {}},
                          {cell_claiming(1, kClaim, kPage), cell_claiming(2, kClaim, kPage)});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "tables"});
  std::vector<std::string> stats = lines_with(r.out, R"("name":"t")");
  ASSERT_EQ(stats.size(), 1u) << r.out << r.err;
  // 9223372036854775807 is 2^63 - 1. The entry count stays at 2, so the second cell was still
  // counted after the total had reached its limit.
  EXPECT_NE(stats[0].find(R"("entries":2,"payload_bytes":9223372036854775807,)"), std::string::npos)
      << stats[0];
}

// A frame carrying page 2^32 - 16 of a database of 2^32 - 1 pages, beside
// page 1: the walk gives no slot to each page up to it, most of which
// nothing holds; it counts as past the data, and the pages are summed up.
TEST(TablesWord, AFrameOfAHugePageNumberNeedsNoSlotPerPage) {
  constexpr int kPage = 512;
  fixture::DatabaseOptions options;
  options.page_size = kPage;
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(a)";
  t.rows.push_back({1, {fixture::integer_value(1)}});
  Database db = fixture::build_database(options, {t});
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  // The size 0 marks a frame that isn't a commit; page 1 becomes visible through the commit in the
  // next frame.
  fixture::add_frame(log, {1, 0}, db.pages[0]);
  // The nonzero second number makes this the commit frame and sets the database to 4,294,967,295
  // pages, the most that 32 bits can express.
  fixture::add_frame(log, {0xfffffff0u, 0xffffffffu}, db.pages[1]);
  Pair pair;
  write_pair(pair, db, log.bytes);
  test::RunResult r = run_words(pair, {"--json", "tables"});
  // Pages 1 and 2 come from the database file (2 pages) and the log; the
  // rest are missing, none of them given a slot.
  EXPECT_NE(r.out.find(R"({"type":"file_stats","pages":4294967295,"in_use":2,"freelist":0,)"
                       R"("pointer_map":0,"lock_byte":1,"unreachable":0,"missing":4294967292})"),
            std::string::npos)
      << r.out << r.err;
  // The missing pages are reported as a single range; a message for each would mean about four
  // billion lines.
  test::RunResult pages = run_words(pair, {"pages"});
  EXPECT_NE(pages.err.find("pages 3 to 4294967295 are missing"), std::string::npos) << pages.err;
}

// --db's value as the next argument reads the same file as --db=PATH; an
// option there is no path.
TEST(DbOption, ValueAsTheNextArgument) {
  Database db = fixture::build_database({}, {table_of("t", 1)});
  Pair pair;
  write_pair(pair, db);
  test::RunResult joined = run_words(pair, {"--csv", "pages"});
  // Spells out the arguments, as the point here is the form of --db itself: the path stands in an
  // argument of its own.
  test::RunResult apart =
      test::run_in_process({"walscope", pair.log, "--db", pair.db, "--csv", "pages"});
  EXPECT_EQ(apart.status, 0) << apart.err;
  EXPECT_EQ(apart.out, joined.out);
  EXPECT_NE(apart.out.find("\r\n2,t,table,table-leaf,"), std::string::npos);
  // --csv follows where the path is expected. Taking it for a file name would hide the mistake
  // behind an error about a file that can't be opened.
  test::RunResult missing = test::run_in_process({"walscope", pair.log, "--db", "--csv", "pages"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "walscope: --db needs a value: --db=...\n");
}

}  // namespace
