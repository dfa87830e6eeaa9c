// The carve words end to end: databases and logs the builder writes, rows
// freed the way the database engine frees them, and what carve must find
// (and must not report) in every frame and every page of the database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "database_builder.h"
#include "support.h"

namespace {

using fixture::Bytes;
using fixture::Database;
using fixture::DatabaseOptions;
using fixture::ObjectKind;
using fixture::ObjectPlan;
using fixture::Row;

constexpr int kPage = 1024;

std::string letters(int r, size_t size = 20) {
  return std::string(size, static_cast<char>('a' + r % 26));
}

Row row_of(int64_t r, size_t size = 20) {
  return {r,
          {fixture::null_value(), fixture::integer_value(r * 7),
           fixture::text_value(letters(static_cast<int>(r), size))}};
}

ObjectPlan table_t(int rows, const std::string& name = "t") {
  ObjectPlan t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  for (int r = 1; r <= rows; ++r) t.rows.push_back(row_of(r));
  return t;
}

Database build(const std::vector<ObjectPlan>& objects) {
  DatabaseOptions o;
  o.page_size = kPage;
  return fixture::build_database(o, objects);
}

// The JSON values of row r of table t, the alias given or missing.
std::string values_json(int64_t r, bool alias_known, size_t size = 20) {
  std::string alias = alias_known ? R"({"type":"integer","value":)" + std::to_string(r) + "}"
                                  : R"({"type":"null","missing":true})";
  return "[" + alias + R"(,{"type":"integer","value":)" + std::to_string(r * 7) +
         R"(},{"type":"text","value":")" + letters(static_cast<int>(r), size) + "\"}]";
}

struct Pair {
  test::TempDir dir;
  std::string db;
  std::string log;
};

// The database file as it stood before the log, and the log.
void write_pair(Pair& pair, const Database& before, const Bytes& log) {
  pair.db = pair.dir.write("db", fixture::database_bytes(before));
  pair.log = pair.dir.write("log", log);
}

test::RunResult carve(const Pair& pair, std::vector<std::string> words) {
  std::vector<std::string> args{"walscope", pair.log, "--db=" + pair.db};
  args.insert(args.end(), words.begin(), words.end());
  return test::run_in_process(args);
}

std::vector<std::string> carved_lines(const test::RunResult& r) {
  std::vector<std::string> found;
  for (const std::string& line : test::lines_of(r.out))
    if (line.rfind(R"({"type":"carved")", 0) == 0) found.push_back(line);
  return found;
}

std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// Where cell i of a b-tree page (not page 1) starts, from its pointer array.
int cell_at(const Database& db, uint32_t page, int i) {
  const Bytes& p = db.pages[page - 1];
  bool leaf = p[0] == fixture::kTableLeaf || p[0] == fixture::kIndexLeaf;
  size_t at = static_cast<size_t>((leaf ? 8 : 12) + 2 * i);
  return (p[at] << 8) | p[at + 1];
}

uint64_t varint_at(const Bytes& p, size_t& at) {
  uint64_t v = 0;
  for (int i = 0; i < 9 && at < p.size(); ++i) {
    uint8_t b = p[at++];
    if (i == 8) return (v << 8) | b;
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return v;
}

// The leaf of `table` holding `rowid`, and where its cell starts.
uint32_t leaf_holding(const Database& db, const std::string& table, int64_t rowid, int& offset) {
  for (uint32_t page = 2; page <= fixture::page_count(db); ++page) {
    const fixture::PageInfo& info = fixture::page_info(db, page);
    if (info.role != fixture::PageRole::table_leaf || info.owner != table) continue;
    const Bytes& p = db.pages[page - 1];
    for (int i = 0; i < ((p[3] << 8) | p[4]); ++i) {
      size_t at = static_cast<size_t>(cell_at(db, page, i));
      varint_at(p, at);
      if (static_cast<int64_t>(varint_at(p, at)) != rowid) continue;
      offset = cell_at(db, page, i);
      return page;
    }
  }
  return 0;
}

std::string location(int frame, uint32_t page, int offset, const std::string& state) {
  std::string f = frame > 0 ? std::to_string(frame) : "null";
  std::string s = state.empty() ? "null" : "\"" + state + "\"";
  return R"({"frame":)" + f + R"(,"page":)" + std::to_string(page) + R"(,"offset":)" +
         std::to_string(offset) + R"(,"state":)" + s + "}";
}

fixture::Log new_log() {
  return fixture::new_log(fixture::recovery_options(kPage));
}

// ---- older versions and freeblocks

// Rows 2 and 3 deleted in the second transaction: the first transaction's
// image of the leaf (superseded) still holds them as cells, the second's in
// its freeblocks, the database file's as cells too.
TEST(CarveOlderVersions, DeletedRowsComeFromTheSupersededImageWithEveryPlace) {
  Database before = build({table_t(6)});
  Database db = before;
  uint32_t leaf = fixture::root_page(db, "t");
  int cell2 = cell_at(db, leaf, 1);
  int cell3 = cell_at(db, leaf, 2);
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::update_row(db, "t", row_of(1)));  // unchanged bytes: nothing written
  ASSERT_TRUE(fixture::insert_row(db, "t", row_of(7)));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));  // frame 1: the leaf
  ASSERT_TRUE(fixture::delete_row(db, "t", 2));
  ASSERT_TRUE(fixture::delete_row(db, "t", 3));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));  // frame 2
  Pair pair;
  write_pair(pair, before, log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = carved_lines(r);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (int row : {2, 3}) {
    int cell = row == 2 ? cell2 : cell3;
    std::string expected = R"({"type":"carved","table":"t","rowid":)" + std::to_string(row) +
                           R"(,"key":null,"values":)" + values_json(row, true) +
                           R"(,"complete":true,"area":"older-version","locations":[)" +
                           location(1, leaf, cell, "superseded") + "," +
                           location(2, leaf, cell, "current") + "," + location(0, leaf, cell, "") +
                           "]}";
    EXPECT_EQ(with(lines, R"("rowid":)" + std::to_string(row) + ",").at(0), expected);
  }
  // Text: one line a record, the best place first.
  test::RunResult text = carve(pair, {"carve"});
  std::vector<std::string> text_lines = test::lines_of(text.out);
  ASSERT_EQ(text_lines.size(), 4u) << text.out;
  EXPECT_EQ(text_lines[2], "t  2  older-version  frame 1 page " + std::to_string(leaf) +
                               " offset " + std::to_string(cell2) +
                               " (superseded) and 2 more  2, 14, \"" + letters(2) + "\"");
}

// Records come in the order of their best copies' sources, the frames in
// order and then the database file, and within one source in the order
// they lie there: row 110's best copy is in frame 1 (its leaf before the
// delete), rows 2 and 5 are in frame 2 in their cells' order, and row 60,
// whose leaf the log holds only after the delete, is in the database file.
// Alike when the database has many more pages than records are found.
void records_follow_their_sources(int other_rows) {
  Database before = build({table_t(120), table_t(other_rows, "u")});
  Database db = before;
  int offset = 0;
  uint32_t leaf_a = leaf_holding(db, "t", 2, offset);
  uint32_t leaf_b = leaf_holding(db, "t", 60, offset);
  uint32_t leaf_c = leaf_holding(db, "t", 110, offset);
  ASSERT_NE(leaf_a, 0u);
  ASSERT_EQ(leaf_holding(db, "t", 5, offset), leaf_a);
  ASSERT_NE(leaf_b, leaf_a);
  ASSERT_NE(leaf_c, leaf_b);
  ASSERT_NE(leaf_c, leaf_a);
  ASSERT_EQ(leaf_holding(db, "t", 111, offset), leaf_c);
  ASSERT_EQ(leaf_holding(db, "t", 3, offset), leaf_a);
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::update_row(db, "t", row_of(111, 21)));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));  // frame 1: leaf C
  ASSERT_TRUE(fixture::update_row(db, "t", row_of(3, 21)));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));  // frame 2: leaf A
  for (int64_t rowid : {110, 5, 2, 60}) ASSERT_TRUE(fixture::delete_row(db, "t", rowid));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  write_pair(pair, before, log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = carved_lines(r);
  auto line_of = [&](int64_t rowid) {
    std::string id = R"("rowid":)" + std::to_string(rowid) + ",";
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(id) != std::string::npos &&
          lines[i].find(values_json(rowid, true)) != std::string::npos)
        return i;
    return lines.size();
  };
  auto first_frame = [&](int64_t rowid) {
    const std::string& line = lines.at(line_of(rowid));
    size_t at = line.find(R"("locations":[{"frame":)");
    return at == std::string::npos ? std::string() : line.substr(at + 22, 4);
  };
  EXPECT_EQ(first_frame(110), "1,\"p");
  EXPECT_EQ(first_frame(2), "2,\"p");
  EXPECT_EQ(first_frame(5), "2,\"p");
  EXPECT_EQ(first_frame(60), "null");
  EXPECT_LT(line_of(110), line_of(2)) << r.out;
  EXPECT_LT(line_of(2), line_of(5)) << r.out;
  EXPECT_LT(line_of(5), line_of(60)) << r.out;
  EXPECT_LT(line_of(60), lines.size()) << r.out;
}

TEST(CarveOrder, RecordsFollowTheSourcesOfTheirBestCopies) {
  for (int other_rows : {0, 2000}) {
    SCOPED_TRACE(other_rows);
    records_follow_their_sources(other_rows);
  }
}

// Rows deleted in place in rowid order in the database file alone: freed
// from high addresses down, each cell joins the block after it, and every
// one of them lost its first 4 bytes (the rowid among them).
TEST(CarveFreeblocks, MergedBlocksGiveEveryRecordWithItsRowidLost) {
  Database db = build({table_t(8)});
  uint32_t leaf = fixture::root_page(db, "t");
  std::vector<int> cells;
  for (int i = 0; i < 8; ++i) cells.push_back(cell_at(db, leaf, i));
  for (int64_t r : {3, 4, 5}) ASSERT_TRUE(fixture::delete_row(db, "t", r));
  Pair pair;
  write_pair(pair, db, {});
  test::RunResult r = carve(pair, {"--json", "carve"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = carved_lines(r);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (int64_t row : {3, 4, 5}) {
    std::string expected = R"({"type":"carved","table":"t","rowid":null,"key":null,"values":)" +
                           values_json(row, false) +
                           R"(,"complete":true,"area":"freeblock","locations":[)" +
                           location(0, leaf, cells[static_cast<size_t>(row - 1)], "") + "]}";
    EXPECT_EQ(with(lines, letters(static_cast<int>(row))).at(0), expected);
  }
  // Live rows are never carved.
  for (int64_t row : {1, 2, 6, 7, 8})
    EXPECT_TRUE(with(lines, letters(static_cast<int>(row))).empty()) << row;
}

// The cell at the start of the content area, freed, moves that start: its
// bytes lie in the gap, whole.
TEST(CarveGap, ACellFreedAtTheContentStartIsInTheGap) {
  Database db = build({table_t(5)});
  uint32_t leaf = fixture::root_page(db, "t");
  int lowest = 4;  // the last cell placed lies lowest
  for (int i = 0; i < 5; ++i)
    if (cell_at(db, leaf, i) < cell_at(db, leaf, lowest)) lowest = i;
  int offset = cell_at(db, leaf, lowest);
  int64_t row = lowest + 1;
  ASSERT_TRUE(fixture::delete_row(db, "t", row));
  const Bytes& page = db.pages[leaf - 1];
  ASSERT_GT((page[5] << 8) | page[6], offset);  // the content start moved past it
  Pair pair;
  write_pair(pair, db, {});
  std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
  ASSERT_EQ(lines.size(), 1u);
  // The cell is whole: its rowid survives.
  EXPECT_EQ(lines[0], R"({"type":"carved","table":"t","rowid":)" + std::to_string(row) +
                          R"(,"key":null,"values":)" + values_json(row, true) +
                          R"(,"complete":true,"area":"gap","locations":[)" +
                          location(0, leaf, offset, "") + "]}");
}

// A short row of u(a NUMERIC, b TEXT, c INTEGER) freed from the middle of
// the leaf: its one-byte payload size and rowid put the freeblock header over
// the header size and a's serial type. a held no bytes (null), which 0 and 1
// would not tell apart: a is reported missing. When a live row differs from
// it in a's type alone, the freed record may be that row: nothing is reported.
TEST(CarveFreeblocks, AValueOfNoBytesWhoseTypeWasLostIsMissing) {
  struct Case {
    const char* what;
    fixture::Value third_a;  // row 3's a
    bool reported;
  };
  const Case cases[] = {
      {"no live row like it", fixture::integer_value(7), true},
      {"a live row it may have been", fixture::integer_value(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectPlan u;
    u.name = "u";
    u.sql = "CREATE TABLE u(a NUMERIC, b TEXT, c INTEGER)";
    u.rows = {
        {1, {fixture::integer_value(5), fixture::text_value("alpha"), fixture::integer_value(301)}},
        {2, {fixture::null_value(), fixture::text_value("bravo"), fixture::integer_value(302)}},
        {3, {c.third_a, fixture::text_value("bravo"), fixture::integer_value(302)}}};
    Database db = build({u});
    uint32_t leaf = fixture::root_page(db, "u");
    int cell = cell_at(db, leaf, 1);
    ASSERT_TRUE(fixture::delete_row(db, "u", 2));
    Pair pair;
    write_pair(pair, db, {});
    std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
    if (!c.reported) {
      EXPECT_TRUE(lines.empty()) << lines.at(0);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        R"({"type":"carved","table":"u","rowid":null,"key":null,"values":[)"
        R"({"type":"null","missing":true},{"type":"text","value":"bravo"},)"
        R"({"type":"integer","value":302}],"complete":true,"area":"freeblock","locations":[)" +
            location(0, leaf, cell, "") + "]}");
    // Text: the missing value as a question mark.
    std::vector<std::string> text = test::lines_of(carve(pair, {"carve"}).out);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back().find("?, \"bravo\", 302"), std::string::npos) << text.back();
  }
}

// Rows written before ALTER TABLE ADD COLUMN keep records of the table's
// earlier column count. Freed, they are carved in that shape when something
// shows the table had it: an older schema (the database file's, before the
// log's ALTER), or live rows as short. The column added is its default.
// With nothing to show it, the short records are not read in the longer
// shape: nothing is reported.
TEST(CarveAddedColumns, RowsFreedFromBeforeAnAddedColumnAreCarvedWithItsDefault) {
  const std::string altered =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT DEFAULT 'none')";
  enum Evidence : uint8_t { older_schema, live_rows, none };
  struct Case {
    const char* what;
    Evidence evidence;
  };
  const Case cases[] = {
      {"the database file's schema before the log's ALTER", older_schema},
      {"live rows written before it", live_rows},
      {"nothing shows the shorter records", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database before = build({table_t(8)});
    Database db = before;
    fixture::Log log = new_log();
    ASSERT_TRUE(fixture::alter_object(db, "t", "t", altered));
    if (c.evidence == older_schema) {
      fixture::add_transaction(log, db, fixture::take_written_pages(db));
    } else {
      fixture::take_written_pages(db);
      before = db;  // the database file has the new schema already
    }
    uint32_t leaf = fixture::root_page(db, "t");
    std::vector<int> cells;
    for (int i = 0; i < 8; ++i) cells.push_back(cell_at(db, leaf, i));
    for (int64_t r : {3, 4, 5}) ASSERT_TRUE(fixture::delete_row(db, "t", r));
    if (c.evidence == none) {
      // Every other row rewritten whole, four values long.
      for (int64_t r : {1, 2, 6, 7, 8}) {
        Row whole = row_of(r);
        whole.values.push_back(fixture::text_value("new"));
        ASSERT_TRUE(fixture::update_row(db, "t", whole));
      }
    }
    if (c.evidence == older_schema) {
      fixture::add_transaction(log, db, fixture::take_written_pages(db));
    } else {
      before = db;
    }
    Pair pair;
    write_pair(pair, before, log.bytes);
    std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
    if (c.evidence == none) {
      for (int64_t r : {3, 4, 5})
        EXPECT_TRUE(with(lines, letters(static_cast<int>(r))).empty()) << r;
      continue;
    }
    ASSERT_EQ(lines.size(), 3u);
    for (int64_t r : {3, 4, 5}) {
      // With the log, the database file's image holds the rows whole (their
      // rowids kept): the freed copies in the log's frame join them.
      bool whole = c.evidence == older_schema;
      std::string v = values_json(r, whole);
      v.pop_back();  // the closing bracket: the added column follows
      v += R"(,{"type":"text","value":"none","default":true}])";
      std::vector<std::string> found = with(lines, letters(static_cast<int>(r)));
      ASSERT_EQ(found.size(), 1u);
      std::string rowid = whole ? std::to_string(r) : "null";
      EXPECT_NE(found[0].find(R"("rowid":)" + rowid + R"(,"key":null,"values":)" + v +
                              R"(,"complete":true)"),
                std::string::npos)
          << found[0];
      int cell = cells[static_cast<size_t>(r - 1)];
      std::string freed_copy =
          whole ? location(2, leaf, cell, "current") : location(0, leaf, cell, "");
      EXPECT_NE(found[0].find(freed_copy), std::string::npos) << found[0];
    }
  }
}

// t(id INTEGER PRIMARY KEY, a INTEGER, x X_TYPE, b TEXT) of rows 1..8 in the
// database file; the log deletes rows 3, 4 and 5, then drops x (the table
// becoming `sql_after`) and so rewrites the other rows without it; `then`
// may add transactions.
bool write_dropped_column_pair(
    Pair& pair, const std::string& x_type, const std::function<fixture::Value(int64_t)>& x_value,
    const std::string& sql_after,
    const std::function<void(Database&, fixture::Log&)>& then = nullptr) {
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, x " + x_type + ", b TEXT)";
  for (int64_t r = 1; r <= 8; ++r)
    t.rows.push_back({r,
                      {fixture::null_value(), fixture::integer_value(r * 7), x_value(r),
                       fixture::text_value(letters(static_cast<int>(r)))}});
  Database before = build({t});
  Database db = before;
  fixture::Log log = new_log();
  for (int64_t r : {3, 4, 5})
    if (!fixture::delete_row(db, "t", r)) return false;
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  if (!fixture::alter_object(db, "t", "t", sql_after)) return false;
  for (int64_t r : {1, 2, 6, 7, 8})
    if (!fixture::update_row(db, "t", row_of(r))) return false;
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  if (then) then(db, log);
  write_pair(pair, before, log.bytes);
  return true;
}

// Rows freed in the table's earlier form are its rows as much as any: when
// its tree cannot be read, whether they are live is unknown too.
TEST(CarveDroppedColumns, RowsFromBeforeADroppedColumnUnderADamagedTreeAreOfUnknownLiveness) {
  Pair pair;
  ASSERT_TRUE(write_dropped_column_pair(
      pair, "REAL", [](int64_t r) { return fixture::integer_value(r); },
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
      [](Database& db, fixture::Log& log) {
        uint32_t root = fixture::root_page(db, "t");
        db.pages[root - 1][0] = 0x07;  // a type byte no page has
        fixture::add_transaction(log, db, {root});
      }));
  test::RunResult r = carve(pair, {"--json", "carve"});
  EXPECT_EQ(r.status, 2) << r.err;
  std::vector<std::string> lines = carved_lines(r);
  for (int64_t row : {3, 4, 5}) {
    SCOPED_TRACE(row);
    std::vector<std::string> found = with(lines, letters(static_cast<int>(row)));
    ASSERT_EQ(found.size(), 1u) << r.out;
    EXPECT_NE(found[0].find(R"({"type":"carved","table":"t","rowid":)" + std::to_string(row) + ","),
              std::string::npos)
        << found[0];
    EXPECT_NE(found[0].find(R"("live":"unknown")"), std::string::npos) << found[0];
  }
}

// Rows freed before ALTER TABLE DROP COLUMN keep the column: their records
// fit no shape of the table as it is now, but the page was the table's in
// the state they were written in, whose schema has the column. They are the
// table's, in that state's columns, its REAL column's integer read as a real
// as rows= reads it.
TEST(CarveDroppedColumns, RowsFreedBeforeAColumnWasDroppedAreTheTablesInItsEarlierShape) {
  Pair pair;
  ASSERT_TRUE(write_dropped_column_pair(
      pair, "REAL", [](int64_t r) { return fixture::integer_value(r); },
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)"));
  std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
  for (int64_t r : {3, 4, 5}) {
    SCOPED_TRACE(r);
    std::vector<std::string> found = with(lines, letters(static_cast<int>(r)));
    ASSERT_EQ(found.size(), 1u);
    std::string n = std::to_string(r);
    EXPECT_NE(found[0].find(R"({"type":"carved","table":"t","rowid":)" + n +
                            R"(,"key":null,"values":[{"type":"integer","value":)" + n +
                            R"(},{"type":"integer","value":)" + std::to_string(r * 7) +
                            R"(},{"type":"real","value":)" + n + R"(.0},{"type":"text","value":")" +
                            letters(static_cast<int>(r)) + R"("}],"complete":true)"),
              std::string::npos)
        << found[0];
  }
}

// carve=TABLE gives the rows freed before a column in the middle was
// dropped too, their values under the table's columns of now by name: the
// dropped column's value has no column there and is left out, a column
// added since is missing. The shape before (id, a, x TEXT, b TEXT) starts
// like the shape after (id, a, b TEXT), as if columns had been added, and
// with c INTEGER added it is as long as the shape after: the names and the
// page's owner at the copy's time decide.
TEST(CarveDroppedColumns, OneTablesCarveGivesItsRowsFromBeforeADroppedColumnInItsColumnsOfNow) {
  struct Case {
    const char* what;
    const char* sql_after;
    bool added;
  };
  const Case cases[] = {
      {"a middle column dropped", "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
       false},
      {"then a column added",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c INTEGER)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Pair pair;
    ASSERT_TRUE(write_dropped_column_pair(
        pair, "TEXT", [](int64_t r) { return fixture::text_value("x" + std::to_string(r)); },
        k.sql_after));
    std::vector<std::string> json = carved_lines(carve(pair, {"--json", "carve=t"}));
    std::vector<std::string> text = test::lines_of(carve(pair, {"carve=t"}).out);
    test::RunResult csv = carve(pair, {"--csv", "carve=t"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    std::vector<std::string> rows = test::lines_of(csv.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], std::string("id,a,b,") + (k.added ? "c," : "") +
                           "rowid,complete,area,frame,page,offset,state\r");
    for (int64_t r : {3, 4, 5}) {
      SCOPED_TRACE(r);
      std::string n = std::to_string(r);
      std::string b = letters(static_cast<int>(r));
      std::vector<std::string> found = with(json, b);
      EXPECT_EQ(found.size(), 1u);
      if (found.size() != 1) continue;
      EXPECT_NE(found[0].find(R"({"type":"carved","table":"t","rowid":)" + n +
                              R"(,"key":null,"values":[{"type":"integer","value":)" + n +
                              R"(},{"type":"integer","value":)" + std::to_string(r * 7) +
                              R"(},{"type":"text","value":")" + b + "\"}" +
                              (k.added ? R"(,{"type":"null","missing":true})" : "") +
                              R"(],"complete":true)"),
                std::string::npos)
          << found[0];
      found = with(text, b);
      EXPECT_EQ(found.size(), 1u);
      if (found.size() != 1) continue;
      std::string values =
          n + ", " + std::to_string(r * 7) + ", \"" + b + "\"" + (k.added ? ", ?" : "");
      EXPECT_EQ(found[0].rfind("t  " + n + "  ", 0), 0u) << found[0];
      EXPECT_EQ(found[0].substr(found[0].size() - std::min(found[0].size(), values.size())), values)
          << found[0];
      found = with(rows, b);
      EXPECT_EQ(found.size(), 1u);
      if (found.size() != 1) continue;
      EXPECT_EQ(found[0].rfind(n + "," + std::to_string(r * 7) + "," + b + "," +
                                   (k.added ? "," : "") + n + ",true,",
                               0),
                0u)
          << found[0];
    }
  }
}

// ---- freelist pages

// A freed page keeps its last b-tree image as a freelist leaf: its cells
// are carved whole, attributed by their shape.
TEST(CarveFreelist, AFreelistLeafKeepsItsCells) {
  fixture::PageOptions leaf_options;
  leaf_options.page_size = kPage;
  std::vector<Bytes> cells;
  for (int64_t r : {40, 41})
    cells.push_back(fixture::table_leaf_cell(r, fixture::record(row_of(r).values), kPage));
  DatabaseOptions o;
  o.page_size = kPage;
  o.freelist.pages = 2;
  o.freelist.images = {Bytes(kPage, 0), fixture::btree_page(leaf_options, cells)};
  Database db = fixture::build_database(o, {table_t(2)});
  uint32_t free_leaf = 0;
  for (uint32_t p = 1; p <= fixture::page_count(db); ++p)
    if (fixture::page_info(db, p).role == fixture::PageRole::freelist_leaf) free_leaf = p;
  ASSERT_NE(free_leaf, 0u);
  Pair pair;
  write_pair(pair, db, {});
  std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    int64_t row = 40 + static_cast<int64_t>(i);
    EXPECT_EQ(with(lines, R"("rowid":)" + std::to_string(row)).at(0),
              R"({"type":"carved","table":"t","rowid":)" + std::to_string(row) +
                  R"(,"key":null,"values":)" + values_json(row, true) +
                  R"(,"complete":true,"area":"freelist","locations":[)" +
                  location(0, free_leaf, cell_at(db, free_leaf, static_cast<int>(i)), "") + "]}");
  }
}

// ---- overflow

// A long row deleted: its overflow pages go to the freelist (the first
// becomes a trunk, its start overwritten), but the database file's pages
// still hold the chain whole.
TEST(CarveOverflow, ADeletedLongRowIsRebuiltFromItsChain) {
  ObjectPlan t = table_t(2);
  t.rows.push_back(row_of(3, 3000));
  Database before = build({t});
  Database db = before;
  int cell = 0;
  uint32_t leaf = leaf_holding(db, "t", 3, cell);
  ASSERT_NE(leaf, 0u);
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::delete_row(db, "t", 3));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  write_pair(pair, before, log.bytes);
  std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
  std::vector<std::string> long_row = with(lines, R"("rowid":3,)");
  ASSERT_EQ(long_row.size(), 1u) << testing::PrintToString(lines);
  std::string expected_start = R"({"type":"carved","table":"t","rowid":3,"key":null,"values":)" +
                               values_json(3, true, 3000) +
                               R"(,"complete":true,"area":"older-version","locations":[)" +
                               location(0, leaf, cell, "");
  EXPECT_EQ(long_row[0].substr(0, expected_start.size()), expected_start);
}

// ---- what must not be reported

void fill_gap(Bytes& page, uint32_t seed, bool zero) {
  int count = (page[3] << 8) | page[4];
  int from = 8 + 2 * count;
  int to = (page[5] << 8) | page[6];
  for (int i = from; i < to; ++i) {
    seed = seed * 1103515245u + 12345u;
    page[static_cast<size_t>(i)] = zero ? 0 : static_cast<uint8_t>(seed >> 16);
  }
}

TEST(CarveNothing, RandomBytesZeroedSpaceAndLiveRowsGiveNothing) {
  struct Case {
    const char* name;
    bool zero;
    bool delete_then_zero;
  } cases[] = {{"random gap", false, false},
               {"zeroed gap", true, false},
               {"zeroed freed cells", true, true}};
  for (const Case& c : cases) {
    Database db = build({table_t(6)});
    uint32_t leaf = fixture::root_page(db, "t");
    Bytes& page = db.pages[leaf - 1];
    if (c.delete_then_zero) {
      std::vector<int> cells{cell_at(db, leaf, 1), cell_at(db, leaf, 2)};
      ASSERT_TRUE(fixture::delete_row(db, "t", 2));
      ASSERT_TRUE(fixture::delete_row(db, "t", 3));
      // Freed bytes zeroed past each freeblock header, as a database that
      // zeroes freed space does.
      for (int b = (page[1] << 8) | page[2]; b != 0; b = (page[b] << 8) | page[b + 1]) {
        int size = (page[b + 2] << 8) | page[b + 3];
        std::fill(page.begin() + b + 4, page.begin() + b + size, 0);
      }
    } else {
      fill_gap(page, 7, c.zero);
    }
    Pair pair;
    write_pair(pair, db, {});
    test::RunResult r = carve(pair, {"--json", "carve"});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_TRUE(carved_lines(r).empty()) << c.name << "\n" << r.out;
  }
}

// A freed cell whose end a later insert took: reported with what survives
// and complete false.
TEST(CarveCut, ARecordCutByALaterWriteIsIncomplete) {
  // Rowid and payload size take two bytes each: the freeblock header
  // overwrites them alone, and the record header survives.
  // A cell placed after it keeps the freed one off the content start.
  ObjectPlan t = table_t(2);
  t.rows.push_back(row_of(200, 200));
  t.rows.push_back(row_of(250));
  Database db = build({t});
  int cell = 0;
  uint32_t leaf = leaf_holding(db, "t", 200, cell);
  ASSERT_NE(leaf, 0u);
  ASSERT_TRUE(fixture::delete_row(db, "t", 200));
  ASSERT_TRUE(fixture::insert_row(db, "t", row_of(300, 60)));  // the end of the free block
  int new_cell = 0;
  ASSERT_EQ(leaf_holding(db, "t", 300, new_cell), leaf);
  ASSERT_GT(new_cell, cell + 40);
  Pair pair;
  write_pair(pair, db, {});
  std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("complete":false)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"({"type":"integer","value":1400})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(letters(200, 20)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(location(0, leaf, cell, "")), std::string::npos) << lines[0];
}

// A page the engine rebuilds (cells moved to a sibling, or the page
// defragmented) has its cells written again from the page's end; between
// its pointer array and the new content start the old image's bytes stay
// at their old offsets: whole cells, no freeblock header over them, and one
// cut where the new content begins. A deleted row's cell there is carved
// whole, or incomplete when cut; a copy of a row still live is not.
TEST(CarveGap, OldCellsARebuildLeavesInTheGapAreCarvedUnlessLive) {
  auto size_of = [](int64_t r) -> size_t { return r == 2 ? 30 : r == 5 ? 25 : 20; };
  ObjectPlan t = table_t(0);
  for (int64_t r = 1; r <= 8; ++r) t.rows.push_back(row_of(r, size_of(r)));
  Database db = build({t});
  uint32_t leaf = fixture::root_page(db, "t");
  const Bytes old = db.pages[leaf - 1];
  auto cell_of = [&](int64_t r) {
    Row row = row_of(r, size_of(r));
    return fixture::table_leaf_cell(r, fixture::record(row.values), kPage);
  };
  // Cells of 27 bytes (payload size, rowid, a 4-byte header, 1 + 20 bytes
  // of values), row 2's 37 and row 5's 32, placed from the end in rowid order.
  std::vector<int> old_offset{0};
  for (int i = 0; i < 8; ++i) old_offset.push_back(cell_at(db, leaf, i));
  ASSERT_EQ(old_offset, (std::vector<int>{0, 997, 960, 933, 906, 874, 847, 820, 793}));
  struct Case {
    const char* what;
    std::vector<int64_t> kept;
    int content_start;           // 1024 less the kept cells
    std::vector<int64_t> whole;  // deleted rows whose old cell lies in the gap whole
    int64_t cut;                 // a deleted row's cell the new content start cuts, or 0
    size_t cut_letters;          // of its text, left in the gap
  };
  const Case cases[] = {
      // The gap ends at 928, 22 bytes into row 4's old cell (906): its
      // prefix, header and integer, and 15 of its 20 letters. Row 5's old
      // cell (874..906) is whole, a copy of the row still live.
      {"rows 1, 2 and 5 kept", {1, 2, 5}, 928, {6, 7, 8}, 4, 15},
      // The gap ends at 901, inside row 5's old cell (874..906): a cut copy
      // of a live row. Row 8's old cell (793..820) is a whole copy of one.
      {"rows 1, 2, 5 and 8 kept", {1, 2, 5, 8}, 901, {6, 7}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> cells;
    for (int64_t r : c.kept) cells.push_back(cell_of(r));
    Bytes rebuilt = fixture::btree_page({kPage, fixture::kTableLeaf, 0, 0, {}}, cells);
    int content = (rebuilt[5] << 8) | rebuilt[6];
    ASSERT_EQ(content, c.content_start);
    size_t pointers_end = 8 + 2 * c.kept.size();
    std::copy(old.begin() + static_cast<long>(pointers_end), old.begin() + content,
              rebuilt.begin() + static_cast<long>(pointers_end));
    Database after = db;
    after.pages[leaf - 1] = rebuilt;
    Pair pair;
    write_pair(pair, after, {});
    std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
    EXPECT_EQ(lines.size(), c.whole.size() + (c.cut ? 1 : 0)) << testing::PrintToString(lines);
    for (int64_t r : c.whole) {
      std::vector<std::string> found = with(lines, R"("rowid":)" + std::to_string(r) + ",");
      ASSERT_EQ(found.size(), 1u) << r;
      EXPECT_EQ(found[0], R"({"type":"carved","table":"t","rowid":)" + std::to_string(r) +
                              R"(,"key":null,"values":)" + values_json(r, true, size_of(r)) +
                              R"(,"complete":true,"area":"gap","locations":[)" +
                              location(0, leaf, old_offset[static_cast<size_t>(r)], "") + "]}");
    }
    if (c.cut == 0) continue;
    std::vector<std::string> found = with(lines, R"("rowid":)" + std::to_string(c.cut) + ",");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find(R"({"type":"integer","value":)" + std::to_string(c.cut * 7) + "}"),
              std::string::npos)
        << found[0];
    EXPECT_NE(found[0].find(R"({"type":"text","value":")" +
                            letters(static_cast<int>(c.cut), c.cut_letters) + "\""),
              std::string::npos)
        << found[0];
    EXPECT_NE(found[0].find(R"("complete":false,"area":"gap","locations":[)" +
                            location(0, leaf, old_offset[static_cast<size_t>(c.cut)], "") + "]"),
              std::string::npos)
        << found[0];
  }
}

// ---- bytes another copy of the page shows to be a cell's

// A table whose last column is a blob: a row's tail overwritten reads as
// any other bytes there.
ObjectPlan table_b(int rows) {
  ObjectPlan t;
  t.name = "b";
  t.sql = "CREATE TABLE b(id INTEGER PRIMARY KEY, a INTEGER, v BLOB)";
  for (int r = 1; r <= rows; ++r) {
    Bytes blob(16);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(0x90 + r * 16 + i);
    t.rows.push_back(
        {r, {fixture::null_value(), fixture::integer_value(r * 7), fixture::blob_value(blob)}});
  }
  return t;
}

// The page rewritten as a table interior page whose one cell, `size`
// bytes at `cell`, names page `child` (its key a varint of the rest of
// the bytes), page `right` after it; its other bytes stay as they were.
void make_interior(Bytes& page, int cell, int size, uint32_t child, uint32_t right) {
  page[0] = fixture::kTableInterior;
  fixture::put_be16(page, 1, 0);
  fixture::put_be16(page, 3, 1);
  fixture::put_be16(page, 5, static_cast<uint32_t>(cell));
  page[7] = 0;
  fixture::put_be32(page, 8, right);
  fixture::put_be16(page, 12, static_cast<uint32_t>(cell));
  fixture::put_be32(page, static_cast<size_t>(cell), child);
  for (int i = 4; i < size - 1; ++i) page[static_cast<size_t>(cell + i)] = 0x81;
  page[static_cast<size_t>(cell + size - 1)] = 0x01;
}

// The page as an empty leaf: no cell, the content start at its end, its
// other bytes as they were.
void make_empty_leaf(Bytes& page) {
  page[0] = fixture::kTableLeaf;
  fixture::put_be16(page, 1, 0);
  fixture::put_be16(page, 3, 0);
  fixture::put_be16(page, 5, static_cast<uint32_t>(page.size()) & 0xffff);
  page[7] = 0;
}

// An interior cell an earlier copy of the page held over the tail of row 1
// (the first row written, at the page's end): where a later copy's free
// space still holds its bytes, row 1 read across them is cut there, and is
// reported whole once, as the database file holds it.
//  - The root leaf splits (the root becomes an interior page, its one cell
//    at the page's end), then the tree shrinks back to an empty leaf that
//    keeps those bytes.
//  - The interior cell is thirteen bytes long (its key takes nine), three
//    bytes short of the page's end, and freed: a freeblock header over its
//    first four bytes, left inside when row 1 is freed and the two blocks
//    merge.
TEST(CarveClaims, BytesAnEarlierCopyHeldAsAnotherCellAreNotTheRecords) {
  struct Case {
    const char* what;
    int cell_size;  // the interior cell's
    int short_of_end;
    bool freed;  // row 1 and the cell freed (else the page an empty leaf)
  };
  const Case cases[] = {{"the page an empty leaf", 5, 0, false},
                        {"the cell freed, then row 1", 13, 3, true}};
  for (const Case& c : cases) {
    Database before = build({table_b(3)});
    Database db = before;
    uint32_t leaf = fixture::root_page(db, "b");
    Bytes& page = db.pages[leaf - 1];
    int row1 = cell_at(db, leaf, 0);
    int cell = kPage - c.short_of_end - c.cell_size;
    // Row 1, written first, ends at the page's end, over the cell's place.
    ASSERT_GT(row1, cell_at(db, leaf, 1)) << c.what;
    ASSERT_LT(row1, cell) << c.what;
    fixture::Log log = new_log();
    make_interior(page, cell, c.cell_size, 9, 10);
    fixture::add_transaction(log, db, {leaf});
    make_empty_leaf(page);
    if (c.freed) {
      // One freeblock from row 1 to the page's end, the cell's own stale inside.
      fixture::put_be16(page, 1, static_cast<uint32_t>(row1));
      fixture::put_be16(page, 5, static_cast<uint32_t>(row1));
      fixture::put_be16(page, static_cast<size_t>(row1), 0);
      fixture::put_be16(page, static_cast<size_t>(row1 + 2), static_cast<uint32_t>(kPage - row1));
      fixture::put_be16(page, static_cast<size_t>(cell), 0);
      fixture::put_be16(page, static_cast<size_t>(cell + 2), static_cast<uint32_t>(c.cell_size));
    }
    fixture::add_transaction(log, db, {leaf});
    Pair pair;
    write_pair(pair, before, log.bytes);
    test::RunResult r = carve(pair, {"--json", "carve"});
    std::vector<std::string> whole = with(carved_lines(r), R"("complete":true)");
    // Row 1's a is 7, its v 0x90 + 16 + i.
    std::vector<std::string> first = with(whole, R"({"type":"integer","value":7})");
    ASSERT_EQ(first.size(), 1u) << c.what << "\n" << r.out;
    EXPECT_NE(first[0].find(R"("rowid":1,)"), std::string::npos) << c.what << first[0];
    EXPECT_NE(first[0].find(R"({"type":"blob","hex":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"})"),
              std::string::npos)
        << c.what << first[0];
  }
}

// Row 3 of m(body TEXT, id INTEGER PRIMARY KEY) deleted, and a short row
// inserted into the end of its freed block: the block, shorter now, reads
// as a record whose body (the text whose serial type the freeblock header
// took) runs to the block's end, 23 letters of row 3's 30. The frame before
// holds row 3's cell where the block starts, 7 bytes longer: the reading is
// those bytes cut short, not a row of its own.
TEST(CarveClaims, AShorterReadingWhereAnEarlierCopyHeldACellIsNotReported) {
  ObjectPlan m;
  m.name = "m";
  m.sql = "CREATE TABLE m(body TEXT, id INTEGER PRIMARY KEY)";
  auto row = [](int64_t r, size_t size) -> Row {
    return {r, {fixture::text_value(letters(static_cast<int>(r), size)), fixture::null_value()}};
  };
  for (int r = 1; r <= 5; ++r) m.rows.push_back(row(r, 30));
  Database before = build({m});
  Database db = before;
  uint32_t leaf = fixture::root_page(db, "m");
  int row3 = cell_at(db, leaf, 2);
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::insert_row(db, "m", row(6, 30)));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));  // row 3 live
  ASSERT_TRUE(fixture::delete_row(db, "m", 3));
  ASSERT_TRUE(fixture::insert_row(db, "m", row(7, 2)));  // 7 bytes from the block's end
  int row7 = 0;
  ASSERT_EQ(leaf_holding(db, "m", 7, row7), leaf);
  ASSERT_EQ(row7, row3 + 35 - 7);
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  write_pair(pair, before, log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  std::vector<std::string> lines = carved_lines(r);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_NE(lines[0].find(R"("rowid":3,)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(letters(3, 30)), std::string::npos) << lines[0];
  EXPECT_TRUE(with(lines, "\"" + letters(3, 23) + "\"").empty()) << r.out;
}

// ---- WITHOUT ROWID tables

// A WITHOUT ROWID record under 128 bytes loses its header size and first
// two serial types to the freeblock header. Freed from the low end of the
// second leaf, its key lies below every live key of the page: the root's
// separator before the leaf bounds it, and the key holds the split.
TEST(CarveWithoutRowid, ARecordFreedAtTheEndOfALeafIsBoundByTheParentsSeparator) {
  ObjectPlan w;
  w.kind = ObjectKind::without_rowid;
  w.name = "w";
  w.sql = "CREATE TABLE w(k INTEGER PRIMARY KEY, n INTEGER, r REAL) WITHOUT ROWID";
  auto entry = [](int64_t k) {
    return std::vector<fixture::Value>{fixture::integer_value(k),
                                       fixture::integer_value(-42692962633436 + k),
                                       fixture::real_value(2.5 + static_cast<double>(k))};
  };
  for (int64_t k = 1; k <= 90; ++k) w.entries.push_back(entry(k));
  Database db = build({w});
  uint32_t root = fixture::root_page(db, "w");
  const Bytes& top = db.pages[root - 1];
  ASSERT_EQ(top[0], fixture::kIndexInterior);
  // The first separator's key: one byte after the payload size, header
  // size and first serial type (a one-byte integer).
  size_t cell = static_cast<size_t>((top[12] << 8) | top[13]);
  ASSERT_EQ(top[cell + 6], 1);
  int64_t separator = top[cell + 4 + 1 + top[cell + 5]];
  int64_t freed = separator + 1;  // the second leaf's lowest key
  // The database file holds the freed copy only; the log holds no frame.
  ASSERT_TRUE(fixture::delete_entry(db, "w", entry(freed)));
  fixture::take_written_pages(db);
  Pair pair;
  write_pair(pair, db, new_log().bytes);
  std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
  std::string key = R"({"type":"integer","value":)" + std::to_string(freed) + "}";
  std::string values = "[" + key + R"(,{"type":"integer","value":)" +
                       std::to_string(-42692962633436 + freed) + R"(},{"type":"real","value":)" +
                       std::to_string(static_cast<int>(freed) + 2) + R"(.5}])";
  std::vector<std::string> found = with(lines, R"("key":[)" + key + "]");
  ASSERT_EQ(found.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(found[0].find(R"("values":)" + values + R"(,"complete":true,"area":"freeblock")"),
            std::string::npos)
      << found[0];
}

// Keys below zero on one side of a separator and above it on the other:
// the bounds compare as signed integers, so the freed record at the start
// of the second leaf (its key's and next value's serial types lost) lies
// between the separator and the leaf's live keys.
TEST(CarveWithoutRowid, NegativeKeysAreBoundBySignedSeparators) {
  ObjectPlan w;
  w.kind = ObjectKind::without_rowid;
  w.name = "w";
  w.sql = "CREATE TABLE w(k INTEGER PRIMARY KEY, n INTEGER, r REAL) WITHOUT ROWID";
  w.max_cells_per_leaf = 30;
  auto entry = [](int64_t k) {
    return std::vector<fixture::Value>{fixture::integer_value(k),
                                       fixture::integer_value(-42692962633436 + k),
                                       fixture::real_value(2.5 + static_cast<double>(k))};
  };
  std::vector<int64_t> keys;
  for (int64_t k = -1031; k <= -1001; ++k) keys.push_back(k);  // the first leaf and the separator
  for (int64_t k = 5; k <= 60; ++k) keys.push_back(k);
  for (int64_t k : keys) w.entries.push_back(entry(k));
  Database db = build({w});
  uint32_t root = fixture::root_page(db, "w");
  const Bytes& top = db.pages[root - 1];
  ASSERT_EQ(top[0], fixture::kIndexInterior);
  // The first separator: a two-byte integer key, below zero.
  size_t cell = static_cast<size_t>((top[12] << 8) | top[13]);
  ASSERT_EQ(top[cell + 6], 2);
  size_t body = cell + 4 + 1 + top[cell + 5];
  auto separator = static_cast<int16_t>((top[body] << 8) | top[body + 1]);
  ASSERT_LT(separator, 0);
  auto next = std::upper_bound(keys.begin(), keys.end(), int64_t{separator});
  ASSERT_NE(next, keys.end());
  int64_t freed = *next;  // the second leaf's lowest key
  ASSERT_GT(freed, 0);
  ASSERT_TRUE(fixture::delete_entry(db, "w", entry(freed)));
  fixture::take_written_pages(db);
  Pair pair;
  write_pair(pair, db, new_log().bytes);
  std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
  std::string key = R"({"type":"integer","value":)" + std::to_string(freed) + "}";
  std::vector<std::string> found = with(lines, R"("key":[)" + key + "]");
  ASSERT_EQ(found.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(found[0].find(R"(,"complete":true,"area":"freeblock")"), std::string::npos) << found[0];
}

// --encoding=utf-16be over a header that says UTF-8: text is read as the
// option says, in live rows (what a freed copy is compared with) and in
// carved records alike.
TEST(CarveEncoding, TheEncodingOptionIsHonoured) {
  DatabaseOptions o;
  o.page_size = kPage;
  o.text_encoding = 3;
  Database db = fixture::build_database(o, {table_t(6)});
  Database before = db;
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::delete_row(db, "t", 4));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Bytes file = fixture::database_bytes(before);
  file[59] = 1;  // the header's text encoding, big-endian at offset 56
  Pair pair;
  pair.db = pair.dir.write("db", file);
  pair.log = pair.dir.write("log", log.bytes);
  test::RunResult r = carve(pair, {"--encoding=utf-16be", "--json", "carve"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = carved_lines(r);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_NE(lines[0].find(R"("rowid":4,"key":null,"values":)" + values_json(4, true)),
            std::string::npos)
      << lines[0];
  // Read as the header says, the same bytes give no such text.
  EXPECT_TRUE(with(carved_lines(carve(pair, {"--json", "carve"})), letters(4)).empty());
}

// ---- schemas and --end

// A table dropped since: its freed page's older image is attributed by the
// schema as of its frame, and its deleted row by its shape.
TEST(CarveDropped, ATableDroppedSinceIsNamedFromTheSchemaAsOfTheFrame) {
  ObjectPlan gone;
  gone.name = "gone";
  gone.sql = "CREATE TABLE gone(x TEXT, y TEXT, z TEXT, w TEXT)";
  for (int64_t r = 1; r <= 3; ++r)
    gone.rows.push_back(
        {r,
         {fixture::text_value("x" + letters(static_cast<int>(r), 8)), fixture::text_value("y"),
          fixture::text_value("z"), fixture::text_value("w")}});
  Database db = build({table_t(2)});
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::create_object(db, gone));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  ASSERT_TRUE(fixture::drop_object(db, "gone"));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  write_pair(pair, build({table_t(2)}), log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  std::vector<std::string> lines = with(carved_lines(r), R"("table":"gone")");
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_NE(lines[0].find(R"("values":[{"type":"text","value":"x)" + letters(1, 8) + "\"}"),
            std::string::npos);
  // carve=gone is refused: only the snapshot's tables can be asked for.
  test::RunResult asked = carve(pair, {"carve=gone"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.err.find("carve=gone: no table of that name; the tables are: t"),
            std::string::npos)
      << asked.err;
}

// A dropped table of the same shape as a live one: its rows fit both, and
// the tree that held their page in the schema as of the frame decides.
TEST(CarveDropped, RowsThatFitTwoTablesGoToTheDroppedTreeThatHeldTheirPage) {
  ObjectPlan twin = table_t(0, "twin");
  for (int64_t r = 101; r <= 103; ++r) twin.rows.push_back(row_of(r));
  Database db = build({table_t(2)});
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::create_object(db, twin));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  ASSERT_TRUE(fixture::drop_object(db, "twin"));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  write_pair(pair, build({table_t(2)}), log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  std::vector<std::string> lines = carved_lines(r);
  ASSERT_EQ(with(lines, R"("table":"twin")").size(), 3u) << r.out;
  EXPECT_TRUE(with(lines, R"("table":null)").empty()) << r.out;
  EXPECT_EQ(with(lines, R"("rowid":102,)").size(), 1u) << r.out;
}

// d(c0 INTEGER, c1 TEXT, c2 TEXT, id INTEGER PRIMARY KEY) loses its row 2
// (c0 is 0, stored in no bytes) to a freeblock, then is dropped: its page,
// on the freelist now, is read by every table's shape. Its freeblock header
// took the header size and c0's serial type. Read by a(id INTEGER PRIMARY
// KEY, ...), the lost type is the alias's null, a guess a table whose alias
// comes first makes: it is no reading of d's row, whose c0 its own page
// (the frame before the drop) reports missing.
TEST(CarveDropped, AHeaderRebuiltByAnotherTablesColumnsReadsNoRowOfTheDroppedTable) {
  ObjectPlan a;
  a.name = "a";
  a.sql = "CREATE TABLE a(id INTEGER PRIMARY KEY, x TEXT, y TEXT, z TEXT)";
  for (int64_t r = 1; r <= 2; ++r)
    a.rows.push_back({r,
                      {fixture::null_value(), fixture::text_value(letters(1, 5)),
                       fixture::text_value(letters(2, 5)), fixture::text_value(letters(3, 5))}});
  ObjectPlan d;
  d.name = "d";
  d.sql = "CREATE TABLE d(c0 INTEGER, c1 TEXT, c2 TEXT, id INTEGER PRIMARY KEY)";
  for (int64_t r = 1; r <= 4; ++r)
    d.rows.push_back(
        {r,
         {fixture::integer_value(r == 2 ? 0 : r * 1000),
          fixture::text_value(letters(static_cast<int>(r) + 4, 12)),
          fixture::text_value(letters(static_cast<int>(r) + 14, 12)), fixture::null_value()}});
  Database before = build({a, d});
  Database db = before;
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::delete_row(db, "d", 2));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  ASSERT_TRUE(fixture::drop_object(db, "d"));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  write_pair(pair, before, log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  std::vector<std::string> row2 = with(carved_lines(r), letters(6, 12));
  ASSERT_FALSE(with(row2, R"("values":[{"type":"null","missing":true},)").empty()) << r.out;
  EXPECT_TRUE(with(row2, R"("values":[{"type":"null"},)").empty()) << r.out;
}

// A dropped table whose columns were added before it was dropped, beside a
// live table whose shape one of its row lengths fits. The page the dropped
// tree held decides for each of its rows, whichever schema shows which
// shape: rows written after the ALTER when the database file's schema is
// the shorter one (the log's frames show the longer), rows written before
// it, freed into a freeblock, when no schema read shows the shorter one.
TEST(CarveDropped, ADroppedTableWithAnAddedColumnKeepsBothRowLengths) {
  const std::string three = "CREATE TABLE gone(x TEXT, y TEXT, z TEXT)";
  const std::string four = "CREATE TABLE gone(x TEXT, y TEXT, z TEXT, w TEXT)";
  auto values_of = [](int64_t r, int n) {
    std::vector<fixture::Value> v;
    for (int k = 0; k < n; ++k)
      v.push_back(fixture::text_value(std::string(1, static_cast<char>('x' + k)) +
                                      letters(static_cast<int>(r), 12)));
    return v;
  };
  auto json_of = [](int64_t r, int n) {
    std::string out = "[";
    for (int k = 0; k < 4; ++k) {
      if (k > 0) out += ",";
      out += k < n ? R"({"type":"text","value":")" + std::string(1, static_cast<char>('x' + k)) +
                         letters(static_cast<int>(r), 12) + "\"}"
                   : R"({"type":"null"})";
    }
    return out + "]";
  };
  enum Written : uint8_t { after_alter, before_alter };
  struct Case {
    const char* what;
    Written written;
    const char* look_alike;  // the live table the rows' length fits
  };
  const Case cases[] = {
      {"a row of four values, the file's schema of three", after_alter,
       "CREATE TABLE other(a TEXT, b TEXT, c TEXT, d TEXT)"},
      {"a freed row of three values, every schema of four", before_alter,
       "CREATE TABLE other(a TEXT, b TEXT, c TEXT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectPlan gone;
    gone.name = "gone";
    gone.sql = three;
    for (int64_t r = 1; r <= 3; ++r) gone.rows.push_back({r, values_of(r, 3)});
    ObjectPlan other;
    other.name = "other";
    other.sql = c.look_alike;
    Database db = build({table_t(2), other, gone});
    fixture::Log log = new_log();
    int64_t wanted = 4;
    Database file = db;
    if (c.written == after_alter) {
      // The log's ALTER and insert.
      ASSERT_TRUE(fixture::alter_object(db, "gone", "gone", four));
      ASSERT_TRUE(fixture::insert_row(db, "gone", {4, values_of(4, 4)}));
      fixture::add_transaction(log, db, fixture::take_written_pages(db));
    } else {
      // The database file has the longer schema and row 2 freed already.
      ASSERT_TRUE(fixture::alter_object(db, "gone", "gone", four));
      ASSERT_TRUE(fixture::delete_row(db, "gone", 2));
      fixture::take_written_pages(db);
      file = db;
      wanted = 2;
    }
    ASSERT_TRUE(fixture::drop_object(db, "gone"));
    fixture::add_transaction(log, db, fixture::take_written_pages(db));
    Pair pair;
    write_pair(pair, file, log.bytes);
    test::RunResult r = carve(pair, {"--json", "carve"});
    std::vector<std::string> lines = carved_lines(r);
    std::vector<std::string> found =
        with(lines, R"(x)" + letters(static_cast<int>(wanted), 12) + "\"");
    ASSERT_EQ(found.size(), 1u) << r.out;
    EXPECT_NE(found[0].find(R"("table":"gone")"), std::string::npos) << found[0];
    EXPECT_NE(found[0].find(R"("values":)" + json_of(wanted, c.written == after_alter ? 4 : 3) +
                            R"(,"complete":true)"),
              std::string::npos)
        << found[0];
    EXPECT_TRUE(with(lines, R"("table":"other")").empty()) << r.out;
  }
}

// With --end the snapshot is the earlier one: rows deleted after it are live
// there, and the later frames are not carved.
TEST(CarveEnd, RowsDeletedAfterTheEndAreLive) {
  Database before = build({table_t(5)});
  Database db = before;
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::insert_row(db, "t", row_of(6)));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  ASSERT_TRUE(fixture::delete_row(db, "t", 4));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  write_pair(pair, before, log.bytes);
  EXPECT_EQ(with(carved_lines(carve(pair, {"--json", "carve"})), letters(4)).size(), 1u);
  EXPECT_TRUE(carved_lines(carve(pair, {"--json", "--end=1", "carve"})).empty());
}

// ---- a copy's owner in its own state

ObjectPlan named_rows(const std::string& name, int rows, const std::string& tag) {
  ObjectPlan t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  for (int64_t r = 1; r <= rows; ++r)
    t.rows.push_back({r,
                      {fixture::null_value(), fixture::integer_value(r * 7),
                       fixture::text_value(tag + letters(static_cast<int>(r), 12))}});
  return t;
}

// Two tables of one shape whose trees trade pages (what auto-vacuum's
// moves and a drop followed by reuse do): the database file and the first
// frame have a's rows on page 2 and b's on page 3, the snapshot b's on 2
// and a's on 3. Each older copy is read by the owner of its own state, so
// a's freed rows are a's, and b's rows, live on the other page, are live.
TEST(CarveOwners, PagesThatChangedTreesAreReadByTheirOwnerThen) {
  Database before = build({named_rows("a", 5, "a-"), named_rows("b", 5, "b-")});
  ASSERT_EQ(fixture::root_page(before, "a"), 2u);
  Database db = before;
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::delete_row(db, "a", 5));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));  // frame 1: page 2
  Database after = build({named_rows("b", 5, "b-"), named_rows("a", 3, "a-")});
  ASSERT_EQ(fixture::root_page(after, "a"), 3u);
  std::vector<uint32_t> moved = fixture::changed_pages(before, after);
  fixture::add_transaction(log, after, moved);
  Pair pair;
  write_pair(pair, before, log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = carved_lines(r);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (int64_t row : {4, 5}) {
    std::vector<std::string> found = with(lines, R"("rowid":)" + std::to_string(row) + ",");
    ASSERT_EQ(found.size(), 1u) << r.out;
    EXPECT_NE(found[0].find(R"("table":"a")"), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("a-" + letters(static_cast<int>(row), 12)), std::string::npos);
  }
}

// Rows appended to a until the file grows by a page, in two transactions:
// the second rewrites page 1 only for its size, yet its new leaf is a's in
// that state. A later transaction gives that page to b (a table of the same
// shape) and a keeps its first rows only: every freed row of a is a's,
// whichever page its older copy lies on.
TEST(CarveOwners, APageATransactionGrewTheFileIntoIsReadByItsOwnerThen) {
  Database before = build({named_rows("a", 5, "a-"), named_rows("b", 5, "b-")});
  Database db = before;
  fixture::Log log = new_log();
  int64_t next = 6;
  auto a_row = [](int64_t r) -> Row {
    return {r,
            {fixture::null_value(), fixture::integer_value(r * 7),
             fixture::text_value("a-" + letters(static_cast<int>(r), 12))}};
  };
  // Appends until the file has one page more, then `extra` rows onto it.
  auto grow_one_page = [&](int extra) {
    uint32_t pages = fixture::page_count(db);
    while (fixture::page_count(db) == pages && next < 1000)
      ASSERT_TRUE(fixture::append_row(db, "a", a_row(next++)));
    for (int i = 0; i < extra; ++i) ASSERT_TRUE(fixture::append_row(db, "a", a_row(next++)));
    fixture::add_transaction(log, db, fixture::take_written_pages(db));
  };
  grow_one_page(0);
  grow_one_page(3);
  uint32_t grown = fixture::page_count(db);
  int offset = 0;
  ASSERT_EQ(leaf_holding(db, "a", next - 1, offset), grown);
  Database after = build({named_rows("b", 200, "b-"), named_rows("a", 5, "a-")});
  ASSERT_GE(fixture::page_count(after), grown);
  ASSERT_EQ(fixture::page_info(after, grown).owner, "b");
  fixture::add_transaction(log, after, fixture::changed_pages(db, after));
  Pair pair;
  write_pair(pair, before, log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = carved_lines(r);
  EXPECT_EQ(with(lines, R"("text","value":"a-)").size(), static_cast<size_t>(next - 6)) << r.out;
  EXPECT_TRUE(with(lines, R"("table":"b")").empty()) << r.out;
  for (int64_t row : {next - 3, next - 1}) {
    std::vector<std::string> found = with(lines, R"("rowid":)" + std::to_string(row) + ",");
    ASSERT_EQ(found.size(), 1u) << r.out;
    EXPECT_NE(found[0].find(R"("table":"a")"), std::string::npos) << found[0];
  }
}

// A WITHOUT ROWID page that a dropped rowid table held before, beside a
// second WITHOUT ROWID table of the same shape: its index-form records are
// never read as the dropped table's rows (fewer columns, padded with nulls).
TEST(CarveOwners, AnIndexPageGivesNoRowsToARowidTableThatHeldItOnce) {
  ObjectPlan gone;
  gone.name = "gone";
  gone.sql = "CREATE TABLE gone(a INTEGER, b INTEGER, c TEXT)";
  for (int64_t r = 1; r <= 4; ++r)
    gone.rows.push_back({r,
                         {fixture::integer_value(r), fixture::integer_value(r * 3),
                          fixture::text_value(letters(static_cast<int>(r)))}});
  auto keyed_table = [](const std::string& name, int64_t base) {
    ObjectPlan w;
    w.kind = ObjectKind::without_rowid;
    w.name = name;
    w.sql = "CREATE TABLE " + name + "(k INTEGER PRIMARY KEY, n INTEGER) WITHOUT ROWID";
    for (int64_t k = 1; k <= 6; ++k)
      w.entries.push_back({fixture::integer_value(k), fixture::integer_value(base + k)});
    return w;
  };
  Database before = build({gone});
  Database after = build({keyed_table("w", 1000), keyed_table("w2", 2000)});
  ASSERT_EQ(fixture::root_page(before, "gone"), fixture::root_page(after, "w"));
  Database db = after;
  ASSERT_TRUE(
      fixture::delete_entry(db, "w", {fixture::integer_value(3), fixture::integer_value(1003)}));
  fixture::take_written_pages(db);
  fixture::Log log = new_log();
  fixture::add_transaction(log, after, fixture::changed_pages(before, after));
  fixture::add_transaction(log, db, fixture::changed_pages(after, db));
  Pair pair;
  write_pair(pair, before, log.bytes);
  std::vector<std::string> lines = carved_lines(carve(pair, {"--json", "carve"}));
  EXPECT_TRUE(
      with(
          lines,
          R"("values":[{"type":"integer","value":1},{"type":"integer","value":1001},{"type":"null"})")
          .empty())
      << testing::PrintToString(lines);
  std::vector<std::string> freed = with(lines, R"({"type":"integer","value":1003})");
  ASSERT_EQ(freed.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(freed[0].find(R"("table":"w")"), std::string::npos) << freed[0];
}

ObjectPlan sized_rows(const std::string& name, int rows, const std::string& tag, size_t size) {
  ObjectPlan t = named_rows(name, 0, tag);
  for (int64_t r = 1; r <= rows; ++r)
    t.rows.push_back({r,
                      {fixture::null_value(), fixture::integer_value(r * 7),
                       fixture::text_value(tag + letters(static_cast<int>(r), size))}});
  return t;
}

// A page reused by another table of the same shape keeps the earlier
// owner's cells in its gap, the new owner's cells written over the end:
// those that are live in the earlier owner are no deleted rows, and the
// others fit both tables, so the page's present owner does not name them
// (here the database file's copy, read by its owner then, does).
TEST(CarveOwners, AReusedPagesGapIsNotGivenToItsPresentOwner) {
  Database before = build({sized_rows("a", 5, "a-", 40), sized_rows("b", 5, "b-", 8)});
  Database after = build({sized_rows("b", 5, "b-", 8), sized_rows("a", 3, "a-", 40)});
  ASSERT_EQ(fixture::root_page(after, "b"), 2u);
  // b's leaf written over a's old one: its header, pointers and cells.
  Bytes reused = before.pages[1];
  const Bytes& fresh = after.pages[1];
  size_t content = static_cast<size_t>((fresh[5] << 8) | fresh[6]);
  size_t pointers_end = 8 + 2 * static_cast<size_t>((fresh[3] << 8) | fresh[4]);
  std::copy(fresh.begin(), fresh.begin() + static_cast<long>(pointers_end), reused.begin());
  std::copy(fresh.begin() + static_cast<long>(content), fresh.end(),
            reused.begin() + static_cast<long>(content));
  after.pages[1] = reused;
  fixture::Log log = new_log();
  fixture::add_transaction(log, after, fixture::changed_pages(before, after));
  Pair pair;
  write_pair(pair, before, log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  std::vector<std::string> lines = carved_lines(r);
  EXPECT_TRUE(with(lines, R"("table":"b")").empty()) << r.out;
  EXPECT_TRUE(with(lines, letters(3, 40)).empty()) << r.out;  // live in a
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (int64_t row : {4, 5}) {
    std::vector<std::string> found = with(lines, letters(static_cast<int>(row), 40));
    ASSERT_EQ(found.size(), 1u) << r.out;
    EXPECT_NE(found[0].find(R"("table":"a","rowid":)" + std::to_string(row) + ","),
              std::string::npos)
        << found[0];
  }
}

// ---- damaged live trees

// Rows 1..150 over several leaves; row 2 (first leaf) and the last row
// deleted, then the last leaf written again damaged (a type byte no page
// has): rows under it may be live, rows elsewhere are not.
TEST(CarveDamage, RecordsUnderAnUnreadablePageAreOfUnknownLiveness) {
  Database before = build({table_t(150)});
  uint32_t root = fixture::root_page(before, "t");
  ASSERT_EQ(before.pages[root - 1][0], fixture::kTableInterior);
  const Bytes& top = before.pages[root - 1];
  uint32_t last_leaf = test::be32_at(top, 8);
  Database db = before;
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::delete_row(db, "t", 2));
  ASSERT_TRUE(fixture::delete_row(db, "t", 150));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  db.pages[last_leaf - 1][0] = 0x07;
  fixture::add_transaction(log, db, {last_leaf});
  int commit_frame = 3;  // two leaves, then the damaged one
  ASSERT_EQ(log.next_frame, commit_frame + 1);
  Pair pair;
  write_pair(pair, before, log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  EXPECT_EQ(r.status, 2) << r.err;
  std::vector<std::string> out = test::lines_of(r.out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[1].substr(0, out[1].find(R"(,"detail":)")),
            R"({"type":"finding","kind":"unreadable","page":)" + std::to_string(last_leaf) +
                R"(,"table":"t","commit_frame":)" + std::to_string(commit_frame));
  EXPECT_NE(out[1].find("wrong-kind"), std::string::npos) << out[1];
  std::vector<std::string> lines = carved_lines(r);
  std::vector<std::string> two = with(lines, R"("rowid":2,)");
  ASSERT_EQ(two.size(), 1u) << r.out;
  EXPECT_EQ(two[0].find(R"("live")"), std::string::npos) << two[0];
  // The last leaf's rows (150 among them) from the database file's copy.
  std::vector<std::string> last = with(lines, R"("rowid":150,)");
  ASSERT_EQ(last.size(), 1u) << r.out;
  EXPECT_NE(last[0].find(R"("complete":true,"live":"unknown","area")"), std::string::npos)
      << last[0];
  EXPECT_EQ(with(lines, R"("live":"unknown")").size(), lines.size() - 1) << r.out;
  // Text: the finding on standard error, the mark at the line's end.
  test::RunResult text = carve(pair, {"carve"});
  EXPECT_EQ(text.status, 2);
  EXPECT_NE(text.err.find("carve: page " + std::to_string(last_leaf) +
                          " of table t could not be read (wrong-kind"),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.out.find(letters(150) + "\"  (live unknown)\n"), std::string::npos) << text.out;
  // CSV: a last column for the damaged table.
  test::RunResult csv = carve(pair, {"--csv", "carve=t"});
  EXPECT_EQ(csv.status, 2);
  std::vector<std::string> rows = test::lines_of(csv.out);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], "id,a,b,rowid,complete,area,frame,page,offset,state,live\r");
  auto last_field = [](const std::string& row) { return row.substr(row.rfind(',')); };
  EXPECT_EQ(last_field(with(rows, "," + letters(2) + ",").at(0)), ",deleted\r");
  EXPECT_EQ(last_field(with(rows, letters(150)).at(0)), ",unknown\r");
}

// A page of the live tree the database file does not reach: its rows are
// unknown too, and the run ends with status 1 as for any missing page.
TEST(CarveDamage, AMissingPageKeepsStatusOne) {
  Database db = build({table_t(150)});
  uint32_t root = fixture::root_page(db, "t");
  uint32_t last_leaf = test::be32_at(db.pages[root - 1], 8);
  ASSERT_EQ(last_leaf, fixture::page_count(db));
  Bytes file = fixture::database_bytes(db);
  file.resize(file.size() - kPage);
  fixture::Log log = new_log();
  ASSERT_TRUE(fixture::delete_row(db, "t", 2));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  Pair pair;
  pair.db = pair.dir.write("db", file);
  pair.log = pair.dir.write("log", log.bytes);
  test::RunResult r = carve(pair, {"--json", "carve"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(R"({"type":"finding","kind":"unreadable","page":)" +
                       std::to_string(last_leaf) + R"(,"table":"t")"),
            std::string::npos)
      << r.out;
  std::vector<std::string> two = with(carved_lines(r), R"("table":"t")");
  ASSERT_EQ(two.size(), 1u) << r.out;
  EXPECT_EQ(two[0].find(R"("live")"), std::string::npos) << two[0];
}

// ---- crafted inputs: a page number or a count that no data backs

// Rows 2 and 3 deleted in frame 2 (as in the first test), then one more
// frame a crafted header gives: what carve finds is the same records.
struct CraftedFrame {
  const char* what;
  fixture::FrameOptions frame;  // page 0: the table's leaf
  bool current_image;           // the leaf's image, else zeros
  size_t places;                // of each deleted row
};

TEST(CarveCrafted, AHugePageNumberOrDatabaseSizeChangesNoRecord) {
  const CraftedFrame cases[] = {
      // A frame naming the last page number there is: a 4-byte change.
      {"page 4294967295, no commit", {4294967295u, 0, true}, false, 3},
      {"page 4294967295, checksum broken", {4294967295u, 0, false}, false, 3},
      // A valid commit of a database of 2^32 - 16 pages, rewriting the leaf:
      // the deleted rows lie in its freeblocks too.
      {"commit of 2^32 - 16 pages", {0, 4294967280u, true}, true, 4},
  };
  for (const CraftedFrame& k : cases) {
    SCOPED_TRACE(k.what);
    Database before = build({table_t(6)});
    Database db = before;
    uint32_t leaf = fixture::root_page(db, "t");
    fixture::Log log = new_log();
    ASSERT_TRUE(fixture::insert_row(db, "t", row_of(7)));
    fixture::add_transaction(log, db, fixture::take_written_pages(db));
    ASSERT_TRUE(fixture::delete_row(db, "t", 2));
    ASSERT_TRUE(fixture::delete_row(db, "t", 3));
    fixture::add_transaction(log, db, fixture::take_written_pages(db));
    fixture::FrameOptions frame = k.frame;
    if (frame.page_number == 0) frame.page_number = leaf;
    Bytes image = k.current_image ? db.pages[leaf - 1] : Bytes(kPage, 0);
    fixture::add_frame(log, frame, image);
    Pair pair;
    write_pair(pair, before, log.bytes);
    test::RunResult r = carve(pair, {"--json", "carve"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = carved_lines(r);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (int row : {2, 3}) {
      std::string line = with(lines, R"("rowid":)" + std::to_string(row) + ",").at(0);
      EXPECT_NE(line.find(R"("values":)" + values_json(row, true) +
                          R"(,"complete":true,"area":"older-version","locations":[{"frame":1,)"),
                std::string::npos)
          << line;
      size_t places = 0;
      for (size_t at = line.find(R"({"frame":)"); at != std::string::npos;
           at = line.find(R"({"frame":)", at + 1))
        ++places;
      EXPECT_EQ(places, k.places) << line;
    }
  }
}

// Rows all holding the same values, deleted in place in the database file:
// each freed cell loses its rowid, and they are one record (one body, no
// rowid) found at every cell. Their copies in the older image keep their
// rowids: a record without its rowid joins the one copy with a rowid, and
// stays apart when several have one.
TEST(CarveCrafted, EqualDeletedRowsStayApartUnlessOneCopyHasARowid) {
  for (int equal : {1, 30}) {
    SCOPED_TRACE(equal);
    ObjectPlan t = table_t(0);
    Row same{0, {fixture::null_value(), fixture::integer_value(7), fixture::text_value("same")}};
    for (int r = 1; r <= equal; ++r) {
      same.rowid = r;
      t.rows.push_back(same);
    }
    t.rows.push_back(row_of(equal + 1));  // one row stays live
    Database before = build({t});
    Database db = before;
    fixture::Log log = new_log();
    for (int r = 1; r <= equal; ++r) ASSERT_TRUE(fixture::delete_row(db, "t", r));
    fixture::add_transaction(log, db, fixture::take_written_pages(db));
    Pair pair;
    write_pair(pair, before, log.bytes);
    test::RunResult r = carve(pair, {"--json", "carve"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = carved_lines(r);
    // Each row's cell in the database file (an older image), with its rowid.
    std::vector<std::string> with_rowid = with(lines, R"(,"area":"older-version",)");
    std::vector<std::string> rowid_lost = with(lines, R"("rowid":null,)");
    if (equal == 1) {
      ASSERT_EQ(lines.size(), 1u) << r.out;
      EXPECT_EQ(with_rowid.size(), 1u) << r.out;
      EXPECT_NE(lines[0].find(R"("frame":1,)"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(R"("frame":null,)"), std::string::npos) << lines[0];
      continue;
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(equal) + 1) << r.out;
    EXPECT_EQ(with_rowid.size(), static_cast<size_t>(equal));
    ASSERT_EQ(rowid_lost.size(), 1u);
    EXPECT_NE(rowid_lost[0].find(R"("area":"freeblock",)"), std::string::npos) << rowid_lost[0];
    size_t places = 0;
    for (size_t at = rowid_lost[0].find(R"({"frame":1,)"); at != std::string::npos;
         at = rowid_lost[0].find(R"({"frame":1,)", at + 1))
      ++places;
    EXPECT_EQ(places, static_cast<size_t>(equal)) << rowid_lost[0];
  }
}

// ---- CSV and the word's forms

TEST(CarveCsv, OneTableWithTheAreaAndTheFirstPlace) {
  Database db = build({table_t(4), table_t(2, "u")});
  uint32_t leaf = fixture::root_page(db, "t");
  int cell = cell_at(db, leaf, 1);
  ASSERT_TRUE(fixture::delete_row(db, "t", 2));
  ASSERT_TRUE(fixture::delete_row(db, "u", 1));
  Pair pair;
  write_pair(pair, db, {});
  test::RunResult r = carve(pair, {"--csv", "carve=T"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "id,a,b,rowid,complete,area,frame,page,offset,state\r\n,14," + letters(2) +
                       ",,true,freeblock,," + std::to_string(leaf) + "," + std::to_string(cell) +
                       ",\r\n");
  // --csv with carve alone (every table) is refused.
  EXPECT_EQ(carve(pair, {"--csv", "carve"}).status, 1);
  test::RunResult unknown = carve(pair, {"carve=nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("carve=nope: no table of that name; the tables are: t, u"),
            std::string::npos);
}

}  // namespace
