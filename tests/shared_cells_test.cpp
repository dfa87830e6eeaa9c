// Pages whose cells share bytes (pointers naming one cell, overlapping
// cells, overflow chains that meet) and trees whose damage keeps rows from
// being read: each byte is read for one cell, the damage is a finding, and
// rows= ends with status 2 (1 when a page is missing too); schema, pages and
// tables, which describe the damage, keep status 0.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database_builder.h"
#include "decode/tree/btree_walk.h"
#include "opened_database.h"
#include "support.h"
#include "table_pair.h"

namespace {

using fixture::Bytes;
using fixture::Database;
using fixture::DatabaseOptions;
using fixture::ObjectPlan;

constexpr int kPage = 4096;
// A record of 16,857 bytes (5 of header): on 4096-byte pages the least local
// part, 489 bytes, stays on the leaf and four overflow pages hold the rest,
// so three such rows share one leaf.
constexpr size_t kLongText = 16852;

// Table `name`(id, b): row r holds `size` copies of the letter 'a' + r.
ObjectPlan text_rows(const std::string& name, int rows, size_t size) {
  ObjectPlan t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, b TEXT)";
  for (int r = 1; r <= rows; ++r)
    t.rows.push_back({r,
                      {fixture::null_value(),
                       fixture::text_value(std::string(size, static_cast<char>('a' + r)))}});
  return t;
}

Database build(const std::vector<ObjectPlan>& tables, int max_cells_per_leaf = 0) {
  DatabaseOptions o;
  o.page_size = kPage;
  o.max_cells_per_leaf = max_cells_per_leaf;
  return fixture::build_database(o, tables);
}

// Leaf page fields (no page 1 here): the cell count and the pointers.
int cell_count(const Bytes& image) {
  return (image[3] << 8) | image[4];
}
void set_cell_count(Bytes& image, int count) {
  image[3] = static_cast<uint8_t>(count >> 8);
  image[4] = static_cast<uint8_t>(count);
}
int pointer(const Bytes& image, int i) {
  return (image[8 + 2 * i] << 8) | image[9 + 2 * i];
}
void set_pointer(Bytes& image, int i, int offset) {
  image[8 + 2 * i] = static_cast<uint8_t>(offset >> 8);
  image[9 + 2 * i] = static_cast<uint8_t>(offset);
}

// Where row `r` of text_rows(..., kLongText) keeps its overflow link on
// the leaf: after the two varints and the local part.
size_t overflow_link_at(const Bytes& image, int cell, const ObjectPlan& t, int r) {
  int64_t payload = static_cast<int64_t>(fixture::record(t.rows[r - 1].values).size());
  size_t head = fixture::varint(static_cast<uint64_t>(payload)).size() +
                fixture::varint(static_cast<uint64_t>(r)).size();
  return static_cast<size_t>(pointer(image, cell)) + head +
         static_cast<size_t>(fixture::local_payload(payload, kPage, true));
}

using test::lines_with;
using test::Pair;
using test::run_words;
using test::write_pair;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- pointers naming one cell

// One leaf of three long rows whose pointer array is made to name cell 0
// 1,500 times: read once, the page holds one row.
class OneCellNamedOften : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixture::root_page(db_, "t");
    Bytes& leaf = db_.pages[root_ - 1];
    ASSERT_EQ(cell_count(leaf), 3);
    first_ = pointer(leaf, 0);
    set_cell_count(leaf, kNamed);
    for (int i = 0; i < kNamed; ++i) set_pointer(leaf, i, first_);
    ASSERT_LT(8 + 2 * kNamed, first_);  // the pointers end before the cell
  }
  static constexpr int kNamed = 1500;
  Database db_ = build({text_rows("t", 3, kLongText)});
  uint32_t root_ = 0;
  int first_ = 0;
};

TEST_F(OneCellNamedOften, TheWalkCountsItOnceWithOneFinding) {
  test::OpenedDatabase opened(db_);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].kind, walscope::FindingKind::damaged_page);
  EXPECT_EQ(findings[0].page, root_);
  EXPECT_EQ(findings[0].detail,
            "1499 cells share bytes with earlier cells of the page (the first: "
            "cell 1 at offset " +
                std::to_string(first_) + ", with cell 0); each byte is read once");
  EXPECT_EQ(w.stats[1].entries, 1);
  int64_t payload =
      static_cast<int64_t>(fixture::record(text_rows("t", 3, kLongText).rows[0].values).size());
  EXPECT_EQ(w.stats[1].payload_bytes, payload);
}

TEST_F(OneCellNamedOften, RowsPrintsTheRowOnceAndSaysWhatItSkipped) {
  Pair pair;
  write_pair(pair, db_);
  test::RunResult r = run_words(pair, {"--json", "rows=t"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  EXPECT_EQ(lines_with(r.out, R"("type":"row")").size(), 1u);
  EXPECT_EQ(lines_with(r.out, R"("type":"tree_finding")").size(), 1u);
  std::string detail =
      "1499 cells share bytes with earlier cells of the page (the first: cell 1 "
      "at offset " +
      std::to_string(first_) + ", with cell 0); each byte is read once";
  EXPECT_EQ(lines_with(r.out, R"("kind":"unreadable")"),
            std::vector<std::string>{R"({"type":"finding","kind":"unreadable","page":)" +
                                     std::to_string(root_) +
                                     R"(,"table":"t","commit_frame":null,"detail":"1499 cells )"
                                     R"(could not be read: )" +
                                     detail + "\"}"});
  EXPECT_NE(r.err.find("walscope: rows=t: 1499 cells could not be read because of damage"),
            std::string::npos)
      << r.err;
  // What the distinct cell holds, not 1,500 times that.
  EXPECT_LT(r.out.size(), 2 * kLongText);
  test::RunResult text = run_words(pair, {"rows=t"});
  EXPECT_EQ(text.status, 2);
  EXPECT_NE(text.err.find("walscope: rows=t: unreadable: page " + std::to_string(root_) +
                          " of t in the database file: 1499 cells could not be read: " + detail),
            std::string::npos)
      << text.err;
  EXPECT_LT(text.out.size(), 2 * kLongText);
}

TEST_F(OneCellNamedOften, TablesPagesAndSchemaCountTheCellOnce) {
  Pair pair;
  write_pair(pair, db_);
  test::RunResult tables = run_words(pair, {"--json", "tables"});
  EXPECT_EQ(tables.status, 0) << tables.err;
  std::vector<std::string> t = lines_with(tables.out, R"("name":"t")");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].find(R"("entries":1,)"), std::string::npos) << t[0];
  EXPECT_EQ(run_words(pair, {"pages"}).status, 0);
  // The schema table itself is sound.
  EXPECT_EQ(run_words(pair, {"schema"}).status, 0);
}

TEST(SharedCells, ASchemaTableNamingOneCellOftenShowsTheObjectOnce) {
  Database db = build({text_rows("t", 1, 10)});
  Bytes& page1 = db.pages[0];
  // Page 1's b-tree header follows the 100-byte file header.
  int first = (page1[108] << 8) | page1[109];
  page1[103] = 0;
  page1[104] = 40;
  for (int i = 0; i < 40; ++i) {
    page1[108 + 2 * i] = static_cast<uint8_t>(first >> 8);
    page1[109 + 2 * i] = static_cast<uint8_t>(first);
  }
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "schema"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_with(r.out, R"("type":"schema_object")").size(), 1u);
  EXPECT_EQ(lines_with(r.out, R"("type":"tree_finding")").size(), 1u);
}

// ---- carve

// Reads of the files, counted.
int64_t reads = 0;
walscope::PreadCall counted_pread_next = nullptr;
ssize_t counted_pread(int fd, void* buffer, size_t size, off_t offset) {
  ++reads;
  return counted_pread_next(fd, buffer, size, offset);
}

// The log of every page of a one-row table whose leaf names the row's cell
// `named` times, and what carve reads of it.
int64_t carve_reads(int named, std::string& out) {
  Database db = build({text_rows("t", 1, kLongText)});
  uint32_t root = fixture::root_page(db, "t");
  Bytes& leaf = db.pages[root - 1];
  int first = pointer(leaf, 0);
  set_cell_count(leaf, named);
  for (int i = 0; i < named; ++i) set_pointer(leaf, i, first);
  std::vector<uint32_t> pages{root};
  for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
    if (p != root) pages.push_back(p);
  }
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  fixture::add_transaction(log, db, pages);
  Pair pair;
  write_pair(pair, db, log.bytes);
  reads = 0;
  counted_pread_next = walscope::sys_pread;
  test::RunResult r;
  {
    test::SyscallSwap swap(counted_pread, nullptr);
    r = run_words(pair, {"--json", "carve"});
  }
  out = r.out;
  return reads;
}

TEST(SharedCells, CarveGathersACellNamedOftenOnce) {
  std::string once, often;
  int64_t reads_once = carve_reads(1, once);
  int64_t reads_often = carve_reads(1000, often);
  EXPECT_EQ(often, once);
  // Each pointer gathering the five-page chain again would read it 1,000 times.
  EXPECT_LE(reads_often, reads_once + 10) << reads_once;
}

// ---- overlapping cells

TEST(SharedCells, ACellStartingInsideAnEarlierOneIsSkipped) {
  // Short rows: a pointer one byte into cell 0 reads its rowid byte as a
  // payload size of 1, a cell of four bytes inside cell 0.
  Database db = build({text_rows("s", 3, 5)});
  uint32_t root = fixture::root_page(db, "s");
  Bytes& leaf = db.pages[root - 1];
  int first = pointer(leaf, 0);
  set_pointer(leaf, 1, first + 1);
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "rows=s"});
  EXPECT_EQ(r.status, 2) << r.err;
  std::vector<std::string> rows = lines_with(r.out, R"("type":"row")");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find(R"("rowid":1,)"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find(R"("rowid":3,)"), std::string::npos) << rows[1];
  EXPECT_NE(r.out.find("1 cell shares bytes with earlier cells of the page (the first: cell 1 at "
                       "offset " +
                       std::to_string(first + 1) + ", with cell 0)"),
            std::string::npos)
      << r.out;
  test::OpenedDatabase opened(db);
  std::vector<walscope::TreeFinding> findings;
  walscope::DatabaseWalk w = opened.walk(&findings);
  EXPECT_EQ(findings.size(), 1u);
  EXPECT_EQ(w.stats[1].entries, 2);
}

// A pointer moved into an earlier cell, written over with an earlier
// cell's, or moved into the zeros between the pointers and the cells, and a
// cell count cut by one, each leave a row unread: carve finds the row in the
// database file's sound copy of the leaf, but whether it is still live the
// damaged leaf cannot say. Pointers added that name a cell again hide no
// row (CarveGathersACellNamedOftenOnce).
TEST(SharedCells, CarveTellsARowDamagedPointersHideIsOfUnknownLiveness) {
  struct Case {
    const char* name;
    std::function<void(Bytes& leaf)> damage;
    int64_t hidden;  // the row no pointer names now
  };
  const Case cases[] = {
      {"into cell 0", [](Bytes& leaf) { set_pointer(leaf, 1, pointer(leaf, 0) + 1); }, 2},
      {"onto cell 0", [](Bytes& leaf) { set_pointer(leaf, 1, pointer(leaf, 0)); }, 2},
      // The gap's first byte, just past the three pointers: a payload of 0.
      {"into the gap", [](Bytes& leaf) { set_pointer(leaf, 1, 8 + 2 * 3); }, 2},
      {"the count cut", [](Bytes& leaf) { set_cell_count(leaf, 2); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Database before = build({text_rows("s", 3, 5)});
    uint32_t root = fixture::root_page(before, "s");
    Database db = before;
    c.damage(db.pages[root - 1]);
    fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
    fixture::add_transaction(log, db, {root});
    Pair pair;
    write_pair(pair, before, log.bytes);
    test::RunResult r = run_words(pair, {"--json", "carve"});
    EXPECT_EQ(r.status, 2) << r.err;
    std::vector<std::string> unreadable = lines_with(r.out, R"("kind":"unreadable")");
    ASSERT_EQ(unreadable.size(), 1u) << r.out;
    EXPECT_NE(unreadable[0].find(R"("page":)" + std::to_string(root) + R"(,"table":"s",)"),
              std::string::npos)
        << unreadable[0];
    std::vector<std::string> hidden =
        lines_with(r.out, R"("table":"s","rowid":)" + std::to_string(c.hidden) + ",");
    ASSERT_EQ(hidden.size(), 1u) << r.out;
    std::string text(5, static_cast<char>('a' + c.hidden));
    EXPECT_NE(hidden[0].find(R"("text","value":")" + text + "\"}"), std::string::npos) << hidden[0];
    EXPECT_NE(hidden[0].find(R"("live":"unknown")"), std::string::npos) << hidden[0];
    // The words that describe the damage say it and keep status 0.
    test::RunResult pages = run_words(pair, {"pages"});
    EXPECT_EQ(pages.status, 0) << pages.err;
    EXPECT_NE(pages.err.find("tree finding: damaged-"), std::string::npos) << pages.err;
  }
}

// ---- overflow chains that meet

TEST(SharedCells, AChainLeadingIntoAnEarlierCellsChainStopsThere) {
  ObjectPlan t = text_rows("t", 3, kLongText);
  Database db = build({t});
  uint32_t root = fixture::root_page(db, "t");
  Bytes& leaf = db.pages[root - 1];
  ASSERT_EQ(cell_count(leaf), 3);
  uint32_t chain0 = test::be32_at(leaf, overflow_link_at(leaf, 0, t, 1));
  fixture::put_be32(leaf, overflow_link_at(leaf, 1, t, 2), chain0);
  Pair pair;
  write_pair(pair, db);
  test::RunResult r = run_words(pair, {"--json", "rows=t"});
  EXPECT_EQ(r.status, 2) << r.err;
  std::vector<std::string> rows = lines_with(r.out, R"("type":"row")");
  ASSERT_EQ(rows.size(), 3u);
  // Row 2 keeps its own local bytes; row 1's chain is not read for it.
  EXPECT_EQ(count_of(rows[1], "bb"), 0u) << rows[1].substr(0, 200);
  EXPECT_GT(count_of(rows[2], "dddd"), 0u);
  std::vector<std::string> findings = lines_with(r.out, R"("type":"tree_finding")");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0], R"({"type":"tree_finding","kind":"reached-twice","page":)" +
                             std::to_string(chain0) + R"(,"parent":)" + std::to_string(root) +
                             R"(,"detail":"1 cell's overflow chain leads to a page already read )"
                             R"(for an earlier cell (the first: page )" +
                             std::to_string(chain0) + R"(); values past it are not read"})");
  EXPECT_NE(r.err.find("rows=t: 1 cell could not be read because of damage"), std::string::npos);
  EXPECT_LT(r.out.size(), 2 * 2 * kLongText + 2 * kPage);
}

// ---- the status: damage 2, a missing page 1, 1 when both

TEST(DamageStatus, DamageGivesTwoAndAMissingPageOneWhichWins) {
  struct Case {
    const char* name;
    bool damaged;
    bool missing;
    int status;
  };
  const std::vector<Case> cases = {
      {"sound", false, false, 0},
      {"damaged", true, false, 2},
      {"missing", false, true, 1},
      {"both", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Database db = build({text_rows("t", 6, 10)}, 2);  // three leaves of two rows
    std::vector<uint32_t> leaves;
    for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
      if (fixture::page_info(db, p).role == fixture::PageRole::table_leaf &&
          fixture::page_info(db, p).owner == "t")
        leaves.push_back(p);
    }
    ASSERT_EQ(leaves.size(), 3u);
    if (c.damaged) {
      Bytes& leaf = db.pages[leaves[1] - 1];
      set_pointer(leaf, 1, pointer(leaf, 0));
    }
    // The log carries every page, but the first leaf when it is missing;
    // no --db.
    std::vector<uint32_t> pages;
    for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
      if (!(c.missing && p == leaves[0])) pages.push_back(p);
    }
    fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
    fixture::add_transaction(log, db, pages);
    Pair pair;
    write_pair(pair, db, log.bytes);
    test::RunResult r = run_words(pair, {"--json", "rows=t"}, false);
    EXPECT_EQ(r.status, c.status) << r.err;
    size_t shown = 6 - (c.damaged ? 1 : 0) - (c.missing ? 2 : 0);
    EXPECT_EQ(lines_with(r.out, R"("type":"row")").size(), shown);
    std::vector<std::string> unreadable = lines_with(r.out, R"("kind":"unreadable")");
    ASSERT_EQ(unreadable.size(), c.damaged ? 1u : 0u);
    if (c.damaged) {
      // The state read: the log's one commit, its last frame.
      EXPECT_NE(unreadable[0].find(R"("page":)" + std::to_string(leaves[1]) +
                                   R"(,"table":"t","commit_frame":)" +
                                   std::to_string(pages.size()) + ","),
                std::string::npos)
          << unreadable[0];
      EXPECT_NE(r.err.find("rows=t: 1 cell could not be read because of damage"),
                std::string::npos);
    } else {
      EXPECT_EQ(r.err.find("could not be read"), std::string::npos) << r.err;
    }
  }
}

// ---- rows whose values do not read whole

// A row is shown as far as its bytes go, but a record that does not fit its
// payload, or an overflow chain that ends before the payload does, is
// damage the row's values were not read past: a damaged-record finding on
// the leaf, status 2. Row 2 of three is damaged; the others read whole.
TEST(DamageStatus, ARowWhoseValuesDoNotReadWholeIsDamage) {
  struct Case {
    const char* name;
    size_t size;  // of each row's text
    // Damages row 2 (cell 1) of the leaf; returns the detail's problem.
    std::function<std::string(Database&, Bytes& leaf, const ObjectPlan& t)> damage;
  };
  auto payload_of = [](const ObjectPlan& t, int r) {
    return static_cast<int64_t>(fixture::record(t.rows[r - 1].values).size());
  };
  // A short cell: payload-size and rowid varints of one byte each, then the
  // record: its header's size, the rowid alias's type 0, the text's type.
  const std::vector<Case> cases = {
      {"sound", 10, [](Database&, Bytes&, const ObjectPlan&) { return std::string(); }},
      {"header size past the payload", 10,
       [&](Database&, Bytes& leaf, const ObjectPlan& t) {
         leaf[static_cast<size_t>(pointer(leaf, 1)) + 2] = 0x7f;
         return "the record header's size 127 does not fit the " +
                std::to_string(payload_of(t, 2)) + "-byte payload";
       }},
      {"a reserved serial type", 10,
       [](Database&, Bytes& leaf, const ObjectPlan&) {
         leaf[static_cast<size_t>(pointer(leaf, 1)) + 4] = 10;
         return std::string("value 1 has the reserved serial type 10");
       }},
      {"a chain ending after its first page", kLongText,
       [&](Database& db, Bytes& leaf, const ObjectPlan& t) {
         uint32_t first = test::be32_at(leaf, overflow_link_at(leaf, 1, t, 2));
         fixture::put_be32(db.pages[first - 1], 0, 0);
         int64_t got = fixture::local_payload(payload_of(t, 2), kPage, true) + (kPage - 4);
         return "its overflow chain ends after " + std::to_string(got) +
                " payload bytes, before the payload does";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectPlan t = text_rows("t", 3, c.size);
    Database db = build({t});
    uint32_t root = fixture::root_page(db, "t");
    ASSERT_EQ(cell_count(db.pages[root - 1]), 3);
    std::string problem = c.damage(db, db.pages[root - 1], t);
    Pair pair;
    write_pair(pair, db);
    test::RunResult r = run_words(pair, {"--json", "rows=t"});
    EXPECT_EQ(r.status, problem.empty() ? 0 : 2) << r.err;
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    EXPECT_EQ(lines_with(r.out, R"("type":"row")").size(), 3u);
    std::vector<std::string> findings = lines_with(r.out, R"("type":"tree_finding")");
    if (problem.empty()) {
      EXPECT_TRUE(findings.empty()) << r.out;
      continue;
    }
    std::string detail = "rowid 2: " + problem + "; its values are not all read";
    EXPECT_EQ(findings,
              std::vector<std::string>{R"({"type":"tree_finding","kind":"damaged-record","page":)" +
                                       std::to_string(root) + R"(,"parent":null,"detail":")" +
                                       detail + "\"}"});
    test::RunResult text = run_words(pair, {"rows=t"});
    EXPECT_EQ(text.status, 2);
    EXPECT_NE(text.err.find("walscope: rows=t: tree finding: damaged-record at page " +
                            std::to_string(root) + ": " + detail + "\n"),
              std::string::npos)
        << text.err;
  }
}

// A schema row whose values damage cut short (its type's serial type made
// reserved) holds an object no one can know: it is a damaged-record
// finding on page 1 and is left out, not shown as a blank object; the
// table words then read a damaged schema (status 2), and carve and
// changes infer nothing from the object's absence.
TEST(DamageStatus, ASchemaRowCutShortIsDamageToTheSchema) {
  Database db = build({text_rows("a", 2, 5), text_rows("b", 2, 5), text_rows("c", 2, 5)});
  Bytes& page1 = db.pages[0];
  // Page 1's pointers follow its 100-byte file header and 8-byte b-tree
  // header; cell 1 is b's row (rowid 2): payload-size, rowid and header-size
  // varints of a byte each, then the type's serial type.
  int cell = (page1[110] << 8) | page1[111];
  ASSERT_LT(fixture::record({fixture::text_value("table"), fixture::text_value("b"),
                             fixture::text_value("b"), fixture::integer_value(3),
                             fixture::text_value(*text_rows("b", 2, 5).sql)})
                .size(),
            128u);
  page1[static_cast<size_t>(cell) + 3] = 10;
  std::vector<uint32_t> pages;
  for (uint32_t p = 1; p <= fixture::page_count(db); ++p) pages.push_back(p);
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  fixture::add_transaction(log, db, pages);
  Pair pair;
  write_pair(pair, db, log.bytes);
  const std::string finding =
      R"({"type":"tree_finding","kind":"damaged-record","page":1,"parent":null,)"
      R"("detail":"rowid 2: the schema row's values are cut short; the object it holds is )"
      R"(unknown"})";
  test::RunResult schema = run_words(pair, {"--json", "schema"});
  EXPECT_EQ(schema.status, 0) << schema.err;  // the schema word describes the damage
  EXPECT_EQ(lines_with(schema.out, R"("type":"tree_finding")"), std::vector<std::string>{finding});
  std::vector<std::string> objects = lines_with(schema.out, R"("type":"schema_object")");
  ASSERT_EQ(objects.size(), 2u) << schema.out;
  EXPECT_NE(objects[0].find(R"("name":"a")"), std::string::npos) << objects[0];
  EXPECT_NE(objects[1].find(R"("name":"c")"), std::string::npos) << objects[1];
  test::RunResult rows = run_words(pair, {"--json", "rows=a"});
  EXPECT_EQ(rows.status, 2) << rows.err;
  EXPECT_EQ(lines_with(rows.out, R"("type":"row")").size(), 2u);
  test::RunResult carve = run_words(pair, {"--json", "carve"});
  EXPECT_EQ(carve.status, 2) << carve.err;
  EXPECT_NE(carve.out.find(R"({"type":"finding","kind":"unreadable","page":1,"table":null,)"),
            std::string::npos)
      << carve.out;
  test::RunResult changes = run_words(pair, {"--json", "changes"});
  EXPECT_EQ(changes.status, 2) << changes.err;
  EXPECT_EQ(lines_with(changes.out, R"("name":"b")").size(), 0u) << changes.out;
}

// ---- v: a cell at an earlier cell's offset

TEST(SharedCells, ValuesOfACellAtAnEarlierOffsetAreNotPrintedAgain) {
  Database db = build({text_rows("t", 3, 30)});
  uint32_t root = fixture::root_page(db, "t");
  Bytes& leaf = db.pages[root - 1];
  int first = pointer(leaf, 0);
  int second = pointer(leaf, 1);
  set_pointer(leaf, 2, first);  // cells 0, 1, 0 again
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  fixture::add_transaction(log, db, {root});
  Pair pair;
  write_pair(pair, db, log.bytes);
  test::RunResult text = run_words(pair, {"1bv"});
  EXPECT_EQ(text.status, 0) << text.err;
  std::vector<std::string> lines = test::lines_of(text.out);
  auto cell_line = [&](int i) {
    for (size_t k = 0; k < lines.size(); ++k) {
      if (lines[k].find(": cell[" + std::to_string(i) + "] ") != std::string::npos) return k;
    }
    return lines.size();
  };
  size_t at0 = cell_line(0), at1 = cell_line(1), at2 = cell_line(2);
  ASSERT_LT(at2, lines.size()) << text.out;
  // Cell lines stay as they are: cell 2's is cell 0's but for its index.
  std::string line0 = lines[at0], line2 = lines[at2];
  EXPECT_EQ(line2.replace(line2.find("cell[2]"), 7, "cell[0]"), line0);
  EXPECT_EQ(at1 - at0, 3u);  // two values of cell 0
  EXPECT_EQ(at2 - at1, 3u);
  ASSERT_EQ(at2 + 2, lines.size());
  EXPECT_EQ(lines[at2 + 1], "    same cell as cell[0]");
  EXPECT_EQ(count_of(text.out, std::string(30, 'b')), 1u);
  EXPECT_NE(first, second);
  test::RunResult json = run_words(pair, {"--json", "1bv"});
  std::vector<std::string> cells = lines_with(json.out, R"("type":"cell")");
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[2],
            R"({"type":"cell","index":2,"offset":)" + std::to_string(first) + R"(,"lx":null,"n":)" +
                std::to_string(fixture::record(text_rows("t", 1, 30).rows[0].values).size()) +
                R"(,"r":1,"ov":null,"same_cell_as":0})");
}

}  // namespace
