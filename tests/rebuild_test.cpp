// rebuild= and save=: the database a reader sees, worked out here from the
// recipe, and every refusal and failure leaving nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>

#include "action/interrupt.h"
#include "support.h"

// Allocation failure on demand: the n-th nothrow allocation from arming
// fails, as it would when memory runs out there.
namespace {
// Otherwise the number of nothrow allocations that still succeed before one fails.
int nothrow_allocations_left = -1;  // -1: never fail
// Compares the value before the decrement. Armed with 2, two allocations succeed, the third fails
// and leaves -1, so one arming gives one failure. A value of 0 or more after a run means the
// failure was not reached.
bool nothrow_allocation_fails() {
  if (nothrow_allocations_left < 0) return false;
  return nothrow_allocations_left-- == 0;
}
}  // namespace

// Replaces the global nothrow form for the whole test program. The throwing forms are untouched,
// so strings and vectors in the tests don't use up the count. Memory comes from the ordinary
// operator new, which the ordinary delete matches.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (nothrow_allocation_fails()) return nullptr;
  return ::operator new(size);
}

// Shares the counter with the scalar form, so both kinds are numbered in one sequence.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (nothrow_allocation_fails()) return nullptr;
  return ::operator new[](size);
}

namespace {

using fixture::Bytes;

// Also the length at which the failing reads and copies below pretend that the database file ends.
constexpr int kPage = 1024;

// A db_size of 0 is a frame inside a transaction; any other value makes the frame a commit and
// gives the database size in pages.
struct Frame {
  uint32_t page;
  uint32_t db_size;
};

// A log of these frames (recovery accepts the header), page images made
// distinct from the database file's own pages.
fixture::Log make_log(const std::vector<Frame>& frames) {
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  // Raised for each frame, so two frames carrying the same page hold different images and a test
  // can tell which of them was applied.
  uint32_t version = 100;
  for (const Frame& f : frames)
    fixture::add_frame(log, {f.page, f.db_size}, fixture::database_page(kPage, f.page, ++version));
  return log;
}

// The recipe: the database file, each applied frame's image written over its
// page in frame order (so the last frame carrying a page wins), then the
// size of the last applied commit.
Bytes expected_rebuild(const Bytes& db, const fixture::Log& log, int applied, uint32_t pages) {
  Bytes out = db;
  for (int k = 1; k <= applied; ++k) {
    uint32_t page = test::be32_at(log.bytes, fixture::frame_at(kPage, k));
    size_t at = static_cast<size_t>(page - 1) * kPage;
    if (out.size() < at + kPage) out.resize(at + kPage, 0);
    Bytes image = test::frame_image(log.bytes, kPage, k);
    std::copy(image.begin(), image.end(), out.begin() + at);
  }
  if (applied > 0) out.resize(static_cast<size_t>(pages) * kPage, 0);
  return out;
}

// lstat doesn't follow links, so a symbolic link counts as existing even when its target is
// missing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Names are compared as a set because directory order is unspecified. A leftover temporary file
// would show up here under whatever name it has.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// Each test gets a new fixture object and with it its own scratch directory. The directory is
// shared by all runs within one test, so runs that should succeed need different output names or a
// removal in between.
class Rebuild : public ::testing::Test {
 protected:
  // Writes the inputs under the fixed names log and db, then puts the caller's words after them. A
  // null db leaves out --db altogether, which is not the same as giving an empty database file.
  test::RunResult run(const fixture::Log& log, const Bytes* db, std::vector<std::string> words) {
    std::vector<std::string> args = {"ws", dir_.write("log", log.bytes)};
    if (db) args.push_back("--db=" + dir_.write("db", *db));
    args.insert(args.end(), words.begin(), words.end());
    return test::run_in_process(args);
  }
  std::string out(const std::string& name = "out") { return dir_.path(name); }
  test::TempDir dir_;
};

TEST_F(Rebuild, GenerationsAndAnUnfinishedTransaction) {
  // The example: the second generation applies frames 1 (page 2) and 2
  // (page 5, a database of 5 pages); frames 3 and 4 never committed, 5 to 7
  // are the first generation's.
  fixture::Log log;
  log.bytes = fixture::recovery_log();
  Bytes db = fixture::database_file(kPage, 5);
  std::vector<std::string> args = {"ws", dir_.write("log", log.bytes),
                                   "--db=" + dir_.write("db", db), "rebuild=" + out()};
  test::RunResult r = test::run_in_process(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Bytes expected = db;
  for (int k : {1, 2}) {
    uint32_t page = test::be32_at(log.bytes, fixture::frame_at(kPage, k));
    Bytes image = test::frame_image(log.bytes, kPage, k);
    std::copy(image.begin(), image.end(), expected.begin() + (page - 1) * kPage);
  }
  EXPECT_EQ(test::read_file(out()), expected);
  EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..7\nRebuilt " + out() +
                       ": 5120 bytes, 2 pages from frames 1..2 of the log\n");
}

TEST_F(Rebuild, AsOfEveryEnd) {
  // Commits at frames 2 (2 pages) and 4 (3 pages); frame 5 never committed.
  fixture::Log log = make_log({{1, 0}, {2, 2}, {2, 0}, {3, 3}, {1, 0}});
  Bytes db = fixture::database_file(kPage, 2);
  // Frame 3 carries page 2 again. With the end at 3 it has no commit, so page 2 must still be
  // frame 2's image; with the end at 4 the commit brings it in. Ends 0 and 1 reach no commit and
  // give the plain database file, so their page count is not used.
  const struct {
    int end, applied;
    uint32_t pages;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 2, 2}, {3, 2, 2}, {4, 4, 3}, {5, 4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    std::string target = out("out" + std::to_string(c.end));
    test::RunResult r = run(log, &db, {"--end=" + std::to_string(c.end), "rebuild=" + target});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::read_file(target), expected_rebuild(db, log, c.applied, c.pages));
  }
}

TEST_F(Rebuild, BreakInTheMiddle) {
  fixture::Log log = make_log({{1, 0}, {2, 2}, {3, 0}, {3, 3}});
  // Checksums run on from frame to frame, so frame 4 fails with frame 3 although its own bytes are
  // intact. Its commit of 3 pages is lost, and the result is cut to the 2 pages committed by frame
  // 2.
  log.bytes[fixture::frame_at(kPage, 3) + 24 + 7] ^= 1;  // frame 3's checksum fails
  Bytes db = fixture::database_file(kPage, 3);
  test::RunResult r = run(log, &db, {"rebuild=" + out()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::read_file(out()), expected_rebuild(db, log, 2, 2));
}

TEST_F(Rebuild, DatabaseShorterOrLongerThanTheCommit) {
  fixture::Log log = make_log({{1, 0}, {4, 4}});
  Bytes short_db = fixture::database_file(kPage, 2);  // page 3 is in neither: zeros
  test::RunResult r = run(log, &short_db, {"rebuild=" + out("short")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::read_file(out("short")), expected_rebuild(short_db, log, 2, 4));
  // Page 4 lies past the database file too, but the log supplies it, so page 3 is the one named.
  EXPECT_EQ(r.err, "ws: the database file holds 2048 of the 4096 bytes; page 3 is zeros\n");
  Bytes long_db = fixture::database_file(kPage, 9);
  r = run(log, &long_db, {"rebuild=" + out("long")});
  // Dropping the database's pages 5 to 9 is what the commit asks for, so it gives no warning.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::read_file(out("long")), expected_rebuild(long_db, log, 2, 4));
  // Without a database file the pages no frame carries are zeros.
  r = run(log, nullptr, {"rebuild=" + out("alone")});
  EXPECT_EQ(r.status, 0);
  // The recipe starts from an empty file: frame 1 supplies page 1, frame 2 page 4, and growing
  // fills pages 2 and 3 with zeros.
  EXPECT_EQ(test::read_file(out("alone")), expected_rebuild({}, log, 2, 4));
  EXPECT_EQ(r.err, "ws: no database file given (--db): 2 of the 4 pages are zeros\n");
}

TEST_F(Rebuild, NamesOnlyThePagesThatAreZeros) {
  // Pages 1..many the database file holds, then the frames' pages; the rest
  // of the committed size is zeros.
  std::vector<Frame> alternate;
  std::string first_twenty;
  // Even pages 2 to 44 make 22 frames, and the last one commits 45 pages. The odd pages, 23 of
  // them, are left as zeros, each a range of its own because its neighbours are in the log.
  for (uint32_t page = 2; page <= 44; page += 2) alternate.push_back({page, 0});
  alternate.back().db_size = 45;
  // Odd pages 1 to 39 are the first twenty ranges. Pages 41, 43 and 45 are behind the dots but
  // still counted in the 23.
  for (int page = 1; page <= 39; page += 2)
    first_twenty += (first_twenty.empty() ? "" : ", ") + std::to_string(page);
  const struct {
    const char* name;
    std::vector<Frame> frames;
    uint32_t db_pages;
    size_t db_extra;    // bytes of a page cut short at the file's end
    // In "ranges" the database holds page 1 and the log 3, 4 and 7 of 9, which leaves 2, 5-6 and
    // 8-9. In "a page cut short" the file ends 100 bytes into page 3, and a page not held whole is
    // counted as missing.
    std::string zeros;  // the end of the message, or empty for none
  } cases[] = {
      {"the log supplies every page past the end", {{2, 0}, {3, 3}}, 1, 0, ""},
      {"one page", {{1, 0}, {4, 4}}, 2, 0, "page 3 is zeros"},
      {"ranges", {{3, 0}, {4, 0}, {7, 9}}, 1, 0, "pages 2, 5-6, 8-9 are zeros"},
      {"a page cut short", {{4, 4}}, 2, 100, "page 3 is zeros"},
      {"at most twenty ranges named", alternate, 0, 0,
       "pages " + first_twenty + ", ... (23 pages) are zeros"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Log log = make_log(c.frames);
    // With 0 pages the file is empty but still passed as --db, so the message tells how much it
    // holds, 0 of 46080 bytes, and not that none was given.
    Bytes db = c.db_pages > 0 ? fixture::database_file(kPage, c.db_pages) : Bytes{};
    db.resize(db.size() + c.db_extra, 0x77);
    // The case's index in the array makes the name, since a target left by an earlier case would
    // be refused.
    std::string target = out(std::string("out-") + std::to_string(&c - cases));
    test::RunResult r = run(log, &db, {"rebuild=" + target});
    EXPECT_EQ(r.status, 0);
    // The committed size is taken from the last frame, so a case's frames must end with the
    // commit.
    uint32_t pages = c.frames.back().db_size;
    EXPECT_EQ(test::read_file(target),
              expected_rebuild(db, log, static_cast<int>(c.frames.size()), pages));
    std::string expected =
        c.zeros.empty() ? ""
                        : "ws: the database file holds " + std::to_string(db.size()) + " of the " +
                              std::to_string(pages * kPage) + " bytes; " + c.zeros + "\n";
    EXPECT_EQ(r.err, expected);
  }
}

TEST_F(Rebuild, NothingAppliedCopiesTheDatabaseFile) {
  fixture::Log log = make_log({{1, 0}, {2, 0}});
  Bytes db = fixture::database_file(kPage, 3);
  db.push_back(0x5a);  // even a partial page is copied byte for byte
  test::RunResult copied = run(log, &db, {"rebuild=" + out()});
  EXPECT_EQ(copied.status, 0);
  EXPECT_NE(copied.out.find("Rebuilt " + out() + ": " + std::to_string(db.size()) +
                            " bytes, a copy of the database file: recovery applies no frame\n"),
            std::string::npos);
  EXPECT_EQ(test::read_file(out()), db);
  // With neither a commit nor a database file there is no content to write. The word fails, but
  // just that word: header still prints, while the status stays 1.
  test::RunResult r = run(log, nullptr, {"rebuild=" + out("none"), "header"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing to rebuild"), std::string::npos);
  EXPECT_NE(r.out.find("WAL Header:"), std::string::npos);  // later arguments still run
  EXPECT_FALSE(exists(out("none")));
}

TEST_F(Rebuild, PageSizeMismatchStopsTheRunBeforeWriting) {
  fixture::Log log = make_log({{1, 1}});
  // The database header has two bytes for the page size and stores 65536 as 1, so the larger size
  // also checks that this value is decoded before the comparison and the message.
  for (int db_page_size : {4096, 65536}) {
    SCOPED_TRACE(db_page_size);
    Bytes db = fixture::database_file(db_page_size, 1);
    test::RunResult r = run(log, &db, {"rebuild=" + out(), "header"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ws: the database file " + dir_.path("db") + " has page size " +
                         std::to_string(db_page_size) +
                         ", the log 1024; it does not belong to this log\n");
    // Unlike a failed rebuild word, a database of another page size ends the run, so the header
    // word after it prints nothing.
    EXPECT_EQ(r.out.find("WAL Header:"), std::string::npos);
    EXPECT_FALSE(exists(out()));
  }
}

TEST_F(Rebuild, RefusesExistingFilesAndEitherInputUnderAnyName) {
  fixture::Log log = make_log({{1, 1}});
  Bytes db = fixture::database_file(kPage, 1);
  std::string log_path = dir_.write("log", log.bytes);
  std::string db_path = dir_.write("db", db);
  std::string existing = dir_.write("existing", {1, 2, 3});
  // The path sub/../log resolves only if sub exists.
  mkdir(dir_.path("sub").c_str(), 0755);
  // A hard link has a different name but the same inode, so comparing path strings would not
  // recognise the log.
  ASSERT_EQ(link(log_path.c_str(), dir_.path("hard").c_str()), 0);
  ASSERT_EQ(symlink(db_path.c_str(), dir_.path("soft").c_str()), 0);
  // The target is missing, so a check that follows links would take the name for free.
  ASSERT_EQ(symlink(dir_.path("nowhere").c_str(), dir_.path("dangling").c_str()), 0);
  // The last three names exist as well, yet the message expected for them is the one that says
  // which input they lead to.
  const struct {
    std::string target, message;
  } cases[] = {
      {existing, "the file exists; nothing is overwritten"},
      {dir_.path("dangling"), "the file exists; nothing is overwritten"},
      {dir_.path("hard"), "that is the log; it is never written"},
      {dir_.path("sub/../log"), "that is the log; it is never written"},
      {dir_.path("soft"), "that is the database file; it is never written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    test::RunResult r =
        test::run_in_process({"ws", log_path, "--db=" + db_path, "rebuild=" + c.target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ws: rebuild=" + c.target + ": " + c.message + "\n");
  }
  // Checked once after all the cases, so a change made by any of them shows here, as does a
  // temporary file left in the directory.
  EXPECT_EQ(test::read_file(existing), Bytes({1, 2, 3}));
  EXPECT_EQ(test::read_file(log_path), log.bytes);
  EXPECT_EQ(test::read_file(db_path), db);
  EXPECT_EQ(names_in(dir_.path("")),
            (std::set<std::string>{"log", "db", "existing", "sub", "hard", "soft", "dangling"}));
}

// Fails every write after the first `writes_allowed`, with this errno.
int writes_allowed = 0;
int write_errno = 0;
ssize_t failing_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  // The count goes on below zero, so once a write has failed the later ones fail too and a retry
  // can't succeed. With 2 allowed, the third call is the first to fail.
  if (writes_allowed-- <= 0) {
    errno = write_errno;
    return -1;
  }
  return ::pwrite(fd, buffer, size, offset);
}

// The log the reads below leave whole.
std::string whole_log_path;

// The read hook gets a descriptor and no name, so files are matched by device and inode. Both are
// needed, since inode numbers repeat across file systems.
bool is_file(int fd, const std::string& path) {
  struct stat by_fd, by_path;
  return fstat(fd, &by_fd) == 0 && stat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// The database file (any file but the log) ends after its first page: it
// has shrunk since it was opened.
ssize_t shrunk_pread(int fd, void* buffer, size_t size, off_t offset) {
  // The log's frames reach past the first 1024 bytes, so its reads must go through or the run
  // would fail for a different reason.
  if (is_file(fd, whole_log_path)) return ::pread(fd, buffer, size, offset);
  // A read of 0 bytes is how the end of a file shows. Asked for 3072 bytes at offset 0, the hook
  // gives 1024, and the next read, at 1024, gives 0: a short file without an error from the
  // system.
  if (offset >= kPage) return 0;
  return ::pread(fd, buffer, std::min<size_t>(size, kPage - offset), offset);
}

// No kernel copy here: the bytes go through the reads.
ssize_t no_copy_range(int, off_t*, int, off_t*, size_t) {
  // ENOSYS is what a kernel lacking the call reports, so the copy has to fall back on the read and
  // write calls that the cases below replace.
  errno = ENOSYS;
  return -1;
}

// The kernel copy finds the database file ends after its first page.
ssize_t shrunk_copy_range(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, size_t size) {
  // Both offsets move on with each successful copy, so after the first page the next call arrives
  // with 1024 and gets 0, the end of the file.
  if (*in_offset >= kPage) return 0;
  return ::copy_file_range(in_fd, in_offset, out_fd, out_offset,
                           std::min<size_t>(size, kPage - *in_offset), 0);
}

TEST_F(Rebuild, FailuresLeaveNothingBehind) {
  fixture::Log log = make_log({{1, 0}, {2, 0}, {3, 3}});
  Bytes db = fixture::database_file(kPage, 3);
  // The 100 allowed writes are more than a rebuild of three pages makes, so in those cases the
  // database file is what fails. With 2 allowed, the temporary file already holds the database
  // copy and one page when the third write fails.
  const struct {
    const char* name;
    walscope::PreadCall pread_call;
    walscope::CopyRangeCall copy_call;
    int allowed, error;
    std::string message;
  } cases[] = {
      {"write error", nullptr, no_copy_range, 0, EIO, "ws: can't write OUT: Input/output error\n"},
      {"no space after two writes", nullptr, no_copy_range, 2, ENOSPC,
       "ws: can't write OUT: No space left on device\n"},
      {"database file shrank", shrunk_pread, no_copy_range, 100, 0,
       "ws: can't write OUT: can't read DB: Input/output error\n"},
      {"database file shrank under the kernel copy", nullptr, shrunk_copy_range, 100, 0,
       "ws: can't write OUT: can't read DB: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hooks are plain functions and take their settings from globals, so these must be set
    // before the run. The log's path may be set before the file is there, because it is looked up
    // at each read.
    writes_allowed = c.allowed;
    write_errno = c.error;
    whole_log_path = dir_.path("log");
    test::RunResult r;
    {
      test::SyscallSwap swap(c.pread_call, nullptr);
      walscope::PwriteCall saved = walscope::sys_pwrite;
      walscope::CopyRangeCall saved_copy = walscope::sys_copy_range;
      walscope::sys_pwrite = failing_pwrite;
      walscope::sys_copy_range = c.copy_call;
      r = run(log, &db, {"rebuild=" + out()});
      // Put back before the expectations, so that the failing hooks are in force for the run
      // alone.
      walscope::sys_pwrite = saved;
      walscope::sys_copy_range = saved_copy;
    }
    EXPECT_EQ(r.status, 1);
    std::string message = c.message;
    // Each message must contain OUT, because replace throws when find returns npos. DB is in some
    // of them only and is looked for first.
    message.replace(message.find("OUT"), 3, out());
    if (message.find("DB") != std::string::npos)
      message.replace(message.find("DB"), 2, dir_.path("db"));
    EXPECT_EQ(r.err, message);
    // The temporary file must be gone as well as OUT, even where part of it had been written.
    EXPECT_EQ(names_in(dir_.path("")), (std::set<std::string>{"log", "db"}));
  }
}

// Creating anything under `denied_dir` fails as a directory without write
// permission makes it fail, whoever runs the test.
std::string denied_dir;
// The slash after the prefix is required, so the directory itself and a neighbour such as locked2
// don't match. Once the prefix matches, the index is at most that of the terminating null.
bool under_denied(const char* path) {
  return strncmp(path, denied_dir.c_str(), denied_dir.size()) == 0 &&
         path[denied_dir.size()] == '/';
}
// Refuses only opens that may create a file, so existing files can still be read, as with a
// directory that lacks write permission.
int denying_open(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) && under_denied(path)) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}
int denying_mkdir(const char* path, mode_t mode) {
  if (under_denied(path)) {
    errno = EACCES;
    return -1;
  }
  return ::mkdir(path, mode);
}

TEST_F(Rebuild, FileSizeLimitAndUnwritableDirectory) {
  fixture::Log log = make_log({{1, 0}, {2, 0}, {3, 3}});
  std::string log_path = dir_.write("log", log.bytes);
  // The binary ignores SIGXFSZ, so the limit fails the write instead of killing the run.
  test::RunResult r = test::run_binary({"ws", log_path, "rebuild=" + out()}, [] {
    // The rebuilt file would be 3 * 1024 = 3072 bytes, so the limit of 2048 stops it after two
    // pages' worth.
    struct rlimit limit = {2048, 2048};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ws: can't write " + out() + ": File too large\n");
  EXPECT_EQ(names_in(dir_.path("")), (std::set<std::string>{"log"}));
  // A directory that refuses new entries: the error comes through the seam.
  std::string locked = dir_.path("locked");
  // The directory has ordinary permissions. Real ones would not stop the superuser, so the refusal
  // is made in the hooks.
  mkdir(locked.c_str(), 0755);
  denied_dir = locked;
  walscope::OpenCall saved_open = walscope::sys_open;
  walscope::MkdirCall saved_mkdir = walscope::sys_mkdir;
  walscope::sys_open = denying_open;
  walscope::sys_mkdir = denying_mkdir;
  // Three refusals in one run: a new file in the directory, a new directory in it, and images put
  // straight into it. Each word reports its own error and the next still runs, so three messages
  // come in argument order.
  r = test::run_in_process(
      {"ws", log_path, "rebuild=" + locked + "/out", "save=" + locked + "/d", "save=" + locked});
  walscope::sys_open = saved_open;
  walscope::sys_mkdir = saved_mkdir;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ws: can't write " + locked + "/out: Permission denied\n" + "ws: can't write " +
                       locked + "/d: Permission denied\n" + "ws: can't write " + locked +
                       ": Permission denied\n");
  EXPECT_TRUE(names_in(locked).empty());
}

TEST_F(Rebuild, InputsAreNeverChanged) {
  fixture::Log log = make_log({{1, 0}, {2, 2}});
  Bytes db = fixture::database_file(kPage, 4);
  std::string log_path = dir_.write("log", log.bytes);
  std::string db_path = dir_.write("db", db);
  // A modification time far in the past makes even a write of identical bytes visible, which
  // comparing the contents alone would miss.
  timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const std::string& p : {log_path, db_path}) utimensat(AT_FDCWD, p.c_str(), past, 0);
  test::RunResult r = test::run_binary(
      {"ws", log_path, "--db=" + db_path, "rebuild=" + out(), "save=" + out("pages"), "frames"});
  EXPECT_EQ(r.status, 0);
  for (const std::string& p : {log_path, db_path}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  }
  EXPECT_EQ(test::read_file(log_path), log.bytes);
  EXPECT_EQ(test::read_file(db_path), db);
}

// Takes over the scratch directory and helpers, and gives the save tests a suite name of their
// own.
class Save : public Rebuild {};

// The database file of `pages` pages, written in `dir`, after a checkpoint
// copied `image` over its page 2.
std::string checkpointed_db(const test::TempDir& dir, uint32_t pages, const Bytes& image) {
  Bytes db = fixture::database_file(kPage, pages);
  std::copy(image.begin(), image.end(), db.begin() + kPage);
  return dir.write("db", db);
}

// A checkpoint copied frame 3 (page 2, second image) into the database
// file before the files were taken: the state at the first commit cannot be
// rebuilt exactly, and both rebuild and the recovery summary say so.
TEST(EndBeforeACheckpoint, TheDatabaseFileAlreadyHoldingALaterFrameIsNamed) {
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  Bytes second = fixture::row_page(kPage, 2, 2);
  fixture::add_frame(log, {2, 3}, fixture::row_page(kPage, 2, 1));
  fixture::add_frame(log, {3, 3}, fixture::row_page(kPage, 3, 1));
  fixture::add_frame(log, {2, 3}, second);
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes), db_path = checkpointed_db(dir, 3, second);
  test::RunResult r =
      test::run_in_process({"ws", path, "--db=" + db_path, "--end=1", "rebuild=" + dir.path("o")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ws: the database file already holds frame 3: the state at 1 is not exact\n");
  r = test::run_in_process(
      {"ws", "--json", path, "--db=" + db_path, "--end=1", "frames", "rebuild=" + dir.path("o2")});
  std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 2u);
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
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  Bytes first = fixture::row_page(kPage, 1, 1), second = fixture::row_page(kPage, 2, 1);
  Bytes later = fixture::row_page(kPage, 2, 2);
  fixture::add_frame(log, {1, 0}, first);
  fixture::add_frame(log, {2, 2}, second);
  fixture::add_frame(log, {2, 2}, later);
  test::TempDir dir;
  // Frame 3 checkpointed.
  std::string path = dir.write("log", log.bytes), db_path = checkpointed_db(dir, 2, later);
  test::RunResult r =
      test::run_in_process({"ws", path, "--db=" + db_path, "--end=2", "rebuild=" + dir.path("o")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(test::read_file(dir.path("o")), expected);
  r = test::run_in_process({"ws", "--json", path, "--db=" + db_path, "--end=2", "frames"});
  EXPECT_NE(test::lines_of(r.out).back().find(R"(,"database_newer_than":3})"), std::string::npos);
}

// What sha256sum prints for these files, one line each.
std::string sha256sum(const std::vector<std::string>& paths) {
  // Hashes come from a separate program, so the digests under test are not checked against the
  // code that made them.
  std::string command = "sha256sum";
  // Single quotes carry spaces, backslashes and newlines through the shell unchanged. A path must
  // not contain a single quote itself.
  for (const std::string& p : paths) command += " '" + p + "'";
  std::string said;
  FILE* pipe = popen(command.c_str(), "r");
  // This text matches no expected digest, so a missing tool fails the comparison and says why in
  // the output.
  if (!pipe) return "sha256sum could not be started";
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) said.append(chunk, n);
  pclose(pipe);
  return said;
}

// Ten digits hold the largest 32-bit number, 4294967295, so the width stays fixed and names sort
// in frame order. A name is 37 characters long, well within the buffer.
std::string image_file_name(int k, uint32_t page) {
  char name[64];
  snprintf(name, sizeof name, "frame-%010d-page-%010u.page", k, page);
  return name;
}

// The frame header's fields, in the manifest's order.
struct HeaderFields {
  uint32_t page, salt1, salt2, db_size, checksum1, checksum2;
};
HeaderFields header_fields(const fixture::Log& log, int k) {
  // The values follow the struct's order and not the header's: db_size is at byte 4, ahead of the
  // salts at 8 and 12, but comes after them in the manifest.
  size_t at = fixture::frame_at(kPage, k);
  return {test::be32_at(log.bytes, at),      test::be32_at(log.bytes, at + 8),
          test::be32_at(log.bytes, at + 12), test::be32_at(log.bytes, at + 4),
          test::be32_at(log.bytes, at + 16), test::be32_at(log.bytes, at + 20)};
}

TEST_F(Save, EachFrameImageAndAManifest) {
  fixture::Log log;
  log.bytes = fixture::recovery_log();
  log.bytes.resize(log.bytes.size() + 5, 0x3c);  // trailing bytes are the log's too
  std::string log_path = dir_.write("log", log.bytes);
  std::string pages = out("pages");
  test::RunResult r = test::run_in_process({"ws", log_path, "save=" + pages});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..7\nSaved 7 frame images to " + pages +
                       ", listed in manifest.tsv\n");
  const char* states[] = {"current", "current", "uncommitted", "uncommitted",
                          "stale",   "stale",   "stale"};
  std::string manifest =
      "frame\tpage\tstate\tfile\tsalt1\tsalt2\tdb_size\tchecksum1\tchecksum2\tsha256\n";
  std::set<std::string> names = {"manifest.tsv", "inputs.sha256"};
  for (int k = 1; k <= 7; ++k) {
    HeaderFields h = header_fields(log, k);
    std::string name = image_file_name(k, h.page);
    names.insert(name);
    std::string digest = sha256sum({pages + "/" + name}).substr(0, 64);
    manifest += std::to_string(k) + "\t" + std::to_string(h.page) + "\t" + states[k - 1] + "\t" +
                name + "\t" + std::to_string(h.salt1) + "\t" + std::to_string(h.salt2) + "\t" +
                std::to_string(h.db_size) + "\t" + std::to_string(h.checksum1) + "\t" +
                std::to_string(h.checksum2) + "\t" + digest + "\n";
    EXPECT_EQ(test::read_file(pages + "/" + name), test::frame_image(log.bytes, kPage, k));
  }
  EXPECT_EQ(names_in(pages), names);
  Bytes tsv = test::read_file(pages + "/manifest.tsv");
  EXPECT_EQ(std::string(tsv.begin(), tsv.end()), manifest);
  Bytes inputs = test::read_file(pages + "/inputs.sha256");
  EXPECT_EQ(std::string(inputs.begin(), inputs.end()), sha256sum({log_path}));

  // --end, --db and --json: frames 1..2, both inputs hashed, a JSON Lines manifest.
  std::string two = out("two");
  std::string db_path = dir_.write("db", fixture::database_file(kPage, 5));
  r = test::run_in_process({"ws", "--json", "--end=2", log_path, "--db=" + db_path, "save=" + two});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(names_in(two).size(), 4u);
  std::string jsonl;
  for (int k = 1; k <= 2; ++k) {
    HeaderFields h = header_fields(log, k);
    std::string name = image_file_name(k, h.page);
    jsonl += "{\"type\":\"saved_frame\",\"frame\":" + std::to_string(k) +
             ",\"page\":" + std::to_string(h.page) + ",\"state\":\"current\",\"file\":\"" + name +
             "\",\"salt1\":" + std::to_string(h.salt1) + ",\"salt2\":" + std::to_string(h.salt2) +
             ",\"db_size\":" + std::to_string(h.db_size) +
             ",\"checksum1\":" + std::to_string(h.checksum1) +
             ",\"checksum2\":" + std::to_string(h.checksum2) + ",\"sha256\":\"" +
             sha256sum({two + "/" + name}).substr(0, 64) + "\"}\n";
  }
  Bytes manifest_jsonl = test::read_file(two + "/manifest.jsonl");
  EXPECT_EQ(std::string(manifest_jsonl.begin(), manifest_jsonl.end()), jsonl);
  EXPECT_EQ(test::json_lines_problem(jsonl), "");
  inputs = test::read_file(two + "/inputs.sha256");
  EXPECT_EQ(std::string(inputs.begin(), inputs.end()), sha256sum({log_path, db_path}));
}

TEST_F(Save, InputHashesOfOddNamesAndOfALogPastOneChunk) {
  // A log of 1.5 MiB hashes across chunks; names with a backslash or a
  // newline are escaped as sha256sum escapes them.
  std::vector<Bytes> images(380, Bytes(4096, 0));
  // The marked byte moves with the page: page index 300 holds 44, the low byte of 300, at offset
  // 300. A chunk hashed twice or out of place then changes the digest.
  for (size_t i = 0; i < images.size(); ++i) images[i][i % 4096] = static_cast<uint8_t>(i);
  fixture::Log log = test::log_with_pages(4096, images);
  for (const std::string& name :
       {std::string("plain"), std::string("back\\slash"), std::string("new\nline")}) {
    SCOPED_TRACE(name);
    std::string log_path = dir_.write(name, log.bytes);
    // The directory takes on the odd name too, but the hashes listed in it are those of the log's
    // path.
    std::string saved = out(name + ".d");
    test::RunResult r = test::run_in_process({"ws", log_path, "save=" + saved});
    EXPECT_EQ(r.status, 0);
    Bytes inputs = test::read_file(saved + "/inputs.sha256");
    EXPECT_EQ(std::string(inputs.begin(), inputs.end()), sha256sum({log_path}));
  }
}

TEST_F(Save, RefusesAnyTakenNameAndCleansUpAfterAFailure) {
  fixture::Log log = make_log({{1, 0}, {2, 2}, {3, 3}});
  std::string log_path = dir_.write("log", log.bytes);
  std::string pages = out("pages");
  mkdir(pages.c_str(), 0755);
  // The taken name belongs to the last frame, so a save that looked at names one by one while
  // writing would already have made two images. Afterwards the directory must hold this file
  // alone.
  fixture::write_file(pages + "/frame-0000000003-page-0000000003.page", {9});
  test::RunResult r = test::run_in_process({"ws", log_path, "save=" + pages});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ws: save=" + pages +
                       ": frame-0000000003-page-0000000003.page exists; nothing is overwritten\n");
  EXPECT_EQ(names_in(pages), (std::set<std::string>{"frame-0000000003-page-0000000003.page"}));
  // An existing path that is not a directory is refused with its own message, even when it is the
  // log.
  r = test::run_in_process({"ws", log_path, "save=" + log_path});
  EXPECT_EQ(r.err, "ws: save=" + log_path + ": not a directory\n");

  // A failure after two images: both are removed, and the directory the save made.
  writes_allowed = 2;
  write_errno = ENOSPC;
  walscope::PwriteCall saved = walscope::sys_pwrite;
  walscope::sys_pwrite = failing_pwrite;
  r = test::run_in_process({"ws", log_path, "save=" + out("fresh")});
  walscope::sys_pwrite = saved;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ws: can't write " + out("fresh") + ": No space left on device\n");
  EXPECT_FALSE(exists(out("fresh")));
}

}  // namespace

namespace {

TEST_F(Rebuild, RunningOutOfMemoryEndsTheRunWithTheOneMessage) {
  // Each nothrow allocation of a rebuild and of a save, in turn, fails: the
  // run ends there with the one message and nothing written stays.
  fixture::Log log = make_log({{1, 0}, {2, 0}, {3, 3}});
  std::string log_path = dir_.write("log", log.bytes);
  std::string db_path = dir_.write("db", fixture::database_file(kPage, 3));
  for (const std::string& word : {"rebuild=" + out(), "save=" + out()}) {
    bool completed = false;
    // Each round lets one more allocation succeed, until a run gets by without a failure. The
    // bound of 100 keeps the loop finite; if it were reached, the check after the loop fails.
    for (int n = 0; n < 100 && !completed; ++n) {
      SCOPED_TRACE(word + ", allocation " + std::to_string(n));
      // Armed right before the run and disarmed right after it, so what the test itself allocates
      // is not counted.
      nothrow_allocations_left = n;
      test::RunResult r = test::run_in_process({"ws", log_path, "--db=" + db_path, word, "header"});
      // A failure leaves -1. A run with exactly 5 allocations, armed with 5, ends at 0: nothing
      // failed, and this is the completed round.
      completed = nothrow_allocations_left >= 0;  // the run made fewer allocations
      nothrow_allocations_left = -1;
      if (completed) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        break;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Out of memory...\n");
      EXPECT_EQ(r.out.find("WAL Header:"), std::string::npos);  // the run went no further
      // The failing allocation may belong to the header word, after the action has reported
      // success. Its output is then finished work and stays, so what must be on disk depends on
      // what was printed.
      bool action_done =
          r.out.find("Rebuilt") != std::string::npos || r.out.find("Saved") != std::string::npos;
      EXPECT_EQ(exists(out()), action_done);  // a later word's failure leaves it
      // The next round uses the same name, and an existing target would be refused before the
      // allocation under test was reached.
      std::filesystem::remove_all(out());
      EXPECT_EQ(names_in(dir_.path("")), (std::set<std::string>{"log", "db"}));
    }
    EXPECT_TRUE(completed);
    // Frees the name for the second word, which makes a directory where the first made a file.
    std::filesystem::remove_all(out());
    EXPECT_EQ(names_in(dir_.path("")), (std::set<std::string>{"log", "db"}));
  }
}

// The write that blocks the run, as a full disk or a stalled network file
// system would: the test process is told, and the signal it then sends
// finds the word partway.
int writes_before_block = 0;
// The write end of the pipe to the test process, set in the child before its run starts.
int blocked_notice_fd = -1;
ssize_t blocking_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  // Tests the value before the decrement: with 2, two writes go through and the third blocks.
  if (writes_before_block-- == 0) {
    char ready = 1;
    // Status 98 can't be taken for a signal's 128 plus its number, nor for the 97 of a run that
    // didn't block.
    if (write(blocked_notice_fd, &ready, 1) != 1) _exit(98);
    // pause returns once a handler has returned, so the loop keeps the write from ever going on.
    // The child can then end only through what the signal does.
    for (;;) pause();
  }
  return ::pwrite(fd, buffer, size, offset);
}

// Runs `args` in a child process whose pwrite blocks after `writes` calls,
// sends `signal_number` once it blocks, and returns how the child ended.
int status_after_signal(const std::vector<std::string>& args, int writes, int signal_number) {
  int notice[2];
  // On Linux -1 doesn't count as a normal exit, so the caller's WIFEXITED check fails.
  if (pipe(notice) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(notice[0]);
    blocked_notice_fd = notice[1];
    writes_before_block = writes;
    // The cleanup and the blocking call are both in place before the run, and the signal is sent
    // only after the notice, so it can't arrive before the handler is there.
    walscope::install_interrupt_cleanup();
    walscope::sys_pwrite = blocking_pwrite;
    test::run_in_process(args);
    // _exit skips destructors and exit handlers, so the child doesn't remove the scratch directory
    // that the parent is about to inspect.
    _exit(97);  // the run never blocked
  }
  // While the parent kept its copy of the write end, the read below would wait forever if the
  // child ended without blocking.
  close(notice[1]);
  char ready = 0;
  // One byte means that the child is blocked. End of file means that it has already ended, and
  // then no signal is sent.
  bool blocked = read(notice[0], &ready, 1) == 1;
  close(notice[0]);
  if (blocked) kill(pid, signal_number);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(Rebuild, ASignalRemovesWhatTheWordInProgressWrote) {
  // rebuild writes the database file's copy (1 write) and three pages; save
  // three images, then inputs.sha256, then the manifest.
  fixture::Log log = make_log({{1, 0}, {2, 0}, {3, 3}});
  Bytes db = fixture::database_file(kPage, 3);
  // The write counts place the signal: 2 of rebuild's 4 leaves a partly filled temporary file, 4
  // of save's 5 leaves the manifest unwritten, and 4 + 2 finishes the rebuild and stops the save
  // after two images.
  const struct {
    const char* name;
    int signal_number;
    std::vector<std::string> words;
    int writes;
    std::set<std::string> left;  // in the scratch directory, besides log and db
    std::set<std::string> left_in_existing;
  } cases[] = {
      {"rebuild's temporary file", SIGINT, {"rebuild=OUT"}, 2, {"existing"}, {"keep"}},
      {"save's images and the directory it made",
       SIGTERM,
       {"save=FRESH"},
       2,
       {"existing"},
       {"keep"}},
      {"save's images in a directory it did not make",
       SIGHUP,
       {"save=EXISTING"},
       1,
       {"existing"},
       {"keep"}},
      {"save's inputs.sha256 and manifest", SIGTERM, {"save=FRESH"}, 4, {"existing"}, {"keep"}},
      {"a word already finished stays",
       SIGINT,
       {"rebuild=OUT", "save=FRESH"},
       4 + 2,
       {"existing", "out"},
       {"keep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that what one leaves behind can't satisfy or spoil the
    // next.
    test::TempDir scratch;
    std::vector<std::string> args = {"ws", scratch.write("log", log.bytes),
                                     "--db=" + scratch.write("db", db)};
    mkdir(scratch.path("existing").c_str(), 0755);
    // A file the run did not make. It must survive, which shows that cleaning up removes the run's
    // own files and not the directory's contents.
    scratch.write("existing/keep", {1});
    // Taken by copy because the placeholder is replaced in it. The scratch paths aren't known when
    // the table is written.
    for (std::string word : c.words) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"OUT", "out"},
                              {"FRESH", "fresh"},
                              {"EXISTING", "existing"}}) {
        size_t at = word.find(from);
        if (at != std::string::npos) word.replace(at, from.size(), scratch.path(to));
      }
      args.push_back(word);
    }
    int status = status_after_signal(args, c.writes, c.signal_number);
    // The child has to end by exiting with the status, for SIGINT 128 + 2 = 130; a process killed
    // by the signal itself fails here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal_number);
    std::set<std::string> left = c.left;
    left.insert({"log", "db"});
    EXPECT_EQ(names_in(scratch.path("")), left);
    EXPECT_EQ(names_in(scratch.path("existing")), c.left_in_existing);
  }
}

TEST_F(Rebuild, TheBinaryEndsWithStatus128PlusTheSignal) {
  // The signal is sent once save's line has come through standard output
  // (so save has finished); the dump after it is far more than the pipe and
  // the output buffer hold, so the binary is still writing it, or blocked.
  std::vector<Bytes> images(400, Bytes(kPage, 0x41));
  fixture::Log log = test::log_with_pages(kPage, images);
  std::string log_path = dir_.write("log", log.bytes);
  std::string saved = out("saved");
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The pipe becomes standard output, then both original descriptors are closed so that the
    // program starts with just that copy.
    dup2(output[1], 1);
    close(output[0]);
    close(output[1]);
    execl(WALSCOPE_BIN, "ws", log_path.c_str(), ("save=" + saved).c_str(), "1..end", nullptr);
    // Reached only if the program could not be started; 127 differs from the 143 expected for
    // SIGTERM.
    _exit(127);
  }
  // With the parent's write end closed, the loop below ends if the program exits without printing
  // the line.
  close(output[1]);
  std::string said;
  char chunk[4096];
  // Searches all that has arrived so far, because the line may be split between two reads.
  for (ssize_t n; said.find("Saved 400 frame images") == std::string::npos &&
                  (n = read(output[0], chunk, sizeof chunk)) > 0;)
    said.append(chunk, static_cast<size_t>(n));
  // The read end stays open until the child has been waited for. Closing it earlier could end the
  // program with a broken pipe instead of this signal.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(output[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  // The 400 images plus inputs.sha256 and manifest.tsv: a save that has finished is not undone by
  // a later signal.
  EXPECT_EQ(names_in(saved).size(), 400u + 2);
  EXPECT_TRUE(exists(saved + "/manifest.tsv"));
}

}  // namespace
