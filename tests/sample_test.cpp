#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string kSample = std::string(WALSCOPE_SOURCE_DIR) + "/examples/sample.wal";

TEST(SampleLog, GeneratorReproducesTheCommittedFile) {
  EXPECT_EQ(test::read_file(kSample), fixture::sample_log())
      << "regenerate with: walscope_gen sample examples/sample.wal";
}

TEST(SampleLog, DefaultReportShowsAnIntactChain) {
  test::RunResult r = test::run_in_process({"walscope", kSample});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("cksum-fail"), std::string::npos);
  EXPECT_EQ(r.out.find("mismatch"), std::string::npos);
  EXPECT_NE(r.out.find("Frame    5:      5      9 "), std::string::npos);
}

TEST(SampleLog, CarriesEachKindOfPage) {
  test::RunResult r = test::run_in_process({"walscope", kSample, "1bc", "2bc", "3b", "4bc", "5bc"});
  EXPECT_EQ(r.status, 0);
  for (const char* expected :
       {"  table leaf\n", "  table interior node\n", "  index leaf\n", "  index interior node\n",
        "cell[0] n: 10 r: 1 *,1,txt(3),blob(2)\n", " ov: 6 ", "real", ",-1,", "txt(0),blob(0)"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
