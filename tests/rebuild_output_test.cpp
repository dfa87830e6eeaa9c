// What rebuild= and save= leave on disk: never a replaced file, the usual
// mode of a new file, and the committed length however far it reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "io/syscalls.h"
#include "support.h"

namespace {

using fixture::Bytes;

// Runs the program in process on small logs from log_of, then looks at the names, bytes, modes and
// lengths it left in a temporary directory. One test swaps the write call to make a file appear
// partway through a run, and another changes the umask around it. The length tests work out the
// wanted bytes from the log's images, the database file and zeros. Logs and database files share
// this page size, as they must to be used together.
constexpr int kPage = 1024;

// Lists one level only, and as a set, because directory order is not fixed.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// The version rises with each frame, from 51, so frames that carry the same page are built from
// different versions.
fixture::Log log_of(const std::vector<fixture::FrameOptions>& frames) {
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  uint32_t version = 50;
  for (const fixture::FrameOptions& f : frames)
    fixture::add_frame(log, f, fixture::database_page(kPage, f.page_number, ++version));
  return log;
}

// Someone else's file, made at OUT by the first write into the temporary.
std::string g_intruder_path;
const Bytes kIntruderBytes = {'t', 'h', 'e', 'i', 'r', 's'};

// Makes the file on the first write only, then clears the path, which also tells the test that the
// swapped call was reached. The path is a global because a plain function pointer can carry no
// state.
ssize_t pwrite_after_making_the_intruder(int fd, const void* buffer, size_t size, off_t offset) {
  if (!g_intruder_path.empty()) {
    fixture::write_file(g_intruder_path, kIntruderBytes);
    g_intruder_path.clear();
  }
  return pwrite(fd, buffer, size, offset);
}

TEST(RebuildOutput, AFileThatAppearsAtOutMeanwhileIsNeverReplaced) {
  test::TempDir dir;
  std::string log_path = dir.write("log", log_of({{1, 0}, {2, 2}}).bytes);
  std::string db_path = dir.write("db", fixture::database_file(kPage, 2));
  std::string out = dir.path("out");
  // The name is free when the run starts and taken once writing begins, so a check made only at
  // the start would not protect the file.
  g_intruder_path = out;
  test::RunResult r;
  {
    test::CallSwap<walscope::PwriteCall> swap(walscope::sys_pwrite,
                                              pwrite_after_making_the_intruder);
    r = test::run_in_process({"ws", log_path, "--db=" + db_path, "rebuild=" + out});
  }
  ASSERT_TRUE(g_intruder_path.empty()) << "rebuild wrote nothing through the write call";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(test::read_file(out), kIntruderBytes);
  // The temporary file is gone: only the inputs and the intruder remain.
  EXPECT_EQ(names_in(dir.path("")), (std::set<std::string>{"log", "db", "out"}));
}

// The umask belongs to the whole process, so the old one has to come back even when a test leaves
// early. A copy would restore it a second time.
class UmaskSwap {
 public:
  explicit UmaskSwap(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskSwap() { umask(saved_); }
  UmaskSwap(const UmaskSwap&) = delete;
  UmaskSwap& operator=(const UmaskSwap&) = delete;

 private:
  mode_t saved_;
};

mode_t mode_of(const std::string& path) {
  struct stat st;
  // A failed stat gives a mode that no case expects, so a missing file fails the comparison.
  if (stat(path.c_str(), &st) != 0) return 07777;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST(RebuildOutput, NewFilesGetMode0666LessTheUmask) {
  test::TempDir dir;
  std::string log_path = dir.write("log", log_of({{1, 0}, {2, 2}}).bytes);
  const struct {
    mode_t mask;
    // The mode is 0666 with the mask's bits cleared: 027 takes write from the group and read and
    // write from others, leaving 0640.
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    std::string out = dir.path("out" + std::to_string(run));
    // Only the second name advances run, so both outputs of a case share its number.
    std::string pages = dir.path("pages" + std::to_string(run++));
    test::RunResult r;
    {
      UmaskSwap mask(c.mask);
      r = test::run_in_process({"ws", log_path, "rebuild=" + out, "save=" + pages});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(out), c.mode);
    EXPECT_EQ(mode_of(pages + "/manifest.tsv"), c.mode);
    EXPECT_EQ(mode_of(pages + "/frame-0000000001-page-0000000001.page"), c.mode);
  }
}

TEST(RebuildOutput, CommittedLengthWhenTheLastPageIsInNeitherInput) {
  // A commit of 6 pages that carries only pages 1 and 2.
  fixture::Log log = log_of({{1, 0}, {2, 6}});
  test::TempDir dir;
  std::string log_path = dir.write("log", log.bytes);
  const struct {
    const char* name;
    uint32_t db_pages;  // 0: no database file
  } cases[] = {{"no database file", 0}, {"a database of 3 pages", 3}, {"of 5 pages", 5}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"ws", log_path};
    Bytes db = c.db_pages ? fixture::database_file(kPage, c.db_pages) : Bytes{};
    // Uses run before the output name advances it, so the database and output numbers match.
    if (c.db_pages) args.push_back("--db=" + dir.write("db" + std::to_string(run), db));
    std::string out = dir.path("out" + std::to_string(run++));
    args.push_back("rebuild=" + out);
    test::RunResult r = test::run_in_process(args);
    EXPECT_EQ(r.status, 0);
    // Pages 1 and 2 from the log, 3.. from the database file while it lasts,
    // zeros up to page 6.
    Bytes expected(6 * kPage, 0);
    // The database goes in first and the log's pages over it; the other order would bring back old
    // pages 1 and 2. With 3 database pages, page 3 is the file's and 4 to 6 stay zeros.
    std::copy(db.begin(), db.end(), expected.begin());
    for (int k : {1, 2}) {
      Bytes image = test::frame_image(log.bytes, kPage, k);
      std::copy(image.begin(), image.end(), expected.begin() + (k - 1) * kPage);
    }
    EXPECT_EQ(test::read_file(out), expected);
  }
}

TEST(RebuildOutput, CommittedLengthPastFourGibibytes) {
  // 4194305 pages of 1024 bytes: 4 GiB and one page, all but page 1 zeros.
  constexpr uint32_t kPages = 4194305;
  // Widened before multiplying: in 32 bits, 4194305 * 1024 would wrap to 1024.
  constexpr off_t kLength = off_t{kPages} * kPage;
  test::TempDir dir;
  std::string probe = dir.write("probe", {});
  // Tries the length on a sparse file first, so a system that refuses it skips the test instead of
  // failing it.
  if (truncate(probe.c_str(), kLength) != 0) GTEST_SKIP() << "no sparse file that large here";
  unlink(probe.c_str());
  fixture::Log log = log_of({{1, kPages}});
  std::string log_path = dir.write("log", log.bytes);
  std::string out = dir.path("out");
  test::RunResult r = test::run_in_process({"ws", "--json", log_path, "rebuild=" + out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("pages":4194305,"bytes":4294968320,"pages_from_log":1})"),
            std::string::npos)
      << r.out;
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLength);
  int fd = open(out.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Bytes first(kPage), last(kPage);
  EXPECT_EQ(pread(fd, first.data(), kPage, 0), kPage);
  // The last page starts at exactly 4294967296, which 32 bits would cut to 0. Reading just the two
  // end pages avoids loading 4 GiB.
  EXPECT_EQ(pread(fd, last.data(), kPage, kLength - kPage), kPage);
  close(fd);
  EXPECT_EQ(first, test::frame_image(log.bytes, kPage, 1));
  EXPECT_EQ(last, Bytes(kPage, 0));
}

}  // namespace
