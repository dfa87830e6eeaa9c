// What recovery finds: the most rewritten pages, the words of each kind of
// finding, and check's findings in both forms.
#include "decode/log/recovery_findings.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace {

using fixture::Bytes;

// Tests how recovery's results are reported: the ranking of the most rewritten pages, the word for
// each finding kind, and the output of the check word. The first two call the library on values in
// memory. The last writes small logs to a temporary directory and runs the command twice on the
// same bytes, as text and as JSON, so that both forms and their exit statuses can be held against
// each other.
constexpr int kPage = 1024;

TEST(MostRewritten, TenPagesByFramesThenPageNumber) {
  walscope::PageTable table;
  // Page p is carried by (p % 4) + 1 frames, for pages 1..30.
  uint32_t frame = 0;
  for (uint32_t page = 1; page <= 30; ++page) {
    // The running frame number keeps the entries in log order while the count varies by page: page
    // 3 gets four frames, page 4 gets one.
    for (uint32_t n = 0; n < page % 4 + 1; ++n) walscope::page_table_add(table, page, ++frame);
  }
  std::vector<walscope::RewrittenPage> top = walscope::most_rewritten(table);
  // Four frames: pages 3, 7, 11, ..., 27 (7 pages); then three frames: 2, 6, 10.
  uint32_t pages[] = {3, 7, 11, 15, 19, 23, 27, 2, 6, 10};
  ASSERT_EQ(top.size(), 10u);
  // Ties go by ascending page number. Seven pages have four frames, so just three of the eight
  // pages with three frames fit into the ten.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(top[i].page, pages[i]);
    EXPECT_EQ(top[i].frames, i < 7 ? 4u : 3u);
  }
  EXPECT_TRUE(walscope::most_rewritten(walscope::PageTable{}).empty());
}

TEST(Findings, KindsHaveTheirWords) {
  using walscope::CheckFindingKind;
  EXPECT_STREQ(walscope::check_finding_name(CheckFindingKind::header), "header");
  EXPECT_STREQ(walscope::check_finding_name(CheckFindingKind::invalid), "invalid");
  EXPECT_STREQ(walscope::check_finding_name(CheckFindingKind::uncommitted), "uncommitted");
  EXPECT_STREQ(walscope::check_finding_name(CheckFindingKind::trailing_bytes), "trailing-bytes");
  EXPECT_STREQ(walscope::check_finding_name(CheckFindingKind::too_small), "too-small");
}

// check on files too short for a header, and its findings as JSON objects.
TEST(CheckFindings, EachKindAsAnObject) {
  fixture::Log torn = test::counting_log({{1, 1}});
  // Nine bytes cannot hold a frame, so they count as trailing bytes and leave the committed frame
  // alone.
  torn.bytes.resize(torn.bytes.size() + 9, 1);
  // These options give a header whose format recovery rejects, which makes all three frames
  // invalid whatever they hold.
  fixture::Log old_format = fixture::new_log({512});
  for (int k = 0; k < 3; ++k) fixture::add_frame(old_format, {1, 0}, Bytes(512, 0));
  // Frame 2 breaks the chain; frames 2 and 3 are invalid, frame 1 committed.
  fixture::Log broken = test::counting_log({{1, 1}});
  fixture::add_frame(broken, {2, 0, false}, fixture::row_page(kPage, 2, 2));
  // This frame carries a commit, but a commit behind a break does not count, so the finding covers
  // it too.
  fixture::add_frame(broken, {3, 3}, fixture::row_page(kPage, 3, 3));
  fixture::Log unfinished = test::counting_log({{1, 1}, {2, 0}, {3, 0}});
  struct {
    const char* name;
    Bytes log;
    std::string text;
    std::string findings;
  } cases[] = {
      {"empty file", {}, "check: clean", "[]"},
      {"31 bytes", Bytes(31, 0x37),
       "check: not clean: file of 31 bytes is too short for a log header",
       R"([{"kind":"too-small","count":31,"frames":null}])"},
      {"trailing bytes", torn.bytes, "check: not clean: 9 trailing bytes",
       R"([{"kind":"trailing-bytes","count":9,"frames":null}])"},
      {"header that does not count", old_format.bytes,
       "check: not clean: header does not count: format, 3 invalid frames",
       R"([{"kind":"header","reason":"format","count":1,"frames":null},)"
       R"({"kind":"invalid","count":3,"frames":[1,3]}])"},
      {"a break", broken.bytes, "check: not clean: 2 invalid frames",
       R"([{"kind":"invalid","count":2,"frames":[2,3]}])"},
      {"uncommitted", unfinished.bytes, "check: not clean: 2 uncommitted frames",
       R"([{"kind":"uncommitted","count":2,"frames":[2,3]}])"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("log", c.log);
    test::RunResult text = test::run_in_process({"ws", path, "check"});
    EXPECT_EQ(test::lines_of(text.out).back(), c.text);
    // An empty file has no findings and gives 0, while a file of 31 bytes is a finding and gives
    // 2.
    EXPECT_EQ(text.status, c.findings == "[]" ? 0 : 2);
    test::RunResult json = test::run_in_process({"ws", "--json", path, "check"});
    EXPECT_EQ(test::json_lines_problem(json.out), "");
    std::string clean = c.findings == "[]" ? "true" : "false";
    EXPECT_EQ(test::lines_of(json.out).back(),
              R"({"type":"check","clean":)" + clean + R"(,"findings":)" + c.findings + "}");
    EXPECT_EQ(json.status, text.status);
  }
}

}  // namespace
