// What the fuzz targets found, each rebuilt from the fixture builder: the
// input that showed the fault, cut down to what it needs.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "database_builder.h"
#include "io/text.h"
#include "support.h"

namespace {

using fixture::Bytes;
using fixture::Database;
using fixture::ObjectPlan;

struct Pair {
  test::TempDir dir;
  std::string log;
  std::string db;
};

void write_pair(Pair& pair, const Database& db, const Bytes& log = {}) {
  pair.db = pair.dir.write("db", fixture::database_bytes(db));
  pair.log = pair.dir.write("log", log);
}

test::RunResult run_words(const Pair& pair, const std::vector<std::string>& words) {
  std::vector<std::string> args{"walscope", pair.log, "--db=" + pair.db};
  args.insert(args.end(), words.begin(), words.end());
  return test::run_in_process(args);
}

// An empty view may carry no data pointer; copying none of it must not
// hand that pointer to memcpy (the sanitizers stop the run if it does).
TEST(FuzzFindings, EmptyTextIsPutWithoutCopying) {
  char buffer[4] = {'x', 'y', 'z', 0};
  EXPECT_EQ(walscope::put_text(buffer, std::string_view()), buffer);
  EXPECT_EQ(walscope::put_text(buffer + 1, std::string_view("", 0)), buffer + 1);
  EXPECT_STREQ(buffer, "xyz");
}

// A real in a JSON row without a default or generated mark: the members
// after its value are the empty view.
TEST(FuzzFindings, JsonRowWithPlainRealValues) {
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, v REAL)";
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
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"type":"row","table":"t","rowid":1,"key":null,"values":[)"
                      R"({"type":"integer","value":1},{"type":"real","value":2.5}]})",
                      R"({"type":"row","table":"t","rowid":2,"key":null,"values":[)"
                      R"({"type":"integer","value":2},{"type":"real","value":-0.25}]})"}));
}

std::vector<std::string> lines_with(const std::string& out, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : test::lines_of(out)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A table leaf cell claiming `payload` bytes: its local part (zeros) and an
// overflow page number of 0, so the chain ends at once.
Bytes cell_claiming(int64_t rowid, uint64_t payload, int page_size) {
  Bytes cell = fixture::varint(payload);
  Bytes id = fixture::varint(static_cast<uint64_t>(rowid));
  cell.insert(cell.end(), id.begin(), id.end());
  int64_t local = fixture::local_size(static_cast<int64_t>(payload), page_size, true);
  cell.insert(cell.end(), static_cast<size_t>(local) + 4, 0);
  return cell;
}

// Two cells whose claimed payload sizes sum past 2^63: the table's payload
// total stops at the largest 64-bit value instead of overflowing.
TEST(FuzzFindings, PayloadClaimsPastTheLargestSumStopThere) {
  constexpr int kPage = 512;
  constexpr uint64_t kClaim = 0x7000000000000000;
  fixture::DatabaseOptions options;
  options.page_size = kPage;
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(a)";
  t.rows.push_back({1, {fixture::integer_value(1)}});
  Database db = fixture::build_database(options, {t});
  uint32_t root = fixture::root_page(db, "t");
  db.pages[root - 1] =
      fixture::btree_page({kPage, fixture::kTableLeaf, 0, 0, {}},
                          {cell_claiming(1, kClaim, kPage), cell_claiming(2, kClaim, kPage)});
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "tables"});
  std::vector<std::string> stats = lines_with(r.out, R"("name":"t")");
  ASSERT_EQ(stats.size(), 1u) << r.out << r.err;
  EXPECT_NE(stats[0].find(R"("entries":2,"payload_bytes":9223372036854775807,)"), std::string::npos)
      << stats[0];
}

}  // namespace

namespace {

// A frame carrying page 2^32 - 16 of a database of 2^32 - 1 pages, beside
// page 1: the walk gives no slot to each page up to it, most of which
// nothing holds; it counts as past the data, and the pages are summed up.
TEST(FuzzFindings, AFrameOfAHugePageNumberNeedsNoSlotPerPage) {
  constexpr int kPage = 512;
  fixture::DatabaseOptions options;
  options.page_size = kPage;
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(a)";
  t.rows.push_back({1, {fixture::integer_value(1)}});
  Database db = fixture::build_database(options, {t});
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  fixture::add_frame(log, {1, 0}, db.pages[0]);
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
  test::RunResult pages = run_words(pair, {"pages"});
  EXPECT_NE(pages.err.find("pages 3 to 4294967295 are missing"), std::string::npos) << pages.err;
}

}  // namespace
