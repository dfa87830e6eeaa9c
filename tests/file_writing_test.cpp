// The order in which rebuild= and save= make, flush and move their files,
// seen through the system-call seam: what the files hold cannot show it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

using fixture::Bytes;

constexpr int kPage = 1024;

// Every call of interest, in order, with paths cut to their last part and
// the directory the test works in called "dir".
struct Journal {
  std::string dir;
  std::vector<std::string> events;
  std::map<int, std::string> names;  // open descriptors
  int syncfs_errno = 0;              // nonzero: syncfs fails so
  int rename_errno = 0;              // nonzero: the no-replace rename fails so
  int copy_interruptions = 0;        // kernel copies that fail with EINTR first
  int copy_calls = 0;
};
Journal* journal = nullptr;

walscope::OpenCall real_open;
walscope::FsyncCall real_fsync;
walscope::FsyncCall real_syncfs;
walscope::RenameNoReplaceCall real_rename;
walscope::CopyRangeCall real_copy;

std::string short_name(const std::string& path) {
  if (path == journal->dir) return "dir";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary name ".NAME.XXXXXX" as NAME~.
std::string kind_of(const std::string& name) {
  if (name.size() > 8 && name[0] == '.') return name.substr(1, name.size() - 8) + "~";
  return name;
}

int journal_open(const char* path, int flags, mode_t mode) {
  int fd = real_open(path, flags, mode);
  if (fd >= 0) journal->names[fd] = kind_of(short_name(path));
  if (fd >= 0 && (flags & O_CREAT)) journal->events.push_back("create " + journal->names[fd]);
  return fd;
}

int journal_fsync(int fd) {
  journal->events.push_back("fsync " + journal->names[fd]);
  return real_fsync(fd);
}

int journal_syncfs(int fd) {
  journal->events.push_back("syncfs " + journal->names[fd]);
  if (journal->syncfs_errno == 0) return real_syncfs(fd);
  errno = journal->syncfs_errno;
  return -1;
}

int journal_rename(const char* from, const char* to) {
  journal->events.push_back("rename " + kind_of(short_name(from)) + " " + short_name(to));
  if (journal->rename_errno == 0) return real_rename(from, to);
  errno = journal->rename_errno;
  return -1;
}

ssize_t journal_copy(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, size_t size) {
  ++journal->copy_calls;
  if (journal->copy_interruptions > 0) {
    --journal->copy_interruptions;
    errno = EINTR;
    return -1;
  }
  return real_copy(in_fd, in_offset, out_fd, out_offset, size);
}

// The calls swapped for the journal's while the object lives.
class Journaled {
 public:
  explicit Journaled(Journal& j) {
    journal = &j;
    real_open = walscope::sys_open;
    real_fsync = walscope::sys_fsync;
    real_syncfs = walscope::sys_syncfs;
    real_rename = walscope::sys_rename_noreplace;
    real_copy = walscope::sys_copy_range;
    walscope::sys_open = journal_open;
    walscope::sys_fsync = journal_fsync;
    walscope::sys_syncfs = journal_syncfs;
    walscope::sys_rename_noreplace = journal_rename;
    walscope::sys_copy_range = journal_copy;
  }
  ~Journaled() {
    walscope::sys_open = real_open;
    walscope::sys_fsync = real_fsync;
    walscope::sys_syncfs = real_syncfs;
    walscope::sys_rename_noreplace = real_rename;
    walscope::sys_copy_range = real_copy;
    journal = nullptr;
  }
  Journaled(const Journaled&) = delete;
  Journaled& operator=(const Journaled&) = delete;
};

// A log of frames of pages 1..3, the last a commit of a 3-page database.
fixture::Log three_page_log(uint32_t last_db_size = 3) {
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  for (uint32_t page = 1; page <= 3; ++page)
    fixture::add_frame(log, {page, page == 3 ? last_db_size : 0},
                       fixture::database_page(kPage, page, 100 + page));
  return log;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

size_t position(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

size_t last_position_starting(const std::vector<std::string>& events, const std::string& start) {
  size_t found = events.size();
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].rfind(start, 0) == 0) found = i;
  return found;
}

class FileWriting : public ::testing::Test {
 protected:
  test::RunResult run(const std::vector<std::string>& words, const Bytes* db = nullptr) {
    std::vector<std::string> args = {"ws", dir_.write("log", log_.bytes)};
    if (db) args.push_back("--db=" + dir_.write("db", *db));
    args.insert(args.end(), words.begin(), words.end());
    journal_.dir = dir_.path("saved");
    Journaled swap(journal_);
    return test::run_in_process(args);
  }
  test::TempDir dir_;
  fixture::Log log_ = three_page_log();
  Journal journal_;
};

TEST_F(FileWriting, SaveRefusesAnExistingManifestBeforeWritingAnyImage) {
  std::string saved = dir_.path("saved");
  ASSERT_EQ(mkdir(saved.c_str(), 0755), 0);
  for (const char* manifest : {"manifest.tsv", "manifest.jsonl"}) {
    SCOPED_TRACE(manifest);
    fixture::write_file(saved + "/" + manifest, {1});
    std::vector<std::string> words = {"save=" + saved};
    if (std::string(manifest) == "manifest.jsonl") words.insert(words.begin(), "--json");
    test::RunResult r = run(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ws: save=" + saved + ": " + manifest + " exists; nothing is overwritten\n");
    EXPECT_EQ(journal_.events, std::vector<std::string>{});  // nothing created, nothing flushed
    EXPECT_EQ(names_in(saved), std::set<std::string>{manifest});
    std::filesystem::remove(saved + "/" + manifest);
  }
}

// Every image is on the disk, and the directory's entries with them, before
// the manifest that lists them is begun: one flush of the file system after
// the last image, or, where the file system cannot be flushed whole, each
// image and the directory flushed one by one.
TEST_F(FileWriting, SaveFlushesTheImagesBeforeTheManifest) {
  const std::string images[] = {"frame-0000000001-page-0000000001.page",
                                "frame-0000000002-page-0000000002.page",
                                "frame-0000000003-page-0000000003.page"};
  test::RunResult r = run({"save=" + dir_.path("saved")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string>& e = journal_.events;
  size_t flush = position(e, "syncfs dir");
  size_t manifest = position(e, "create manifest.tsv~");
  ASSERT_LT(flush, e.size());
  EXPECT_LT(position(e, "create " + images[2]), flush);
  EXPECT_LT(flush, manifest);
  EXPECT_LT(manifest, e.size());
  for (const std::string& image : images) EXPECT_EQ(position(e, "fsync " + image), e.size());

  for (int error : {ENOSYS, EINVAL}) {
    SCOPED_TRACE(error);
    std::filesystem::remove_all(dir_.path("saved"));
    journal_.events.clear();
    journal_.syncfs_errno = error;
    r = run({"save=" + dir_.path("saved")});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t begun = position(e, "create manifest.tsv~");
    ASSERT_LT(begun, e.size());
    for (const std::string& image : images) EXPECT_LT(position(e, "fsync " + image), begun);
    EXPECT_LT(position(e, "fsync dir"), begun);
  }
  // Any other failure of the flush is a failure of the save.
  std::filesystem::remove_all(dir_.path("saved"));
  journal_.syncfs_errno = EIO;
  r = run({"save=" + dir_.path("saved")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ws: can't write " + dir_.path("saved") + ": Input/output error\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path("saved")));
}

// A new file's entry is flushed once it has its final name.
TEST_F(FileWriting, NewFilesFlushTheirDirectoryAfterTheRename) {
  std::string saved = dir_.path("saved");
  ASSERT_EQ(mkdir(saved.c_str(), 0755), 0);
  Bytes db = fixture::database_file(kPage, 3);
  test::RunResult r = run({"rebuild=" + saved + "/out.db"}, &db);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string>& e = journal_.events;
  size_t renamed = position(e, "rename out.db~ out.db");
  ASSERT_LT(renamed, e.size());
  EXPECT_LT(position(e, "fsync out.db~"), renamed);  // the file itself first
  EXPECT_EQ(last_position_starting(e, "fsync dir"), e.size() - 1);
  EXPECT_LT(renamed, e.size() - 1);
}

// Where the file system has no no-replace rename, a hard link puts the file
// in place and the temporary name goes.
TEST_F(FileWriting, WithoutANoReplaceRenameTheTemporaryNameIsRemoved) {
  std::string saved = dir_.path("saved");
  ASSERT_EQ(mkdir(saved.c_str(), 0755), 0);
  Bytes db = fixture::database_file(kPage, 3);
  for (int error : {EINVAL, ENOSYS, ENOTSUP}) {
    SCOPED_TRACE(error);
    journal_.rename_errno = error;
    std::filesystem::remove(saved + "/out.db");
    test::RunResult r = run({"rebuild=" + saved + "/out.db"}, &db);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(saved), std::set<std::string>{"out.db"});
    EXPECT_EQ(test::read_file(saved + "/out.db").size(), 3u * kPage);
  }
}

// An interrupted kernel copy is made again, not taken for a copy the
// kernel cannot make (which would read and write the bytes instead).
TEST_F(FileWriting, RebuildRetriesAnInterruptedKernelCopy) {
  log_ = three_page_log(0);  // no commit: the rebuild is the database file's copy
  Bytes db = fixture::database_file(kPage, 4);
  db.push_back(0x5a);
  journal_.copy_interruptions = 2;
  test::RunResult r = run({"rebuild=" + dir_.path("out.db")}, &db);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(journal_.copy_calls, 3);
  EXPECT_EQ(test::read_file(dir_.path("out.db")), db);
}

}  // namespace
