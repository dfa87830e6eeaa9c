// Damaged, huge and shortened logs, and the promise that only truncation
// writes to the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <regex>
#include <unordered_set>

#include "support.h"

namespace {

using fixture::Bytes;

// An empty range fails instead of passing vacuously, as does one that runs past the end, so a
// number missing after its prefix is rejected. The cast to unsigned char keeps bytes above 0x7f
// within what isdigit and isxdigit accept.
bool all_of(const std::string& s, size_t from, size_t to, int (*pred)(int)) {
  if (from >= to || to > s.size()) return false;
  for (size_t i = from; i < to; ++i) {
    if (!pred(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Cuts the prefix and tail off and tests what lies between. The + 1 in the size check demands at
// least one character there and keeps prefix and tail from overlapping: in "Decode of btree page
// 4:" with tail ":", only the "4" reaches pred.
bool after_prefix_is(const std::string& line, const std::string& prefix, int (*pred)(int),
                     const char* tail = "") {
  std::string t = tail;
  if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + t.size() + 1) return false;
  if (line.compare(line.size() - t.size(), t.size(), t) != 0) return false;
  return all_of(line, prefix.size(), line.size() - t.size(), pred);
}

int is_map_char(int c) {
  return std::isdigit(c) || std::strchr("1HP[]*.", c) != nullptr;
}
int is_print(int c) {
  return c >= 0x20 && c <= 0x7e;
}

// " hhh: " followed by a field line, a cell line, a map row or a dump row.
bool offset_line_follows_formats(const std::string& line) {
  size_t colon = line.find(": ");
  // The colon must stand at index 4 or later, so an offset has at least three hex digits: " 000: "
  // passes and " 00: " does not.
  if (line[0] != ' ' || colon == std::string::npos || colon < 4 ||
      !all_of(line, 1, colon, isxdigit))
    return false;
  std::string rest = line.substr(colon + 2);
  static const std::regex field(
      R"([0-9a-f]{2}(( [0-9a-f]{2})|(   )){3}(  0x[0-9a-f]{8}|   [ -]*-?[0-9]{1,10})  .+)");
  static const std::regex cell(
      R"(cell\[[0-9]+\] (lx: -?[0-9]+ )?(n: -?[0-9]+ )?(r: -?[0-9]+ )?(ov: -?[0-9]+ )?.*)");
  static const std::regex dump_row(R"(([0-9a-f]{2} ){16}.{16})");
  // Map characters include no space, so a dump row or a field line cannot pass as a map row here.
  // An empty rest fails this test and then the field pattern too.
  if (rest.size() <= 64 && all_of(rest, 0, rest.size(), is_map_char)) return true;
  // A dump row is exactly 16 * 3 + 16 = 64 characters, sixteen "xx " groups and sixteen text
  // columns. Printable text of that length is judged by this pattern alone and never reaches the
  // cell or field pattern.
  if (rest.size() == 64 && all_of(rest, 0, 64, is_print)) return std::regex_match(rest, dump_row);
  if (rest.rfind("cell[", 0) == 0) return std::regex_match(rest, cell);
  return std::regex_match(rest, field);
}

// Decides by the whole line, since regex_match leaves no unmatched rest. The patterns are static
// because this runs for each line of thousands of reports and compiling a regex is slow.
bool line_follows_formats(const std::string& line) {
  static const std::unordered_set<std::string> fixed = {
      "WAL Header:", "file too small to be a WAL", "Checksum byte order: native",
      "Checksum byte order: swapped", " key: lx=left-child n=payload-size r=rowid"};
  // The space before cksum-fail lies outside the optional group, so a frame line without that word
  // must still end in one space.
  static const std::regex frame_line(
      R"(Frame +[0-9]+: +-?[0-9]+ +-?[0-9]+ 0x[0-9a-f]{8},[0-9a-f]{8} 0x[0-9a-f]{8},[0-9a-f]{8} (cksum-fail)?)");
  static const std::regex frame_offsets(
      R"(Frame [0-9]+:   \(offsets 0x[0-9a-f]+\.\.0x[0-9a-f]+\))");
  static const std::regex mismatch(R"(\*\*\*\* cksum-[12] mismatch: 0x[0-9a-f]{8})");
  if (line.empty()) return false;
  if (fixed.count(line)) return true;
  if (after_prefix_is(line, "Pagesize: ", isdigit) ||
      after_prefix_is(line, "Available pages: 1..", isdigit) ||
      after_prefix_is(line, "Decode of btree page ", isdigit, ":")) {
    return true;
  }
  static const std::regex cells_past_page(
      R"( [0-9]+ more cells the header claims have no pointer slot in the page: not decoded)");
  // This line also begins with a space but has no hex offset, so it must be tried before the
  // branch below, which would reject it.
  if (std::regex_match(line, cells_past_page)) return true;
  if (line[0] == ' ') return offset_line_follows_formats(line);
  if (line[0] == '*') return std::regex_match(line, mismatch);
  return std::regex_match(line, frame_line) || std::regex_match(line, frame_offsets);
}

class DamagedLogs : public ::testing::Test {
 protected:
  // Runs the reports and checks each distinct output once.
  void inspect(const Bytes& log) {
    std::string path = dir_.write("log", log);
    for (const char* argument : {"", "1bcm", "2bcm"}) {
      std::vector<std::string> args = {"walscope", path};
      // The empty string stands for a run with no argument after the path.
      if (*argument) args.push_back(argument);
      test::RunResult r = test::run_in_process(args);
      ASSERT_EQ(r.status, 0);
      ASSERT_EQ(r.err, "");
      // Many damaged logs give the same report, and matching its lines is the slow part. Status
      // and stderr are checked before this skip, so they are still tested on each run.
      if (!seen_.insert(r.out).second) continue;
      for (const std::string& line : test::lines_of(r.out)) {
        ASSERT_TRUE(line_follows_formats(line))
            << "[" << line << "] for " << argument << " on " << log.size();
      }
    }
  }
  test::TempDir dir_;
  // Holds whole outputs. GoogleTest builds a new fixture object for each test, so nothing seen in
  // one test is skipped in another.
  std::unordered_set<std::string> seen_;
};

// Guards the other tests against a checker that accepts too much. Each line is a near miss: one
// space too few before "(offsets", no space after "cell[0]", a two-digit offset, a page size that
// is no number, and a dump row with 7 text columns instead of 16.
TEST_F(DamagedLogs, TheCheckerRejectsLinesOutsideTheFormats) {
  for (const char* bad :
       {"Frame 1:  (offsets 0x20..0x30)", " 000: cell[0]n: 3", " 00: 0d", "Pagesize: x",
        " 010: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ......."}) {
    EXPECT_FALSE(line_follows_formats(bad)) << bad;
  }
}

TEST_F(DamagedLogs, SampleCutAtEveryLength) {
  Bytes sample = fixture::sample_log();
  // The bounds take in both the empty file and the uncut sample.
  for (size_t length = 0; length <= sample.size(); ++length) {
    inspect(Bytes(sample.begin(), sample.begin() + length));
    if (HasFatalFailure()) return;
  }
}

TEST_F(DamagedLogs, SampleWithSingleBytesFlipped) {
  Bytes sample = fixture::sample_log();
  // The log header, frame 1 whole (prefix, b-tree header, cells) and frame 2 whole.
  for (size_t at = 0; at < 32 + 2 * 4120; ++at) {
    // 0xff inverts the whole byte, while 0x80 changes only the top bit, which in a varint says
    // that another byte follows: 0x0a becomes 0x8a and draws its neighbour into the number.
    for (uint8_t mask : {uint8_t{0xff}, uint8_t{0x80}}) {
      Bytes damaged = sample;
      damaged[at] ^= mask;
      inspect(damaged);
      if (HasFatalFailure()) return;
    }
  }
}

// Both parts are needed: the bytes show a changed log, and the time shows a write that put the
// same bytes back.
struct Stamp {
  Bytes bytes;
  timespec modified;
};

Stamp stamp(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return {test::read_file(path), st.st_mtim};
}

TEST(LogUntouched, EveryFormButTruncateLeavesTheFileAsItWas) {
  test::TempDir dir;
  std::string path = dir.write("log", fixture::sample_log());
  // Opening the log for writing now fails for any user but root. The owner may still set its
  // times, so utimensat works after this.
  chmod(path.c_str(), 0444);
  timespec past[2] = {{1000000000, 0}, {1000000000, 0}};  // a distinctive time any write would move
  utimensat(AT_FDCWD, path.c_str(), past, 0);
  Stamp before = stamp(path);
  // The empty list is the run with no words. The sample has five frames, so 9 and 99bm name frames
  // it does not hold. Only non-empty output is required here, not a particular status.
  std::vector<std::vector<std::string>> runs = {{},
                                                {"header"},
                                                {"1"},
                                                {"2..4"},
                                                {"3..end"},
                                                {"1bcm"},
                                                {"2bc"},
                                                {"0b"},
                                                {"99bm"},
                                                {"-1", "Header"},
                                                {"9"},
                                                {"frames", "commits", "stats", "check", "page=1"},
                                                {"--json", "--end=3", "frames", "page=2"}};
  for (const auto& arguments : runs) {
    std::vector<std::string> args = {"walscope", path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    test::RunResult r = test::run_binary(args);
    EXPECT_NE(r.out, "");
    Stamp after = stamp(path);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
  }
  // Mode 0444 is inspected like any other log.
  EXPECT_EQ(test::run_binary({"walscope", path}).out, test::run_in_process({"walscope", path}).out);
}

// The recovery words on every cut of the example log and with flipped
// header bytes: never an error, and the counts always add up.
TEST(DamagedRecoveryLogs, WordsOnCutAndFlippedLogsNeverFailAndCountEveryFrame) {
  Bytes example = fixture::recovery_log();
  std::vector<Bytes> logs;
  // Steps by one byte through the 32-byte log header and the first frame's 24-byte prefix, up to
  // length 100, then by 37, which keeps the number of runs down while cutting pages at varied
  // places.
  for (size_t length = 0; length <= example.size(); length += length < 100 ? 1 : 37)
    logs.emplace_back(example.begin(), example.begin() + length);
  for (size_t frame = 0; frame < 7; ++frame) {
    for (size_t at = 0; at < 24; ++at) {
      Bytes damaged = example;
      // Flips the top and bottom bit of one byte in a frame's 24-byte prefix; frame_at is given
      // frame numbers from 1.
      damaged[fixture::frame_at(1024, static_cast<int>(frame + 1)) + at] ^= 0x81;
      logs.push_back(damaged);
    }
  }
  for (size_t at = 0; at < 32; ++at) {
    Bytes damaged = example;
    // Some of these flips change the page size: 1024 is 0x0400, and 0x10 on byte 10 makes it
    // 0x1400, or 5120. The expected count below is therefore worked out from each damaged header.
    damaged[at] ^= 0x10;
    logs.push_back(damaged);
  }
  test::TempDir dir;
  std::regex states_line(
      R"(Frames by state: current (\d+), superseded (\d+), uncommitted (\d+), stale (\d+), invalid (\d+))");
  for (const Bytes& log : logs) {
    SCOPED_TRACE(log.size());
    std::string path = dir.write("log", log);
    test::RunResult r =
        test::run_in_process({"walscope", path, "frames", "commits", "stats", "check", "page=3"});
    ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status;
    ASSERT_EQ(r.err, "");
    // A log shorter than its header need not print the states line, but its status and stderr have
    // been checked by now.
    if (log.size() < 32) continue;
    std::smatch m;
    // The matches in m point into r.out, so r must outlive them unchanged.
    ASSERT_TRUE(std::regex_search(r.out, m, states_line));
    int64_t total = 0;
    for (int i = 1; i <= 5; ++i) total += std::stoll(m[i]);
    // Reads the low three bytes of the big-endian page size; a flip in byte 8 does not alter the
    // expected count. Zero counts as 1024. The division drops a partial last frame: a cut at 1100
    // bytes leaves 1068 / 1048 = 1 frame.
    int64_t page_size = (log[9] << 16) | (log[10] << 8) | log[11];
    int64_t frames =
        (static_cast<int64_t>(log.size()) - 32) / ((page_size ? page_size : 1024) + 24);
    EXPECT_EQ(total, frames);
  }
}

TEST(ShortenedDuringTheRun, FramesPastTheNewEndReadAsZeros) {
  test::TempDir dir;
  std::string path = dir.write("log", fixture::sample_log());
  // The words are carried out in order, so those after 1truncate ask for frames the file has just
  // lost, while the last one reads frame 1, which is still there.
  test::RunResult r =
      test::run_binary({"walscope", path, "1truncate", "3", "4bcm", "2..end", "1bcm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = test::lines_of(r.out);
  for (const std::string& line : lines) EXPECT_TRUE(line_follows_formats(line)) << line;
  ASSERT_GE(lines.size(), 4u);
  // The frame count stays at the five found before the cut, and "end" still means frame 5, at 32 +
  // 4 * 4120 = 0x4080.
  EXPECT_EQ(lines[1], "Available pages: 1..5");
  EXPECT_EQ(lines[3], " 000: 00 00 00 00           0  Page number");
  EXPECT_NE(r.out.find("Decode of btree page 4:\n 000: 00                    0  unknown\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Frame 5:   (offsets 0x4080..0x5098)"), std::string::npos);
  EXPECT_NE(r.out.find("Decode of btree page 1:\n 000: 0d                   13  table leaf\n"),
            std::string::npos);
}

std::string hex(int64_t value) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", static_cast<long long>(value));
  return text;
}

TEST(HugeLogs, OffsetsPast4GiBStayExact) {
  test::TempDir dir;
  const int64_t frames = 1100000;  // 4.5 GB of 4096-byte pages, nearly all of it a hole
  // Gives 4,532,000,032 bytes, above 2^32 = 4,294,967,296, so an offset held in 32 bits would
  // wrap. The int64_t operands keep the product itself from overflowing.
  const int64_t size = 32 + frames * 4120;
  std::string path = dir.path("huge");
  Bytes sample = fixture::sample_log();
  Bytes leaf(sample.begin() + 32 + 4120 + 24, sample.begin() + 32 + 2 * 4120);  // frame 2's page
  fixture::Log log = fixture::new_log({4096});
  fixture::add_frame(log, {2, 0}, leaf);  // database page 2: no file header to skip
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file leaves a hole that reads as zeros and takes almost no disk space.
  // GTEST_SKIP returns from the test, so the descriptor is closed first.
  if (ftruncate(fd, size) != 0) {
    close(fd);
    GTEST_SKIP() << "no sparse file of " << size << " bytes here";
  }
  int64_t last = 32 + (frames - 1) * 4120;
  ASSERT_EQ(pwrite(fd, log.bytes.data(), 32, 0), 32);
  // The fixture's only frame goes into the last slot; the 1,099,999 slots before it stay in the
  // hole.
  ASSERT_EQ(pwrite(fd, log.bytes.data() + 32, 4120, last), 4120);
  close(fd);

  std::string n = std::to_string(frames);
  test::RunResult r =
      test::run_in_process({"walscope", path, n, std::to_string(frames - 1) + "..end", n + "bcm"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Available pages: 1.." + n);
  EXPECT_EQ(lines[2], "Frame " + n + ":   (offsets " + hex(last) + ".." + hex(size) + ")");
  EXPECT_EQ(lines[3], " 000: 00 00 00 02           2  Page number");
  EXPECT_NE(r.out.find("Frame " + std::to_string(frames - 1) + ":   (offsets " + hex(last - 4120) +
                       ".." + hex(last) + ")"),
            std::string::npos);
  EXPECT_NE(
      r.out.find("Decode of btree page " + n + ":\n 000: 0d                   13  table leaf\n"),
      std::string::npos);
  EXPECT_NE(r.out.find("cell[0] n: 10 r: 1 *,1,txt(3),blob(2)"), std::string::npos);

  // A count beyond the end makes the file longer: ten more frames add 41,200 bytes.
  r = test::run_in_process({"walscope", path, std::to_string(frames + 10) + "truncate"});
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size + 10 * 4120);
}

TEST(HugeLogs, FrameCountIsCappedAtTheIntRange) {
  test::TempDir dir;
  Bytes header = fixture::new_log({}).bytes;
  // With 4096-byte pages, passing the int range would take a file of over 8 TB; 25-byte frames
  // bring it down to about 54 GB, all but the header a hole.
  fixture::put_be32(header, 8, 1);  // one-byte pages: 25-byte frames
  std::string path = dir.write("many", header);
  // The extra 1000 bytes are 40 more frames, so the file has room for 2^31 + 40 = 2147483688, and
  // the report must stop at 2147483647.
  if (truncate(path.c_str(), 32 + 25 * (int64_t{1} << 31) + 1000) != 0)
    GTEST_SKIP() << "no sparse file that large";
  test::RunResult r = test::run_in_process({"walscope", path, "header"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Available pages: 1..2147483647");
}

// Makes stdout the write end of a pipe whose read end is closed, so a write raises SIGPIPE or,
// with the signal ignored, fails with EPIPE. Both dispositions survive an exec. Descriptor 1 keeps
// the pipe open after fds[1] is closed.
void pipe_with_no_reader(bool ignore_sigpipe) {
  int fds[2];
  if (pipe(fds) != 0) _exit(126);
  dup2(fds[1], 1);
  close(fds[0]);
  close(fds[1]);
  signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
}

TEST(Output, BrokenPipeEndsQuietly) {
  std::string sample = std::string(WALSCOPE_SOURCE_DIR) + "/examples/sample.wal";
  for (bool ignore : {false, true}) {
    test::RunResult r =
        test::run_binary({"walscope", sample, "1..end"}, [ignore] { pipe_with_no_reader(ignore); });
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.status, 0);  // killed by the signal, or status 1 when it is ignored
  }
}

TEST(Output, BrokenPipeIsStatusOneWhateverTheInheritedSignalDisposition) {
  // Started with SIGPIPE at its default, the tool still ends with status 1, not the signal.
  std::string sample = std::string(WALSCOPE_SOURCE_DIR) + "/examples/sample.wal";
  // The loop above accepts any non-zero status; this pins it to 1 for the default disposition,
  // where an unhandled signal would kill the process.
  test::RunResult r =
      test::run_binary({"walscope", sample, "1..end"}, [] { pipe_with_no_reader(false); });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
