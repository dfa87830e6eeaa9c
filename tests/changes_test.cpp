// The history words: changes, changes=TABLE and history=TABLE:KEY, on logs
// whose transactions the database builder wrote. Every expected change is
// worked out here from the edits each transaction made, never taken from
// the program's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "database_builder.h"
#include "support.h"

namespace {

using fixture::Database;
using fixture::DatabaseOptions;
using fixture::Log;
using fixture::ObjectKind;
using fixture::ObjectPlan;
using fixture::Row;

// ---- values, as the test writes them and as the JSON shows them

struct V {
  enum Kind { null, integer, real, text } kind = null;
  int64_t i = 0;
  double r = 0;
  std::string t;
};

V I(int64_t i) {
  return {V::integer, i, 0, ""};
}
V R(double r) {
  return {V::real, 0, r, ""};
}
V T(const std::string& t) {
  return {V::text, 0, 0, t};
}
// Reals in the tests are halves and whole numbers: "%.1f" is their form.
std::string json(const V& v) {
  char buf[64];
  switch (v.kind) {
    case V::integer:
      return "{\"type\":\"integer\",\"value\":" + std::to_string(v.i) + "}";
    case V::real:
      snprintf(buf, sizeof buf, "%.1f", v.r);
      return std::string("{\"type\":\"real\",\"value\":") + buf + "}";
    case V::text:
      return "{\"type\":\"text\",\"value\":\"" + v.t + "\"}";
    case V::null:
      break;
  }
  return "{\"type\":\"null\"}";
}

std::string json(const std::vector<V>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + json(values[i]);
  return out + "]";
}

// Table t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT): the row as shown (the
// alias holds the rowid) and as stored (null in its place).
std::vector<V> shown(int64_t id, int64_t a, const std::string& b) {
  return {I(id), I(a), T(b)};
}

Row stored_row(int64_t id, int64_t a, const std::string& b) {
  return {id, {fixture::null_value(), fixture::integer_value(a), fixture::text_value(b)}};
}

std::string text_of(int64_t id) {
  return "row " + std::to_string(id) + " text";
}

ObjectPlan table_t(const std::string& name, int rows, int per_leaf = 0) {
  ObjectPlan t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  for (int r = 1; r <= rows; ++r) t.rows.push_back(stored_row(r, r * 10, text_of(r)));
  t.max_cells_per_leaf = per_leaf;
  return t;
}

// kv(k TEXT PRIMARY KEY, v REAL) WITHOUT ROWID
ObjectPlan table_kv(const std::vector<std::pair<std::string, double>>& rows) {
  ObjectPlan kv;
  kv.kind = ObjectKind::without_rowid;
  kv.name = "kv";
  kv.sql = "CREATE TABLE kv(k TEXT PRIMARY KEY, v REAL) WITHOUT ROWID";
  for (const auto& [k, v] : rows)
    kv.entries.push_back({fixture::text_value(k), fixture::real_value(v)});
  return kv;
}

// ---- the expected objects

struct Txn {
  int commit = 0;  // 0: uncommitted
  int first = 0;
};

std::string head(const char* type, const Txn& t) {
  std::string out = std::string("{\"type\":\"") + type + "\",\"commit_frame\":";
  out += t.commit ? std::to_string(t.commit) : "null";
  out += ",\"first_frame\":" + std::to_string(t.first);
  out += t.commit ? ",\"state\":\"applied\"" : ",\"state\":\"uncommitted\"";
  return out;
}

std::string names(const std::vector<std::string>& columns) {
  std::string out = "[";
  for (size_t i = 0; i < columns.size(); ++i) out += (i ? ",\"" : "\"") + columns[i] + "\"";
  return out + "]";
}

std::string change(const Txn& t, const std::string& table, const char* op, int64_t rowid,
                   const std::vector<V>& before, const std::vector<V>& after,
                   const std::vector<std::string>& changed = {}) {
  std::string out = head("change", t) + ",\"table\":\"" + table + "\",\"op\":\"" + op +
                    "\",\"rowid\":" + std::to_string(rowid) + ",\"key\":null";
  out += ",\"old\":" + (before.empty() ? std::string("null") : json(before));
  out += ",\"new\":" + (after.empty() ? std::string("null") : json(after));
  out += ",\"changed_columns\":" + (changed.empty() ? std::string("null") : names(changed));
  return out + "}";
}

std::string keyed_change(const Txn& t, const char* op, const std::vector<V>& key,
                         const std::vector<V>& before, const std::vector<V>& after,
                         const std::vector<std::string>& changed = {}) {
  std::string out = head("change", t) + ",\"table\":\"kv\",\"op\":\"" + op +
                    "\",\"rowid\":null,\"key\":" + json(key);
  out += ",\"old\":" + (before.empty() ? std::string("null") : json(before));
  out += ",\"new\":" + (after.empty() ? std::string("null") : json(after));
  out += ",\"changed_columns\":" + (changed.empty() ? std::string("null") : names(changed));
  return out + "}";
}

std::string schema_change(const Txn& t, const std::string& name, const char* op,
                          const std::string& old_name, const std::string& old_sql,
                          const std::string& new_sql) {
  auto quoted = [](const std::string& s) { return s.empty() ? "null" : "\"" + s + "\""; };
  return head("schema_change", t) + ",\"kind\":\"table\",\"name\":\"" + name + "\",\"op\":\"" + op +
         "\",\"old_name\":" + quoted(old_name) + ",\"old_sql\":" + quoted(old_sql) +
         ",\"new_sql\":" + quoted(new_sql) + "}";
}

std::string version(const std::string& table, int64_t rowid, int frame, int commit,
                    const char* state, const char* op, const std::vector<V>& values) {
  std::string out = "{\"type\":\"row_version\",\"table\":\"" + table +
                    "\",\"rowid\":" + std::to_string(rowid) + ",\"key\":null,\"frame\":";
  out += frame ? std::to_string(frame) : "null";
  out += ",\"commit_frame\":" + (commit ? std::to_string(commit) : std::string("null"));
  out += std::string(",\"state\":\"") + state + "\",\"op\":";
  out += op ? std::string("\"") + op + "\"" : "null";
  out += ",\"values\":" + (values.empty() ? std::string("null") : json(values));
  return out + "}";
}

// ---- building a pair and running the tool

class Pair {
 public:
  explicit Pair(const Database& start, int page_size = 1024)
      : db(start), log(fixture::new_log(fixture::recovery_options(page_size))) {
    db_path_ = dir_.path("db");
    EXPECT_TRUE(fixture::write_database(db_path_, start));
    db.written.clear();
  }

  // The pages the edits since the last call wrote, as one transaction.
  Txn commit(bool committed = true) {
    std::vector<uint32_t> pages = fixture::take_written_pages(db);
    EXPECT_FALSE(pages.empty());
    Txn t{0, log.next_frame};
    fixture::add_transaction(log, db, pages, committed);
    if (committed) t.commit = log.next_frame - 1;
    return t;
  }

  // Pages of `after` that differ from the current state, as one transaction
  // that turns the database into `after`.
  Txn commit_rebuilt(const Database& after) {
    std::vector<uint32_t> pages = fixture::changed_pages(db, after);
    EXPECT_FALSE(pages.empty());
    db = after;
    db.written.clear();
    Txn t{0, log.next_frame};
    fixture::add_transaction(log, db, pages, true);
    t.commit = log.next_frame - 1;
    return t;
  }

  // The database file rewritten as it stands now, as a checkpoint leaves it.
  void checkpoint() { EXPECT_TRUE(fixture::write_database(db_path_, db)); }

  // The JSON lines of these words, the start-up line left out.
  std::vector<std::string> json(const std::vector<std::string>& words, bool with_db = true,
                                int* status = nullptr, std::string* err = nullptr) {
    std::vector<std::string> args{"walscope", "--json", dir_.write("log", log.bytes)};
    if (with_db) args.push_back("--db=" + db_path_);
    args.insert(args.end(), words.begin(), words.end());
    test::RunResult r = test::run_binary(args);
    if (status) *status = r.status;
    if (err) *err = r.err;
    std::vector<std::string> lines = test::lines_of(r.out);
    if (!lines.empty() && lines[0].rfind("{\"type\":\"log\"", 0) == 0) lines.erase(lines.begin());
    return lines;
  }

  test::RunResult run(const std::vector<std::string>& words, bool with_db = true) {
    std::vector<std::string> args{"walscope", dir_.write("log", log.bytes)};
    if (with_db) args.push_back("--db=" + db_path_);
    args.insert(args.end(), words.begin(), words.end());
    return test::run_binary(args);
  }

  Database db;
  Log log;

 private:
  test::TempDir dir_;
  std::string db_path_;
};

Database small_database(int rows = 5, int page_size = 1024) {
  DatabaseOptions options;
  options.page_size = page_size;
  return fixture::build_database(options, {table_t("t", rows)});
}

using Lines = std::vector<std::string>;

// ---- changes

TEST(Changes, InsertsUpdatesAndDeletesOfOneTransactionInRowidOrder) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::insert_row(p.db, "t", stored_row(6, 60, text_of(6))));
  // Same size: written in place, only column a differs.
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 99, text_of(2))));
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 4));
  Txn t = p.commit();
  EXPECT_EQ(
      p.json({"changes"}),
      (Lines{change(t, "t", "update", 2, shown(2, 20, text_of(2)), shown(2, 99, text_of(2)), {"a"}),
             change(t, "t", "delete", 4, shown(4, 40, text_of(4)), {}),
             change(t, "t", "insert", 6, {}, shown(6, 60, text_of(6)))}));
}

TEST(Changes, EachTransactionComparedWithTheOneBefore) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 11, text_of(1))));
  Txn first = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 12, "changed again")));
  Txn second = p.commit();
  EXPECT_EQ(p.json({"changes"}), (Lines{change(first, "t", "update", 1, shown(1, 10, text_of(1)),
                                               shown(1, 11, text_of(1)), {"a"}),
                                        change(second, "t", "update", 1, shown(1, 11, text_of(1)),
                                               shown(1, 12, "changed again"), {"a", "b"})}));
}

TEST(Changes, RowsMovedByAPageSplitAreNoChange) {
  DatabaseOptions options;
  options.page_size = 1024;
  Database before = fixture::build_database(options, {table_t("t", 8)});
  // The same rows and one more, laid out over four leaves under an interior
  // root: rows 1..8 now sit on other pages, unchanged.
  ObjectPlan split = table_t("t", 9, 3);
  Database after = fixture::build_database(options, {split});
  ASSERT_NE(fixture::page_info(after, fixture::root_page(after, "t")).role,
            fixture::PageRole::table_leaf);
  Pair p(before);
  Txn t = p.commit_rebuilt(after);
  EXPECT_EQ(p.json({"changes"}),
            (Lines{change(t, "t", "insert", 9, {}, shown(9, 90, text_of(9)))}));
}

TEST(Changes, AnUpdateThatRewritesOnlyAnOverflowPageIsFound) {
  DatabaseOptions options;
  options.page_size = 1024;
  std::string long_text(3000, 'x');
  ObjectPlan t = table_t("t", 2);
  t.rows.push_back(stored_row(3, 30, long_text));
  Database start = fixture::build_database(options, {t});
  Pair p(start);
  std::string edited = long_text;
  edited[2900] = 'y';  // far past what the leaf holds: only the chain's last page changes
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(3, 30, edited)));
  std::vector<uint32_t> written(p.db.written.begin(), p.db.written.end());
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(fixture::page_info(p.db, written[0]).role, fixture::PageRole::overflow);
  Txn txn = p.commit();
  EXPECT_EQ(
      p.json({"changes"}),
      (Lines{change(txn, "t", "update", 3, shown(3, 30, long_text), shown(3, 30, edited), {"b"})}));
}

TEST(Changes, AnOverflowOnlyUpdateAfterATransactionThatRewroteOnlyAFreelistTrunk) {
  // The drop frees gone's root as a leaf of the freelist's trunk: the trunk
  // is written, no tree holds it, and it is no overflow page. The next
  // transaction rewrites only an overflow page of t, which still leads
  // back to its row.
  DatabaseOptions options;
  options.page_size = 1024;
  options.freelist.pages = 2;
  std::string long_text(3000, 'x');
  ObjectPlan t = table_t("t", 2);
  t.rows.push_back(stored_row(3, 30, long_text));
  Pair p(fixture::build_database(options, {t, table_t("gone", 2)}));
  ASSERT_TRUE(fixture::drop_object(p.db, "gone"));
  bool trunk_written = false;
  for (uint32_t page : p.db.written)
    trunk_written |= fixture::page_info(p.db, page).role == fixture::PageRole::freelist_trunk;
  ASSERT_TRUE(trunk_written);
  Txn drop = p.commit();
  std::string edited = long_text;
  edited[2900] = 'y';
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(3, 30, edited)));
  ASSERT_EQ(p.db.written.size(), 1u);
  Txn update = p.commit();
  std::string gone_sql = "CREATE TABLE gone(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  EXPECT_EQ(p.json({"changes"}),
            (Lines{schema_change(drop, "gone", "drop", "", gone_sql, ""),
                   change(drop, "gone", "delete", 1, shown(1, 10, text_of(1)), {}),
                   change(drop, "gone", "delete", 2, shown(2, 20, text_of(2)), {}),
                   change(update, "t", "update", 3, shown(3, 30, long_text), shown(3, 30, edited),
                          {"b"})}));
}

TEST(Changes, AWithoutRowidTableIsMatchedByItsKey) {
  DatabaseOptions options;
  options.page_size = 1024;
  Pair p(fixture::build_database(options, {table_kv({{"apple", 1.5}, {"pear", 2.0}})}));
  ASSERT_TRUE(
      fixture::delete_entry(p.db, "kv", {fixture::text_value("apple"), fixture::real_value(1.5)}));
  ASSERT_TRUE(
      fixture::insert_entry(p.db, "kv", {fixture::text_value("apple"), fixture::real_value(4.5)}));
  ASSERT_TRUE(
      fixture::insert_entry(p.db, "kv", {fixture::text_value("fig"), fixture::real_value(3.0)}));
  ASSERT_TRUE(
      fixture::delete_entry(p.db, "kv", {fixture::text_value("pear"), fixture::real_value(2.0)}));
  Txn t = p.commit();
  EXPECT_EQ(p.json({"changes"}),
            (Lines{keyed_change(t, "update", {T("apple")}, {T("apple"), R(1.5)},
                                {T("apple"), R(4.5)}, {"v"}),
                   keyed_change(t, "insert", {T("fig")}, {}, {T("fig"), R(3.0)}),
                   keyed_change(t, "delete", {T("pear")}, {T("pear"), R(2.0)}, {})}));
}

TEST(Changes, ATableCreatedHasEveryRowInsertedAndOneDroppedEveryRowDeleted) {
  DatabaseOptions options;
  options.page_size = 1024;
  Pair p(fixture::build_database(options, {table_t("t", 2), table_t("gone", 2)}));
  ASSERT_TRUE(fixture::create_object(p.db, table_t("fresh", 2)));
  ASSERT_TRUE(fixture::drop_object(p.db, "gone"));
  Txn t = p.commit();
  std::string fresh_sql = "CREATE TABLE fresh(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  std::string gone_sql = "CREATE TABLE gone(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  EXPECT_EQ(p.json({"changes"}),
            (Lines{schema_change(t, "fresh", "create", "", "", fresh_sql),
                   schema_change(t, "gone", "drop", "", gone_sql, ""),
                   change(t, "fresh", "insert", 1, {}, shown(1, 10, text_of(1))),
                   change(t, "fresh", "insert", 2, {}, shown(2, 20, text_of(2))),
                   change(t, "gone", "delete", 1, shown(1, 10, text_of(1)), {}),
                   change(t, "gone", "delete", 2, shown(2, 20, text_of(2)), {})}));
}

TEST(Changes, ARenameIsOneSchemaChangeAndNoRowChanges) {
  Pair p(small_database(3));
  std::string old_sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  std::string new_sql = "CREATE TABLE u(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  ASSERT_TRUE(fixture::alter_object(p.db, "t", "u", new_sql));
  Txn t = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "u", stored_row(3, 31, text_of(3))));
  Txn later = p.commit();
  EXPECT_EQ(p.json({"changes"}), (Lines{schema_change(t, "u", "alter", "t", old_sql, new_sql),
                                        change(later, "u", "update", 3, shown(3, 30, text_of(3)),
                                               shown(3, 31, text_of(3)), {"a"})}));
}

TEST(Changes, AnAddedColumnChangesHowEveryRowReads) {
  Pair p(small_database(2));
  std::string sql =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c INTEGER DEFAULT 7)";
  ASSERT_TRUE(fixture::alter_object(p.db, "t", "t", sql));
  Txn t = p.commit();
  // The records keep three values; a reader now sees the default in c.
  std::string seven = "{\"type\":\"integer\",\"value\":7,\"default\":true}";
  auto with_default = [&](int64_t id) {
    std::string row = json(shown(id, id * 10, text_of(id)));
    return row.substr(0, row.size() - 1) + "," + seven + "]";
  };
  std::string old_sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  Lines expected{schema_change(t, "t", "alter", "", old_sql, sql)};
  for (int64_t id : {1, 2}) {
    expected.push_back(head("change", t) +
                       ",\"table\":\"t\",\"op\":\"update\",\"rowid\":" + std::to_string(id) +
                       ",\"key\":null,\"old\":" + json(shown(id, id * 10, text_of(id))) +
                       ",\"new\":" + with_default(id) + ",\"changed_columns\":[\"c\"]}");
  }
  EXPECT_EQ(p.json({"changes"}), expected);
}

TEST(Changes, TheUncommittedTailIsComparedWithTheLastCommit) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 5));
  Txn applied = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 77, text_of(1))));
  Txn tail = p.commit(false);
  EXPECT_EQ(p.json({"changes"}),
            (Lines{change(applied, "t", "delete", 5, shown(5, 50, text_of(5)), {}),
                   change(tail, "t", "update", 1, shown(1, 10, text_of(1)),
                          shown(1, 77, text_of(1)), {"a"})}));
  test::RunResult text = p.run({"changes"});
  std::string tail_line = "uncommitted, frames " + std::to_string(tail.first) + ".." +
                          std::to_string(p.log.next_frame - 1);
  EXPECT_NE(text.out.find(tail_line), std::string::npos) << text.out;
}

TEST(Changes, EndStopsAtTheCommitItLeaves) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 5));
  Txn first = p.commit();
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 4));
  p.commit();
  EXPECT_EQ(p.json({"--end=" + std::to_string(first.commit), "changes"}),
            (Lines{change(first, "t", "delete", 5, shown(5, 50, text_of(5)), {})}));
}

TEST(Changes, OneTableAloneAndAnUnknownNameIsAnError) {
  DatabaseOptions options;
  options.page_size = 1024;
  Pair p(fixture::build_database(options, {table_t("t", 3), table_t("other", 3)}));
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 1));
  ASSERT_TRUE(fixture::delete_row(p.db, "other", 2));
  Txn t = p.commit();
  EXPECT_EQ(p.json({"changes=other"}),
            (Lines{change(t, "other", "delete", 2, shown(2, 20, text_of(2)), {})}));
  int status = 0;
  std::string err;
  EXPECT_TRUE(p.json({"changes=nope"}, true, &status, &err).empty());
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("the tables are: t, other"), std::string::npos) << err;
}

TEST(Changes, CsvHasOneRowAChangeWithOldAndNewColumns) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 3));
  Txn t = p.commit();
  test::RunResult r = p.run({"--csv", "changes=t"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string k = std::to_string(t.commit) + "," + std::to_string(t.first) + ",applied,";
  EXPECT_EQ(r.out,
            "commit_frame,first_frame,state,op,rowid,old.id,old.a,old.b,new.id,new.a,new.b\r\n" +
                k + "update,2,2,20,row 2 text,2,21,row 2 text\r\n" + k +
                "delete,3,3,30,row 3 text,,,\r\n");
  EXPECT_EQ(p.run({"--csv", "changes"}).status, 1);  // CSV needs one table
}

TEST(Changes, PagesWithoutAKnownStateBeforeAreAFinding) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  Txn t = p.commit();
  std::vector<uint32_t> pages;
  for (int k = t.first; k <= t.commit; ++k)
    pages.push_back(test::be32_at(p.log.bytes, 32 + static_cast<size_t>(k - 1) * (1024 + 24)));
  std::sort(pages.begin(), pages.end());
  std::string list;
  for (uint32_t page : pages) list += (list.empty() ? "" : ",") + std::to_string(page);
  // Without the database file nothing says what the pages held before.
  EXPECT_EQ(p.json({"changes"}, false),
            (Lines{"{\"type\":\"finding\",\"kind\":\"unknown-old-state\",\"commit_frame\":" +
                   std::to_string(t.commit) + ",\"pages\":[" + list + "]}"}));
  test::RunResult text = p.run({"changes"}, false);
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.err.find("unknown for page"), std::string::npos) << text.err;
}

TEST(Changes, PagesMovedToOtherNumbersAreNoChange) {
  DatabaseOptions options;
  options.page_size = 1024;
  options.auto_vacuum = true;
  ObjectPlan t = table_t("t", 12, 4);
  t.schema_rowid = 1;
  Database before = fixture::build_database(options, {t});
  // The same table laid out again after a new one: every page of t has
  // another number and its root moved, as a vacuum moves them.
  ObjectPlan fresh = table_t("fresh", 1);
  fresh.schema_rowid = 2;
  Database after = fixture::build_database(options, {fresh, t});
  ASSERT_NE(fixture::root_page(before, "t"), fixture::root_page(after, "t"));
  Pair p(before);
  Txn txn = p.commit_rebuilt(after);
  std::string sql = "CREATE TABLE fresh(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  EXPECT_EQ(p.json({"changes"}),
            (Lines{schema_change(txn, "fresh", "create", "", "", sql),
                   change(txn, "fresh", "insert", 1, {}, shown(1, 10, text_of(1)))}));
}

TEST(Changes, ThreeLevelTreesAcrossTransactions) {
  DatabaseOptions options;
  options.page_size = 1024;
  options.max_cells_per_leaf = 3;
  options.max_cells_per_interior = 3;
  Database start = fixture::build_database(options, {table_t("t", 40)});
  ASSERT_EQ(fixture::page_info(start, fixture::root_page(start, "t")).role,
            fixture::PageRole::table_interior);
  Pair p(start);
  std::vector<std::string> expected;
  // Rows on leaves far apart, one transaction each, then one leaf rewritten
  // twice in a row: the tree's shape is kept between them.
  for (int64_t id : {2, 37, 20, 21}) {
    ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(id, id * 10 + 1, text_of(id))));
    Txn t = p.commit();
    expected.push_back(change(t, "t", "update", id, shown(id, id * 10, text_of(id)),
                              shown(id, id * 10 + 1, text_of(id)), {"a"}));
  }
  // Then the tree laid out anew with a row more: interior pages rewritten.
  ObjectPlan grown = table_t("t", 41);
  for (int64_t id : {2, 37, 20, 21}) grown.rows[id - 1] = stored_row(id, id * 10 + 1, text_of(id));
  Txn t = p.commit_rebuilt(fixture::build_database(options, {grown}));
  expected.push_back(change(t, "t", "insert", 41, {}, shown(41, 410, text_of(41))));
  EXPECT_EQ(p.json({"changes"}), expected);
}

TEST(Changes, TextInAUtf16DatabaseReadsAsText) {
  DatabaseOptions options;
  options.page_size = 1024;
  options.text_encoding = 2;
  ObjectPlan t = table_t("t", 0);
  // Rows are given in UTF-8; the builder stores them in the database's encoding.
  t.rows.push_back(
      {1, {fixture::null_value(), fixture::integer_value(1), fixture::text_value("caf\xc3\xa9")}});
  Pair p(fixture::build_database(options, {t}));
  Row edited{1,
             {fixture::null_value(), fixture::integer_value(1), fixture::text_value("th\xc3\xa9")}};
  ASSERT_TRUE(fixture::update_row(p.db, "t", edited));
  Txn txn = p.commit();
  EXPECT_EQ(p.json({"changes"}),
            (Lines{change(txn, "t", "update", 1, {I(1), I(1), T("caf\xc3\xa9")},
                          {I(1), I(1), T("th\xc3\xa9")}, {"b"})}));
}

// Page 1 names UTF-8 for text stored as UTF-16le: --encoding reads it right,
// in the history words as in the table words.
TEST(Changes, TheEncodingOptionOverridesPageOne) {
  DatabaseOptions options;
  options.page_size = 1024;
  options.text_encoding = 2;
  ObjectPlan t = table_t("t", 0);
  t.rows.push_back(
      {1, {fixture::null_value(), fixture::integer_value(1), fixture::text_value("caf\xc3\xa9")}});
  Database start = fixture::build_database(options, {t});
  fixture::put_be32(start.pages[0], 56, 1);
  Pair p(start);
  Row edited{1,
             {fixture::null_value(), fixture::integer_value(1), fixture::text_value("th\xc3\xa9")}};
  ASSERT_TRUE(fixture::update_row(p.db, "t", edited));
  Txn txn = p.commit();
  EXPECT_EQ(p.json({"--encoding=utf-16le", "changes"}),
            (Lines{change(txn, "t", "update", 1, {I(1), I(1), T("caf\xc3\xa9")},
                          {I(1), I(1), T("th\xc3\xa9")}, {"b"})}));
  std::vector<std::string> versions = p.json({"--encoding=utf-16le", "history=t:1"});
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0], version("t", 1, 0, 0, "applied", nullptr, {I(1), I(1), T("caf\xc3\xa9")}));
  EXPECT_EQ(versions[1], version("t", 1, txn.commit, txn.commit, "applied", "update",
                                 {I(1), I(1), T("th\xc3\xa9")}));
}

TEST(Changes, ADatabaseFileHoldingLaterFramesLeavesEarlierOldStatesUnknown) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 11, text_of(1))));
  Txn first = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  Txn second = p.commit();
  p.checkpoint();  // the file already holds both transactions' pages
  std::vector<std::string> lines = p.json({"changes"});
  ASSERT_FALSE(lines.empty());
  // The first transaction's old state would come from the file, which holds
  // a later one: a finding, and no change made up from it.
  EXPECT_EQ(
      lines[0].rfind("{\"type\":\"finding\",\"kind\":\"unknown-old-state\",\"commit_frame\":" +
                         std::to_string(first.commit) + ",",
                     0),
      0u)
      << lines[0];
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("\"op\":\"insert\""), std::string::npos) << line;
  (void)second;
}

// ---- history

TEST(History, TheDatabaseVersionThenEachAppliedChange) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  Txn first = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(3, 31, text_of(3))));
  p.commit();  // row 2 untouched
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 2));
  Txn third = p.commit();
  // Each transaction here writes the table's one leaf, and only it.
  EXPECT_EQ(p.json({"history=t:2"}),
            (Lines{version("t", 2, 0, 0, "applied", nullptr, shown(2, 20, text_of(2))),
                   version("t", 2, first.commit, first.commit, "applied", "update",
                           shown(2, 21, text_of(2))),
                   version("t", 2, third.commit, third.commit, "applied", "delete", {})}));
}

TEST(History, VersionsOutsideTheAppliedHistoryCarryTheirFramesState) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(4, 41, text_of(4))));
  Txn applied = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(4, 42, text_of(4))));
  Txn tail = p.commit(false);
  EXPECT_EQ(
      p.json({"history=t:4"}),
      (Lines{version("t", 4, 0, 0, "applied", nullptr, shown(4, 40, text_of(4))),
             version("t", 4, applied.commit, applied.commit, "applied", "update",
                     shown(4, 41, text_of(4))),
             version("t", 4, tail.first, 0, "uncommitted", nullptr, shown(4, 42, text_of(4)))}));
}

TEST(History, ARestartedLogsEarlierFramesAreSeenByHistoryNeverByChanges) {
  Pair p(small_database());
  // The first generation: two transactions, later checkpointed.
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 11, text_of(1))));
  p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 12, text_of(1))));
  Txn old_second = p.commit();
  // The checkpoint copies that state into the database file; after the
  // restart one transaction overwrites frame 1 only, and frame 2 stays from
  // the earlier generation.
  p.checkpoint();
  fixture::restart_log(p.log, 0x31415926);
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(5, 51, text_of(5))));
  Txn now = p.commit();
  ASSERT_EQ(now.commit, 1);
  ASSERT_EQ(old_second.commit, 2);
  EXPECT_EQ(p.json({"changes"}), (Lines{change(now, "t", "update", 5, shown(5, 50, text_of(5)),
                                               shown(5, 51, text_of(5)), {"a"})}));
  // Row 1 as the file holds it, then as the stale frame 2 shows it; the
  // current frame 1 leaves it as it was, so no applied transaction changed it.
  EXPECT_EQ(p.json({"history=t:1"}),
            (Lines{version("t", 1, 0, 0, "applied", nullptr, shown(1, 12, text_of(1))),
                   version("t", 1, 2, 0, "stale", nullptr, shown(1, 12, text_of(1)))}));
}

TEST(History, AKeyOfAWithoutRowidTableComparesAsTheKeyDoes) {
  DatabaseOptions options;
  options.page_size = 1024;
  ObjectPlan nums;
  nums.kind = ObjectKind::without_rowid;
  nums.name = "nums";
  nums.sql = "CREATE TABLE nums(n REAL PRIMARY KEY, label TEXT) WITHOUT ROWID";
  nums.entries = {{fixture::integer_value(1), fixture::text_value("one")},
                  {fixture::real_value(2.5), fixture::text_value("two and a half")}};
  Pair p(fixture::build_database(options, {nums, table_kv({{"alice", 1.0}})}));
  ASSERT_TRUE(
      fixture::delete_entry(p.db, "kv", {fixture::text_value("alice"), fixture::real_value(1.0)}));
  Txn t = p.commit();
  auto keyed = [](const std::string& table, const std::vector<V>& key, int frame, int commit,
                  const char* op, const std::vector<V>& values) {
    std::string out = "{\"type\":\"row_version\",\"table\":\"" + table +
                      "\",\"rowid\":null,\"key\":" + json(key) + ",\"frame\":";
    out += frame ? std::to_string(frame) : "null";
    out += ",\"commit_frame\":" + (commit ? std::to_string(commit) : std::string("null"));
    out += std::string(",\"state\":\"applied\",\"op\":") +
           (op ? std::string("\"") + op + "\"" : "null");
    return out + ",\"values\":" + (values.empty() ? std::string("null") : json(values)) + "}";
  };
  EXPECT_EQ(p.json({"history=kv:[\"alice\"]"}),
            (Lines{keyed("kv", {T("alice")}, 0, 0, nullptr, {T("alice"), R(1.0)}),
                   keyed("kv", {T("alice")}, t.commit, t.commit, "delete", {})}));
  // The integer 1 stored in a REAL key reads as 1.0, and 1 and 1.0 name it.
  for (const char* key : {"history=nums:[1]", "history=nums:[1.0]"}) {
    EXPECT_EQ(p.json({key}), (Lines{keyed("nums", {R(1.0)}, 0, 0, nullptr, {R(1.0), T("one")})}))
        << key;
  }
}

TEST(History, UnknownTablesAndMalformedKeysAreErrors) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 1));
  p.commit();
  struct Case {
    const char* word;
    const char* says;
  } cases[] = {
      {"history=nope:1", "the tables are: t"},
      {"history=t:x", "expected TABLE:ROWID"},
      {"history=t", "expected TABLE:ROWID"},
      {"history=t:[1]", "has rowids"},
      {"history=t:99999999999999999999", "expected TABLE:ROWID"},
  };
  for (const Case& c : cases) {
    int status = 0;
    std::string err;
    EXPECT_TRUE(p.json({c.word}, true, &status, &err).empty()) << c.word;
    EXPECT_EQ(status, 1) << c.word;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.word << ": " << err;
  }
  // Rowids may be negative, and a row that never existed has no versions.
  EXPECT_TRUE(p.json({"history=t:-5"}).empty());
}

}  // namespace
