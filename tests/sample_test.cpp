/*
 * Compares the example files in the source tree byte for byte with what the fixture generators
 * build, then runs the tool in process on the sample log and checks its printed report. The report
 * tests read the file on disk, not the generator's bytes, so a change to the generator calls for
 * regenerating the file before their expectations can be matched to it.
 */
#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string kSample = std::string(WALSCOPE_SOURCE_DIR) + "/examples/sample.wal";

TEST(SampleLog, GeneratorReproducesTheCommittedFile) {
  EXPECT_EQ(test::read_file(kSample), fixture::sample_log())
      << "regenerate with: walscope_gen sample examples/sample.wal";
}

TEST(SampleLog, RecoveryExampleMatchesItsGenerator) {
  EXPECT_EQ(test::read_file(std::string(WALSCOPE_SOURCE_DIR) + "/examples/recovery.wal"),
            fixture::recovery_log())
      << "regenerate with: walscope_gen recovery examples/recovery.wal";
  EXPECT_EQ(test::read_file(std::string(WALSCOPE_SOURCE_DIR) + "/examples/recovery.db"),
            fixture::recovery_database())
      << "regenerate with: walscope_gen recovery-db examples/recovery.db";
}

TEST(SampleLog, DefaultReportShowsAnIntactChain) {
  test::RunResult r = test::run_in_process({"walscope", kSample});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("cksum-fail"), std::string::npos);
  EXPECT_EQ(r.out.find("mismatch"), std::string::npos);
  // Frame 5 carries page 5 and the commit size 9 that sample_log gives it.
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

TEST(SampleLog, IndexInteriorPageDecodesItsTwelveByteHeader) {
  // Frame 5: right child 9, one cell of 13 bytes at 4096 - 13 = 0xff3: left
  // child 4, payload 8 (header 3, types 21 and 1, "lime", 12). Its pointer is
  // read from offset 12, so the map has twelve H and two P.
  test::RunResult r = test::run_in_process({"walscope", kSample, "5bcm"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = test::lines_of(r.out);
  // Two lines come before the decode, which takes nine; the map then has 4096 / 64 = 64 rows.
  ASSERT_EQ(lines.size(), 2u + 9u + 64u);
  std::vector<std::string> report(lines.begin() + 2, lines.begin() + 11);
  std::vector<std::string> expected = {
      "Decode of btree page 5:",
      " 000: 02                    2  index interior node",
      " 001: 00 00                 0  Offset to first freeblock",
      " 003: 00 01                 1  Number of cells on this page",
      " 005: 0f f3              4083  Offset to cell content area",
      " 007: 00                    0  Fragmented byte count",
      " 008: 00 00 00 09           9  Right child",
      " key: lx=left-child n=payload-size r=rowid",
      " ff3: cell[0] lx: 4 n: 8 txt(4),12",
  };
  EXPECT_EQ(report, expected);
  // Twelve header bytes, two pointer bytes and 50 unused bytes fill the 64 columns of the first
  // row.
  EXPECT_EQ(lines[11], " 000: HHHHHHHHHHHHPP" + std::string(50, '.'));
  // The last row starts at 0xfc0 = 4032, so the cell at 4083 begins in column 51. Its 13 bytes, 4
  // of child, 1 of payload length and 8 of payload, reach the end of the page.
  EXPECT_EQ(lines.back(), " fc0: " + std::string(51, '.') + "[0**********]");
}

}  // namespace
