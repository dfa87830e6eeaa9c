// Files that are not what their place on the command line says: a database
// file given as the log, a log whose header names no page size beside its
// database file.
#include <gtest/gtest.h>

#include "database_builder.h"
#include "support.h"

namespace {

using fixture::Bytes;

fixture::Database one_table_database(int page_size) {
  fixture::DatabaseOptions o;
  o.page_size = page_size;
  fixture::ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT)";
  t.rows.push_back({1, {fixture::null_value(), fixture::text_value("one")}});
  t.rows.push_back({2, {fixture::null_value(), fixture::text_value("two")}});
  return fixture::build_database(o, {t});
}

// The header lines are the log's, as any file's first 32 bytes give them;
// standard error adds what the file is and how to give it.
TEST(DatabaseAsLog, HeaderLinesAsForAnyFileAndANoteSayingHowToGiveIt) {
  test::TempDir dir;
  std::string path = dir.write("app.db", fixture::database_bytes(one_table_database(1024)));
  // Bytes 9..11 of the builder's 16-byte string ("walscope test db") read
  // as the page size: "tes", 0x746573; two pages hold no frame of that size.
  const std::string head = "Pagesize: 7628147\nAvailable pages: 1..0\n";
  const std::string note = "ws: " + path +
                           " is a database file, not a log: give it as --db=" + path +
                           " beside its log\n";
  test::RunResult r = test::run_in_process({"ws", path, "header"});
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.err, note);
  // A real log, and a file that is neither, get no note.
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  fixture::add_frame(log, {1, 1}, fixture::database_page(1024, 1, 1));
  std::string log_path = dir.write("log", log.bytes);
  std::string other = dir.write("other", Bytes(2048, 0x41));
  for (const std::string& p : {log_path, other}) {
    test::RunResult quiet = test::run_in_process({"ws", p, "header"});
    EXPECT_EQ(quiet.err, "") << p;
  }
}

// A log header with a damaged page size lays no frame over the database
// file: the words that can read the database file alone do, with its own
// page size, and say why the log was not used.
TEST(UnusableLogHeader, TableWordsReadTheDatabaseFileAloneAndSayWhy) {
  test::TempDir dir;
  fixture::Database db = one_table_database(1024);
  std::string db_path = dir.write("db", fixture::database_bytes(db));
  fixture::LogOptions options = fixture::recovery_options(1024);
  options.page_size_field = 1000;  // not a power of two
  fixture::Log log = fixture::new_log(options);
  fixture::add_frame(log, {1, 2}, Bytes(1024, 0));
  std::string log_path = dir.write("log", log.bytes);
  const std::string why =
      "the log could not be used (its header's page size field holds 1000, not a power of two "
      "from 512 to 65536); the database file is read alone\n";
  test::RunResult rows = test::run_in_process({"ws", log_path, "--db", db_path, "--csv", "rows=t"});
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_EQ(rows.out, "id,a\r\n1,one\r\n2,two\r\n");
  EXPECT_EQ(rows.err, "ws: rows=t: " + why);
  test::RunResult schema = test::run_in_process({"ws", log_path, "--db=" + db_path, "schema"});
  EXPECT_EQ(schema.status, 0) << schema.err;
  EXPECT_NE(schema.out.find("id, a"), std::string::npos) << schema.out;
  EXPECT_EQ(schema.err, "ws: schema: " + why);
  // Without --db nothing changes: there is nothing to read alone.
  test::RunResult alone = test::run_in_process({"ws", log_path, "rows=t"});
  EXPECT_EQ(alone.err.find("could not be used"), std::string::npos);
  EXPECT_EQ(alone.status, 1);
}

// ---- a database file that is another database's

fixture::ObjectPlan table_named(const std::string& name, const std::string& columns,
                                int64_t schema_rowid = 0) {
  fixture::ObjectPlan t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(" + columns + ")";
  t.schema_rowid = schema_rowid;
  t.rows.push_back({1, {fixture::integer_value(1), fixture::text_value("x")}});
  return t;
}

fixture::Database database_of(const std::vector<fixture::ObjectPlan>& objects,
                              fixture::DatabaseOptions o = {}) {
  o.page_size = 1024;
  return fixture::build_database(o, objects);
}

// The log's page 1 is `log_db`'s; the --db file is `file_db`. The
// database-file words run on the pair; what standard error says is returned.
// Frames of `also` (pages of log_db) come before page 1's.
test::RunResult run_pair(const fixture::Database& file_db, const fixture::Database& log_db,
                         const std::vector<std::string>& options = {},
                         const std::vector<uint32_t>& also = {}) {
  test::TempDir dir;
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  for (uint32_t page : also) fixture::add_frame(log, {page, 0}, log_db.pages[page - 1]);
  fixture::add_frame(log, {1, fixture::page_count(log_db)}, log_db.pages[0]);
  std::vector<std::string> args = {"ws", dir.write("log", log.bytes),
                                   "--db=" + dir.write("db", fixture::database_bytes(file_db))};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("frames");
  return test::run_in_process(args);
}

TEST(DatabaseMismatch, EvidenceOfAnotherDatabaseIsAWarningAndAJsonFinding) {
  const std::string ab = "a INTEGER, b TEXT";
  fixture::Database file = database_of({table_named("orders", ab), table_named("users", ab)});
  fixture::DatabaseOptions utf16, reserved, vacuum;
  utf16.text_encoding = 2;
  reserved.reserved = 8;
  vacuum.auto_vacuum = true;
  const std::string start = "ws: the database file ";
  const struct {
    const char* name;
    fixture::Database log_db;
    std::string detail;  // empty: nothing said
  } cases[] = {
      {"the same database", file, ""},
      {"a table dropped", database_of({table_named("users", ab, 2)}), ""},
      {"a table renamed", database_of({table_named("sales", ab), table_named("users", ab)}), ""},
      {"both renamed", database_of({table_named("sales", ab), table_named("people", ab)}), ""},
      {"other tables",
       database_of({table_named("notes", "title TEXT, body TEXT"),
                    table_named("tags", "tag TEXT, n INTEGER")}),
       "the database file and frame 1's page 1 name no table in common"},
      {"another encoding",
       database_of({table_named("orders", ab), table_named("users", ab)}, utf16),
       "the text encoding (offset 56) is 1 in the database file but 2 in frame 1's page 1"},
      {"other reserved bytes",
       database_of({table_named("orders", ab), table_named("users", ab)}, reserved),
       "the reserved bytes a page (offset 20) is 0 in the database file but 8 in frame 1's page "
       "1"},
      {"auto-vacuum", database_of({table_named("orders", ab), table_named("users", ab)}, vacuum),
       "auto-vacuum (offset 52, nonzero or not) is 0 in the database file but 1 in frame 1's page "
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunResult text = run_pair(file, c.log_db);
    EXPECT_EQ(text.status, 0) << text.err;
    test::RunResult json = run_pair(file, c.log_db, {"--json"});
    std::vector<std::string> lines = test::lines_of(json.out);
    ASSERT_GE(lines.size(), 2u);
    if (c.detail.empty()) {
      EXPECT_EQ(text.err, "");
      EXPECT_EQ(json.out.find("db_mismatch"), std::string::npos);
      continue;
    }
    EXPECT_NE(text.err.find(" may belong to another database: " + c.detail + "\n"),
              std::string::npos)
        << text.err;
    EXPECT_EQ(lines[1], R"({"type":"finding","kind":"db_mismatch","detail":")" + c.detail + "\"}");
  }
}

// A root page that the log's page 1 names and no frame writes is the same
// page in the file: a page of another kind there is another database's. A
// page of the same kind (a dropped table's root left on the freelist) is not.
TEST(DatabaseMismatch, ARootPageOfAnotherKindInTheFile) {
  const std::string ab = "a INTEGER, b TEXT";
  fixture::ObjectPlan index;
  index.kind = fixture::ObjectKind::index;
  index.name = "by_a";
  index.table = "orders";
  index.sql = "CREATE INDEX by_a ON orders(a)";
  index.entries.push_back({fixture::integer_value(1), fixture::integer_value(1)});
  // In the file page 3 is the index's root; in the log's page 1, a table's.
  fixture::Database file = database_of({table_named("orders", ab), index});
  fixture::Database log_db = database_of({table_named("orders", ab), table_named("users", ab)});
  ASSERT_EQ(fixture::root_page(file, "by_a"), 3u);
  ASSERT_EQ(fixture::root_page(log_db, "users"), 3u);
  test::RunResult r = run_pair(file, log_db);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" may belong to another database: page 3, the root of users in the log's "
                       "page 1, is no b-tree page of its kind in the database file, and no frame "
                       "writes it\n"),
            std::string::npos)
      << r.err;
  test::RunResult same = run_pair(log_db, log_db);
  EXPECT_EQ(same.err, "");
  // A frame of page 3 is the page reused: the file's older kind says nothing.
  test::RunResult reused = run_pair(file, log_db, {}, {3});
  EXPECT_EQ(reused.status, 0);
  EXPECT_EQ(reused.err, "");
}

// The header, dumps and unknown arguments never read the database file: a
// --db that is no database beside them is not checked, and the output is
// what it is without --db. A word that reads the file still refuses it.
TEST(DatabaseMismatch, ArgumentsThatReadTheLogAloneLeaveTheDatabaseFileUnchecked) {
  test::TempDir dir;
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  // No page 1 in the log: nothing else can stand for the file's header.
  fixture::add_frame(log, {2, 2}, Bytes(1024, 0));
  std::string path = dir.write("log", log.bytes);
  std::string text = dir.write("notes.txt", fixture::text_bytes(std::string(3000, 'n')));
  for (std::vector<std::string> words :
       {std::vector<std::string>{"header"}, {"1"}, {"1..end"}, {"header", "1", "frobnicate"}}) {
    std::vector<std::string> plain{"ws", path};
    plain.insert(plain.end(), words.begin(), words.end());
    std::vector<std::string> with_db = plain;
    with_db.push_back("--db=" + text);
    test::RunResult expected = test::run_in_process(plain);
    test::RunResult r = test::run_in_process(with_db);
    EXPECT_EQ(r.status, expected.status) << words[0];
    EXPECT_EQ(r.out, expected.out) << words[0];
    EXPECT_EQ(r.err, expected.err) << words[0];
  }
  test::RunResult refused = test::run_in_process({"ws", path, "--db=" + text, "1", "rows=t"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not a database file"), std::string::npos) << refused.err;
}

}  // namespace
