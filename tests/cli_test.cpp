// The built binary end to end: streams, statuses, truncation.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "support.h"

namespace {

using fixture::Bytes;
using test::run_binary;

// Builds a log of the given number of frames, frame k holding a page filled with byte k, so pages
// can be told apart in a dump. With the default page size each frame takes 24 + 512 = 536 bytes
// after the 32-byte log header, so small_log(3) is 1640 bytes long; the size checks below rely on
// this.
Bytes small_log(int frames, int page_size = 512) {
  std::vector<Bytes> images;
  for (int k = 1; k <= frames; ++k) images.push_back(Bytes(page_size, static_cast<uint8_t>(k)));
  return test::log_with_pages(page_size, images).bytes;
}

TEST(CommandLine, NoFileNameIsAUsageError) {
  test::RunResult r = run_binary({"ws"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage: ws FILENAME ?PAGE? ...\n");
}

TEST(CommandLine, UnopenableFilesAndDirectories) {
  test::TempDir dir;
  // dir.path("") names the directory itself, which must fail with the same message as a missing
  // file. The first argument is the program name, and the messages repeat it as given.
  for (std::string path : {dir.path("missing"), dir.path("")}) {
    test::RunResult r = run_binary({"./walscope", path, "header"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "./walscope: can't open " + path + "\n");
  }
}

TEST(CommandLine, FilesTooSmallStopAfterThePageSize) {
  test::TempDir dir;
  Bytes short_log = fixture::new_log({}).bytes;
  // One byte short of the 32-byte log header. The page size is still reported, but none of the
  // arguments is acted on: the bad option draws no message and 9truncate leaves the file at 31
  // bytes.
  short_log.resize(31);
  test::RunResult r = run_binary({"ws", dir.write("short", short_log), "1", "-x", "9truncate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Pagesize: 4096\nfile too small to be a WAL\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::read_file(dir.path("short")).size(), 31u);

  r = run_binary({"ws", dir.write("empty", {})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Pagesize: 1024\nfile too small to be a WAL\n");
}

TEST(CommandLine, HeaderOnlyLogHasNoFrames) {
  test::TempDir dir;
  std::string path = dir.write("log", fixture::new_log({}).bytes);
  test::RunResult r = run_binary({"ws", path, "1"});
  EXPECT_EQ(r.status, 1);
  // With no frames the range is empty and prints as 1..0, so no page argument can satisfy it, not
  // even 1..end.
  EXPECT_EQ(r.out, "Pagesize: 4096\nAvailable pages: 1..0\n");
  EXPECT_EQ(r.err, "Page argument should be LOWER?..UPPER?.  Range 1 to 0\n");
  r = run_binary({"ws", path, "1..end"});
  EXPECT_EQ(r.status, 1);
  r = run_binary({"ws", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::lines_of(r.out).size(), 12u);
}

TEST(CommandLine, UnknownOptionsAreReportedInOrderAndSkipped) {
  test::TempDir dir;
  std::string path = dir.write("log", small_log(2));
  // The final true makes error messages arrive in r.out among the normal output, which lets the
  // line numbers below check their order. Two start-up lines come first, then the message for -1
  // at index 2, nine header lines at 3 to 11, and the next message at 12.
  test::RunResult r = run_binary({"ws", path, "-1", "header", "", " 1", "Header", "2b"}, {}, true);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 20u);
  EXPECT_EQ(lines[2], "ws: unknown option: [-1]");
  EXPECT_EQ(lines[3], "WAL Header:");
  EXPECT_EQ(lines[12], "ws: unknown option: []");
  EXPECT_EQ(lines[13], "ws: unknown option: [ 1]");
  EXPECT_EQ(lines[14], "ws: unknown option: [Header]");
  EXPECT_EQ(lines[15], "Decode of btree page 2:");
}

TEST(CommandLine, LongArgumentsAppearWholeInMessages) {
  test::TempDir dir;
  std::string path = dir.write("log", small_log(1));
  std::string argument = "-" + std::string(10000, 'a');
  test::RunResult r = run_binary({"ws", path, argument});
  EXPECT_EQ(r.err, "ws: unknown option: [" + argument + "]\n");
  std::string missing = dir.path(std::string(200, 'm') + "/" + std::string(200, 'n'));
  EXPECT_EQ(run_binary({"ws", missing}).err, "ws: can't open " + missing + "\n");
}

TEST(CommandLine, MessagesAroundTheFormatBufferSizeComeOutWhole) {
  test::TempDir dir;
  std::string path = dir.write("log", small_log(1));
  // "ws: unknown option: [" and "]\n" take 23 bytes; the buffer holds 512.
  for (size_t total : {510, 511, 512, 513, 514}) {
    SCOPED_TRACE(total);
    // The 24 is the 23 fixed bytes plus the leading dash. For a total of 512 that gives 488
    // letters: 23 + 1 + 488 = 512. A 512-byte buffer has room for 511 characters and the
    // terminating null, so the totals cover both sides of that edge.
    std::string argument = "-" + std::string(total - 24, 'a');
    std::string expected = "ws: unknown option: [" + argument + "]\n";
    ASSERT_EQ(expected.size(), total);
    EXPECT_EQ(test::run_in_process({"ws", path, argument}).err, expected);
  }
}

TEST(CommandLine, RangeFailureEndsTheRunAfterEarlierOutput) {
  test::TempDir dir;
  std::string path = dir.write("log", small_log(3));
  // The log has three frames, so these cover values below and above the range, a reversed range,
  // an upper end that is too high, and END, which is not accepted for end. 0x1b must not be taken
  // as page 1 with a b suffix.
  for (const char* bad : {"0", "4", "3..2", "08", "1..END", "2..9", "0x1b"}) {
    SCOPED_TRACE(bad);
    test::RunResult r = run_binary({"ws", path, "header", bad, "header"});
    EXPECT_EQ(r.status, 1);
    // Two start-up lines and nine from the first header argument. The second header argument is
    // never reached; it would add nine more.
    EXPECT_EQ(test::lines_of(r.out).size(), 2u + 9);
    EXPECT_EQ(r.err, "Page argument should be LOWER?..UPPER?.  Range 1 to 3\n");
  }
  test::RunResult ok = run_binary({"ws", path, "1..+2", "0x3", "03", "3.", "3x"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
}

TEST(Truncate, ShortensToTheEndOfFrameNAndLaterArgumentsKeepTheStartUpCount) {
  test::TempDir dir;
  std::string path = dir.write("log", small_log(5));
  // The file is cut to two frames first, yet 4 and 5b are still accepted because the log held five
  // frames at start-up. What they show is now past the end of the file and comes out as zeros.
  test::RunResult r = run_binary({"ws", path, "2truncate", "4", "5b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::read_file(path).size(), 32u + 2 * 536);
  std::vector<std::string> lines = test::lines_of(r.out);
  // Two start-up lines, the frame's 7 header lines and 32 rows, then page 5's report.
  ASSERT_GE(lines.size(), 2u + 7 + 32 + 1);
  // Frame 4 starts at 32 + 3 * 536 = 1640 (0x668) and ends 536 bytes later at 2176 (0x880).
  EXPECT_EQ(lines[2], "Frame 4:   (offsets 0x668..0x880)");
  EXPECT_EQ(lines[3], " 000: 00 00 00 00           0  Page number");
  EXPECT_EQ(lines[9], " 000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ................");
  EXPECT_EQ(lines[9 + 32], "Decode of btree page 5:");

  // A new run counts the frames again, so it reports 1..2 before cutting the file down to its
  // header alone.
  r = run_binary({"ws", path, "0truncate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Pagesize: 512\nAvailable pages: 1..2\n");
  EXPECT_EQ(test::read_file(path), fixture::Bytes(small_log(0)));
}

TEST(Truncate, LengthensWithZeroBytes) {
  test::TempDir dir;
  Bytes original = small_log(3);
  std::string path = dir.write("log", original);
  test::RunResult r = run_binary({"ws", path, "5truncate", "5b"});
  EXPECT_EQ(r.status, 0);
  Bytes now = test::read_file(path);
  ASSERT_EQ(now.size(), 32u + 5 * 536);
  EXPECT_TRUE(std::equal(original.begin(), original.end(), now.begin()));
  EXPECT_TRUE(
      std::all_of(now.begin() + original.size(), now.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_NE(r.out.find(" 000: 00                    0  unknown\n"), std::string::npos);
  // A fresh run counts the zero-filled frames too, so page 5 is now in range.
  EXPECT_EQ(run_binary({"ws", path, "5"}).status, 0);
}

TEST(Truncate, FailureIsReportedAndTheRunGoesOn) {
  test::TempDir dir;
  std::string path = dir.write("log", small_log(1));
  // A file-size limit below the new length: the call fails and no signal kills the run.
  auto limit = [] {
    // The log is 568 bytes, and 20 frames would need 32 + 20 * 536 = 10752, well over the 4096
    // limit.
    struct rlimit small = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &small);
  };
  test::RunResult r = run_binary({"ws", path, "20truncate", "header"}, limit);
  // The failed truncation sets the exit status, but the header argument after it still prints its
  // nine lines.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ws: can't truncate " + path + ": File too large\n");
  EXPECT_EQ(test::lines_of(r.out).size(), 2u + 9);
  EXPECT_EQ(test::read_file(path), small_log(1));
}

// Ntruncate refuses what is not a log.
TEST(TruncateRefusal, AFileWithoutALogMagicIsLeftUntouched) {
  test::TempDir dir;
  Bytes db = fixture::database_file(1024, 3);
  char magic[16];
  snprintf(magic, sizeof magic, "0x%08x", test::be32_at(db, 0));
  for (const char* word : {"0truncate", "1truncate", "9truncate"}) {
    SCOPED_TRACE(word);
    // Written afresh for each word, so every case starts from the same bytes.
    std::string path = dir.write("app.db", db);
    test::RunResult r = test::run_in_process({"ws", path, word, "header"});
    EXPECT_EQ(r.status, 1);
    // A database file named as the log is also said to be one.
    EXPECT_EQ(r.err, "ws: " + path + " is a database file, not a log: give it as --db=" + path +
                         " beside its log\nws: not truncating " + path + ": not a log (magic " +
                         magic + ")\n");
    EXPECT_EQ(test::read_file(path), db);
    EXPECT_NE(r.out.find("WAL Header:"), std::string::npos);  // the run goes on
  }
  std::string path = dir.write("app.db", db);
  test::RunResult r = test::run_in_process({"ws", "--json", path, "2truncate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  // In a database file these bytes are not a page size, so the length in the record follows from
  // whatever they hold. Each byte is promoted to int before the shift, so no bits are lost.
  int64_t page_size = (db[9] << 16) | (db[10] << 8) | db[11];  // what start-up reads
  // A refusal still reports the requested frame count and the length it would have led to, with ok
  // set to false.
  EXPECT_EQ(test::lines_of(r.out).back(), R"({"type":"truncate","frames":2,"length":)" +
                                              std::to_string(32 + 2 * (page_size + 24)) +
                                              R"(,"ok":false,"refused":"not-a-log"})");
  EXPECT_EQ(test::read_file(path), db);
}

TEST(TruncateRefusal, ALogWithEitherMagicIsCutWhateverItsOtherFields) {
  // Only the magic decides whether a file may be cut: neither an old format nor a wrong header
  // checksum prevents it. Each log goes from three frames, 1640 bytes, to one, 568 bytes.
  struct {
    const char* name;
    fixture::LogOptions options;
  } cases[] = {
      {"little-endian magic, old format", {512}},
      {"big-endian magic, bad header checksum",
       [] {
         fixture::LogOptions o = fixture::recovery_options(512);
         o.magic = fixture::kMagicBig;
         o.valid_header_checksum = false;
         return o;
       }()},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Log log = fixture::new_log(c.options);
    for (uint32_t page = 1; page <= 3; ++page) fixture::add_frame(log, {page, 0}, Bytes(512, 1));
    std::string path = dir.write("log", log.bytes);
    test::RunResult r = test::run_in_process({"ws", path, "1truncate"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_file(path).size(), 32u + 536);
  }
}

TEST(Output, WriteFailureOnStandardOutputIsAnError) {
  test::TempDir dir;
  std::string path = dir.write("log", small_log(3));
  // Every write to /dev/full fails with the no-space error, so a run whose arguments are all valid
  // must still end with status 1.
  test::RunResult r = run_binary({"ws", path, "1..end"}, {}, false, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ws: write error on standard output: No space left on device\n");
}

}  // namespace
