// Every field of the stats, rebuild, save, btree_page and map_row JSON
// objects, the expected values worked out from the fixtures' layout; the
// frame objects' checkpoint sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using fixture::Bytes;

// The lines of `out` whose "type" is `type`.
std::vector<std::string> lines_of_type(const std::string& out, const std::string& type) {
  std::vector<std::string> found;
  std::string start = R"({"type":")" + type + R"(")";
  for (const std::string& line : test::lines_of(out)) {
    if (line.rfind(start, 0) == 0) found.push_back(line);
  }
  return found;
}

constexpr int kPage = 1024;
constexpr int kFrameBytes = kPage + 24;
constexpr int kTrailing = 100;

// Frames, with recovery's states: 1 page 3 (superseded by 3), 2 page 5
// (current), 3 page 3 commit of 6 pages (current), 4 page 2 commit of 7
// pages (current), 5 page 4 (uncommitted), 6 page 1 with a wrong checksum
// (invalid), then 100 bytes short of a frame.
fixture::Log stats_log() {
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  uint32_t version = 0;
  for (fixture::FrameOptions f :
       std::vector<fixture::FrameOptions>{{3, 0}, {5, 0}, {3, 6}, {2, 7}, {4, 0}, {1, 0, false}}) {
    fixture::add_frame(log, f, fixture::database_page(kPage, f.page_number, ++version));
  }
  log.bytes.resize(log.bytes.size() + kTrailing, 0x11);
  return log;
}

TEST(JsonObjects, StatsFields) {
  test::TempDir dir;
  std::string path = dir.write("log", stats_log().bytes);
  test::RunResult r = test::run_in_process({"ws", "--json", path, "stats"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  // Transactions: frames 1..3 and 4 applied, 5 uncommitted, 6 invalid.
  // Pages 3, 5, 2 applied; page 3 twice, then 2 and 5 once, by page number.
  // Unused: the 3 frames that are not current, and the trailing bytes.
  std::string expected =
      R"({"type":"stats","frames":6,"applied_frames":4,"transactions":2,"pages":3,)"
      R"("states":{"current":3,"superseded":1,"uncommitted":1,"stale":0,"invalid":1},)"
      R"("transaction_states":{"applied":2,"uncommitted":1,"stale":0,"invalid":1},)"
      R"("most_rewritten":[{"page":3,"frames":2},{"page":2,"frames":1},{"page":5,"frames":1}],)"
      R"("unused_bytes":)" +
      std::to_string(3 * kFrameBytes + kTrailing) + R"(,"db_size":7,"db_bytes":)" +
      std::to_string(7 * kPage) + "}";
  EXPECT_EQ(lines_of_type(r.out, "stats"), std::vector<std::string>{expected});
}

TEST(JsonObjects, StatsWithNothingApplied) {
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  fixture::add_frame(log, {2, 0}, Bytes(kPage, 7));
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes);
  test::RunResult r = test::run_in_process({"ws", "--json", path, "stats"});
  EXPECT_EQ(r.status, 0);
  std::string expected =
      R"({"type":"stats","frames":1,"applied_frames":0,"transactions":0,"pages":0,)"
      R"("states":{"current":0,"superseded":0,"uncommitted":1,"stale":0,"invalid":0},)"
      R"("transaction_states":{"applied":0,"uncommitted":1,"stale":0,"invalid":0},)"
      R"("most_rewritten":[],"unused_bytes":)" +
      std::to_string(kFrameBytes) + R"(,"db_size":null,"db_bytes":null})";
  EXPECT_EQ(lines_of_type(r.out, "stats"), std::vector<std::string>{expected});
}

TEST(JsonObjects, RebuildAndSaveFields) {
  test::TempDir dir;
  std::string log_path = dir.write("log", stats_log().bytes);
  std::string db_path = dir.write("db", fixture::database_file(kPage, 5));
  const struct {
    std::string end;  // --end, or none
    int applied;
    int pages;
    int from_log;  // distinct pages the applied frames carry
    int saved;     // frames save writes
  } cases[] = {
      {"", 4, 7, 3, 6},
      {"--end=3", 3, 6, 2, 3},
      {"--end=5", 4, 7, 3, 5},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    std::string out = dir.path("out" + std::to_string(run));
    std::string pages = dir.path("pages" + std::to_string(run++));
    std::vector<std::string> args = {
        "ws", "--json", log_path, "--db=" + db_path, "rebuild=" + out, "save=" + pages};
    if (!c.end.empty()) args.push_back(c.end);
    test::RunResult r = test::run_in_process(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    EXPECT_EQ(
        lines_of_type(r.out, "rebuild"),
        std::vector<std::string>{
            R"({"type":"rebuild","path":")" + out + R"(","applied_frames":)" +
            std::to_string(c.applied) + R"(,"pages":)" + std::to_string(c.pages) + R"(,"bytes":)" +
            std::to_string(c.pages * kPage) + R"(,"pages_from_log":)" + std::to_string(c.from_log) +
            (c.end.empty() ? "" : R"(,"database_newer_than":null)") + "}"});
    EXPECT_EQ(
        lines_of_type(r.out, "save"),
        std::vector<std::string>{R"({"type":"save","dir":")" + pages + R"(","frames":)" +
                                 std::to_string(c.saved) + R"(,"manifest":"manifest.jsonl"})"});
  }
}

struct PageCase {
  const char* name;
  int frame;  // frame k carries database page k
  fixture::PageOptions options;
  std::vector<Bytes> cells;
  int first_freeblock;  // written into the header after building
  int fragmented;
  const char* type_name;
  int content_start;  // the page size minus the cells' bytes
};

TEST(JsonObjects, BtreePageFields) {
  constexpr int kSmall = 512;
  // Cell sizes: a table interior cell is 4 bytes and a one-byte rowid; a
  // table leaf cell of a 10-byte payload adds a byte each for size and rowid;
  // index cells add a byte for the size (and 4 for the child).
  const PageCase cases[] = {
      {"table leaf",
       2,
       {kSmall, fixture::kTableLeaf, 0, 0, {}},
       {fixture::table_leaf_cell(1, Bytes(10, 1), kSmall),
        fixture::table_leaf_cell(2, Bytes(20, 2), kSmall)},
       0,
       3,
       "table leaf",
       kSmall - 12 - 22},
      {"table interior",
       2,
       {kSmall, fixture::kTableInterior, 0x01020304, 0, {}},
       {fixture::table_interior_cell(7, 5), fixture::table_interior_cell(8, 6),
        fixture::table_interior_cell(9, 7)},
       300,
       0,
       "table interior node",
       kSmall - 3 * 5},
      {"index leaf",
       2,
       {kSmall, fixture::kIndexLeaf, 0, 0, {}},
       {fixture::index_leaf_cell(Bytes(6, 3), kSmall)},
       0,
       0,
       "index leaf",
       kSmall - 7},
      {"index interior",
       2,
       {kSmall, fixture::kIndexInterior, 77, 0, {}},
       {fixture::index_interior_cell(4, Bytes(6, 3), kSmall)},
       0,
       0,
       "index interior node",
       kSmall - 11},
      {"database page 1",
       1,
       {kSmall, fixture::kTableLeaf, 0, 100, Bytes(100, 0)},
       {fixture::table_leaf_cell(1, Bytes(10, 1), kSmall)},
       0,
       0,
       "table leaf",
       kSmall - 12},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page = fixture::btree_page(c.options, c.cells);
    size_t header = static_cast<size_t>(c.options.header_offset);
    fixture::put_be16(page, header + 1, static_cast<uint32_t>(c.first_freeblock));
    page[header + 7] = static_cast<uint8_t>(c.fragmented);
    std::vector<Bytes> images(static_cast<size_t>(c.frame - 1), Bytes(kSmall, 0));
    images.push_back(page);
    test::TempDir dir;
    std::string path = dir.write("log", test::log_with_pages(kSmall, images).bytes);
    test::RunResult r = test::run_in_process({"ws", "--json", path, std::to_string(c.frame) + "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    bool interior =
        c.options.type == fixture::kTableInterior || c.options.type == fixture::kIndexInterior;
    std::string expected =
        // log_with_pages gives frame k page k.
        R"({"type":"btree_page","frame":)" + std::to_string(c.frame) + R"(,"page":)" +
        std::to_string(c.frame) + R"(,"page_type":)" + std::to_string(c.options.type) +
        R"(,"page_type_name":")" + c.type_name + R"(","first_freeblock":)" +
        std::to_string(c.first_freeblock) + R"(,"cells":)" + std::to_string(c.cells.size()) +
        R"(,"content_start":)" + std::to_string(c.content_start) + R"(,"fragmented":)" +
        std::to_string(c.fragmented) + R"(,"right_child":)" +
        (interior ? std::to_string(c.options.right_child) : "null") + "}";
    EXPECT_EQ(lines_of_type(r.out, "btree_page"), std::vector<std::string>{expected});
  }
}

TEST(JsonObjects, MapRowFields) {
  constexpr int kSmall = 512;
  // One 16-byte cell (a 14-byte payload, one byte each for size and rowid)
  // at the end of the page: header and one pointer first, the cell last.
  Bytes page = fixture::btree_page({kSmall, fixture::kTableLeaf, 0, 0, {}},
                                   {fixture::table_leaf_cell(1, Bytes(14, 0), kSmall)});
  test::TempDir dir;
  std::string path = dir.write("log", test::log_with_pages(kSmall, {Bytes(kSmall, 0), page}).bytes);
  test::RunResult r = test::run_in_process({"ws", "--json", path, "2bm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  std::vector<std::string> expected;
  for (int row = 0; row < kSmall; row += 64) {
    std::string text(64, '.');
    if (row == 0) text.replace(0, 10, "HHHHHHHHPP");
    if (row == kSmall - 64) text.replace(48, 16, "[0" + std::string(13, '*') + "]");
    expected.push_back(R"({"type":"map_row","offset":)" + std::to_string(row) + R"(,"text":")" +
                       text + R"("})");
  }
  EXPECT_EQ(lines_of_type(r.out, "map_row"), expected);
}

// Generations and pages in the frame and btree_page objects.
TEST(JsonFields, CheckpointSequenceForTheCurrentGenerationOnly) {
  const std::string example = std::string(WALSCOPE_SOURCE_DIR) + "/examples/recovery.wal";
  test::RunResult r = test::run_in_process({"ws", "--json", example, "frames"});
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  // The restart wrote checkpoint sequence number 1; frames 5 to 7 are the earlier generation.
  EXPECT_NE(test::first_line_with(r.out, R"("frame":1,)").find(R"("checkpoint_seq":1,)"),
            std::string::npos);
  EXPECT_NE(test::first_line_with(r.out, R"("frame":5,)").find(R"("checkpoint_seq":null,)"),
            std::string::npos);
}

TEST(JsonFields, BtreePageNamesThePageTheFrameCarries) {
  fixture::Log log = test::counting_log({});
  fixture::add_frame(log, {7, 7}, fixture::row_page(kPage, 7, 1));
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes);
  test::RunResult r = test::run_in_process({"ws", "--json", path, "1b"});
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  EXPECT_EQ(test::first_line_with(r.out, "btree_page")
                .rfind(R"({"type":"btree_page","frame":1,"page":7,"page_type":13,)", 0),
            0u);
}

}  // namespace
