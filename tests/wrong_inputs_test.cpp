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

// The header lines are the log's as the Parts give them for these bytes;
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

}  // namespace
