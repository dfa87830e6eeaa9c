// The history words: changes, changes=TABLE and history=TABLE:KEY, on logs
// whose transactions the database builder wrote. Every expected change is
// worked out here from the edits each transaction made, never taken from
// the program's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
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
  // The kind decides which of the three members below counts; json() reads only that one, and the
  // others stay at zero or empty. A default V is null.
  enum Kind { null, integer, real, text } kind = null;
  int64_t i = 0;
  double r = 0;
  std::string t;
};

// I, R and T keep the expected rows short at the call sites: {I(2), I(20), T("x")} is a whole row.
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
  // snprintf never writes past the buffer, and the values used here need only a few characters:
  // 1.5 becomes "1.5" and 2.0 becomes "2.0", so a real keeps its decimal point and is not mistaken
  // for an integer.
  char buf[64];
  switch (v.kind) {
    case V::integer:
      return "{\"type\":\"integer\",\"value\":" + std::to_string(v.i) + "}";
    case V::real:
      snprintf(buf, sizeof buf, "%.1f", v.r);
      return std::string("{\"type\":\"real\",\"value\":") + buf + "}";
    case V::text:
      // The text goes in without any JSON escaping, so test values must hold no quotes,
      // backslashes or control characters. UTF-8 bytes pass through unchanged.
      return "{\"type\":\"text\",\"value\":\"" + v.t + "\"}";
    // Null leaves the switch and meets the return below, which also gives the function a result on
    // its last path.
    case V::null:
      break;
  }
  return "{\"type\":\"null\"}";
}

// Commas go in front of every element but the first. An empty vector gives "[]"; the builders
// below that mean "no such row" test for empty first and write null instead.
std::string json(const std::vector<V>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + json(values[i]);
  return out + "]";
}

// Table t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT): the row as shown (the
// alias holds the rowid) and as stored (null in its place).
std::vector<V> shown(int64_t id, int64_t a, const std::string& b) {
  // The row as the tool is expected to print it, with the rowid in the id column. Must stay in
  // step with stored_row(): the same three arguments describe the same row in both.
  return {I(id), I(a), T(b)};
}

Row stored_row(int64_t id, int64_t a, const std::string& b) {
  // The rowid comes first and then the record's values. The id column is stored as null because an
  // INTEGER PRIMARY KEY has its value in the rowid alone.
  return {id, {fixture::null_value(), fixture::integer_value(a), fixture::text_value(b)}};
}

// The text is different for each row, so rows mixed up by the tool would show. Ids with the same
// number of digits give texts of equal length.
std::string text_of(int64_t id) {
  return "row " + std::to_string(id) + " text";
}

// Rows run from 1 without gaps and follow one pattern: row 2 is (2, 20, "row 2 text"). Tests rely
// on it when they spell out old values, and on row id sitting at rows[id - 1]. A per_leaf of 0
// sets no limit in the plan itself; ThreeLevelTreesAcrossTransactions then sets the limit through
// the database options.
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
  // Each entry is the whole row with the key column first, since a WITHOUT ROWID table has no
  // rowid to hold apart. The callers list their rows in key order.
  ObjectPlan kv;
  kv.kind = ObjectKind::without_rowid;
  kv.name = "kv";
  kv.sql = "CREATE TABLE kv(k TEXT PRIMARY KEY, v REAL) WITHOUT ROWID";
  for (const auto& [k, v] : rows)
    kv.entries.push_back({fixture::text_value(k), fixture::real_value(v)});
  return kv;
}

// A WITHOUT ROWID table of these entries.
ObjectPlan keyed_table(const std::string& name, const std::string& sql,
                       const std::vector<std::vector<fixture::Value>>& entries) {
  ObjectPlan t;
  t.kind = ObjectKind::without_rowid;
  t.name = name;
  t.sql = sql;
  t.entries = entries;
  return t;
}

// ---- the expected objects

struct Txn {
  // Frames are numbered from 1, which leaves 0 free to mean that there is no commit frame.
  int commit = 0;  // 0: uncommitted
  int first = 0;
};

// Builds the opening members shared by change and schema_change and leaves the object open; the
// caller adds its own members and the closing brace. Results are compared as strings, so the order
// of members counts. With commit 3 and first 2 it gives
// {"type":"change","commit_frame":3,"first_frame":2,"state":"applied"; with commit 0 the commit
// frame is null and the state uncommitted.
std::string head(const char* type, const Txn& t) {
  std::string out = std::string("{\"type\":\"") + type + "\",\"commit_frame\":";
  out += t.commit ? std::to_string(t.commit) : "null";
  out += ",\"first_frame\":" + std::to_string(t.first);
  out += t.commit ? ",\"state\":\"applied\"" : ",\"state\":\"uncommitted\"";
  return out;
}

// The opening quote is joined to the comma, so {"a", "b"} becomes ["a","b"] with no comma left at
// either end.
std::string names(const std::vector<std::string>& columns) {
  std::string out = "[";
  for (size_t i = 0; i < columns.size(); ++i) out += (i ? ",\"" : "\"") + columns[i] + "\"";
  return out + "]";
}

// One expected row change in a rowid table. The op is not derived from the rows, so the caller
// must keep them in agreement: an insert passes an empty before, a delete an empty after, and an
// update passes both along with the columns that differ.
std::string change(const Txn& t, const std::string& table, const char* op, int64_t rowid,
                   const std::vector<V>& before, const std::vector<V>& after,
                   const std::vector<std::string>& changed = {}) {
  std::string out = head("change", t) + ",\"table\":\"" + table + "\",\"op\":\"" + op +
                    "\",\"rowid\":" + std::to_string(rowid) + ",\"key\":null";
  // An empty vector stands for a row that does not exist on that side and is written as null, not
  // as an empty array. The same goes for changed_columns, which is null for inserts and deletes.
  out += ",\"old\":" + (before.empty() ? std::string("null") : json(before));
  out += ",\"new\":" + (after.empty() ? std::string("null") : json(after));
  out += ",\"changed_columns\":" + (changed.empty() ? std::string("null") : names(changed));
  return out + "}";
}

// The counterpart of change() for the kv table: rowid is null and the key is an array of values.
// The key column also appears in old and new, because both hold the full row.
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

// A table's alter lists the columns it added, dropped and renamed (as JSON
// arrays); a create or a drop has none.
struct ColumnMoves {
  std::string added = "[]";
  std::string dropped = "[]";
  std::string renamed = "[]";
};

std::string schema_change(const Txn& t, const std::string& name, const char* op,
                          const std::string& old_name, const std::string& old_sql,
                          const std::string& new_sql, const ColumnMoves& moves = {}) {
  auto quoted = [](const std::string& s) { return s.empty() ? "null" : "\"" + s + "\""; };
  bool alter = std::string(op) == "alter";
  auto list = [alter](const std::string& json) { return alter ? json : std::string("null"); };
  return head("schema_change", t) + ",\"kind\":\"table\",\"name\":\"" + name + "\",\"op\":\"" + op +
         "\",\"old_name\":" + quoted(old_name) + ",\"old_sql\":" + quoted(old_sql) +
         ",\"new_sql\":" + quoted(new_sql) + ",\"added_columns\":" + list(moves.added) +
         ",\"dropped_columns\":" + list(moves.dropped) +
         ",\"renamed_columns\":" + list(moves.renamed) + "}";
}

// One expected line of the history word for a rowid table. Frame 0 means the version comes from
// the database file and commit 0 that no commit applies; both are written as null. A null op is
// written as null, and empty values mean the row is gone.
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
  // Keeps its own copy of the starting database, writes it to disk and starts an empty log. Later
  // edits go to the copy and the log, so the file stays at the starting state until checkpoint().
  // The page size must be that of the database; every test here uses 1024.
  explicit Pair(const Database& start, int page_size = 1024)
      : db(start), log(fixture::new_log(fixture::recovery_options(page_size))) {
    // The directory member is ready by now, since members are built before the constructor body
    // runs. The checks here are EXPECT and not ASSERT because a fatal assertion cannot return from
    // a constructor.
    db_path_ = dir_.path("db");
    EXPECT_TRUE(fixture::write_database(db_path_, start));
    // Pages noted as written while the database was being built must not be counted as part of the
    // first transaction.
    db.written.clear();
  }

  // The pages the edits since the last call wrote, as one transaction.
  Txn commit(bool committed = true) {
    std::vector<uint32_t> pages = fixture::take_written_pages(db);
    // A transaction without pages means the test's edit changed nothing, and its expectations
    // would be about frames that do not exist.
    EXPECT_FALSE(pages.empty());
    // The first frame has to be read before the transaction is added, because adding it moves
    // next_frame on. Starting at next_frame 1, a transaction of two pages gets first 1, leaves
    // next_frame at 3 and so has commit 2.
    Txn t{0, log.next_frame};
    fixture::add_transaction(log, db, pages, committed);
    // Without a commit the field stays 0. The edits remain in db all the same, so a later commit
    // would build on them.
    if (committed) t.commit = log.next_frame - 1;
    return t;
  }

  // Pages of `after` that differ from the current state, as one transaction
  // that turns the database into `after`.
  Txn commit_rebuilt(const Database& after) {
    // The comparison needs the old state, so it must come before db is replaced.
    std::vector<uint32_t> pages = fixture::changed_pages(db, after);
    EXPECT_FALSE(pages.empty());
    db = after;
    // What was written while building the new database is already in the page list above; left in
    // place it would turn up again in the next commit().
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
    // The log is written out afresh on each call, so a test can run the tool, add transactions and
    // run it again. Options such as --end travel in words along with the command.
    std::vector<std::string> args{"walscope", "--json", dir_.write("log", log.bytes)};
    if (with_db) args.push_back("--db=" + db_path_);
    args.insert(args.end(), words.begin(), words.end());
    test::RunResult r = test::run_binary(args);
    // The status is handed out, not checked: a run that fails shows itself to a plain comparison
    // only through the lines it lacks.
    if (status) *status = r.status;
    if (err) *err = r.err;
    std::vector<std::string> lines = test::lines_of(r.out);
    // Dropped only if it really is the start-up line, so a run that printed nothing gives an empty
    // list, which the error tests check for.
    if (!lines.empty() && lines[0].rfind("{\"type\":\"log\"", 0) == 0) lines.erase(lines.begin());
    return lines;
  }

  // The same run without --json and with nothing removed, for tests of the text and CSV output,
  // the error stream and the exit status.
  test::RunResult run(const std::vector<std::string>& words, bool with_db = true) {
    std::vector<std::string> args{"walscope", dir_.write("log", log.bytes)};
    if (with_db) args.push_back("--db=" + db_path_);
    args.insert(args.end(), words.begin(), words.end());
    return test::run_binary(args);
  }

  // The log written out, and the database file's path, for runs of one's own.
  std::string log_path() { return dir_.write("log", log.bytes); }
  const std::string& db_path() const { return db_path_; }

  // Public so that tests can edit db directly between commits and read the log's frame counter and
  // bytes.
  Database db;
  Log log;

 private:
  test::TempDir dir_;
  std::string db_path_;
};

// With the default five short rows the whole table fits on one leaf, so an edit to a row rewrites
// just that page. Several tests count on a transaction being a single frame.
Database small_database(int rows = 5, int page_size = 1024) {
  DatabaseOptions options;
  options.page_size = page_size;
  return fixture::build_database(options, {table_t("t", rows)});
}

using Lines = std::vector<std::string>;

// note(id INTEGER PRIMARY KEY, c TEXT): other columns than t's, so that
// it is no rename of a table of t's shape.
ObjectPlan table_note(const std::string& name) {
  ObjectPlan n;
  n.name = name;
  n.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, c TEXT)";
  return n;
}

Row note_row(int64_t id, const std::string& c) {
  return {id, {fixture::null_value(), fixture::text_value(c)}};
}

// TABLE_a on column a of a table of t's shape holding rows 1 and 2.
ObjectPlan index_on_a(const std::string& table) {
  ObjectPlan index;
  index.kind = ObjectKind::index;
  index.name = table + "_a";
  index.table = table;
  index.sql = "CREATE INDEX " + index.name + " ON " + table + "(a)";
  index.entries = {{fixture::integer_value(10), fixture::integer_value(1)},
                   {fixture::integer_value(20), fixture::integer_value(2)}};
  return index;
}

// The frame of `page` in a transaction that wrote `pages` (in page order),
// else the transaction's commit frame: where a change read there is shown.
int frame_in(const Txn& t, const std::set<uint32_t>& pages, uint32_t page) {
  int k = t.first;
  for (uint32_t p : pages) {
    if (p == page) return k;
    ++k;
  }
  return t.commit;
}

// ---- changes

TEST(Changes, InsertsUpdatesAndDeletesOfOneTransactionInRowidOrder) {
  // The edits are made in the order 6, 2, 4 and expected as 2, 4, 6: the output follows the rowid,
  // not the order of the edits.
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

// Row 2's record in the database file made to name a header longer than
// its payload: the engine cannot read the row. The log rewrites it sound.
// The update and the row's history show the old values as far as they
// read, and say the damage: status 2. Row 3's history is untouched.
TEST(Changes, ValuesDamageCutShortEndTheWordsWithStatusTwo) {
  Database start = small_database();
  fixture::Bytes& leaf = start.pages[fixture::root_page(start, "t") - 1];
  ASSERT_EQ(leaf[0], fixture::kTableLeaf);
  // Cell 1 (row 2): payload-size and rowid varints of a byte each, then
  // the record's header size.
  size_t cell = static_cast<size_t>((leaf[10] << 8) | leaf[11]);
  leaf[cell + 2] = 0x7f;
  Pair p(start);
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 99, text_of(2))));
  p.commit();
  int status = -1;
  std::string err;
  std::vector<std::string> lines = p.json({"changes"}, true, &status, &err);
  EXPECT_EQ(status, 2) << err;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("op":"update","rowid":2,)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("new":)" + json(shown(2, 99, text_of(2)))), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("complete":false)"), std::string::npos) << lines[0];
  EXPECT_EQ(err,
            "walscope: changes: 1 change holds values damage cut short: shown as far as they "
            "read\n");
  p.json({"history=t:2"}, true, &status, &err);
  EXPECT_EQ(status, 2) << err;
  EXPECT_EQ(err,
            "walscope: history=t:2: 1 version holds values damage cut short: shown as far as "
            "they read\n");
  p.json({"history=t:3"}, true, &status, &err);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
}

// A transaction that writes a table's root page damaged (zeroed: no b-tree
// page) leaves the table's rows unknown after it: an unreadable finding,
// status 2, and no row of it deleted, whether the page alone is written or
// the whole file is (as a vacuum writes it), with another table beside it.
TEST(Changes, ARootPageWrittenDamagedDeletesNoRow) {
  struct Case {
    const char* name;
    int rows;
    int per_leaf;
    bool rebuilt;
  };
  const Case cases[] = {{"a leaf root", 5, 0, false},
                        {"an interior root", 40, 4, false},
                        {"a rebuilt file's leaf root", 5, 0, true},
                        {"a rebuilt file's interior root", 40, 4, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DatabaseOptions options;
    options.page_size = 1024;
    Pair p(
        fixture::build_database(options, {table_t("u", 4, 2), table_t("t", k.rows, k.per_leaf)}));
    ASSERT_TRUE(fixture::delete_row(p.db, "t", 2));
    p.commit();
    Txn damaged;
    uint32_t root = fixture::root_page(p.db, "t");
    if (k.rebuilt) {
      ObjectPlan t = table_t("t", k.rows, k.per_leaf);
      t.rows.erase(t.rows.begin() + 1, t.rows.begin() + 3);
      Database after = fixture::build_database(options, {table_t("u", 4, 2), t});
      root = fixture::root_page(after, "t");
      std::fill(after.pages[root - 1].begin(), after.pages[root - 1].end(), 0);
      damaged = p.commit_rebuilt(after);
    } else {
      ASSERT_TRUE(fixture::insert_row(p.db, "u", stored_row(5, 50, text_of(5))));
      std::fill(p.db.pages[root - 1].begin(), p.db.pages[root - 1].end(), 0);
      p.db.written.insert(root);
      damaged = p.commit();
    }
    int status = -1;
    std::string err;
    std::vector<std::string> lines = p.json({"changes"}, true, &status, &err);
    EXPECT_EQ(status, 2) << err;
    std::vector<std::string> of_t;
    for (const std::string& l : lines)
      if (l.find(R"("commit_frame":)" + std::to_string(damaged.commit) + ",") !=
              std::string::npos &&
          l.find(R"("table":"t")") != std::string::npos)
        of_t.push_back(l);
    ASSERT_EQ(of_t.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(
        of_t[0].find(R"("kind":"unreadable","page":)" + std::to_string(root) + R"(,"table":"t",)"),
        std::string::npos)
        << of_t[0];
  }
}

TEST(Changes, EachTransactionComparedWithTheOneBefore) {
  // The second change must show 11 as the old value of a. Seeing 10 there would mean it was
  // compared with the database file and not with the first transaction.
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
  // Guards the premise: were the root still a leaf, no row would have moved to another page and
  // the test would prove nothing.
  ASSERT_NE(fixture::page_info(after, fixture::root_page(after, "t")).role,
            fixture::PageRole::table_leaf);
  Pair p(before);
  // Only pages that differ between the two layouts enter the log, yet rows 1 to 8 appear on them
  // in new places. Comparing pages instead of rows would report those as deletes and inserts.
  Txn t = p.commit_rebuilt(after);
  EXPECT_EQ(p.json({"changes"}),
            (Lines{change(t, "t", "insert", 9, {}, shown(9, 90, text_of(9)))}));
}

TEST(Changes, AnUpdateThatRewritesOnlyAnOverflowPageIsFound) {
  DatabaseOptions options;
  options.page_size = 1024;
  // Long enough to need a chain. If the page reserves no bytes, the record is 3006 bytes: 966 stay
  // on the leaf and two overflow pages take 1020 each. Text offsets 0 to 959 are then on the leaf,
  // 960 to 1979 on the first overflow page and 1980 to 2999 on the last.
  std::string long_text(3000, 'x');
  ObjectPlan t = table_t("t", 2);
  t.rows.push_back(stored_row(3, 30, long_text));
  Database start = fixture::build_database(options, {t});
  Pair p(start);
  std::string edited = long_text;
  edited[2900] = 'y';  // far past what the leaf holds: only the chain's last page changes
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(3, 30, edited)));
  // Copied and not taken, because commit() below still needs the set to build its transaction.
  std::vector<uint32_t> written(p.db.written.begin(), p.db.written.end());
  // These two checks pin down the case: the log will hold one overflow page and no leaf, so the
  // change can be found only by tying that page back to the row whose chain it belongs to.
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
  // The same key is deleted here and inserted again below within one transaction. Only the states
  // before and after count, so the pair must come out as a single update of v from 1.5 to 4.5.
  ASSERT_TRUE(
      fixture::delete_entry(p.db, "kv", {fixture::text_value("apple"), fixture::real_value(1.5)}));
  ASSERT_TRUE(
      fixture::insert_entry(p.db, "kv", {fixture::text_value("apple"), fixture::real_value(4.5)}));
  ASSERT_TRUE(
      fixture::insert_entry(p.db, "kv", {fixture::text_value("fig"), fixture::real_value(3.0)}));
  ASSERT_TRUE(
      fixture::delete_entry(p.db, "kv", {fixture::text_value("pear"), fixture::real_value(2.0)}));
  Txn t = p.commit();
  // Expected in key order, apple, fig, pear, although fig was inserted before pear was deleted.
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
  // Must match the text that table_t() composes, since the tool reports the stored statement as it
  // is.
  std::string fresh_sql = "CREATE TABLE fresh(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  std::string gone_sql = "CREATE TABLE gone(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  // The schema changes come ahead of the row changes. Table t is in the same database but
  // untouched, so it has no line.
  EXPECT_EQ(p.json({"changes"}),
            (Lines{schema_change(t, "fresh", "create", "", "", fresh_sql),
                   schema_change(t, "gone", "drop", "", gone_sql, ""),
                   change(t, "fresh", "insert", 1, {}, shown(1, 10, text_of(1))),
                   change(t, "fresh", "insert", 2, {}, shown(2, 20, text_of(2))),
                   change(t, "gone", "delete", 1, shown(1, 10, text_of(1)), {}),
                   change(t, "gone", "delete", 2, shown(2, 20, text_of(2)), {})}));
}

// A drop and a create in one transaction, the new object on the dropped
// table's schema row (as the engine numbers them) and root page: another
// table or an index is a create and a drop, the dropped table's rows all
// deleted. A table of the very same columns under another name reads as a
// rename, which is all the two states show of it.
TEST(Changes, AnObjectCreatedOnADroppedTablesSchemaRowInOneTransaction) {
  std::string gone_sql = "CREATE TABLE gone(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  ObjectPlan other = table_note("fresh");
  other.rows = {note_row(1, "new one")};
  ObjectPlan same_columns = table_t("fresh", 2);
  same_columns.rows[0] = stored_row(1, 11, text_of(1));
  ObjectPlan index = index_on_a("t");
  struct Case {
    const char* what;
    ObjectPlan object;
  };
  const Case cases[] = {
      {"another table", other}, {"a table of the same columns", same_columns}, {"an index", index}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DatabaseOptions options;
    options.page_size = 1024;
    Pair p(fixture::build_database(options, {table_t("t", 2), table_t("gone", 2)}));
    uint32_t gone_root = fixture::root_page(p.db, "gone");
    ASSERT_TRUE(fixture::drop_object(p.db, "gone"));
    ObjectPlan object = k.object;
    object.schema_rowid = 2;
    ASSERT_TRUE(fixture::create_object(p.db, object, true));
    ASSERT_EQ(fixture::root_page(p.db, object.name), gone_root);
    Txn t = p.commit();
    Lines deletes{change(t, "gone", "delete", 1, shown(1, 10, text_of(1)), {}),
                  change(t, "gone", "delete", 2, shown(2, 20, text_of(2)), {})};
    Lines expected;
    if (object.kind == ObjectKind::index) {
      std::string create = schema_change(t, "t_a", "create", "", "", *object.sql);
      create.replace(create.find("\"kind\":\"table\""), 14, "\"kind\":\"index\"");
      expected = {create, schema_change(t, "gone", "drop", "", gone_sql, "")};
      expected.insert(expected.end(), deletes.begin(), deletes.end());
    } else if (object.rows[0].values.size() == 2) {
      expected = {schema_change(t, "fresh", "create", "", "", *object.sql),
                  schema_change(t, "gone", "drop", "", gone_sql, ""),
                  change(t, "fresh", "insert", 1, {}, {I(1), T("new one")})};
      expected.insert(expected.end(), deletes.begin(), deletes.end());
      EXPECT_EQ(p.json({"changes=fresh"}), (Lines{expected[0], expected[2]}));
    } else {
      expected = {schema_change(t, "fresh", "alter", "gone", gone_sql, *object.sql),
                  change(t, "fresh", "update", 1, shown(1, 10, text_of(1)),
                         shown(1, 11, text_of(1)), {"a"})};
    }
    EXPECT_EQ(p.json({"changes"}), expected);
  }
}

// A table created on the root page of one dropped before (freed as the
// freelist's trunk, then reused), its rows inserted later: the reused page
// is the new table's, whether the drop is in the database file or in the
// log, and each insert is a change of its own transaction.
TEST(Changes, InsertsIntoATableWhoseRootWasReusedFromTheFreelist) {
  std::string gone_sql = "CREATE TABLE gone(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  std::string extra_sql = "CREATE TABLE extra(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  for (bool drop_in_log : {false, true}) {
    SCOPED_TRACE(drop_in_log ? "dropped in the log" : "dropped in the database file");
    DatabaseOptions options;
    options.page_size = 1024;
    Database start = fixture::build_database(options, {table_t("t", 2), table_t("gone", 2)});
    uint32_t gone_root = fixture::root_page(start, "gone");
    if (!drop_in_log) {
      ASSERT_TRUE(fixture::drop_object(start, "gone"));
    }
    Pair p(start);
    Lines expected;
    if (drop_in_log) {
      ASSERT_TRUE(fixture::drop_object(p.db, "gone"));
      Txn drop = p.commit();
      expected = {schema_change(drop, "gone", "drop", "", gone_sql, ""),
                  change(drop, "gone", "delete", 1, shown(1, 10, text_of(1)), {}),
                  change(drop, "gone", "delete", 2, shown(2, 20, text_of(2)), {})};
    }
    // A schema row of its own: history follows the table, not gone's row.
    ObjectPlan extra = table_t("extra", 0);
    extra.schema_rowid = 10;
    ASSERT_TRUE(fixture::create_object(p.db, extra, true));
    ASSERT_EQ(fixture::root_page(p.db, "extra"), gone_root);
    Txn create = p.commit();
    expected.push_back(schema_change(create, "extra", "create", "", "", extra_sql));
    Txn inserts[2];
    for (int64_t id : {1, 2}) {
      ASSERT_TRUE(fixture::insert_row(p.db, "extra", stored_row(id, id * 10, text_of(id))));
      ASSERT_EQ(p.db.written, (std::set<uint32_t>{gone_root}));  // the leaf alone: one frame
      inserts[id - 1] = p.commit();
      expected.push_back(
          change(inserts[id - 1], "extra", "insert", id, {}, shown(id, id * 10, text_of(id))));
    }
    EXPECT_EQ(p.json({"changes"}), expected);
    EXPECT_EQ(p.json({"history=extra:1"}),
              (Lines{version("extra", 1, inserts[0].commit, inserts[0].commit, "applied", "insert",
                             shown(1, 10, text_of(1)))}));
  }
}

TEST(Changes, ARenameIsOneSchemaChangeAndNoRowChanges) {
  Pair p(small_database(3));
  std::string old_sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  std::string new_sql = "CREATE TABLE u(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  // A rename changes the schema entry and no row. Matching tables by name alone would show t as
  // dropped, u as created and three rows moved between them.
  ASSERT_TRUE(fixture::alter_object(p.db, "t", "u", new_sql));
  Txn t = p.commit();
  // A second transaction under the new name shows that row comparison goes on after the rename:
  // the old value 30 was written while the table was still called t.
  ASSERT_TRUE(fixture::update_row(p.db, "u", stored_row(3, 31, text_of(3))));
  Txn later = p.commit();
  EXPECT_EQ(p.json({"changes"}), (Lines{schema_change(t, "u", "alter", "t", old_sql, new_sql),
                                        change(later, "u", "update", 3, shown(3, 30, text_of(3)),
                                               shown(3, 31, text_of(3)), {"a"})}));
}

// ADD COLUMN leaves every record as it was: the schema changes, no row.
TEST(Changes, AnAddedColumnIsASchemaChangeAndNoRowChange) {
  Pair p(small_database(2));
  std::string sql =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c INTEGER DEFAULT 7)";
  ASSERT_TRUE(fixture::alter_object(p.db, "t", "t", sql));
  Txn t = p.commit();
  std::string old_sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  // Then row 2 changes for real: its record now holds c, still 7.
  ASSERT_TRUE(fixture::update_row(p.db, "t",
                                  {2,
                                   {fixture::null_value(), fixture::integer_value(21),
                                    fixture::text_value(text_of(2)), fixture::integer_value(7)}}));
  Txn later = p.commit();
  std::string seven_default = "{\"type\":\"integer\",\"value\":7,\"default\":true}";
  std::string old_two = json(shown(2, 20, text_of(2)));
  old_two = old_two.substr(0, old_two.size() - 1) + "," + seven_default + "]";
  std::vector<V> new_two{I(2), I(21), T(text_of(2)), I(7)};
  EXPECT_EQ(p.json({"changes"}),
            (Lines{schema_change(t, "t", "alter", "", old_sql, sql, {"[\"c\"]", "[]", "[]"}),
                   head("change", later) +
                       ",\"table\":\"t\",\"op\":\"update\",\"rowid\":2,\"key\":null,\"old\":" +
                       old_two + ",\"new\":" + json(new_two) + ",\"changed_columns\":[\"a\"]}"}));
  test::RunResult text = p.run({"changes"});
  EXPECT_NE(text.out.find("  schema alter table t (added c): " + sql + "\n"), std::string::npos)
      << text.out;
  // Row 1's versions: the file's, and none at the alter; row 2's change
  // shows c as stored.
  EXPECT_EQ(p.json({"history=t:1"}),
            (Lines{version("t", 1, 0, 0, "applied", nullptr, shown(1, 10, text_of(1)))}));
  EXPECT_EQ(p.json({"history=t:2"}),
            (Lines{version("t", 2, 0, 0, "applied", nullptr, shown(2, 20, text_of(2))),
                   version("t", 2, later.commit, later.commit, "applied", "update", new_two)}));
  // A frame no commit shows holds row 1 still without c: it reads as its
  // default there, marked so.
  ASSERT_TRUE(fixture::update_row(p.db, "t",
                                  {2,
                                   {fixture::null_value(), fixture::integer_value(22),
                                    fixture::text_value(text_of(2)), fixture::integer_value(7)}}));
  Txn tail = p.commit(false);
  std::string one = json(shown(1, 10, text_of(1)));
  one = one.substr(0, one.size() - 1) + "," + seven_default + "]";
  EXPECT_EQ(p.json({"history=t:1"}),
            (Lines{version("t", 1, 0, 0, "applied", nullptr, shown(1, 10, text_of(1))),
                   "{\"type\":\"row_version\",\"table\":\"t\",\"rowid\":1,\"key\":null,\"frame\":" +
                       std::to_string(tail.first) +
                       ",\"commit_frame\":null,\"state\":\"uncommitted\",\"op\":null,\"values\":" +
                       one + "}"}));
}

// DROP COLUMN rewrites every record without the column; RENAME COLUMN
// keeps the records. Rows compare by column name through both: only a real
// change of a value is a row change.
TEST(Changes, ColumnsAreMatchedByNameAcrossDropAndRename) {
  DatabaseOptions options;
  options.page_size = 1024;
  ObjectPlan start;
  start.name = "t";
  start.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, x REAL, y TEXT, z INTEGER)";
  for (int64_t id : {1, 2})
    start.rows.push_back(
        {id,
         {fixture::null_value(), fixture::real_value(0.5),
          fixture::text_value("X" + std::to_string(id)), fixture::integer_value(id * 3)}});
  Pair p(fixture::build_database(options, {start}));
  // x dropped: the records lose their second value; row 2's y changes too.
  ObjectPlan dropped = start;
  dropped.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, y TEXT, zz INTEGER)";
  dropped.rows.clear();
  dropped.rows.push_back(
      {1, {fixture::null_value(), fixture::text_value("X1"), fixture::integer_value(3)}});
  dropped.rows.push_back(
      {2, {fixture::null_value(), fixture::text_value("Q"), fixture::integer_value(6)}});
  Txn t = p.commit_rebuilt(fixture::build_database(options, {dropped}));
  EXPECT_EQ(
      p.json({"changes"}),
      (Lines{schema_change(t, "t", "alter", "", *start.sql, *dropped.sql,
                           {"[]", "[\"x\"]", "[[\"z\",\"zz\"]]"}),
             change(t, "t", "update", 2, {I(2), T("X2"), I(6)}, {I(2), T("Q"), I(6)}, {"y"})}));
  test::RunResult text = p.run({"changes"});
  EXPECT_NE(text.out.find("  schema alter table t (dropped x; renamed z to zz): "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  t update rowid 2: y \"X2\" -> \"Q\"\n"), std::string::npos)
      << text.out;
  // The CSV's columns are the last state's, each old row's values by name.
  test::RunResult csv = p.run({"--csv", "changes=t"});
  std::string k = std::to_string(t.commit) + "," + std::to_string(t.first) + ",applied,";
  EXPECT_EQ(csv.out,
            "commit_frame,first_frame,state,op,rowid,old.id,old.y,old.zz,new.id,new.y,new.zz\r\n" +
                k + "update,2,2,X2,6,2,Q,6\r\n");
}

// The tail is compared with the last commit. A writer that rewrites in
// place a frame its open transaction logged leaves that frame failing its
// checksum and writes the later frames with zero salts and checksums; the
// tail is still the open transaction: from the frame after the last commit
// to its last frame, each page's newest image, whichever frame holds it.
TEST(Changes, TheUncommittedTailIsComparedWithTheLastCommit) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 5));
  Txn applied = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 77, text_of(1))));
  Txn tail = p.commit(false);
  auto expect_tail_heading = [&] {
    test::RunResult text = p.run({"changes"});
    std::string tail_line = "uncommitted, frames " + std::to_string(tail.first) + ".." +
                            std::to_string(p.log.next_frame - 1);
    EXPECT_NE(text.out.find(tail_line), std::string::npos) << text.out;
  };
  const std::string deleted = change(applied, "t", "delete", 5, shown(5, 50, text_of(5)), {});
  EXPECT_EQ(p.json({"changes"}),
            (Lines{deleted, change(tail, "t", "update", 1, shown(1, 10, text_of(1)),
                                   shown(1, 77, text_of(1)), {"a"})}));
  expect_tail_heading();

  ASSERT_EQ(p.log.next_frame, tail.first + 1);  // the leaf, page 2, alone
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 88, text_of(1))));
  fixture::rewrite_image_in_place(p.log, tail.first, p.db.pages[1]);
  ASSERT_TRUE(fixture::insert_row(p.db, "t", stored_row(6, 60, text_of(6))));
  for (uint32_t page : fixture::take_written_pages(p.db))
    fixture::add_pending_frame(p.log, page, p.db.pages[page - 1]);
  EXPECT_EQ(p.json({"changes"}),
            (Lines{deleted,
                   change(tail, "t", "update", 1, shown(1, 10, text_of(1)),
                          shown(1, 88, text_of(1)), {"a"}),
                   change(tail, "t", "insert", 6, {}, shown(6, 60, text_of(6)))}));
  expect_tail_heading();
  // Recovery applies none of it: the rows are the last commit's.
  test::RunResult rows = p.run({"--csv", "rows=t"});
  EXPECT_EQ(rows.out.find("88"), std::string::npos) << rows.out;
  EXPECT_NE(rows.out.find("\r\n1,10,"), std::string::npos) << rows.out;
}

TEST(Changes, EndStopsAtTheCommitItLeaves) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 5));
  Txn first = p.commit();
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 4));
  p.commit();
  // Only the first commit lies within the limit. The deletion of row 4 is in the log but must not
  // be reported.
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
  // Both tables changed in the same transaction, so the filter has to work on tables and not on
  // whole transactions.
  EXPECT_EQ(p.json({"changes=other"}),
            (Lines{change(t, "other", "delete", 2, shown(2, 20, text_of(2)), {})}));
  int status = 0;
  std::string err;
  // A misspelt table must not look like a table without changes: no lines, status 1, and a message
  // that lists the names that would work, in the order the tables were created here.
  EXPECT_TRUE(p.json({"changes=nope"}, true, &status, &err).empty());
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("the tables are: t, other"), std::string::npos) << err;
}

// changes=TABLE takes a table any state the run reads holds: one the log
// created and dropped, one only the database file holds, one only the
// uncommitted tail creates. Its CSV columns are the table's as it was there.
TEST(Changes, OneTableAloneMayBeInAnyStateTheRunReads) {
  std::string mid_sql = "CREATE TABLE mid(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  enum Life { created_and_dropped, in_the_file_only, in_the_tail_only };
  for (Life life : {created_and_dropped, in_the_file_only, in_the_tail_only}) {
    SCOPED_TRACE(life);
    DatabaseOptions options;
    options.page_size = 1024;
    std::vector<ObjectPlan> objects{table_t("t", 2)};
    if (life == in_the_file_only) objects.push_back(table_t("mid", 2));
    Pair p(fixture::build_database(options, objects));
    Lines expected;
    auto all_rows = [&](const Txn& t, const char* op) {
      for (int64_t id : {1, 2}) {
        std::vector<V> row = shown(id, id * 10, text_of(id));
        bool insert = std::string(op) == "insert";
        expected.push_back(change(t, "mid", op, id, insert ? std::vector<V>{} : row,
                                  insert ? row : std::vector<V>{}));
      }
    };
    if (life != in_the_file_only) {
      ASSERT_TRUE(fixture::create_object(p.db, table_t("mid", 2)));
      Txn create = p.commit(life != in_the_tail_only);
      expected.push_back(schema_change(create, "mid", "create", "", "", mid_sql));
      all_rows(create, "insert");
    }
    if (life != in_the_tail_only) {
      ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 11, text_of(1))));
      p.commit();
      ASSERT_TRUE(fixture::drop_object(p.db, "mid"));
      Txn drop = p.commit();
      expected.push_back(schema_change(drop, "mid", "drop", "", mid_sql, ""));
      all_rows(drop, "delete");
    }
    EXPECT_EQ(p.json({"changes=mid"}), expected);
    test::RunResult csv = p.run({"--csv", "changes=mid"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    std::vector<std::string> lines = test::lines_of(csv.out);
    size_t rows = 0;  // a CSV row a row change, after the header
    for (const std::string& line : expected) rows += line.rfind("{\"type\":\"change\"", 0) == 0;
    EXPECT_EQ(lines.size(), rows + 1) << csv.out;
    if (lines.empty()) continue;
    EXPECT_EQ(lines[0],
              "commit_frame,first_frame,state,op,rowid,old.id,old.a,old.b,new.id,new.a,new.b\r");
  }
}

TEST(Changes, CsvHasOneRowAChangeWithOldAndNewColumns) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 3));
  Txn t = p.commit();
  test::RunResult r = p.run({"--csv", "changes=t"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The three leading fields are the same for both rows, because both changes belong to one
  // transaction.
  std::string k = std::to_string(t.commit) + "," + std::to_string(t.first) + ",applied,";
  // Each side has a fixed set of columns. The delete of row 3 ends in ",,," because its three new
  // columns are empty, and the lines end in CRLF.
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
  // Reads the page numbers back from the log itself. After the 32-byte log header each frame is a
  // 24-byte header and a 1024-byte page, and the page number is the first four bytes. Frame 1 thus
  // starts at 32 and frame 2 at 32 + 1048 = 1080.
  for (int k = t.first; k <= t.commit; ++k)
    pages.push_back(test::be32_at(p.log.bytes, 32 + static_cast<size_t>(k - 1) * (1024 + 24)));
  // The finding lists pages in ascending order, while the frames may hold them in another.
  std::sort(pages.begin(), pages.end());
  std::string list;
  for (uint32_t page : pages) list += (list.empty() ? "" : ",") + std::to_string(page);
  // Without the database file nothing says what the pages held before.
  EXPECT_EQ(p.json({"changes"}, false),
            (Lines{"{\"type\":\"finding\",\"kind\":\"unknown-old-state\",\"commit_frame\":" +
                   std::to_string(t.commit) + ",\"pages\":[" + list + "]}"}));
  test::RunResult text = p.run({"changes"}, false);
  // Unknown old states are reported on the error stream, but the run still counts as a success.
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.err.find("unknown for page"), std::string::npos) << text.err;
}

TEST(Changes, PagesMovedToOtherNumbersAreNoChange) {
  DatabaseOptions options;
  options.page_size = 1024;
  options.auto_vacuum = true;
  ObjectPlan t = table_t("t", 12, 4);
  // The schema rowids are fixed by hand so that t keeps its entry at rowid 1 in both layouts, even
  // though fresh is laid out ahead of it in the second.
  t.schema_rowid = 1;
  Database before = fixture::build_database(options, {t});
  // The same table laid out again after a new one: every page of t has
  // another number and its root moved, as a vacuum moves them.
  ObjectPlan fresh = table_t("fresh", 1);
  fresh.schema_rowid = 2;
  Database after = fixture::build_database(options, {fresh, t});
  // Makes sure the root really moved; with the same root page the test would not cover a table
  // followed across page numbers.
  ASSERT_NE(fixture::root_page(before, "t"), fixture::root_page(after, "t"));
  Pair p(before);
  Txn txn = p.commit_rebuilt(after);
  std::string sql = "CREATE TABLE fresh(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  // Only the new table and its row are expected. None of t's twelve rows may appear, although the
  // pages holding them have other numbers.
  EXPECT_EQ(p.json({"changes"}),
            (Lines{schema_change(txn, "fresh", "create", "", "", sql),
                   change(txn, "fresh", "insert", 1, {}, shown(1, 10, text_of(1)))}));
}

TEST(Changes, ThreeLevelTreesAcrossTransactions) {
  DatabaseOptions options;
  options.page_size = 1024;
  // Three cells to a page make the tree deep with few rows. Forty rows need at least 14 leaves,
  // and an interior page with three cells has at most four children, so one interior level cannot
  // reach them all.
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
    // Each id is edited once, so its old value is still the built one: row 20 goes from a = 200 to
    // a = 201, with its text unchanged.
    ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(id, id * 10 + 1, text_of(id))));
    Txn t = p.commit();
    expected.push_back(change(t, "t", "update", id, shown(id, id * 10, text_of(id)),
                              shown(id, id * 10 + 1, text_of(id)), {"a"}));
  }
  // Then the tree laid out anew with a row more: interior pages rewritten.
  ObjectPlan grown = table_t("t", 41);
  // The rebuilt table must carry the four earlier edits. Otherwise the last transaction would undo
  // them and four more updates would be reported.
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
  // The text is expected in UTF-8 again, with the two bytes c3 a9 for the accented letter, so the
  // tool must convert what it reads from the pages.
  EXPECT_EQ(p.json({"changes"}),
            (Lines{change(txn, "t", "update", 1, {I(1), I(1), T("caf\xc3\xa9")},
                          {I(1), I(1), T("th\xc3\xa9")}, {"b"})}));
}

// Page 1 names UTF-8 for text stored as UTF-16: --encoding reads it right,
// in the history words as in the table words, in either byte order.
TEST(Changes, TheEncodingOptionOverridesPageOne) {
  struct Case {
    uint32_t stored;
    const char* option;
  } cases[] = {{2, "--encoding=utf-16le"}, {3, "--encoding=utf-16be"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    DatabaseOptions options;
    options.page_size = 1024;
    options.text_encoding = c.stored;
    ObjectPlan t = table_t("t", 0);
    t.rows.push_back(
        {1,
         {fixture::null_value(), fixture::integer_value(1), fixture::text_value("caf\xc3\xa9")}});
    Database start = fixture::build_database(options, {t});
    fixture::put_be32(start.pages[0], 56, 1);
    Pair p(start);
    Row edited{
        1, {fixture::null_value(), fixture::integer_value(1), fixture::text_value("th\xc3\xa9")}};
    ASSERT_TRUE(fixture::update_row(p.db, "t", edited));
    Txn txn = p.commit();
    // The file's page 1 and the log's disagree on the encoding, which never
    // changes in a database's life: said first, as a finding.
    const std::string mismatch =
        R"({"type":"finding","kind":"db_mismatch","detail":"the text encoding (offset 56) is 1 )"
        R"(in the database file but )" +
        std::to_string(c.stored) + R"( in frame 1's page 1"})";
    EXPECT_EQ(p.json({c.option, "changes"}),
              (Lines{mismatch, change(txn, "t", "update", 1, {I(1), I(1), T("caf\xc3\xa9")},
                                      {I(1), I(1), T("th\xc3\xa9")}, {"b"})}));
    std::vector<std::string> versions = p.json({c.option, "history=t:1"});
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0], mismatch);
    versions.erase(versions.begin());
    EXPECT_EQ(versions[0],
              version("t", 1, 0, 0, "applied", nullptr, {I(1), I(1), T("caf\xc3\xa9")}));
    EXPECT_EQ(versions[1], version("t", 1, txn.commit, txn.commit, "applied", "update",
                                   {I(1), I(1), T("th\xc3\xa9")}));
  }
}

TEST(Changes, ADatabaseFileHoldingLaterFramesLeavesEarlierOldStatesUnknown) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 11, text_of(1))));
  Txn first = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  Txn second = p.commit();
  p.checkpoint();  // the file already holds both transactions' pages
  std::vector<std::string> lines = p.json({"changes"});
  // The next check reads lines[0], so an empty result has to end the test here.
  ASSERT_FALSE(lines.empty());
  // The first transaction's old state would come from the file, which holds
  // a later one: a finding, and no change made up from it.
  EXPECT_EQ(
      lines[0].rfind("{\"type\":\"finding\",\"kind\":\"unknown-old-state\",\"commit_frame\":" +
                         std::to_string(first.commit) + ",",
                     0),
      0u)
      << lines[0];
  // Taking an unknown old state for an empty table would make every row on the page look new, so
  // no insert may appear in any line.
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("\"op\":\"insert\""), std::string::npos) << line;
  (void)second;
}

// The file holds the last commit's state. Only the first transaction reads
// its old page from it; the later ones read theirs from the frames before
// them, and the pages no frame wrote (page 1, the schema) are as they were
// all along: their updates are known.
TEST(Changes, ADatabaseFileHoldingTheLastStateLeavesLaterOldStatesKnown) {
  Pair p(small_database());
  uint32_t leaf = fixture::root_page(p.db, "t");
  std::vector<Txn> txns;
  for (int64_t id : {1, 2, 3}) {
    ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(id, id * 10 + 1, text_of(id))));
    ASSERT_EQ(p.db.written, (std::set<uint32_t>{leaf}));  // one frame a transaction
    txns.push_back(p.commit());
  }
  p.checkpoint();
  auto update = [&](int n) {
    int64_t id = n + 1;
    return change(txns[n], "t", "update", id, shown(id, id * 10, text_of(id)),
                  shown(id, id * 10 + 1, text_of(id)), {"a"});
  };
  EXPECT_EQ(
      p.json({"changes"}),
      (Lines{"{\"type\":\"finding\",\"kind\":\"unknown-old-state\",\"commit_frame\":" +
                 std::to_string(txns[0].commit) + ",\"pages\":[" + std::to_string(leaf) + "]}",
             update(1), update(2)}));
  // Row 2's update is its one version: the file's, of commit 3, is the same.
  EXPECT_EQ(p.json({"history=t:2"}),
            (Lines{version("t", 2, txns[1].commit, txns[1].commit, "applied", "update",
                           shown(2, 21, text_of(2)))}));
}

// Each transaction writes one table of many, some after long rest, one
// with an index; the tables a transaction wrote are found from its pages,
// and every other table stays as it was.
TEST(Changes, ManyTablesEachWrittenByItsOwnTransactions) {
  DatabaseOptions options;
  options.page_size = 1024;
  std::vector<ObjectPlan> objects;
  for (int i = 0; i < 12; ++i) objects.push_back(table_t("t" + std::to_string(i), 2));
  objects.push_back(index_on_a("t3"));
  Pair p(fixture::build_database(options, objects));
  Lines expected;
  int64_t next_id = 3;
  for (int table : {5, 7, 5, 3, 11, 0, 3, 5, 9, 7}) {
    std::string name = "t" + std::to_string(table);
    int64_t id = next_id++;
    ASSERT_TRUE(fixture::insert_row(p.db, name, stored_row(id, id * 10, text_of(id))));
    if (table == 3) {
      ASSERT_TRUE(fixture::insert_entry(
          p.db, "t3_a", {fixture::integer_value(id * 10), fixture::integer_value(id)}));
    }
    Txn t = p.commit();
    expected.push_back(change(t, name, "insert", id, {}, shown(id, id * 10, text_of(id))));
  }
  // One transaction writing two tables, then one updating a row of a table
  // untouched since the start.
  ASSERT_TRUE(fixture::delete_row(p.db, "t7", 1));
  ASSERT_TRUE(fixture::update_row(p.db, "t0", stored_row(2, 21, text_of(2))));
  Txn both = p.commit();
  expected.push_back(
      change(both, "t0", "update", 2, shown(2, 20, text_of(2)), shown(2, 21, text_of(2)), {"a"}));
  expected.push_back(change(both, "t7", "delete", 1, shown(1, 10, text_of(1)), {}));
  ASSERT_TRUE(fixture::update_row(p.db, "t10", stored_row(1, 11, text_of(1))));
  Txn rested = p.commit();
  expected.push_back(change(rested, "t10", "update", 1, shown(1, 10, text_of(1)),
                            shown(1, 11, text_of(1)), {"a"}));
  EXPECT_EQ(p.json({"changes"}), expected);
  // history= of a row of the rested table: the file's version, then its update.
  EXPECT_EQ(p.json({"history=t10:1"}),
            (Lines{version("t10", 1, 0, 0, "applied", nullptr, shown(1, 10, text_of(1))),
                   version("t10", 1, rested.commit, rested.commit, "applied", "update",
                           shown(1, 11, text_of(1)))}));
}

// Appends to two tables in each transaction, their last leaves splitting
// onto pages past the file's end (and page 1 counting them), while a third
// table is left alone; then a row long enough for overflow pages appended
// behind it. Every row of both tables is reported, each transaction's tables
// in schema order.
TEST(Changes, AppendsSplittingOntoNewPagesOfTwoTablesInOneTransaction) {
  DatabaseOptions options;
  options.page_size = 1024;
  options.max_cells_per_leaf = 3;
  options.max_cells_per_interior = 3;
  Pair p(fixture::build_database(options, {table_t("t", 5), table_t("u", 5), table_t("w", 5)}));
  Lines expected;
  int grown = 0;  // transactions that appended pages
  for (int64_t id = 6; id <= 16; ++id) {
    std::string text(300, static_cast<char>('a' + id % 26));  // three rows fill a leaf
    size_t pages_before = static_cast<uint32_t>(p.db.pages.size());
    ASSERT_TRUE(fixture::append_row(p.db, "t", stored_row(id, id * 10, text)));
    ASSERT_TRUE(fixture::append_row(p.db, "u", stored_row(id, id * 10 + 1, text)));
    if (id == 8) {
      ASSERT_TRUE(fixture::update_row(p.db, "u", stored_row(2, 7, text_of(2))));
    }
    grown += p.db.pages.size() > pages_before;
    Txn t = p.commit();
    expected.push_back(change(t, "t", "insert", id, {}, shown(id, id * 10, text)));
    if (id == 8)
      expected.push_back(
          change(t, "u", "update", 2, shown(2, 20, text_of(2)), shown(2, 7, text_of(2)), {"a"}));
    expected.push_back(change(t, "u", "insert", id, {}, shown(id, id * 10 + 1, text)));
  }
  EXPECT_GE(grown, 3);
  std::string long_text(3000, 'x');
  size_t pages_before = p.db.pages.size();
  ASSERT_TRUE(fixture::append_row(p.db, "u", stored_row(17, 170, long_text)));
  EXPECT_GE(p.db.pages.size(), pages_before + 2);  // its overflow pages
  Txn t = p.commit();
  expected.push_back(change(t, "u", "insert", 17, {}, shown(17, 170, long_text)));
  EXPECT_EQ(p.json({"changes"}), expected);
}

// ---- damage: what cannot be read is unknown, never deleted

// The finding a page that cannot be read makes, up to its detail.
std::string unreadable(int64_t page, const std::string& table, const Txn& t) {
  return "{\"type\":\"finding\",\"kind\":\"unreadable\",\"page\":" + std::to_string(page) +
         ",\"table\":" + (table.empty() ? std::string("null") : "\"" + table + "\"") +
         ",\"commit_frame\":" + std::to_string(t.commit) + ",\"detail\":\"";
}

bool starts_with(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0;
}

// A frame of page `page` whose type byte is `type`, then the page restored.
Txn commit_page_with_type(Pair& p, uint32_t page, uint8_t type) {
  size_t at = page == 1 ? 100 : 0;
  uint8_t sound = p.db.pages[page - 1][at];
  p.db.pages[page - 1][at] = type;
  p.db.written.insert(page);
  Txn t = p.commit();
  p.db.pages[page - 1][at] = sound;
  return t;
}

// A reader's frame of the table's one leaf whose cell pointers all name
// cell 0 (row 1): the cells after it share its bytes, which is damage. Row
// 1 is read once and is as it was; rows 2..5 and the row 6 inserted are not
// read there: neither deleted nor inserted.
TEST(ChangesDamage, CellsSharingBytesInTheNewStateAreUnreadableAndInferNoChange) {
  Pair p(small_database());
  uint32_t leaf = fixture::root_page(p.db, "t");
  ASSERT_TRUE(fixture::insert_row(p.db, "t", stored_row(6, 60, text_of(6))));
  fixture::Bytes& image = p.db.pages[leaf - 1];
  int cells = (image[3] << 8) | image[4];
  ASSERT_EQ(cells, 6);
  uint8_t first[2] = {image[8], image[9]};
  for (int i = 1; i < cells; ++i) {
    image[8 + 2 * i] = first[0];
    image[9 + 2 * i] = first[1];
  }
  Txn t = p.commit();
  int status = 0;
  std::string detail = std::to_string(cells - 1) +
                       " cells share bytes with earlier cells of the page (the first: cell 1 at "
                       "offset " +
                       std::to_string((first[0] << 8) | first[1]) +
                       ", with cell 0); each byte is read once, in the state after the transaction";
  EXPECT_EQ(p.json({"changes"}, true, &status), (Lines{unreadable(leaf, "t", t) + detail + "\"}"}));
  EXPECT_EQ(status, 2);
}

TEST(ChangesDamage, AnUnreadableLeafInTheOldStateInfersNoInsert) {
  Pair p(small_database());
  uint32_t leaf = fixture::root_page(p.db, "t");
  // The database file's copy of the table's one leaf is no b-tree page.
  Database sound = p.db;
  p.db.pages[leaf - 1][0] = 0x07;
  p.checkpoint();
  p.db = sound;
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  Txn t = p.commit();
  int status = 0;
  Lines lines = p.json({"changes"}, true, &status);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0], unreadable(leaf, "t", t))) << lines[0];
  EXPECT_NE(lines[0].find("before"), std::string::npos) << lines[0];
  EXPECT_EQ(status, 2);
  test::RunResult text = p.run({"changes"});
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out.find(" insert "), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("page " + std::to_string(leaf) + " of table t cannot be read"),
            std::string::npos)
      << text.err;
  // history= reads the same history: the finding, and no version made up.
  Lines versions = p.json({"history=t:3"}, true, &status);
  EXPECT_EQ(status, 2);
  ASSERT_FALSE(versions.empty());
  for (const std::string& line : versions)
    EXPECT_EQ(line.find("\"op\":\"insert\""), std::string::npos) << line;
}

TEST(ChangesDamage, AnUnreadableSchemaPageIsNoDropAndNoCreate) {
  Pair p(small_database());
  Txn damaged = commit_page_with_type(p, 1, 0x00);
  // Mended with another change counter: the database file then holds no
  // copy of page 1 that the log has.
  fixture::put_be32(p.db.pages[0], 24, 2);
  p.db.written.insert(1);
  Txn mended = p.commit();
  int status = 0;
  Lines lines = p.json({"changes"}, true, &status);
  // No schema line, no row: page 1 unreadable after the first transaction
  // and before the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(starts_with(lines[0], unreadable(1, "", damaged))) << lines[0];
  EXPECT_NE(lines[0].find("after"), std::string::npos) << lines[0];
  EXPECT_TRUE(starts_with(lines[1], unreadable(1, "", mended))) << lines[1];
  EXPECT_NE(lines[1].find("before"), std::string::npos) << lines[1];
  EXPECT_EQ(status, 2);
  // CSV keeps its rows on standard output and says it on standard error.
  test::RunResult csv = p.run({"--csv", "changes=t"});
  EXPECT_EQ(csv.status, 2);
  EXPECT_EQ(csv.out,
            "commit_frame,first_frame,state,op,rowid,old.id,old.a,old.b,new.id,new.a,new.b\r\n");
  EXPECT_NE(csv.err.find("page 1 of the schema table cannot be read"), std::string::npos)
      << csv.err;
}

// No state's schema can be read: history= cannot find the table, and says
// why beside the tables it could read.
TEST(ChangesDamage, AnUnreadableSchemaSaysWhyATableIsNotFound) {
  Pair p(small_database());
  Database sound = p.db;
  p.db.pages[0][100] = 0;
  p.checkpoint();
  p.db = sound;
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  p.commit();
  int status = 0;
  std::string err;
  EXPECT_TRUE(p.json({"history=t:2"}, true, &status, &err).empty());
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("the tables are: none; the schema table could not be read whole (page 1)"),
            std::string::npos)
      << err;
}

TEST(ChangesDamage, ATreeThatLoopsBackIsNoDeletion) {
  DatabaseOptions options;
  options.page_size = 1024;
  Pair p(fixture::build_database(options, {table_t("t", 9, 3)}));
  uint32_t root = fixture::root_page(p.db, "t");
  ASSERT_EQ(fixture::page_info(p.db, root).role, fixture::PageRole::table_interior);
  // The root's right child made the root itself.
  fixture::put_be32(p.db.pages[root - 1], 8, root);
  p.db.written.insert(root);
  Txn looped = p.commit();
  int status = 0;
  Lines lines = p.json({"changes"}, true, &status);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0], unreadable(root, "t", looped))) << lines[0];
  EXPECT_NE(lines[0].find("after"), std::string::npos) << lines[0];
  EXPECT_EQ(status, 2);
}

// ---- history

TEST(History, TheDatabaseVersionThenEachAppliedChange) {
  // Row 2 is changed, left alone and then deleted. The middle transaction rewrites the leaf that
  // holds it, but a page with the same row content gives no new version.
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  Txn first = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(3, 31, text_of(3))));
  p.commit();  // row 2 untouched
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 2));
  // Because the transaction is a single page, its only frame is also its commit frame, which is
  // why version() is given the same number twice below.
  Txn third = p.commit();
  // Each transaction here writes the table's one leaf, and only it.
  EXPECT_EQ(p.json({"history=t:2"}),
            (Lines{version("t", 2, 0, 0, "applied", nullptr, shown(2, 20, text_of(2))),
                   version("t", 2, first.commit, first.commit, "applied", "update",
                           shown(2, 21, text_of(2))),
                   version("t", 2, third.commit, third.commit, "applied", "delete", {})}));
}

// A database file that already holds the log's last state is no start:
// its version is shown as of the commit it holds, and with --end before
// that commit, after the history shown, marked newer than it.
TEST(History, ADatabaseFileHoldingALaterStateIsNotListedFirst) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 11, text_of(1))));
  Txn first = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 12, text_of(1))));
  Txn second = p.commit();
  p.checkpoint();
  std::string values = json(shown(1, 12, text_of(1)));
  auto file_version = [&](const std::string& commit, const char* state) {
    return "{\"type\":\"row_version\",\"table\":\"t\",\"rowid\":1,\"key\":null,\"frame\":null,"
           "\"commit_frame\":" +
           commit + ",\"state\":\"" + state + "\",\"op\":null,\"values\":" + values + "}";
  };
  // The first transaction's old state comes from a file that holds a later
  // one: unknown, so no version. The second's comes from the first's frame:
  // its update is known, and the file's version, the state of commit 2, is
  // the same and not repeated.
  EXPECT_EQ(p.json({"history=t:1"}), (Lines{version("t", 1, second.commit, second.commit, "applied",
                                                    "update", shown(1, 12, text_of(1)))}));
  EXPECT_EQ(p.json({"--end=" + std::to_string(first.commit), "history=t:1"}),
            (Lines{file_version("null", "newer")}));
  test::RunResult text = p.run({"--end=" + std::to_string(first.commit), "history=t:1"});
  EXPECT_NE(text.out.find("  database file (newer than the state shown): 1, 12, "),
            std::string::npos)
      << text.out;
}

TEST(History, VersionsOutsideTheAppliedHistoryCarryTheirFramesState) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(4, 41, text_of(4))));
  Txn applied = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(4, 42, text_of(4))));
  Txn tail = p.commit(false);
  // The uncommitted version has its own frame but neither a commit frame nor an op, while the
  // applied one before it has both.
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
  // Frame 2 now holds the leaf with a = 12 in row 1, the value the stale version at the end of the
  // test shows.
  Txn old_second = p.commit();
  // The checkpoint copies that state into the database file; after the
  // restart one transaction overwrites frame 1 only, and frame 2 stays from
  // the earlier generation.
  p.checkpoint();
  fixture::restart_log(p.log, 0x31415926);
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(5, 51, text_of(5))));
  Txn now = p.commit();
  // These two checks hold the layout the rest depends on: one frame for each transaction, so the
  // new one covers frame 1 and leaves the old frame 2 intact.
  ASSERT_EQ(now.commit, 1);
  ASSERT_EQ(old_second.commit, 2);
  // The old value 50 comes from the checkpointed file. The stale frame 2 must not enter the
  // comparison, though it still sits in the log after the last commit.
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
  // The first key is given as an integer in a REAL column, so the stored value and the column's
  // type differ; the loop at the end looks it up in both spellings.
  nums.entries = {{fixture::integer_value(1), fixture::text_value("one")},
                  {fixture::real_value(2.5), fixture::text_value("two and a half")}};
  Pair p(fixture::build_database(options, {nums, table_kv({{"alice", 1.0}})}));
  ASSERT_TRUE(
      fixture::delete_entry(p.db, "kv", {fixture::text_value("alice"), fixture::real_value(1.0)}));
  Txn t = p.commit();
  // The keyed form of version(): rowid is null, the key is an array, and the state is fixed as
  // applied because no other state occurs in this test.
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
  // The deleted version still names its key, while its values are null.
  EXPECT_EQ(p.json({"history=kv:[\"alice\"]"}),
            (Lines{keyed("kv", {T("alice")}, 0, 0, nullptr, {T("alice"), R(1.0)}),
                   keyed("kv", {T("alice")}, t.commit, t.commit, "delete", {})}));
  // The integer 1 stored in a REAL key reads as 1.0, and 1 and 1.0 name it.
  for (const char* key : {"history=nums:[1]", "history=nums:[1.0]"}) {
    // Only kv was edited, so nums has just the version from the database file, with a null frame
    // and a null op.
    EXPECT_EQ(p.json({key}), (Lines{keyed("nums", {R(1.0)}, 0, 0, nullptr, {R(1.0), T("one")})}))
        << key;
  }
}

// A key of NOCASE or RTRIM text names the row its collation makes equal:
// ASCII letters in any case, trailing spaces or none, in a UTF-8 and in a
// UTF-16 database (the collations compare the text as UTF-8).
TEST(History, AKeyNamesTheRowItsCollationMakesEqual) {
  struct Case {
    const char* key;
    bool found;
  };
  const Case cases[] = {
      {R"(history=nc:["Alice"])", true},  {R"(history=nc:["ALICE"])", true},
      {R"(history=nc:["alice"])", true},  {R"(history=nc:["alice "])", false},
      {R"(history=rt:["bob"])", true},    {R"(history=rt:["bob   "])", true},
      {R"(history=rt:[" bob"])", false},  {R"(history=rt:["BOB"])", false},
      {R"(history=bin:["Carol"])", true}, {R"(history=bin:["carol"])", false},
  };
  for (uint32_t encoding : {1u, 2u, 3u}) {
    DatabaseOptions options;
    options.page_size = 1024;
    options.text_encoding = encoding;
    auto keyed = [](const std::string& name, const std::string& sql, const std::string& key) {
      return keyed_table(name, sql, {{fixture::text_value(key), fixture::integer_value(1)}});
    };
    Pair p(fixture::build_database(
        options,
        {keyed("nc", "CREATE TABLE nc(k TEXT COLLATE NOCASE PRIMARY KEY, v) WITHOUT ROWID",
               "Alice"),
         keyed("rt", "CREATE TABLE rt(k TEXT, v, PRIMARY KEY(k COLLATE RTRIM)) WITHOUT ROWID",
               "bob"),
         keyed("bin", "CREATE TABLE bin(k TEXT PRIMARY KEY, v) WITHOUT ROWID", "Carol"),
         table_t("t", 2)}));
    ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 11, text_of(1))));
    p.commit();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " in text encoding " + std::to_string(encoding));
      Lines lines = p.json({c.key});
      ASSERT_EQ(lines.size(), c.found ? 1u : 0u) << testing::PrintToString(lines);
      if (c.found) {
        EXPECT_NE(lines[0].find(R"("frame":null,"commit_frame":null,"state":"applied")"),
                  std::string::npos)
            << lines[0];
      }
    }
  }
}

// An UPDATE that rewrites a NOCASE key's case moves the entry (the old key
// out, the new one in) in one commit: the row's history, asked for in
// either case, has it updated there, never deleted.
TEST(History, AKeyWhoseCaseChangedIsOneRowUpdated) {
  DatabaseOptions options;
  options.page_size = 1024;
  ObjectPlan nc = keyed_table(
      "nc", "CREATE TABLE nc(k TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER) WITHOUT ROWID",
      {{fixture::text_value("alice"), fixture::integer_value(1)},
       {fixture::text_value("bob"), fixture::integer_value(2)}});
  Pair p(fixture::build_database(options, {nc}));
  ASSERT_TRUE(
      fixture::delete_entry(p.db, "nc", {fixture::text_value("alice"), fixture::integer_value(1)}));
  ASSERT_TRUE(fixture::insert_entry(p.db, "nc",
                                    {fixture::text_value("ALICE"), fixture::integer_value(10)}));
  Txn t = p.commit();
  for (const char* key : {"alice", "ALICE"}) {
    SCOPED_TRACE(key);
    Lines lines = p.json({std::string("history=nc:[\"") + key + "\"]"});
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(
        lines[0].find(R"("frame":null,"commit_frame":null,"state":"applied","op":null,)"
                      R"("values":[{"type":"text","value":"alice"},{"type":"integer","value":1}])"),
        std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(
                  "\"commit_frame\":" + std::to_string(t.commit) +
                  R"(,"state":"applied","op":"update",)"
                  R"("values":[{"type":"text","value":"ALICE"},{"type":"integer","value":10}])"),
              std::string::npos)
        << lines[1];
  }
}

// Several history= words are found in one pass over the log, yet each
// prints in its turn exactly what it prints alone, an error among them
// included; other words between them keep their place.
TEST(History, SeveralWordsPrintEachInItsTurnAsAlone) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(2, 21, text_of(2))));
  p.commit();
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 4));
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 11, text_of(1))));
  p.commit();
  std::vector<std::string> words{"history=t:2", "history=nope:1", "history=t:4",
                                 "changes=t",   "history=t:1",    "history=t:2"};
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::string alone_out, alone_err;
    int alone_status = 0;
    for (const std::string& word : words) {
      std::vector<std::string> args{"walscope", "--json", p.log_path(), "--db=" + p.db_path()};
      if (!json) args.erase(args.begin() + 1);
      args.push_back(word);
      test::RunResult r = test::run_binary(args);
      std::vector<std::string> lines = test::lines_of(r.out);
      for (size_t k = json ? 1 : 2; k < lines.size(); ++k) alone_out += lines[k] + "\n";
      alone_err += r.err;
      alone_status = std::max(alone_status, r.status);
    }
    std::vector<std::string> args{"walscope", "--json", p.log_path(), "--db=" + p.db_path()};
    if (!json) args.erase(args.begin() + 1);
    args.insert(args.end(), words.begin(), words.end());
    test::RunResult all = test::run_binary(args);
    std::vector<std::string> lines = test::lines_of(all.out);
    std::string together;
    for (size_t k = json ? 1 : 2; k < lines.size(); ++k) together += lines[k] + "\n";
    EXPECT_EQ(together, alone_out);
    EXPECT_EQ(all.err, alone_err);
    EXPECT_EQ(all.status, alone_status);
    EXPECT_EQ(all.status, 1);  // the unknown table
  }
}

// A table neither the database file nor the last state holds, created and
// dropped within the log: its row's versions until the drop, which is the
// row's delete. One created in the uncommitted tail has its frame's version.
TEST(History, ARowOfATableDroppedLaterInTheLog) {
  Pair p(small_database(2));
  ASSERT_TRUE(fixture::create_object(p.db, table_t("gone", 2)));
  uint32_t gone_root = fixture::root_page(p.db, "gone");
  ASSERT_EQ(p.db.written, (std::set<uint32_t>{1, gone_root}));
  Txn create = p.commit();  // gone's root, the higher page, is the commit frame
  ASSERT_TRUE(fixture::update_row(p.db, "gone", stored_row(1, 11, text_of(1))));
  ASSERT_EQ(p.db.written, (std::set<uint32_t>{gone_root}));
  Txn update = p.commit();
  ASSERT_TRUE(fixture::drop_object(p.db, "gone"));
  bool root_written = p.db.written.count(gone_root) > 0;
  Txn drop = p.commit();
  ASSERT_TRUE(fixture::update_row(p.db, "t", stored_row(1, 99, text_of(1))));
  p.commit();
  // A delete is read from the old side's page unless the drop rewrote it.
  int delete_frame = root_written ? drop.commit : update.commit;
  EXPECT_EQ(p.json({"history=gone:1"}),
            (Lines{version("gone", 1, create.commit, create.commit, "applied", "insert",
                           shown(1, 10, text_of(1))),
                   version("gone", 1, update.commit, update.commit, "applied", "update",
                           shown(1, 11, text_of(1))),
                   version("gone", 1, delete_frame, drop.commit, "applied", "delete", {})}));
  EXPECT_EQ(p.json({"history=gone:2"}),
            (Lines{version("gone", 2, create.commit, create.commit, "applied", "insert",
                           shown(2, 20, text_of(2))),
                   version("gone", 2, delete_frame, drop.commit, "applied", "delete", {})}));
  test::RunResult text = p.run({"history=gone:1"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("  frame " + std::to_string(delete_frame) + " (commit " +
                          std::to_string(drop.commit) + ") delete\n"),
            std::string::npos)
      << text.out;

  // A schema row of its own: history follows the table's row, not gone's.
  ObjectPlan pending = table_t("pending", 1);
  pending.schema_rowid = 10;
  ASSERT_TRUE(fixture::create_object(p.db, pending));
  uint32_t pending_root = fixture::root_page(p.db, "pending");
  ASSERT_EQ(p.db.written, (std::set<uint32_t>{1, pending_root}));
  Txn tail = p.commit(false);
  EXPECT_EQ(p.json({"history=pending:1"}),
            (Lines{version("pending", 1, tail.first + 1, 0, "uncommitted", nullptr,
                           shown(1, 10, text_of(1)))}));
}

// The engine gives a dropped table's schema row to the next object created.
// A table created there, under another name or again under the dropped
// one's name in a later transaction, is another table: a row's history is of
// one table alone, and the dropped table's ends with its drop.
TEST(History, ATableCreatedOnADroppedTablesSchemaRowIsAnotherTable) {
  struct Case {
    const char* what;
    const char* new_name;
    bool one_transaction;
  };
  const Case cases[] = {
      {"another name, a later transaction", "fresh", false},
      {"another name, the same transaction", "fresh", true},
      {"the same name, a later transaction", "gone", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DatabaseOptions options;
    options.page_size = 1024;
    Database start = fixture::build_database(options, {table_t("t", 2), table_t("gone", 2)});
    uint32_t gone_root = fixture::root_page(start, "gone");
    int64_t gone_row = 2;
    Pair p(start);
    ASSERT_TRUE(fixture::drop_object(p.db, "gone"));
    std::set<uint32_t> drop_pages = p.db.written;
    Txn drop;
    if (!k.one_transaction) drop = p.commit();
    ObjectPlan fresh = table_note(k.new_name);
    fresh.schema_rowid = gone_row;
    ASSERT_TRUE(fixture::create_object(p.db, fresh, true));
    ASSERT_TRUE(fixture::insert_row(p.db, k.new_name, note_row(1, "new one")));
    if (k.one_transaction) drop_pages = p.db.written;
    std::set<uint32_t> insert_pages = p.db.written;
    uint32_t fresh_root = fixture::root_page(p.db, k.new_name);
    Txn insert = p.commit();
    if (k.one_transaction) drop = insert;
    int delete_frame = frame_in(drop, drop_pages, gone_root);
    Lines old_versions{version("gone", 1, 0, 0, "applied", nullptr, shown(1, 10, text_of(1))),
                       version("gone", 1, delete_frame, drop.commit, "applied", "delete", {})};
    EXPECT_EQ(p.json({std::string("history=") + k.new_name + ":1"}),
              (Lines{version(k.new_name, 1, frame_in(insert, insert_pages, fresh_root),
                             insert.commit, "applied", "insert", {I(1), T("new one")})}));
    if (std::string(k.new_name) == "gone")
      EXPECT_EQ(p.json({"--end=" + std::to_string(drop.commit), "history=gone:1"}), old_versions);
    else
      EXPECT_EQ(p.json({"history=gone:1"}), old_versions);
  }
}

// Frames of a restarted log's earlier generation hold the states before the
// database file's: a table the log creates later is not in them, though a
// dropped table's schema row there is its row now, under another name or
// under the dropped table's own.
TEST(History, AnEarlierGenerationsFramesAreNotALaterTablesOnTheSameSchemaRow) {
  for (const char* name : {"fresh", "gone"}) {
    SCOPED_TRACE(name);
    bool same_name = std::string(name) == "gone";
    DatabaseOptions options;
    options.page_size = 1024;
    Pair p(fixture::build_database(options, {table_t("t", 2), table_t("gone", 2)}));
    const int first_generation = 5;  // frame k sets gone's row 1 to a = 10 + k
    for (int k = 1; k <= first_generation; ++k) {
      ASSERT_TRUE(fixture::update_row(p.db, "gone", stored_row(1, 10 + k, text_of(1))));
      ASSERT_EQ(p.commit().commit, k);
    }
    p.checkpoint();
    fixture::restart_log(p.log, 0x31415926);
    ASSERT_TRUE(fixture::drop_object(p.db, "gone"));
    std::set<uint32_t> drop_pages = p.db.written;
    uint32_t gone_root = fixture::root_page(p.db, "gone");
    Txn drop;
    if (same_name) drop = p.commit();  // the same name again is another table only so
    ObjectPlan fresh = table_note(name);
    fresh.schema_rowid = 2;
    ASSERT_TRUE(fixture::create_object(p.db, fresh, true));
    ASSERT_TRUE(fixture::insert_row(p.db, name, note_row(1, "new one")));
    std::set<uint32_t> pages = p.db.written;
    if (!same_name) drop_pages = pages;
    uint32_t root = fixture::root_page(p.db, name);
    Txn now = p.commit();
    if (!same_name) drop = now;
    ASSERT_LT(now.commit, first_generation);
    EXPECT_EQ(p.json({std::string("history=") + name + ":1"}),
              (Lines{version(name, 1, frame_in(now, pages, root), now.commit, "applied", "insert",
                             {I(1), T("new one")})}));
    if (same_name) continue;
    Lines old{version("gone", 1, 0, 0, "applied", nullptr, shown(1, 15, text_of(1))),
              version("gone", 1, frame_in(drop, drop_pages, gone_root), drop.commit, "applied",
                      "delete", {})};
    for (int k = now.commit + 1; k <= first_generation; ++k)
      old.push_back(version("gone", 1, k, 0, "stale", nullptr, shown(1, 10 + k, text_of(1))));
    EXPECT_EQ(p.json({"history=gone:1"}), old);
  }
}

TEST(History, UnknownTablesAndMalformedKeysAreErrors) {
  Pair p(small_database());
  ASSERT_TRUE(fixture::delete_row(p.db, "t", 1));
  p.commit();
  // Pairs a history word with a piece of the message it must cause. The cases are an unknown
  // table, a key that is no number, a missing key, a key array for a table with rowids, and a
  // number of twenty digits, which is beyond the largest 64-bit rowid, 9223372036854775807.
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
    // A refused word must print no versions at all, so that output from a wrong key cannot be
    // taken for an answer.
    EXPECT_TRUE(p.json({c.word}, true, &status, &err).empty()) << c.word;
    EXPECT_EQ(status, 1) << c.word;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.word << ": " << err;
  }
  // Rowids may be negative, and a row that never existed has no versions.
  EXPECT_TRUE(p.json({"history=t:-5"}).empty());
}

}  // namespace
