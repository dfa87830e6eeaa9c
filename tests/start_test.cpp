// The one start-up: the log and the database file opened as values, with
// the geometry the log's header and size give; pipes and devices copied
// first; a database file of another page size, or none, refused or unused.
#include "cli/start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "io/output.h"
#include "io/syscalls.h"
#include "support.h"

namespace {

using fixture::Bytes;

constexpr int kPage = 1024;

// Builds log and database files in a temporary directory, opens them through open_inputs and
// checks the result, the geometry and the error text. log_of makes the log bytes; open_files
// writes them, runs the start-up with output captured and returns what it left in an Opened. The
// inputs are already closed by then, so the tests read just the plain values kept in them. The end
// frame is a global of walscope, so open_files sets it to -1 before each start.
struct Opened {
  walscope::StartResult result;
  walscope::Inputs inputs;
  std::string err;
};

// Opens `log` (and `db`, when given) as the tool does; an empty path names
// a file that does not exist.
Opened open_files(const test::TempDir& dir, const Bytes* log, const Bytes* db,
                  const char* end = nullptr) {
  std::string log_path = log ? dir.write("log", *log) : dir.path("none");
  std::string db_path = db ? dir.write("db", *db) : "";
  walscope::StartRequest request;
  request.options.program = "ws";
  request.log_path = log_path.c_str();
  request.options.db_path = db ? db_path.c_str() : nullptr;
  request.end = end;
  Opened o;
  std::string out;
  walscope::set_output_capture(&out, &o.err);
  o.result = walscope::open_inputs(request, o.inputs);
  walscope::set_output_capture(nullptr, nullptr);
  walscope::close_inputs(o.inputs);
  EXPECT_EQ(out, "");  // only the tool announces the geometry
  return o;
}

// Frames are numbered from 1 and carry zero-filled pages. With 1024-byte pages, the size is 32 +
// frames x 1048 + trailing, so two frames and no tail give 2128 bytes.
Bytes log_of(const fixture::LogOptions& options, int frames, size_t trailing = 0) {
  fixture::Log log = fixture::new_log(options);
  for (int k = 1; k <= frames; ++k)
    fixture::add_frame(log, {static_cast<uint32_t>(k), 0}, Bytes(log.page_size, 0));
  // The tail is shorter than a frame in the case that uses it, so it adds to the file size but not
  // to the frame count: (3186 - 32) / 1048 is 3, with 10 bytes left over.
  log.bytes.resize(log.bytes.size() + trailing, 0x5c);
  return log.bytes;
}

TEST(StartUp, GeometryAndWhetherTheDatabaseFileSuppliesPages) {
  using walscope::StartResult;
  fixture::LogOptions big_endian = fixture::recovery_options(1024);
  big_endian.magic = fixture::kMagicBig;
  fixture::LogOptions not_counting = fixture::recovery_options(1024);
  not_counting.format = 1;  // a header recovery does not accept
  const Bytes db1024 = fixture::database_file(1024, 3);
  const Bytes db4096 = fixture::database_file(4096, 2);
  // Long enough for a header but all zeros: the start still succeeds and the size is 4096, yet no
  // header is found, the page size is 0 and the file supplies no pages.
  const Bytes headerless(4096, 0);
  const Bytes short_log(20, 0x37);
  const struct Case {
    const char* name;
    Bytes log;
    // Points at the byte arrays above, which must outlive the table; null means the case has no
    // database file.
    const Bytes* db;
    StartResult result;
    int64_t size;
    int page_size, frames;
    bool swapped;
    int db_page_size;
    bool supplies;
  } cases[] = {
      // 32 + 3 x (1024 + 24) + 10 trailing bytes.
      {"three frames and a torn tail", log_of(fixture::recovery_options(1024), 3, 10), nullptr,
       StartResult::ready, 3186, 1024, 3, false, 0, false},
      {"big-endian checksum words", log_of(big_endian, 1), nullptr, StartResult::ready, 1080, 1024,
       1, true, 0, false},
      {"a database file of the log's page size", log_of(fixture::recovery_options(1024), 2),
       &db1024, StartResult::ready, 2128, 1024, 2, false, 1024, true},
      {"another page size, the log header not counting", log_of(not_counting, 2), &db4096,
       StartResult::ready, 2128, 1024, 2, false, 4096, false},
      {"a database file without a header", log_of(fixture::recovery_options(1024), 1), &headerless,
       StartResult::ready, 1080, 1024, 1, false, 0, false},
      // A log shorter than its header: its page size field reads bytes 9 to 11
      // (0x373737); the database file's own page size serves its pages.
      {"a log too short, a database file alone", short_log, &db4096, StartResult::log_too_short, 20,
       0x373737, 0, true, 4096, true},
      {"an empty log", Bytes{}, nullptr, StartResult::log_too_short, 0, 1024, 0, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps files of an earlier case from being picked up.
    test::TempDir dir;
    Opened o = open_files(dir, &c.log, c.db);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.err, "");
    const walscope::Inputs& in = o.inputs;
    EXPECT_EQ(in.log.size, c.size);
    EXPECT_EQ(in.log.page_size, c.page_size);
    EXPECT_EQ(in.log.frame_count, c.frames);
    EXPECT_EQ(in.log.swapped, c.swapped);
    // The size is that of the file itself, so it is expected even where no header is found or the
    // file supplies no pages.
    EXPECT_EQ(in.db.size, c.db ? static_cast<int64_t>(c.db->size()) : 0);
    EXPECT_EQ(in.db.page_size, c.db_page_size);
    EXPECT_EQ(in.db.supplies_pages, c.supplies);
    // The header is decoded once, when the file is opened.
    EXPECT_EQ(in.db.header.found, c.db_page_size != 0);
    EXPECT_EQ(in.db.header.page_size, c.db_page_size);
  }
}

TEST(StartUp, RefusalsSayWhyInTheToolsWords) {
  test::TempDir dir;
  Bytes log = log_of(fixture::recovery_options(1024), 3);
  Bytes db4096 = fixture::database_file(4096, 2);
  std::string none = dir.path("none");

  Opened missing_log = open_files(dir, nullptr, nullptr);
  EXPECT_EQ(missing_log.result, walscope::StartResult::failed);
  EXPECT_EQ(missing_log.err, "ws: can't open " + none + "\n");

  Opened foreign = open_files(dir, &log, &db4096);
  EXPECT_EQ(foreign.result, walscope::StartResult::failed);
  EXPECT_EQ(foreign.err, "ws: the database file " + dir.path("db") +
                             " has page size 4096, the log 1024; it does not belong to this log\n");

  const struct {
    const char* end;
    walscope::StartResult result;
    int end_frame;
  } ends[] = {{"2", walscope::StartResult::ready, 2},
              {"0", walscope::StartResult::ready, 0},
              {"4", walscope::StartResult::failed, -1}};
  for (const auto& e : ends) {
    SCOPED_TRACE(e.end);
    Opened o = open_files(dir, &log, nullptr, e.end);
    EXPECT_EQ(o.result, e.result);
    EXPECT_EQ(o.inputs.options.end_frame, e.end_frame);
    EXPECT_EQ(o.err, e.end_frame < 0 ? "ws: --end=" + std::string(e.end) +
                                           ": expected a frame number from 0 to 3\n"
                                     : "");
  }
}

// --- Pipes, sockets and character devices are copied first ---------------

// A FIFO at `path` that a thread fills with `bytes` once a reader opens it.
class Fifo {
 public:
  Fifo(const std::string& path, const Bytes& bytes) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    writer_ = std::thread([path, bytes] {
      int fd = open(path.c_str(), O_WRONLY);
      if (fd < 0) return;
      for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  ~Fifo() {
    writer_.join();
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::thread writer_;
};

TEST(PipedInput, AFifoLogReadsAsTheRegularFileDoes) {
  test::TempDir dir;
  test::TempDir tmp;
  test::EnvSwap swap("TMPDIR", tmp.path(""));
  // Bigger than one copy chunk and than a pipe's buffer.
  fixture::Log log = test::counting_log({}, 4096);
  for (uint32_t k = 1; k <= 100; ++k)
    fixture::add_frame(log, {k % 7 + 1, k % 10 == 0 ? 8u : 0u}, fixture::row_page(4096, k, k));
  std::string regular = dir.write("log", log.bytes);
  for (const char* word : {"frames", "check", "100"}) {
    SCOPED_TRACE(word);
    test::RunResult expected = test::run_in_process({"ws", regular, word});
    test::RunResult piped;
    {
      Fifo fifo(dir.path("fifo"), log.bytes);
      piped = test::run_in_process({"ws", dir.path("fifo"), word});
    }
    EXPECT_EQ(piped.status, expected.status);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, expected.out);
    EXPECT_EQ(piped.out.find("too small"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path(""))) << "the copy must leave no file";
  }
}

TEST(PipedInput, StandardInputIsDevStdinAndCheckSeesTheWholeLog) {
  test::TempDir dir;
  fixture::Log log = test::counting_log({{1, 0}, {2, 2}, {3, 0}});  // frame 3 is unfinished
  std::string path = dir.write("log", log.bytes);
  std::string command = "cat '" + path + "' | '" + WALSCOPE_BIN + "' /dev/stdin check";
  FILE* shell = popen(command.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, shell)) > 0;) out.append(chunk, n);
  int status = pclose(shell);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(out, "Pagesize: 1024\nAvailable pages: 1..3\ncheck: not clean: 1 uncommitted frame\n");
}

TEST(PipedInput, AFifoDatabaseFileIsCopiedToo) {
  test::TempDir dir;
  fixture::Log log = test::counting_log({{2, 3}});
  Bytes db = fixture::database_file(kPage, 3);
  std::string log_path = dir.write("log", log.bytes);
  std::string db_path = dir.write("db", db);
  test::RunResult plain =
      test::run_in_process({"ws", log_path, "--db=" + db_path, "rebuild=" + dir.path("a")});
  test::RunResult piped;
  {
    Fifo fifo(dir.path("dbfifo"), db);
    piped = test::run_in_process(
        {"ws", log_path, "--db=" + dir.path("dbfifo"), "rebuild=" + dir.path("b")});
  }
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(test::read_file(dir.path("b")), test::read_file(dir.path("a")));
}

// A regular file that fstat calls a pipe, so the tool copies it first; a
// read that fails.
int fstat_as_fifo(int fd, struct stat* st) {
  int result = ::fstat(fd, st);
  if (result == 0 && S_ISREG(st->st_mode)) st->st_mode = S_IFIFO | 0600;
  return result;
}
ssize_t failing_read(int, void*, size_t) {
  errno = EIO;
  return -1;
}

// Every file the tool opens is seen as a pipe while the object lives.
struct SeenAsFifo {
  test::CallSwap<walscope::FstatCall> fstat{walscope::sys_fstat, fstat_as_fifo};
};

TEST(PipedInput, ACopyThatFailsEndsTheRunWithTheReason) {
  test::TempDir dir;
  std::string path = dir.write("log", test::counting_log({{1, 1}}).bytes);
  {
    test::EnvSwap swap("TMPDIR", dir.path("missing"));
    test::RunResult r;
    {
      SeenAsFifo fifo;
      r = test::run_in_process({"ws", path, "check"});
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ws: can't copy " + path + " to a temporary file in " + dir.path("missing") +
                         ": No such file or directory\n");
  }
  test::RunResult r;
  {
    SeenAsFifo fifo;
    test::CallSwap<walscope::ReadCall> read(walscope::sys_read, failing_read);
    r = test::run_in_process({"ws", path, "check"});
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ws: can't read " + path + ": Input/output error\n");
}

// A pipe's read interrupted before any byte, then served in pieces; the
// copy's write out of room; its name that cannot be removed.
int interrupted_reads = 0;
ssize_t interrupted_then_short_read(int fd, void* buffer, size_t size) {
  if (interrupted_reads++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::read(fd, buffer, std::min<size_t>(size, 100));
}
ssize_t full_disk_write(int fd, const void* buffer, size_t size) {
  if (fd > 2) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buffer, size);
}
int refused_unlink(const char*) {
  errno = EACCES;
  return -1;
}

TEST(PipedInput, TheCopyRetriesInterruptedReadsAndReportsWhatStopsIt) {
  test::TempDir dir;
  std::string path = dir.write("log", test::counting_log({{1, 0}, {2, 2}}).bytes);
  test::RunResult plain = test::run_in_process({"ws", path, "frames"});
  SeenAsFifo fifo;
  test::RunResult retried;
  {
    test::CallSwap<walscope::ReadCall> read(walscope::sys_read, interrupted_then_short_read);
    interrupted_reads = 0;
    retried = test::run_in_process({"ws", path, "frames"});
  }
  EXPECT_EQ(retried.status, plain.status);
  EXPECT_EQ(retried.out, plain.out);
  EXPECT_EQ(retried.err, "");
  EXPECT_GT(interrupted_reads, 2);

  test::RunResult full;
  {
    test::CallSwap<walscope::WriteCall> write(walscope::sys_write, full_disk_write);
    full = test::run_in_process({"ws", path, "frames"});
  }
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "");
  EXPECT_NE(full.err.find("ws: can't copy " + path + " to a temporary file in "), std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find(": No space left on device\n"), std::string::npos) << full.err;

  // A copy that cannot be made nameless would outlive the run: refused.
  std::string tmp = dir.path("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  test::RunResult kept;
  {
    test::CallSwap<walscope::UnlinkCall> unlink(walscope::sys_unlink, refused_unlink);
    test::EnvSwap swap("TMPDIR", tmp);
    kept = test::run_in_process({"ws", path, "frames"});
  }
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.out, "");
  EXPECT_EQ(kept.err,
            "ws: can't copy " + path + " to a temporary file in " + tmp + ": Permission denied\n");
}

TEST(PipedInput, AFileNamedDashIsAFile) {
  test::TempDir dir;
  dir.write("-", test::counting_log({{1, 1}}).bytes);
  std::string here = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path("").c_str()), 0);
  test::RunResult r = test::run_in_process({"ws", "-", "check"});
  ASSERT_EQ(chdir(here.c_str()), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..1\ncheck: clean\n");
}

// --- The database file: page sizes, headers, missing pages ----------------

TEST(DatabaseFile, AnotherPageSizeIsFatalAtStartUpWhenTheLogHeaderCounts) {
  test::TempDir dir;
  std::string log = dir.write("log", test::counting_log({{2, 2}}).bytes);
  std::string db = dir.write("db", fixture::database_file(4096, 2));
  for (const char* word : {"1bv", "header", "frames"}) {
    SCOPED_TRACE(word);
    test::RunResult r = test::run_in_process({"ws", log, "--db=" + db, word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..1\n");
    EXPECT_EQ(r.err, "ws: the database file " + db +
                         " has page size 4096, the log 1024; it does not belong to this log\n");
  }
}

TEST(DatabaseFile, WithAHeaderThatDoesNotCountNothingIsCompared) {
  test::TempDir dir;
  fixture::Log log = fixture::new_log({kPage});  // the old format: the header does not count
  fixture::add_frame(
      log, {3, 3},
      test::table_leaf(fixture::record({fixture::text_value(std::string(2000, 'q'))}), kPage, 2));
  std::string path = dir.write("log", log.bytes);
  Bytes db = fixture::database_file(4096, 2);
  std::string db_path = dir.write("db", db);
  test::RunResult r =
      test::run_in_process({"ws", path, "--db=" + db_path, "rebuild=" + dir.path("out"), "1bv"});
  EXPECT_EQ(r.status, 0);
  // Page 1 is found nowhere either: the text encoding is a guess, and says so.
  EXPECT_EQ(r.err,
            "ws: the text encoding is unknown: page 1 is in neither the log nor the "
            "database file; UTF-8 is assumed (give --encoding=...)\n");
  EXPECT_EQ(test::read_file(dir.path("out")), db);  // a byte copy
  // The 4096-byte pages are not read as 1024-byte ones.
  EXPECT_NE(r.out.find("payload incomplete: "), std::string::npos);
  EXPECT_NE(r.out.find("; page 2 is missing from the database file\n"), std::string::npos);
}

TEST(DatabaseFile, AnEmptyOrHeaderlessFileSuppliesNoPagesAndIsNotCompared) {
  test::TempDir dir;
  Bytes text = fixture::text_bytes(std::string(1500, 'z'));
  Bytes leaf =
      test::table_leaf(fixture::record({fixture::text_value(std::string(1500, 'z'))}), kPage, 2);
  fixture::Log log = test::counting_log({});
  fixture::add_frame(log, {3, 3}, leaf);
  std::string path = dir.write("log", log.bytes);
  // Page 2 of this file would hold the rest of the text, but nothing says it is a database.
  Bytes headerless(3 * kPage, 0);
  Bytes rest = fixture::overflow_page(kPage, 0, Bytes(text.begin() + 500, text.end()));
  std::copy(rest.begin(), rest.end(), headerless.begin() + kPage);
  Bytes with_header = fixture::database_file(kPage, 3);
  std::copy(rest.begin(), rest.end(), with_header.begin() + kPage);
  // An empty file is no database file's content yet: it supplies nothing.
  std::string empty_db = dir.write("db", {});
  test::RunResult empty = test::run_in_process({"ws", path, "--db=" + empty_db, "1bv"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.err,
            "ws: the text encoding is unknown: page 1 is in neither the log nor the "
            "database file; UTF-8 is assumed (give --encoding=...)\n");
  EXPECT_NE(empty.out.find("; page 2 is missing from the database file\n"), std::string::npos);
  // A file with bytes but no database header cannot be the database: the
  // run ends before any word, unless the log supplies page 1 (a database
  // file whose first page is damaged is what recovery is for).
  const std::string no_header =
      "its first bytes hold no database header (page size and payload fractions)";
  const struct {
    const char* name;
    Bytes bytes;
    std::string reason;
  } refused[] = {
      {"headerless", headerless, no_header},
      {"the log itself", log.bytes, "it begins with a log magic: it is a log, not a database file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::string db = dir.write("db", c.bytes);
    test::RunResult r = test::run_in_process({"ws", path, "--db=" + db, "1bv", "rebuild=x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ws: the database file " + db + " is not a database file: " + c.reason + "\n");
    EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..1\n");
  }
  fixture::Log with_page_one = test::counting_log({});
  fixture::add_frame(with_page_one, {1, 0}, fixture::database_page(kPage, 1, 1));
  fixture::add_frame(with_page_one, {3, 3}, leaf);
  std::string headerless_db = dir.write("db", headerless);
  test::RunResult supplied = test::run_in_process(
      {"ws", dir.write("log1", with_page_one.bytes), "--db=" + headerless_db, "2bv"});
  EXPECT_EQ(supplied.status, 0) << supplied.err;
  EXPECT_EQ(supplied.err, "");
  // A log is never a damaged database file, page 1 or not.
  std::string log1 = dir.path("log1");
  test::RunResult itself = test::run_in_process({"ws", log1, "--db=" + log1, "2bv"});
  EXPECT_EQ(itself.status, 1);
  EXPECT_EQ(itself.err, "ws: the database file " + log1 +
                            " is not a database file: it begins with a log magic: it is a log, "
                            "not a database file\n");
  // The same pages behind a database header are used.
  std::string db = dir.write("db", with_header);
  test::RunResult r = test::run_in_process({"ws", path, "--db=" + db, "1bv"});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("overflow pages: 2 (database file)\n"), std::string::npos);
}

TEST(DatabaseFile, TheMissingPageIsNamedWithItsCure) {
  const std::string sample = std::string(WALSCOPE_SOURCE_DIR) + "/examples/sample.wal";
  test::TempDir dir;
  std::string db = dir.write("db", fixture::database_file(4096, 3));  // no page 6
  test::RunResult r = test::run_in_process({"ws", sample, "2bv"});
  EXPECT_NE(r.out.find("    payload incomplete: 914 of 5006 bytes found; page 6 is in neither "
                       "the log nor a database file (give --db=PATH)\n"),
            std::string::npos);
  r = test::run_in_process({"ws", sample, "--db=" + db, "2bv"});
  EXPECT_NE(r.out.find("    payload incomplete: 914 of 5006 bytes found; page 6 is missing "
                       "from the database file\n"),
            std::string::npos);
}

}  // namespace
