// System calls that a busy machine interrupts or cuts short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "database_builder.h"
#include "support.h"

namespace {

const std::string kSample = std::string(WALSCOPE_SOURCE_DIR) + "/examples/sample.wal";

int interrupted_calls = 0;
std::string written[3];  // what reached fds 1 and 2

// Every other call fails with EINTR before moving any data.
ssize_t interrupted_pread(int fd, void* buffer, size_t size, off_t offset) {
  if (++interrupted_calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return ::pread(fd, buffer, size, offset);
}

ssize_t interrupted_write(int fd, const void* buffer, size_t size) {
  if (++interrupted_calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  if (fd == 1 || fd == 2) {
    written[fd].append(static_cast<const char*>(buffer), size);
    return static_cast<ssize_t>(size);
  }
  return ::write(fd, buffer, size);
}

TEST(Interrupted, ReadsAreRetriedWithUnchangedOutput) {
  // The default report, a dump and a b-tree report cover start-up's page
  // size read (else "Pagesize: 1024") and every later read.
  for (const char* argument : {"", "2", "3bcm"}) {
    SCOPED_TRACE(argument);
    std::vector<std::string> args = {"walscope", kSample};
    if (*argument) args.push_back(argument);
    test::RunResult plain = test::run_in_process(args);
    interrupted_calls = 0;
    test::SyscallSwap swap(interrupted_pread, nullptr);
    test::RunResult interrupted = test::run_in_process(args);
    EXPECT_GT(interrupted_calls, 1);
    EXPECT_EQ(interrupted.out, plain.out);
    EXPECT_EQ(interrupted.err, plain.err);
    EXPECT_EQ(interrupted.status, plain.status);
    EXPECT_EQ(plain.out.rfind("Pagesize: 4096\n", 0), 0u);
  }
}

TEST(Interrupted, WritesAreRetriedWithUnchangedOutput) {
  std::vector<std::string> args = {"walscope", kSample, "1..end", "nonsense"};
  test::RunResult plain = test::run_in_process(args);
  written[1].clear();
  written[2].clear();
  interrupted_calls = 0;
  int status;
  {
    test::SyscallSwap swap(nullptr, interrupted_write);
    status = test::run_uncaptured(args);
  }
  EXPECT_GT(interrupted_calls, 2);
  EXPECT_EQ(status, plain.status);
  EXPECT_EQ(written[1], plain.out);
  EXPECT_EQ(written[2], plain.err);
}

// ---- reads of the log that fail

int64_t failing_from = -1;  // reads of bytes from here on fail with EIO

// Bytes before `failing_from` are read, as a disk gives what it could read
// before a bad sector; a read starting at or past it fails.
ssize_t failing_pread(int fd, void* buffer, size_t size, off_t offset) {
  if (offset >= failing_from) {
    errno = EIO;
    return -1;
  }
  size_t allowed = static_cast<size_t>(std::min<int64_t>(size, failing_from - offset));
  return ::pread(fd, buffer, allowed, offset);
}

// Frame k of a log of `page_size` pages begins here.
int64_t frame_start(int page_size, int k) {
  return 32 + int64_t{k - 1} * (page_size + 24);
}

std::string read_error(int64_t offset, int frame) {
  return "walscope: can't read the log at offset " + std::to_string(offset) + " (frame " +
         std::to_string(frame) + "): Input/output error\n";
}

test::RunResult run_failing(const std::vector<std::string>& args, int64_t from) {
  failing_from = from;
  test::SyscallSwap swap(failing_pread, nullptr);
  return test::run_in_process(args);
}

// What a run prints before a failed read is what the same run prints
// without it, cut short: a strict prefix of it, holding at least `before`.
void expect_cut_short(const test::RunResult& failed, const test::RunResult& whole,
                      const std::string& before) {
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(whole.status, 1);  // check finds something in a log recovery refuses: 2
  EXPECT_LT(failed.out.size(), whole.out.size());
  EXPECT_EQ(whole.out.substr(0, failed.out.size()), failed.out);
  EXPECT_EQ(failed.out.substr(0, before.size()), before);
}

// Through the block reader: dumps, the b-tree report and the default
// report stop at the frame they cannot read.
TEST(FailedLogReads, BlockReadsEndTheRunAtTheFrameWithItsOffset) {
  int64_t in_frame_3 = frame_start(4096, 3) + 100;
  struct {
    std::vector<std::string> words;
    std::vector<std::string> words_before;  // what the run prints whole before frame 3
  } cases[] = {
      {{"2", "3", "4"}, {"2"}},
      {{"1bcm", "3bcm", "2bcm"}, {"1bcm"}},
      {{"2..end"}, {"2"}},
      {{}, {"header"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::vector<std::string> args = {"walscope", kSample};
    args.insert(args.end(), c.words.begin(), c.words.end());
    test::RunResult failed = run_failing(args, in_frame_3);
    EXPECT_EQ(failed.err, read_error(in_frame_3, 3));
    std::vector<std::string> before = {"walscope", kSample};
    before.insert(before.end(), c.words_before.begin(), c.words_before.end());
    std::string before_out = test::run_in_process(before).out;
    if (c.words.empty()) before_out = before_out.substr(0, before_out.find("WAL Header"));
    expect_cut_short(failed, test::run_in_process(args), before_out);
  }
  // Past the end of the file is no failure: zeros, as always.
  test::RunResult past = run_failing({"walscope", kSample, "6b"}, frame_start(4096, 7));
  EXPECT_EQ(past.status, 0) << past.err;
  EXPECT_NE(past.out.find("Decode of btree page 6:"), std::string::npos);
}

// Through the streaming reader: the one scan of the log, read in chunks by
// this thread and, for a log recovery accepts, a helper; and save's pass.
TEST(FailedLogReads, StreamedReadsEndTheRunAtTheFrameWithItsOffset) {
  const int page_size = 1024;
  test::TempDir dir;
  fixture::Log accepted = fixture::new_log(fixture::recovery_options(page_size));
  for (uint32_t k = 1; k <= 600; ++k)
    fixture::add_frame(accepted, {k, k % 50 == 0 ? k : 0}, fixture::row_page(page_size, k, 1));
  const std::string logs[] = {
      dir.write("accepted", accepted.bytes),
      dir.write("refused", test::log_with_pages(page_size, std::vector<fixture::Bytes>(
                                                               600, fixture::Bytes(page_size, 7)))
                               .bytes)};
  const std::string start = "Pagesize: 1024\nAvailable pages: 1..600\n";
  // Chunks of 256 KiB hold 250 frames: frame 3 lies in the first, read here;
  // frame 260 in the second, which the helper reads; frame 599 in the third.
  for (const std::string& path : logs) {
    for (int frame : {3, 260, 599}) {
      SCOPED_TRACE(path + " frame " + std::to_string(frame));
      int64_t at = frame_start(page_size, frame) + 24 + 7;
      for (const char* word : {"frames", "check", "stats"}) {
        SCOPED_TRACE(word);
        test::RunResult failed = run_failing({"walscope", path, word}, at);
        EXPECT_EQ(failed.err, read_error(at, frame));
        expect_cut_short(failed, test::run_in_process({"walscope", path, word}), start);
      }
      std::string saved = dir.path("saved");
      test::RunResult r = run_failing({"walscope", path, "save=" + saved}, at);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, read_error(at, frame));
      struct stat st;
      EXPECT_NE(stat(saved.c_str(), &st), 0);  // nothing of the save is left
    }
  }
  // The log header itself.
  test::RunResult r = run_failing({"walscope", logs[0], "frames"}, 8);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "walscope: can't read the log at offset 8 (the log header): Input/output error\n");
}

// ---- reads of the database file that fail

off_t failing_file_size = -1;  // the file whose reads fail, known by its size
int64_t failing_below = 0;     // ...from failing_from up to here

ssize_t failing_file_pread(int fd, void* buffer, size_t size, off_t offset) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size != failing_file_size)
    return ::pread(fd, buffer, size, offset);
  if (offset >= failing_from && offset < failing_below) {
    errno = EIO;
    return -1;
  }
  if (offset < failing_from && offset + static_cast<int64_t>(size) > failing_from)
    size = static_cast<size_t>(failing_from - offset);
  return ::pread(fd, buffer, size, offset);
}

// The database file's header is read when the file opens; a page 1 that
// cannot then be read whole is still no page 1 for v: its encoding is not
// known, and the run says so.
TEST(FailedDatabaseReads, APageOneThatCannotBeReadWholeNamesNoEncoding) {
  constexpr int kPage = 1024;
  fixture::Bytes leaf =
      test::table_leaf(fixture::encoded_record({fixture::text_value("ok")}, 3), kPage);
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  fixture::add_frame(log, {2, 2}, leaf);
  test::TempDir dir;
  fixture::Bytes db = fixture::database_file(kPage, 2, 3);
  std::vector<std::string> args = {"walscope", dir.write("log", log.bytes),
                                   "--db=" + dir.write("db", db), "1bv"};
  const std::string as_utf16 = R"(value 0 (type 21): text "ok")";
  const std::string as_utf8 = R"(value 0 (type 21): text "\u0000o\u0000k")";
  test::RunResult whole = test::run_in_process(args);
  EXPECT_EQ(whole.err, "");
  EXPECT_NE(whole.out.find(as_utf16), std::string::npos) << whole.out;
  failing_file_size = static_cast<off_t>(db.size());
  failing_from = 200;  // past the header, within page 1
  failing_below = kPage;
  test::RunResult failed;
  {
    test::SyscallSwap swap(failing_file_pread, nullptr);
    failed = test::run_in_process(args);
  }
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.err,
            "walscope: the text encoding is unknown: page 1 is in neither the log nor the "
            "database file; UTF-8 is assumed (give --encoding=...)\n");
  EXPECT_NE(failed.out.find(as_utf8), std::string::npos) << failed.out;
}

}  // namespace
