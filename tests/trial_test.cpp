// What a first trial by a new user found: a database file cut by mistake, a
// pipe read as empty, pages past the end called current, and the smaller
// frictions of the messages, options and JSON objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "io/syscalls.h"
#include "support.h"

namespace {

using fixture::Bytes;

// Page size of most logs built here. The expected "Pagesize: 1024" lines and the cells that must
// spill onto an overflow page depend on it, so a change here breaks texts further down.
constexpr int kPage = 1024;

// Returns "" when no line matches, so a search inside the result then gives npos and the calling
// expectation fails cleanly. Where several lines match, the first wins.
std::string first_line_with(const std::string& text, const std::string& part) {
  for (const std::string& line : test::lines_of(text)) {
    if (line.find(part) != std::string::npos) return line;
  }
  return "";
}

// A log recovery accepts whose frames carry these pages and database sizes.
fixture::Log counting_log(const std::vector<std::pair<uint32_t, uint32_t>>& frames,
                          int page_size = kPage) {
  fixture::Log log = fixture::new_log(fixture::recovery_options(page_size));
  // Counts frames, not pages, so two frames of the same page carry different images. In the list
  // {1, 2, 2}, page 2 is written with version 2 and then version 3, and a test can tell which
  // image was taken.
  uint32_t version = 0;
  for (auto [page, db_size] : frames)
    fixture::add_frame(log, {page, db_size}, fixture::row_page(page_size, page, ++version));
  return log;
}

// A table leaf of kPage bytes holding this one cell.
Bytes leaf_with(const Bytes& cell) {
  fixture::PageOptions options;
  options.page_size = kPage;
  return fixture::btree_page(options, {cell});
}

// --- Ntruncate refuses what is not a log ----------------------------------

TEST(TruncateRefusal, AFileWithoutALogMagicIsLeftUntouched) {
  test::TempDir dir;
  // Three pages with a proper database header: real content whose loss the byte comparison below
  // would show.
  Bytes db = fixture::database_file(kPage, 3);
  char magic[16];
  // The refusal quotes the first four bytes as a big-endian number, so the expected text is taken
  // from the file itself. "0x", eight digits and the terminator need 11 of the 16 bytes.
  snprintf(magic, sizeof magic, "0x%08x", test::be32_at(db, 0));
  // Three counts, zero among them, because the refusal has to rest on the magic and not on how
  // many frames are asked for.
  for (const char* word : {"0truncate", "1truncate", "9truncate"}) {
    SCOPED_TRACE(word);
    // Written afresh in each round, so damage done by one word could not hide or cause a failure
    // under the next.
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
  // A log header keeps its page size in bytes 8 to 11, big-endian; only the low three are put
  // together here. Bytes 0x00, 0x04, 0x00 at 9 to 11 would give 1024. In a database file these
  // bytes are part of other header content, so the resulting size is meaningless but predictable.
  int64_t page_size = (db[9] << 16) | (db[10] << 8) | db[11];  // what start-up reads
  // A refused cut still reports the length it would have produced: the 32-byte log header plus two
  // frames, each a 24-byte frame header and one page. The "ok" and "refused" fields are what tell
  // a script that nothing was cut.
  EXPECT_EQ(test::lines_of(r.out).back(), R"({"type":"truncate","frames":2,"length":)" +
                                              std::to_string(32 + 2 * (page_size + 24)) +
                                              R"(,"ok":false,"refused":"not-a-log"})");
  EXPECT_EQ(test::read_file(path), db);
}

TEST(TruncateRefusal, ALogWithEitherMagicIsCutWhateverItsOtherFields) {
  // Both logs have a header that recovery does not accept, one for its format and one for its
  // checksum. Truncation asks only for a log magic, so both must be cut.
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
    // The log header of 32 bytes plus one frame of 24 + 512 = 536 bytes: 568 in all, with frames 2
    // and 3 gone.
    EXPECT_EQ(test::read_file(path).size(), 32u + 536);
  }
}

// --- Pipes, sockets and character devices are copied first ----------------

// Sets TMPDIR for the life of the object.
class TmpdirSwap {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive a change to the same variable. The environment belongs to the whole process, so
  // the object has to outlive the run that should see the new directory.
  explicit TmpdirSwap(const std::string& dir) {
    const char* old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  // An unset variable and an empty one are different states. The flag keeps them apart, so a
  // TMPDIR that was not there before is removed again and not left as "".
  ~TmpdirSwap() {
    if (had_) {
      setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// A FIFO at `path` that a thread fills with `bytes` once a reader opens it.
class Fifo {
 public:
  // The FIFO is made before the thread starts, because the thread's open needs the name to exist.
  // The thread captures copies of the path and the bytes, so it does not depend on the caller's
  // arguments staying alive.
  Fifo(const std::string& path, const Bytes& bytes) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    writer_ = std::thread([path, bytes] {
      // Opening a FIFO for writing blocks until some reader opens it. That is why this happens on
      // a second thread: on the test's own thread the run that reads would never start.
      int fd = open(path.c_str(), O_WRONLY);
      if (fd < 0) return;
      // A write to a pipe may take fewer bytes than it was offered, so the loop goes on from where
      // the last one stopped.
      for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // Closing the only write end is what gives the reader its end of file; without it the run
      // would wait for more bytes forever.
      close(fd);
    });
  }
  // Joins first, then removes the name. The join returns only once a reader has opened the FIFO,
  // so the run under test must take place inside the object's scope; with no reader, the
  // destructor would wait forever.
  ~Fifo() {
    writer_.join();
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::thread writer_;
};

// Counts hidden entries too, so a leftover file is noticed whatever its name is.
bool directory_is_empty(const std::string& dir) {
  return std::filesystem::is_empty(dir);
}

TEST(PipedInput, AFifoLogReadsAsTheRegularFileDoes) {
  test::TempDir dir;
  test::TempDir tmp;
  // Points temporary files at a directory nothing else uses, so whatever is found there after a
  // run was left by the run.
  TmpdirSwap swap(tmp.path(""));
  // Bigger than one copy chunk and than a pipe's buffer.
  fixture::Log log = counting_log({}, 4096);
  // Frames go round pages 1 to 7, and every tenth is a commit at size 8, so frame 100 ends the log
  // on a commit. The file is 32 + 100 x (4096 + 24) = 412032 bytes.
  for (uint32_t k = 1; k <= 100; ++k)
    fixture::add_frame(log, {k % 7 + 1, k % 10 == 0 ? 8u : 0u}, fixture::row_page(4096, k, k));
  std::string regular = dir.write("log", log.bytes);
  // The whole listing, the verdict of the check, and the last frame on its own. The last one can
  // be shown only if the copy reached the end of the input.
  for (const char* word : {"frames", "check", "100"}) {
    SCOPED_TRACE(word);
    test::RunResult expected = test::run_in_process({"ws", regular, word});
    test::RunResult piped;
    {
      // The inner block ends the FIFO's life before the results are compared, so the writer thread
      // has finished and the name is free for the next round.
      Fifo fifo(dir.path("fifo"), log.bytes);
      piped = test::run_in_process({"ws", dir.path("fifo"), word});
    }
    EXPECT_EQ(piped.status, expected.status);
    EXPECT_EQ(piped.err, "");
    // The two runs were given different paths, so equal output also means that the path does not
    // show up in it.
    EXPECT_EQ(piped.out, expected.out);
    // A FIFO has no file size to go by, so taking its stat size for the length would make the log
    // look like an empty file.
    EXPECT_EQ(piped.out.find("too small"), std::string::npos);
    EXPECT_TRUE(directory_is_empty(tmp.path(""))) << "the copy must leave no file";
  }
}

TEST(PipedInput, StandardInputIsDevStdinAndCheckSeesTheWholeLog) {
  test::TempDir dir;
  fixture::Log log = counting_log({{1, 0}, {2, 2}, {3, 0}});  // frame 3 is unfinished
  std::string path = dir.write("log", log.bytes);
  // Goes through a real shell and the built binary, because standard input has to be a true pipe
  // here. The single quotes keep the paths whole if they contain spaces.
  std::string command = "cat '" + path + "' | '" + WALSCOPE_BIN + "' /dev/stdin check";
  // popen passes on only standard output; the tool's standard error stays that of the test process
  // and is not checked.
  FILE* shell = popen(command.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, shell)) > 0;) out.append(chunk, n);
  // The shell's exit status is that of the last command in the pipeline, so this is the tool's
  // status and not that of cat.
  int status = pclose(shell);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 2 means that check found something; status 1 is kept for runs that could not do their
  // work.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(out, "Pagesize: 1024\nAvailable pages: 1..3\ncheck: not clean: 1 uncommitted frame\n");
}

TEST(PipedInput, AFifoDatabaseFileIsCopiedToo) {
  test::TempDir dir;
  // The log supplies page 2 alone of a three-page database, so pages 1 and 3 of the rebuilt file
  // have to come from the database file, here read through the FIFO.
  fixture::Log log = counting_log({{2, 3}});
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
  // Compares the two rebuilt files with each other, so a short or shifted copy of the database
  // shows as a difference.
  EXPECT_EQ(test::read_file(dir.path("b")), test::read_file(dir.path("a")));
}

walscope::FstatCall real_fstat = nullptr;
// Makes a regular file look like a FIFO, which sends it down the copying path without a writer
// thread. It calls through the saved pointer, so real_fstat must be set before the hook is
// installed. Failed calls and files that are not regular pass through unchanged.
int fstat_as_fifo(int fd, struct stat* st) {
  int result = real_fstat(fd, st);
  if (result == 0 && S_ISREG(st->st_mode)) st->st_mode = S_IFIFO | 0600;
  return result;
}
// Fails from the first call, so the copy gets no bytes at all and the reason must be told as a
// read error.
ssize_t failing_read(int, void*, size_t) {
  errno = EIO;
  return -1;
}

TEST(PipedInput, ACopyThatFailsEndsTheRunWithTheReason) {
  test::TempDir dir;
  std::string path = dir.write("log", counting_log({{1, 1}}).bytes);
  {
    // The directory is never created, so making the temporary file fails with ENOENT before
    // anything is copied.
    TmpdirSwap swap(dir.path("missing"));
    real_fstat = walscope::sys_fstat;
    walscope::sys_fstat = fstat_as_fifo;
    test::RunResult r = test::run_in_process({"ws", path, "check"});
    // The hook is a process-wide pointer. It goes back right after the run, so the checks and
    // later tests work with the real call.
    walscope::sys_fstat = real_fstat;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ws: can't copy " + path + " to a temporary file in " + dir.path("missing") +
                         ": No such file or directory\n");
  }
  real_fstat = walscope::sys_fstat;
  walscope::sys_fstat = fstat_as_fifo;
  walscope::ReadCall real_read = walscope::sys_read;
  // TMPDIR is back to its earlier value here, so the one thing that fails is reading the input.
  // The message therefore changes from "can't copy" to "can't read" and names no directory.
  walscope::sys_read = failing_read;
  test::RunResult r = test::run_in_process({"ws", path, "check"});
  walscope::sys_read = real_read;
  walscope::sys_fstat = real_fstat;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ws: can't read " + path + ": Input/output error\n");
}

// A pipe's read interrupted before any byte, then served in pieces; the
// copy's write out of room; its name that cannot be removed.
int interrupted_reads = 0;
walscope::ReadCall real_read_call = nullptr;
// Calls numbered 0, 2, 4 and so on fail with EINTR, and those between return at most 100 bytes.
// One run thus meets both an interruption before the first byte and many short reads.
ssize_t interrupted_then_short_read(int fd, void* buffer, size_t size) {
  if (interrupted_reads++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return real_read_call(fd, buffer, std::min<size_t>(size, 100));
}
walscope::WriteCall real_write_call = nullptr;
// Descriptors 0 to 2 still work, so the run can print its error message. Every higher one, the
// temporary copy included, reports a full disk.
ssize_t full_disk_write(int fd, const void* buffer, size_t size) {
  if (fd > 2) {
    errno = ENOSPC;
    return -1;
  }
  return real_write_call(fd, buffer, size);
}
// Leaves the file where it is and reports EACCES, which the expected message shows as "Permission
// denied".
int refused_unlink(const char*) {
  errno = EACCES;
  return -1;
}

TEST(PipedInput, TheCopyRetriesInterruptedReadsAndReportsWhatStopsIt) {
  test::TempDir dir;
  std::string path = dir.write("log", counting_log({{1, 0}, {2, 2}}).bytes);
  // The reference run comes before the hooks are installed, so it reads the same file by the
  // ordinary path.
  test::RunResult plain = test::run_in_process({"ws", path, "frames"});
  real_fstat = walscope::sys_fstat;
  // This hook stays in place for all three runs below and is put back only at the end; the other
  // hooks are swapped for one run each.
  walscope::sys_fstat = fstat_as_fifo;
  real_read_call = walscope::sys_read;
  walscope::sys_read = interrupted_then_short_read;
  // Starts at an even number so that the very first read of the run is the one interrupted.
  interrupted_reads = 0;
  test::RunResult retried = test::run_in_process({"ws", path, "frames"});
  walscope::sys_read = real_read_call;
  EXPECT_EQ(retried.status, plain.status);
  EXPECT_EQ(retried.out, plain.out);
  EXPECT_EQ(retried.err, "");
  // The first call is interrupted and the second brings at most 100 of the log's 32 + 2 x 1048 =
  // 2128 bytes. A third call therefore shows that reading went on after a short read.
  EXPECT_GT(interrupted_reads, 2);

  real_write_call = walscope::sys_write;
  walscope::sys_write = full_disk_write;
  test::RunResult full = test::run_in_process({"ws", path, "frames"});
  walscope::sys_write = real_write_call;
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "");
  // Only the start of the message is compared, since the temporary directory of this run depends
  // on the environment and is not set by the test.
  EXPECT_NE(full.err.find("ws: can't copy " + path + " to a temporary file in "), std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find(": No space left on device\n"), std::string::npos) << full.err;

  // A copy that cannot be made nameless would outlive the run: refused.
  walscope::UnlinkCall real_unlink = walscope::sys_unlink;
  walscope::sys_unlink = refused_unlink;
  std::string tmp = dir.path("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  test::RunResult kept;
  {
    // Uses a directory of its own, so the full message, directory included, can be compared.
    TmpdirSwap swap(tmp);
    kept = test::run_in_process({"ws", path, "frames"});
  }
  walscope::sys_unlink = real_unlink;
  walscope::sys_fstat = real_fstat;
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.out, "");
  EXPECT_EQ(kept.err,
            "ws: can't copy " + path + " to a temporary file in " + tmp + ": Permission denied\n");
}

// By custom a lone "-" often means standard input. Here it has to be opened as an ordinary name,
// which the clean verdict on one frame shows.
TEST(PipedInput, AFileNamedDashIsAFile) {
  test::TempDir dir;
  dir.write("-", counting_log({{1, 1}}).bytes);
  std::string here = std::filesystem::current_path();
  // The argument must be exactly "-", with no directory before it, so the test has to stand in the
  // file's directory. The working directory is shared by the whole process and is put back before
  // the results are checked.
  ASSERT_EQ(chdir(dir.path("").c_str()), 0);
  test::RunResult r = test::run_in_process({"ws", "-", "check"});
  ASSERT_EQ(chdir(here.c_str()), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..1\ncheck: clean\n");
}

// --- Frames of pages past the committed size ------------------------------

// Pages 1..5 committed at size 5, then pages 2 and 1 committed at size 2:
// the frames of pages 3, 4 and 5 are no reader's.
fixture::Log shrinking_log() {
  return counting_log({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 5}, {2, 0}, {1, 2}});
}

// Builds one row of the frames table. The state is padded only if a reason follows, so a row
// without one ends right after the state with no trailing blanks.
std::string frame_row(int frame, int page, int db_size, const std::string& state,
                      const std::string& reason = "") {
  char line[128];
  // The fourth column is the same in each row because all frames of one fixture log carry the same
  // value there.
  snprintf(line, sizeof line, "%7d %10d %10d  0x%08x  ", frame, page, db_size, 0x2b9e5c01u);
  std::string row = line;
  if (reason.empty()) return row + state + "\n";
  snprintf(line, sizeof line, "%-11s  %s\n", state.c_str(), reason.c_str());
  return row + line;
}

TEST(PastTheEnd, FramesOfPagesPastTheCommittedSizeAreSuperseded) {
  test::TempDir dir;
  std::string path = dir.write("log", shrinking_log().bytes);
  test::RunResult r = test::run_in_process({"ws", path, "frames"});
  EXPECT_EQ(r.status, 0);
  // Frames 1 and 2 are superseded by the later images in frames 7 and 6 and show no reason. Frames
  // 3 to 5 have no later image; only the size of the last commit, 2, rules them out, so they carry
  // "past-end". Frame 5 was a commit itself and is treated no differently.
  std::string expected = frame_row(1, 1, 0, "superseded") + frame_row(2, 2, 0, "superseded") +
                         frame_row(3, 3, 0, "superseded", "past-end") +
                         frame_row(4, 4, 0, "superseded", "past-end") +
                         frame_row(5, 5, 5, "superseded", "past-end") +
                         frame_row(6, 2, 0, "current") + frame_row(7, 1, 2, "current");
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Distinct pages applied: 2\n"), std::string::npos);
  // Five superseded frames: two replaced by later images and three past the end.
  EXPECT_NE(r.out.find("Frames by state: current 2, superseded 5,"), std::string::npos);

  // Asks for one page beyond the end and one within it, so the refusal for page 4 is seen next to
  // a normal answer for page 2.
  r = test::run_in_process({"ws", path, "page=4", "page=2", "stats", "commits"});
  EXPECT_NE(r.out.find("page 4 lies past the end of the database (2 pages)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Reader takes page 4"), std::string::npos);
  EXPECT_NE(r.out.find("Reader takes page 2 from frame 6\n"), std::string::npos);
  EXPECT_NE(r.out.find("Distinct pages applied: 2\n"), std::string::npos);
  // commits counts every page its frames carry.
  EXPECT_NE(r.out.find("      1        5          5        5  applied\n"
                       "      6        7          2        2  applied\n"),
            std::string::npos);

  // In JSON the missing reader frame is null and "past_end" gives the cause, so a script need not
  // parse the sentence of the text form.
  r = test::run_in_process({"ws", "--json", path, "page=4", "frames", "stats"});
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  EXPECT_NE(r.out.find(R"({"type":"page","page":4,"reader_frame":null,"past_end":true})"),
            std::string::npos);
  EXPECT_NE(r.out.find(R"("state":"superseded","reason":"past-end"})"), std::string::npos);
  // The field is looked for within the object of the right type, because the same text in another
  // line would satisfy a search of the whole output.
  EXPECT_NE(first_line_with(r.out, R"("type":"recovery")").find(R"("pages":2,)"),
            std::string::npos);
  EXPECT_NE(first_line_with(r.out, R"("type":"stats")").find(R"("pages":2,)"), std::string::npos);
}

TEST(PastTheEnd, TheCommitThatEndLeavesSetsTheSize) {
  test::TempDir dir;
  std::string path = dir.write("log", shrinking_log().bytes);
  // Frame 6 is not a commit, so the last commit within the limit is frame 5, at size 5. Page 4 is
  // then inside the database again and all five pages count, although the whole log ends at size
  // 2.
  test::RunResult r = test::run_in_process({"ws", "--end=6", path, "frames", "page=4"});
  EXPECT_NE(r.out.find(frame_row(4, 4, 0, "current")), std::string::npos);
  EXPECT_NE(r.out.find("Distinct pages applied: 5\n"), std::string::npos);
  EXPECT_NE(r.out.find("Reader takes page 4 from frame 4\n"), std::string::npos);
}

TEST(PastTheEnd, RebuildStillTakesOnlyPagesWithinTheSize) {
  test::TempDir dir;
  fixture::Log log = shrinking_log();
  std::string path = dir.write("log", log.bytes);
  test::RunResult r = test::run_in_process({"ws", path, "rebuild=" + dir.path("out")});
  EXPECT_EQ(r.status, 0);
  // Page 1 from frame 7, page 2 from frame 6.
  auto image = [&](int k) {
    // Skips the 24-byte frame header to reach the page image. With frames of 1048 bytes, frame 7
    // starts at 32 + 6 x 1048 = 6320 and its page at 6344.
    size_t at = fixture::frame_at(kPage, k) + 24;
    return Bytes(log.bytes.begin() + at, log.bytes.begin() + at + kPage);
  };
  // The output is in page order, not log order: page 1 comes from the later frame 7 and page 2
  // from frame 6.
  Bytes expected = image(7);
  Bytes second = image(6);
  expected.insert(expected.end(), second.begin(), second.end());
  // Comparing the whole file also fixes its length at two pages, so nothing of pages 3 to 5 may
  // follow.
  EXPECT_EQ(test::read_file(dir.path("out")), expected);
}

// --- check on files too short for a header, and its JSON findings ---------

TEST(CheckFindings, EachKindAsAnObject) {
  fixture::Log torn = counting_log({{1, 1}});
  // Nine bytes are fewer than a frame header, so they cannot be counted as a frame and are
  // reported as trailing.
  torn.bytes.resize(torn.bytes.size() + 9, 1);
  // This header does not count, so its three frames are invalid whatever they hold. Two findings
  // result: the header, counted once, and the frames.
  fixture::Log old_format = fixture::new_log({512});
  for (int k = 0; k < 3; ++k) fixture::add_frame(old_format, {1, 0}, Bytes(512, 0));
  // Frame 2 breaks the chain; frames 2 and 3 are invalid, frame 1 committed.
  fixture::Log broken = counting_log({{1, 1}});
  fixture::add_frame(broken, {2, 0, false}, fixture::row_page(kPage, 2, 2));
  // This frame would be a commit at size 3, but it follows a broken one. Validity ends at the
  // first bad frame, so it is invalid and not merely uncommitted.
  fixture::add_frame(broken, {3, 3}, fixture::row_page(kPage, 3, 3));
  fixture::Log unfinished = counting_log({{1, 1}, {2, 0}, {3, 0}});
  // Each case gives both forms of the same verdict. The 31-byte file is one byte short of a log
  // header, while an empty file is a clean log with no findings.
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
    // The check line comes last, after the start-up lines, whose content differs from case to
    // case.
    EXPECT_EQ(test::lines_of(text.out).back(), c.text);
    // An empty findings list stands for a clean log, so it also decides the expected status: 0
    // when clean, 2 otherwise.
    EXPECT_EQ(text.status, c.findings == "[]" ? 0 : 2);
    test::RunResult json = test::run_in_process({"ws", "--json", path, "check"});
    EXPECT_EQ(test::json_lines_problem(json.out), "");
    std::string clean = c.findings == "[]" ? "true" : "false";
    EXPECT_EQ(test::lines_of(json.out).back(),
              R"({"type":"check","clean":)" + clean + R"(,"findings":)" + c.findings + "}");
    EXPECT_EQ(json.status, text.status);
  }
}

// --- The database file: page sizes, headers, missing pages ----------------

TEST(DatabaseFile, AnotherPageSizeIsFatalAtStartUpWhenTheLogHeaderCounts) {
  test::TempDir dir;
  std::string log = dir.write("log", counting_log({{2, 2}}).bytes);
  std::string db = dir.write("db", fixture::database_file(4096, 2));
  // "header" and "frames" are included to show that the mismatch ends the run whatever word is
  // asked for, and not only when a page is fetched from the database file.
  for (const char* word : {"1bv", "header", "frames"}) {
    SCOPED_TRACE(word);
    test::RunResult r = test::run_in_process({"ws", log, "--db=" + db, word});
    EXPECT_EQ(r.status, 1);
    // The start-up lines come from the log alone and are printed before the two sizes are
    // compared; no word's output follows them.
    EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..1\n");
    EXPECT_EQ(r.err, "ws: the database file " + db +
                         " has page size 4096, the log 1024; it does not belong to this log\n");
  }
}

TEST(DatabaseFile, WithAHeaderThatDoesNotCountNothingIsCompared) {
  test::TempDir dir;
  fixture::Log log = fixture::new_log({kPage});  // the old format: the header does not count
  // 2000 characters do not fit a 1024-byte leaf, so the cell keeps the start of the payload and
  // points to overflow page 2 for the rest.
  Bytes cell = fixture::table_leaf_cell(
      1, fixture::record({fixture::text_value(std::string(2000, 'q'))}), kPage, 2);
  fixture::add_frame(log, {3, 3}, leaf_with(cell));
  std::string path = dir.write("log", log.bytes);
  Bytes db = fixture::database_file(4096, 2);
  std::string db_path = dir.write("db", db);
  test::RunResult r =
      test::run_in_process({"ws", path, "--db=" + db_path, "rebuild=" + dir.path("out"), "1bv"});
  // The same mismatch of 4096 against 1024 that ends a run above is let pass here, since a log
  // header that does not count proves nothing about the database's page size.
  EXPECT_EQ(r.status, 0);
  // Page 1 is found nowhere either: the text encoding is a guess, and says so.
  EXPECT_EQ(r.err,
            "ws: the text encoding is unknown: page 1 is in neither the log nor the "
            "database file; UTF-8 is assumed (give --encoding=...)\n");
  EXPECT_EQ(test::read_file(dir.path("out")), db);  // a byte copy
  // The 4096-byte pages are not read as 1024-byte ones.
  EXPECT_NE(r.out.find("payload incomplete: "), std::string::npos);
  // The file does have a second page, but of 4096 bytes. At 1024 bytes a page, "page 2" would be
  // bytes 1024 to 2047, the middle of its first page, so it is reported missing and not misread.
  EXPECT_NE(r.out.find("; page 2 is missing from the database file\n"), std::string::npos);
}

TEST(DatabaseFile, AnEmptyOrHeaderlessFileSuppliesNoPagesAndIsNotCompared) {
  test::TempDir dir;
  Bytes text = fixture::text_bytes(std::string(1500, 'z'));
  Bytes cell = fixture::table_leaf_cell(
      1, fixture::record({fixture::text_value(std::string(1500, 'z'))}), kPage, 2);
  fixture::Log log = counting_log({});
  fixture::add_frame(log, {3, 3}, leaf_with(cell));
  std::string path = dir.write("log", log.bytes);
  // Page 2 of this file would hold the rest of the text, but nothing says it is a database.
  Bytes headerless(3 * kPage, 0);
  // The next-page number is 0, so the overflow chain ends here. The checks below ask which page
  // was used, not what text came out, so the split at byte 500 need not match the cell's own
  // share.
  Bytes rest = fixture::overflow_page(kPage, 0, Bytes(text.begin() + 500, text.end()));
  std::copy(rest.begin(), rest.end(), headerless.begin() + kPage);
  // Holds the same page 2 as the headerless file, so what decides between refusal and use is
  // whether a database header is there.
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
    // The rebuild word names a plain file in the working directory. None is made, because the run
    // ends before any word is carried out.
    test::RunResult r = test::run_in_process({"ws", path, "--db=" + db, "1bv", "rebuild=x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ws: the database file " + db + " is not a database file: " + c.reason + "\n");
    EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..1\n");
  }
  fixture::Log with_page_one = counting_log({});
  // Page 1 is not a commit by itself; the commit in frame 2 covers both frames. Only then does the
  // log truly supply page 1 and make up for the database file's lost header.
  fixture::add_frame(with_page_one, {1, 0}, fixture::database_page(kPage, 1, 1));
  fixture::add_frame(with_page_one, {3, 3}, leaf_with(cell));
  std::string headerless_db = dir.write("db", headerless);
  test::RunResult supplied = test::run_in_process(
      {"ws", dir.write("log1", with_page_one.bytes), "--db=" + headerless_db, "2bv"});
  EXPECT_EQ(supplied.status, 0) << supplied.err;
  EXPECT_EQ(supplied.err, "");
  // A log is never a damaged database file, page 1 or not.
  std::string log1 = dir.path("log1");
  // This log does supply page 1, which excused the headerless file above, yet giving a log as its
  // own database file stays an error.
  test::RunResult itself = test::run_in_process({"ws", log1, "--db=" + log1, "2bv"});
  EXPECT_EQ(itself.status, 1);
  EXPECT_EQ(itself.err, "ws: the database file " + log1 +
                            " is not a database file: it begins with a log magic: it is a log, "
                            "not a database file\n");
  // The same pages behind a database header are used.
  std::string db = dir.write("db", with_header);
  test::RunResult r = test::run_in_process({"ws", path, "--db=" + db, "1bv"});
  EXPECT_EQ(r.err, "");
  // The counterpart to the refusals: with the header in place, page 2 is taken from the file and
  // its source is named.
  EXPECT_NE(r.out.find("overflow pages: 2 (database file)\n"), std::string::npos);
}

TEST(DatabaseFile, TheMissingPageIsNamedWithItsCure) {
  const std::string sample = std::string(WALSCOPE_SOURCE_DIR) + "/examples/sample.wal";
  test::TempDir dir;
  std::string db = dir.write("db", fixture::database_file(4096, 3));  // no page 6
  test::RunResult r = test::run_in_process({"ws", sample, "2bv"});
  // The numbers follow from SQLite's spill rule at 4096-byte pages. The minimum kept in the leaf
  // is 489 bytes, and 489 + (5006 - 489) mod 4092 = 914. The missing 4092 bytes are exactly one
  // overflow page without its 4-byte pointer, so page 6 alone would complete the payload.
  EXPECT_NE(r.out.find("    payload incomplete: 914 of 5006 bytes found; page 6 is in neither "
                       "the log nor a database file (give --db=PATH)\n"),
            std::string::npos);
  // With a database file given, advising --db would be pointless, so the message says that the
  // file lacks the page. It has only three.
  r = test::run_in_process({"ws", sample, "--db=" + db, "2bv"});
  EXPECT_NE(r.out.find("    payload incomplete: 914 of 5006 bytes found; page 6 is missing "
                       "from the database file\n"),
            std::string::npos);
}

// --- The text encoding ----------------------------------------------------

Bytes utf16_of(const std::u16string& text, bool little) {
  // Writes each 16-bit unit as two bytes, with no byte order mark. 'o' is 0x006f, which gives 00
  // 6f in big-endian order and 6f 00 in little-endian.
  Bytes out;
  for (char16_t c : text) {
    uint8_t high = static_cast<uint8_t>(c >> 8), low = static_cast<uint8_t>(c & 0xff);
    out.push_back(little ? low : high);
    out.push_back(little ? high : low);
  }
  return out;
}

TEST(Encoding, UnknownWithoutPageOneAndChosenByTheOption) {
  Bytes stored = utf16_of(u"ok", false);
  // Odd serial types from 13 up mean text of (N - 13) / 2 bytes. The type gives only the length;
  // the encoding must come from page 1 or from the option.
  fixture::Value raw{13 + 2 * stored.size(), stored};
  Bytes cell = fixture::table_leaf_cell(1, fixture::record({raw}), kPage);
  fixture::Log log = counting_log({});
  fixture::add_frame(log, {2, 2}, leaf_with(cell));
  // A page 1 that says UTF-8, in the leaf's own transaction.
  fixture::Log with_page_one = counting_log({});
  fixture::add_frame(with_page_one, {2, 0}, leaf_with(cell));
  fixture::add_frame(with_page_one, {1, 2}, fixture::database_page(kPage, 1, 0, 1));
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes);
  std::string utf8_page_one = dir.write("log1", with_page_one.bytes);
  // 4 bytes of text: serial type 13 + 2 x 4.
  const std::string as_text = R"(    value 0 (type 21): text "ok")";
  // Read as UTF-8, each zero byte is a character of its own and is printed as an escape, so a
  // wrong guess is visible in the output.
  const std::string as_utf8 = R"(    value 0 (type 21): text "\u0000o\u0000k")";
  const std::string unknown =
      "ws: the text encoding is unknown: page 1 is in neither the log nor a database file; "
      "UTF-8 is assumed (give --encoding=...)\n";
  // The warning is expected only when neither page 1 nor the option settles the encoding. Where
  // both speak, the option wins: the log whose page 1 says UTF-8 still yields "ok" under utf-16be.
  struct {
    std::string log;
    std::vector<std::string> options;
    std::string err;
    std::string line;
  } cases[] = {
      {path, {}, unknown, as_utf8},
      {path, {"--encoding=utf-16be"}, "", as_text},
      {path, {"--encoding=utf-8"}, "", as_utf8},
      {utf8_page_one, {}, "", as_utf8},
      {utf8_page_one, {"--encoding=utf-16be"}, "", as_text},
      // Names in any case, and the value as the next argument.
      {path, {"--encoding=UTF-16BE"}, "", as_text},
      {path, {"--encoding=Utf-8"}, "", as_utf8},
      {path, {"--encoding", "utf-16BE"}, "", as_text},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ws", c.log, "1bv"};
    // The options go after the log and the word, so these cases also need options to be accepted
    // in last place.
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    test::RunResult r = test::run_in_process(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(first_line_with(r.out, "value 0"), c.line);
  }
  // An unknown name, an empty value and a spelling without the hyphen. Case may vary, but the name
  // itself must match.
  for (const char* bad : {"--encoding=latin1", "--encoding=", "--encoding=UTF8"}) {
    SCOPED_TRACE(bad);
    test::RunResult r = test::run_in_process({"ws", path, bad, "1bv"});
    EXPECT_EQ(r.status, 1);
    // Not even the start-up lines appear, so a bad option is refused before the log is reported
    // on.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("ws: ") + bad + ": expected utf-8, utf-16le or utf-16be\n");
  }
  // The next argument may serve as the value, but here it is a word of the command line. The
  // complaint is therefore about a missing value and not about an unknown encoding called "1bv".
  test::RunResult r = test::run_in_process({"ws", path, "--encoding", "1bv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ws: --encoding needs a value: --encoding=...\n");
}

// --- Generations and pages in the JSON objects ----------------------------

TEST(JsonFields, CheckpointSequenceForTheCurrentGenerationOnly) {
  const std::string example = std::string(WALSCOPE_SOURCE_DIR) + "/examples/recovery.wal";
  test::RunResult r = test::run_in_process({"ws", "--json", example, "frames"});
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  // The restart wrote checkpoint sequence number 1; frames 5 to 7 are the earlier generation.
  EXPECT_NE(first_line_with(r.out, R"("frame":1,)").find(R"("checkpoint_seq":1,)"),
            std::string::npos);
  // The comma in the searched text ends the number, so frame 5 cannot be confused with a frame
  // such as 50.
  EXPECT_NE(first_line_with(r.out, R"("frame":5,)").find(R"("checkpoint_seq":null,)"),
            std::string::npos);
}

TEST(JsonFields, BtreePageNamesThePageTheFrameCarries) {
  fixture::Log log = counting_log({});
  // Page 7 in frame 1: the two numbers differ, so printing one in place of the other would be
  // caught.
  fixture::add_frame(log, {7, 7}, fixture::row_page(kPage, 7, 1));
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes);
  test::RunResult r = test::run_in_process({"ws", "--json", path, "1b"});
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  // rfind with position 0 can match only at the start, so this fixes the order of the leading
  // fields as well. Page type 13 is a table leaf.
  EXPECT_EQ(first_line_with(r.out, "btree_page")
                .rfind(R"({"type":"btree_page","frame":1,"page":7,"page_type":13,)", 0),
            0u);
}

TEST(JsonFields, HelpNamesTheNewOption) {
  test::RunResult r = test::run_in_process({"ws", "--help"});
  EXPECT_NE(r.out.find("--encoding=E"), std::string::npos);
  EXPECT_NE(r.out.find("read frames 1..N only"), std::string::npos);
}

// A checkpoint copied frame 3 (page 2, second image) into the database
// file before the files were taken: the state at the first commit cannot be
// rebuilt exactly, and both rebuild and the recovery summary say so.
TEST(EndBeforeACheckpoint, TheDatabaseFileAlreadyHoldingALaterFrameIsNamed) {
  constexpr int kPage1k = 1024;
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage1k));
  Bytes second = fixture::row_page(kPage1k, 2, 2);
  // All three frames are commits at size 3, so --end=1 stops at a complete state. That state has
  // page 2 from the log and needs pages 1 and 3 from the database file.
  fixture::add_frame(log, {2, 3}, fixture::row_page(kPage1k, 2, 1));
  fixture::add_frame(log, {3, 3}, fixture::row_page(kPage1k, 3, 1));
  fixture::add_frame(log, {2, 3}, second);
  Bytes db = fixture::database_file(kPage1k, 3);
  // Page 2 starts one page into the file. Only this page is overwritten, so frame 3 is the only
  // one whose image the file holds.
  std::copy(second.begin(), second.end(), db.begin() + kPage1k);
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes), db_path = dir.write("db", db);
  test::RunResult r =
      test::run_in_process({"ws", path, "--db=" + db_path, "--end=1", "rebuild=" + dir.path("o")});
  // The inexact state is a warning and not a failure: the file is still written and the status
  // stays 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ws: the database file already holds frame 3: the state at 1 is not exact\n");
  r = test::run_in_process(
      {"ws", "--json", path, "--db=" + db_path, "--end=1", "frames", "rebuild=" + dir.path("o2")});
  std::vector<std::string> lines = test::lines_of(r.out);
  // Guards the index below, which would wrap around if there were fewer than two lines.
  ASSERT_GE(lines.size(), 2u);
  // The words run in the order given, so the recovery summary from "frames" is the line before
  // last and the rebuild object is the last. Both must name frame 3.
  EXPECT_NE(lines[lines.size() - 2].find(R"(,"database_newer_than":3})"), std::string::npos);
  EXPECT_NE(lines.back().find(R"(,"database_newer_than":3})"), std::string::npos);
  // Without --end the state is the latest one: nothing to say.
  r = test::run_in_process({"ws", path, "--db=" + db_path, "rebuild=" + dir.path("o3")});
  EXPECT_EQ(r.err, "");
}

// When every page the state at --end holds comes from the log, the later
// database file gives it nothing: the rebuild is exact, and says nothing,
// though the recovery summary still names the later frame the file holds.
TEST(EndBeforeACheckpoint, NoWarningWhenEveryPageOfTheStateComesFromTheLog) {
  constexpr int kPage1k = 1024;
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage1k));
  // The two images of page 2 differ in version, so the rebuilt file shows which one was used.
  Bytes first = fixture::row_page(kPage1k, 1, 1), second = fixture::row_page(kPage1k, 2, 1);
  Bytes later = fixture::row_page(kPage1k, 2, 2);
  fixture::add_frame(log, {1, 0}, first);
  fixture::add_frame(log, {2, 2}, second);
  fixture::add_frame(log, {2, 2}, later);
  Bytes db = fixture::database_file(kPage1k, 2);
  std::copy(later.begin(), later.end(), db.begin() + kPage1k);  // frame 3 checkpointed
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes), db_path = dir.write("db", db);
  // The state at frame 2 has two pages, and frames 1 and 2 carry both, so no byte has to come from
  // the database file.
  test::RunResult r =
      test::run_in_process({"ws", path, "--db=" + db_path, "--end=2", "rebuild=" + dir.path("o")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Page 2 is expected as frame 2 wrote it, not as the database file now holds it.
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(test::read_file(dir.path("o")), expected);
  r = test::run_in_process({"ws", "--json", path, "--db=" + db_path, "--end=2", "frames"});
  // The summary compares the file with the log whatever the rebuild needs, so it names frame 3
  // although the rebuild printed no warning.
  EXPECT_NE(test::lines_of(r.out).back().find(R"(,"database_newer_than":3})"), std::string::npos);
}

}  // namespace
