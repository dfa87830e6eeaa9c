#include "decode/log/recovery_findings.h"

#include <gtest/gtest.h>

namespace {

TEST(MostRewritten, TenPagesByFramesThenPageNumber) {
  walscope::PageTable table;
  // Page p is carried by (p % 4) + 1 frames, for pages 1..30.
  uint32_t frame = 0;
  for (uint32_t page = 1; page <= 30; ++page) {
    for (uint32_t n = 0; n < page % 4 + 1; ++n) walscope::page_table_add(table, page, ++frame);
  }
  std::vector<walscope::RewrittenPage> top = walscope::most_rewritten(table);
  // Four frames: pages 3, 7, 11, ..., 27 (7 pages); then three frames: 2, 6, 10.
  uint32_t pages[] = {3, 7, 11, 15, 19, 23, 27, 2, 6, 10};
  ASSERT_EQ(top.size(), 10u);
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

}  // namespace
