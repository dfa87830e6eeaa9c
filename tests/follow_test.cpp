// Following a log as it is written: one poll at a time over files the test
// changes between polls, and the tool itself beside a writer thread.
#include "decode/log/follow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "io/log_file.h"
#include "support.h"

namespace {

using fixture::Bytes;
using walscope::Follower;
using walscope::FollowEvent;
using walscope::FollowEventKind;
using walscope::FollowPoll;

// A small page keeps the offsets easy to follow: each frame takes 24 + 512 = 536 bytes.
constexpr int kPage = 512;

// The version fills the first two bytes, so versions up to 65535 give different images and
// therefore different checksums.
Bytes image(uint32_t version) {
  Bytes page(kPage, 0);
  page[0] = static_cast<uint8_t>(version);
  page[1] = static_cast<uint8_t>(version >> 8);
  return page;
}

// Each event as one short line: "frame K page P state", "commit J..K",
// "restarted SEQ", "truncated SIZE", "removed", "replaced".
std::string describe(const FollowEvent& e) {
  switch (e.kind) {
    case FollowEventKind::frame:
      return "frame " + std::to_string(e.record.frame) + " page " + std::to_string(e.record.page) +
             " " + walscope::state_name(e.record.state);
    case FollowEventKind::commit:
      return "commit " + std::to_string(e.first_frame) + ".." + std::to_string(e.commit_frame);
    case FollowEventKind::restarted:
      return "restarted " + std::to_string(e.checkpoint_seq);
    case FollowEventKind::truncated:
      return "truncated " + std::to_string(e.size);
    case FollowEventKind::replaced:
      return "replaced";
    case FollowEventKind::removed:
      return "removed";
  }
  return "";
}

// Bytes at `at` written over the file, which keeps its size if longer.
void overwrite(const std::string& path, const Bytes& bytes, size_t at = 0) {
  // Without O_TRUNC the bytes past the written range survive, and without O_CREAT the file must
  // already exist. Tests use this to leave old frames behind new ones.
  int fd = open(path.c_str(), O_WRONLY);
  // A failed assertion returns from this function only; the calling test goes on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// A follower of a file the test changes between polls.
class Follow {
 public:
  // The descriptor is opened once and kept, so it goes on naming the original file even after the
  // path is unlinked or renamed over.
  explicit Follow(const Bytes& start) {
    path_ = dir_.write("log", start);
    fd_ = open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
  }
  ~Follow() {
    if (fd_ >= 0) close(fd_);
  }
  // Picks up from the frames the log holds now, as the tool does.
  void begin_from_index() {
    uint8_t header[32] = {};
    ASSERT_EQ(pread(fd_, header, 32, 0), 32);
    walscope::LogFile log = walscope::log_geometry(fd_, size(), header);
    ASSERT_TRUE(walscope::build_frame_index(log, index_));
    // The pointer stays valid because path_ is not changed after the constructor.
    log.path = path_.c_str();
    ASSERT_TRUE(walscope::follow_begin(follower_, log, &index_));
  }
  // With no index and no geometry passed in, the follower starts with no frames known to it.
  void begin_empty() {
    walscope::LogFile log;
    log.fd = fd_;
    log.path = path_.c_str();
    ASSERT_TRUE(walscope::follow_begin(follower_, log, nullptr));
  }
  // Returns one poll's events in the order reported, so a test compares both their text and their
  // order. An unexpected result is a non-fatal failure and the events are still returned.
  std::vector<std::string> poll(FollowPoll expected = FollowPoll::go_on) {
    std::vector<std::string> events;
    FollowPoll result = walscope::follow_poll(follower_, [&](const FollowEvent& e) {
      events.push_back(describe(e));
      return true;
    });
    EXPECT_EQ(result, expected);
    return events;
  }
  const std::string& path() const { return path_; }
  // Replaces the whole content but keeps the same file, so fd_ sees the change. Polls run on the
  // same thread, so none falls between the emptying and the writing.
  void write(const Bytes& bytes) { fixture::write_file(path_, bytes); }

 private:
  int64_t size() const {
    struct stat st;
    fstat(fd_, &st);
    return st.st_size;
  }
  test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  walscope::FrameIndex index_;
  // Declared last and so destroyed first, before the index and the path it was started with.
  Follower follower_;
};

using Lines = std::vector<std::string>;

// The salts and checkpoint number are the same on each call, so two logs built this way that are
// given the same frames are equal byte for byte. Several tests rely on this to extend or alter a
// log the follower has already read.
fixture::Log header_only() {
  return fixture::new_log(fixture::recovery_options(kPage));
}

TEST(FollowPoll, FramesAsTheyArriveThenTheirCommit) {
  fixture::Log log = header_only();
  Follow follow(log.bytes);
  follow.begin_empty();
  EXPECT_EQ(follow.poll(), Lines{});
  fixture::add_frame(log, {1, 0}, image(1));
  follow.write(log.bytes);
  // The second field of the frame options is the database size; 0 means the frame does not commit,
  // so no commit line follows.
  EXPECT_EQ(follow.poll(), Lines{"frame 1 page 1 uncommitted"});
  // An unchanged file reports nothing, so a frame is not repeated by the next poll.
  EXPECT_EQ(follow.poll(), Lines{});
  fixture::add_frame(log, {2, 2}, image(2));
  // Half a frame is not there yet.
  Bytes half(log.bytes.begin(), log.bytes.end() - kPage / 2);
  follow.write(half);
  EXPECT_EQ(follow.poll(), Lines{});
  follow.write(log.bytes);
  EXPECT_EQ(follow.poll(), (Lines{"frame 2 page 2 current", "commit 1..2"}));
  // A commit frame whose page lies past its size is superseded.
  fixture::add_frame(log, {9, 3}, image(3));
  follow.write(log.bytes);
  // Page 9 is outside a database of 3 pages, yet the frame still ends a transaction, which
  // consists of frame 3 alone.
  EXPECT_EQ(follow.poll(), (Lines{"frame 3 page 9 superseded", "commit 3..3"}));
}

TEST(FollowPoll, PicksUpAfterTheFramesAtStartUp) {
  fixture::Log log = header_only();
  fixture::add_frame(log, {1, 0}, image(1));
  fixture::add_frame(log, {2, 2}, image(2));
  // Frame 3 leaves a transaction open when the follow starts.
  fixture::add_frame(log, {3, 0}, image(3));
  Follow follow(log.bytes);
  follow.begin_from_index();
  EXPECT_EQ(follow.poll(), Lines{});
  fixture::add_frame(log, {1, 3}, image(4));
  follow.write(log.bytes);
  // The commit begins at 3, not 4: the open transaction found in the index at the start is carried
  // into the polls, while its frame is not reported again.
  EXPECT_EQ(follow.poll(), (Lines{"frame 4 page 1 current", "commit 3..4"}));
}

TEST(FollowPoll, ARestartAtTheSameSizeIsANewGeneration) {
  fixture::Log log = header_only();
  // Frames 1 to 3 belong to one transaction, which frame 4 commits.
  for (uint32_t k = 1; k <= 4; ++k) fixture::add_frame(log, {k, k == 4 ? 4u : 0u}, image(k));
  Follow follow(log.bytes);
  follow.begin_from_index();
  size_t size = log.bytes.size();
  // The header rewritten in place (new salts, sequence + 1), then frame 1.
  fixture::restart_log(log, 0x11112222);
  fixture::add_frame(log, {7, 0}, image(10));
  // The file size gives no hint of the restart here; only the header and the frames' contents
  // differ.
  ASSERT_EQ(log.bytes.size(), size);
  // Only the first 568 bytes are written, the header and frame 1.
  Bytes header_and_frame(log.bytes.begin(), log.bytes.begin() + fixture::frame_at(kPage, 2));
  overwrite(follow.path(), header_and_frame);
  // Frames 2..4 of the old generation lie past the new one's: never new.
  EXPECT_EQ(follow.poll(), (Lines{"restarted 1", "frame 1 page 7 uncommitted"}));
  EXPECT_EQ(follow.poll(), Lines{});
  fixture::add_frame(log, {8, 8}, image(11));
  // The bytes still hold frames 3 and 4 of the first generation. Their salts differ from the new
  // header's, so the poll must stop after frame 2.
  overwrite(follow.path(), log.bytes);
  EXPECT_EQ(follow.poll(), (Lines{"frame 2 page 8 current", "commit 1..2"}));
}

TEST(FollowPoll, TruncatedToZeroThenANewHeader) {
  fixture::Log log = header_only();
  fixture::add_frame(log, {1, 1}, image(1));
  Follow follow(log.bytes);
  follow.begin_from_index();
  follow.write({});
  EXPECT_EQ(follow.poll(), Lines{"truncated 0"});
  // A file that stays empty is reported once, not on each poll.
  EXPECT_EQ(follow.poll(), Lines{});
  // The salts differ from the first log's, and the checkpoint number set below is the one the
  // restarted event must show.
  fixture::LogOptions next = fixture::recovery_options(kPage, 0x2b9e5c02, 0x01020304);
  next.checkpoint = 1;
  fixture::Log again = fixture::new_log(next);
  follow.write(again.bytes);
  EXPECT_EQ(follow.poll(), Lines{"restarted 1"});
  fixture::add_frame(again, {5, 5}, image(2));
  follow.write(again.bytes);
  EXPECT_EQ(follow.poll(), (Lines{"frame 1 page 5 current", "commit 1..1"}));
}

TEST(FollowPoll, TruncatedBelowTheFramesReadGoesOnFromTheNewEnd) {
  fixture::Log log = header_only();
  // Each frame commits by itself, so the cut falls between transactions.
  for (uint32_t k = 1; k <= 3; ++k) fixture::add_frame(log, {k, k}, image(k));
  Follow follow(log.bytes);
  follow.begin_from_index();
  // Keeps the header and frame 1, which is 568 bytes, the size the event must name.
  Bytes cut(log.bytes.begin(), log.bytes.begin() + fixture::frame_at(kPage, 2));
  follow.write(cut);
  EXPECT_EQ(follow.poll(), Lines{"truncated " + std::to_string(cut.size())});
  // The chain goes on from frame 1: a new frame 2 is taken.
  fixture::Log rewritten = header_only();
  // Frame 1 comes out identical to the one already read, so the sums kept from it still lead into
  // the new frame 2.
  fixture::add_frame(rewritten, {1, 1}, image(1));
  fixture::add_frame(rewritten, {6, 6}, image(9));
  follow.write(rewritten.bytes);
  // Neither a restart nor frame 1 is reported, as the header and that frame are unchanged.
  EXPECT_EQ(follow.poll(), (Lines{"frame 2 page 6 current", "commit 2..2"}));
}

// A writer that rewrote a page of its open transaction in place writes the
// later frames with zero salts and sums, and fills them in at commit.
TEST(FollowPoll, ZeroSaltFramesAreWaitedForNotSkipped) {
  fixture::Log log = header_only();
  fixture::add_frame(log, {1, 1}, image(1));
  fixture::add_frame(log, {2, 0}, image(2));
  fixture::add_frame(log, {3, 0}, image(3));
  fixture::add_frame(log, {4, 4}, image(4));
  // Ends where frame 4 would start, at 32 + 3 * 536 = 1640.
  Bytes pending(log.bytes.begin(), log.bytes.begin() + fixture::frame_at(kPage, 4));
  size_t f3 = fixture::frame_at(kPage, 3);
  // Clears bytes 8 to 23 of the frame header, the salts and checksums. The page number, database
  // size and image stay, as in a frame that is still waiting for its commit.
  std::fill(pending.begin() + f3 + 8, pending.begin() + f3 + 24, 0);
  Follow follow(header_only().bytes);
  follow.begin_empty();
  follow.write(pending);
  EXPECT_EQ(follow.poll(),
            (Lines{"frame 1 page 1 current", "commit 1..1", "frame 2 page 2 uncommitted"}));
  // Frame 3 is still pending, and a second poll must neither take it nor report frame 2 again.
  EXPECT_EQ(follow.poll(), Lines{});
  follow.write(log.bytes);
  // Once the salts and sums are filled in, reading resumes at frame 3, and the commit reaches back
  // to frame 2, reported two polls earlier.
  EXPECT_EQ(follow.poll(),
            (Lines{"frame 3 page 3 uncommitted", "frame 4 page 4 current", "commit 2..4"}));
}

// Frames already taken, summed again when the transaction commits: each is
// printed once.
TEST(FollowPoll, FramesSummedAgainAtCommitArePrintedOnce) {
  fixture::Log before = header_only();
  fixture::add_frame(before, {1, 1}, image(1));
  fixture::add_frame(before, {5, 0}, image(2));
  fixture::add_frame(before, {6, 0}, image(3));
  // Frames 2 and 3 are already known, uncommitted, when the polls start.
  Follow follow(before.bytes);
  follow.begin_from_index();
  fixture::Log after = header_only();
  fixture::add_frame(after, {1, 1}, image(1));
  fixture::add_frame(after, {5, 0}, image(20));  // page 5 rewritten in place
  fixture::add_frame(after, {6, 0}, image(3));
  // Meanwhile the rewritten frame no longer chains: nothing is taken.
  Bytes rewritten = before.bytes;
  // Only the image of frame 2 is copied over, past its 24-byte header, so the header keeps sums
  // that no longer match.
  size_t f2 = fixture::frame_at(kPage, 2);
  std::copy(after.bytes.begin() + f2 + 24, after.bytes.begin() + f2 + 24 + kPage,
            rewritten.begin() + f2 + 24);
  follow.write(rewritten);
  EXPECT_EQ(follow.poll(), Lines{});
  fixture::add_frame(after, {7, 7}, image(4));
  follow.write(after.bytes);
  // Frames 2 and 3 now carry new sums but the same page numbers as before, so only frame 4 is
  // printed. The commit still spans 2..4.
  EXPECT_EQ(follow.poll(), (Lines{"frame 4 page 7 current", "commit 2..4"}));
}

// A rolled-back transaction's frames are written over by the next one:
// another page at a frame taken before is a new frame.
TEST(FollowPoll, FramesWrittenOverAfterARollbackAreNew) {
  fixture::Log before = header_only();
  fixture::add_frame(before, {1, 1}, image(1));
  fixture::add_frame(before, {5, 0}, image(2));
  fixture::add_frame(before, {6, 0}, image(3));
  Follow follow(before.bytes);
  follow.begin_from_index();
  fixture::Log after = header_only();
  fixture::add_frame(after, {1, 1}, image(1));
  // Page 8 takes the place where frame 2 held page 5.
  fixture::add_frame(after, {8, 8}, image(4));
  // The old frame 3 stays in the file behind the new frame 2. Its salts still match the header,
  // but its checksums follow from the old frame 2, so the chain ends before it.
  overwrite(follow.path(), after.bytes);
  EXPECT_EQ(follow.poll(), (Lines{"frame 2 page 8 current", "commit 2..2"}));
}

TEST(FollowPoll, RemovedOrReplacedEndsTheFollow) {
  fixture::Log log = header_only();
  {
    // A scope of its own closes this follower before the second case begins.
    Follow follow(log.bytes);
    follow.begin_from_index();
    // The open descriptor still reads the old file, so the removal shows only through the path.
    unlink(follow.path().c_str());
    EXPECT_EQ(follow.poll(FollowPoll::ended), Lines{"removed"});
  }
  Follow follow(log.bytes);
  follow.begin_from_index();
  std::string other = follow.path() + ".new";
  // The new file has the same bytes, so its content cannot tell it from the old one; only its
  // identity differs.
  fixture::write_file(other, log.bytes);
  // Renaming over the path swaps the files in one step, so the path never goes missing and the
  // event must be "replaced", not "removed".
  ASSERT_EQ(rename(other.c_str(), follow.path().c_str()), 0);
  EXPECT_EQ(follow.poll(FollowPoll::ended), Lines{"replaced"});
}

// ---- the tool itself

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  std::string err_path;
};

// Starts the tool with its output on a pipe and its errors in a file, which a test can read after
// the child has ended. The first argument is only the name the program sees; the binary run is
// WALSCOPE_BIN.
Child spawn(const std::vector<std::string>& args, const std::string& err_path) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  Child child;
  child.err_path = err_path;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(pipe_fds[1], 1);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    // If the child kept its copy of the read end, the pipe would still have a reader after the
    // parent closed its own, and the tool would never notice a closed pipe.
    close(pipe_fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(WALSCOPE_BIN, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  // With the parent's write end gone, a read on the pipe returns end of file once the child has
  // exited.
  close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

// The child's status; one still running after 20 seconds is killed and -1
// returned, so a follow that does not end fails the test instead of hanging it.
int wait_status(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // WNOHANG returns 0 while the child is still running, so the loop sleeps and checks the deadline
  // again.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie is left behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child killed by a signal gives 128 plus its number, 143 for SIGTERM, so a 0 after a signal
  // shows that the tool caught it and ended normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lines of the child's output, read as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Waits until `count` lines have come in all, or the deadline passes.
  bool wait_for(size_t count, std::chrono::steady_clock::time_point deadline) {
    // The count covers all lines since the start, not only new ones, so each caller passes a
    // running total.
    while (lines.size() < count) {
      // Worked out afresh on each turn, so many small reads cannot stretch the wait past the
      // deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted call goes back to the top, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      // End of file or an error: no more lines can come, so the wait fails at once instead of
      // running out the time.
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
      // One read can bring several lines or stop in the middle of one. Whole lines are moved out
      // and the rest waits in pending_ for the next read.
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    }
    return true;
  }
  std::vector<std::string> lines;

 private:
  int fd_;
  std::string pending_;
};

// A writer thread appends, commits, restarts and truncates while the tool
// follows; each step waits for the lines the last one printed, never for a
// fixed time, and the whole is bounded.
TEST(FollowTool, EveryFrameOnceInOrderBesideAWriter) {
  test::TempDir dir;
  fixture::Log log = header_only();
  std::string path = dir.write("log", log.bytes);
  Child child = spawn({"walscope", "--json", path, "--follow", "frames"}, dir.path("err"));
  LineReader reader(child.out);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(reader.wait_for(1, deadline));  // the log line
  size_t expected = 1;
  // Adds the lines the last change should produce to the running total and waits for them, so the
  // next change is made only after the tool has reported this one.
  auto step = [&](size_t lines) {
    expected += lines;
    return reader.wait_for(expected, deadline);
  };
  std::thread writer;
  // Joining at once means the test and the writer never use `log` at the same time; what runs
  // beside the writer is the tool, in its own process.
  auto in_thread = [&](auto work) {
    writer = std::thread(work);
    writer.join();
  };
  // Generation 0: frames 1-3, committed at 3.
  in_thread([&] {
    for (uint32_t k = 1; k <= 3; ++k) fixture::add_frame(log, {k, k == 3 ? 3u : 0u}, image(k));
    overwrite(path, log.bytes);
  });
  // Three frames and their commit.
  ASSERT_TRUE(step(4));
  // A restart at the same size: generation 1 writes frames 1-2 over it.
  in_thread([&] {
    fixture::restart_log(log, 0x0a0b0c0d);
    fixture::add_frame(log, {4, 0}, image(10));
    fixture::add_frame(log, {5, 5}, image(11));
    // Stops after frame 2, at byte 1104, so frame 3 of generation 0 is still on disk behind the
    // new frames.
    overwrite(path, Bytes(log.bytes.begin(), log.bytes.begin() + fixture::frame_at(kPage, 3)));
  });
  // The restart, two frames and their commit.
  ASSERT_TRUE(step(4));
  // Truncated to nothing, then generation 2.
  in_thread([&] { ASSERT_EQ(truncate(path.c_str(), 0), 0); });
  // The truncation has to be reported before the next generation is written; otherwise the tool
  // might find the new header without ever having seen the file empty.
  ASSERT_TRUE(step(1));
  in_thread([&] {
    fixture::LogOptions next = fixture::recovery_options(kPage, 0x2b9e5c03, 0x05060708);
    next.checkpoint = 2;
    log = fixture::new_log(next);
    fixture::add_frame(log, {1, 0}, image(20));
    fixture::add_frame(log, {2, 2}, image(21));
    overwrite(path, log.bytes);
  });
  ASSERT_TRUE(step(4));
  kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_status(child.pid), 0);
  close(child.out);

  std::vector<std::string> shapes;
  for (const std::string& l : reader.lines) {
    // Takes the raw text after a key up to the next comma or closing brace, so strings keep their
    // quotes and a missing key gives an empty string. The opening quote in the search keeps
    // "frame" from matching inside "first_frame"; the 3 skips both quotes and the colon.
    auto field = [&](const std::string& key) {
      size_t at = l.find("\"" + key + "\":");
      if (at == std::string::npos) return std::string();
      at += key.size() + 3;
      size_t end = l.find_first_of(",}", at);
      return l.substr(at, end - at);
    };
    std::string type = field("type");
    if (type == "\"frame\"") {
      shapes.push_back("frame " + field("frame") + " page " + field("page") + " " + field("state") +
                       " seq " + field("checkpoint_seq"));
    } else if (type == "\"commit\"") {
      shapes.push_back("commit " + field("first_frame") + ".." + field("commit_frame"));
    } else {
      shapes.push_back(type + " " + field("event") + " " + field("checkpoint_seq"));
    }
  }
  // Comparing the whole list shows that nothing was repeated or left out, and that the frame of
  // generation 0 left on disk did not come back after the restart.
  EXPECT_EQ(shapes, (std::vector<std::string>{
                        "\"log\"  ",
                        "frame 1 page 1 \"uncommitted\" seq 0",
                        "frame 2 page 2 \"uncommitted\" seq 0",
                        "frame 3 page 3 \"current\" seq 0",
                        "commit 1..3",
                        "\"log_event\" \"restarted\" 1",
                        "frame 1 page 4 \"uncommitted\" seq 1",
                        "frame 2 page 5 \"current\" seq 1",
                        "commit 1..2",
                        "\"log_event\" \"truncated\" null",
                        "\"log_event\" \"restarted\" 2",
                        "frame 1 page 1 \"uncommitted\" seq 2",
                        "frame 2 page 2 \"current\" seq 2",
                        "commit 1..2",
                    }));
  std::string all;
  // The reader stripped the line ends, so they are put back before the JSON check.
  for (const std::string& l : reader.lines) all += l + "\n";
  EXPECT_EQ(test::json_lines_problem(all), "");
}

TEST(FollowTool, TextLinesAndASignalEndWithStatusZero) {
  test::TempDir dir;
  fixture::Log log = header_only();
  fixture::add_frame(log, {1, 1}, image(1));
  std::string path = dir.write("log", log.bytes);
  Child child = spawn({"walscope", path, "commits", "--follow"}, dir.path("err"));
  LineReader reader(child.out);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Two lines about the log, the heading and the row for the commit already there.
  ASSERT_TRUE(reader.wait_for(4, deadline));
  fixture::add_frame(log, {2, 0}, image(2));
  fixture::add_frame(log, {3, 3}, image(3));
  overwrite(path, log.bytes);
  // The two new frames form one transaction, so following commits adds a single line for them.
  ASSERT_TRUE(reader.wait_for(5, deadline));
  unlink(path.c_str());
  ASSERT_TRUE(reader.wait_for(6, deadline));
  // No signal is sent here: the removal itself ends the follow, with status 0.
  EXPECT_EQ(wait_status(child.pid), 0);
  close(child.out);
  EXPECT_EQ(reader.lines, (std::vector<std::string>{
                              "Pagesize: 512",
                              "Available pages: 1..1",
                              "  First     Last    DB size    Pages  State",
                              "      1        1          1        1  applied",
                              "commit at frame 3: frames 2..3 applied",
                              "log removed: " + path + " is gone; follow ends",
                          }));

  // SIGINT and SIGHUP end it as SIGTERM does.
  for (int signal_number : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    std::string again = dir.write("log2", log.bytes);
    Child c = spawn({"walscope", again, "frames", "--follow"}, dir.path("err2"));
    LineReader r(c.out);
    // Three heading lines, frame 1 and its commit line. Waiting for them means the signal arrives
    // after the tool has started printing. The deadline is still the one set at the top of the
    // test.
    ASSERT_TRUE(r.wait_for(5, deadline));
    kill(c.pid, signal_number);
    EXPECT_EQ(wait_status(c.pid), 0);
    close(c.out);
  }
}

// Builds a row in the columns of the frames listing. The salt is fixed at the default salt-1 of
// recovery_options, so this fits only logs that have not been restarted.
std::string frame_row(int frame, int page, int db_size, const char* state) {
  char line[128];
  snprintf(line, sizeof line, "%7d %10d %10d  0x%08x  %s", frame, page, db_size, 0x2b9e5c01u,
           state);
  return line;
}

// The frames at start-up are listed as frames lists them, each commit frame
// followed by its commit line as later ones are; the open transaction's
// commit line comes when its commit arrives.
TEST(FollowTool, StartUpFramesThenNewOnesEachCommitWithItsLine) {
  test::TempDir dir;
  fixture::Log log = header_only();
  fixture::add_frame(log, {1, 0}, image(1));
  fixture::add_frame(log, {2, 2}, image(2));
  fixture::add_frame(log, {3, 0}, image(3));
  std::string path = dir.write("log", log.bytes);
  Child child = spawn({"walscope", path, "frames", "--follow"}, dir.path("err"));
  LineReader reader(child.out);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Three heading lines, frames 1 and 2, the commit line between, and frame 3, which is still
  // open.
  ASSERT_TRUE(reader.wait_for(7, deadline));
  fixture::add_frame(log, {1, 3}, image(4));
  overwrite(path, log.bytes);
  // Frame 4 and the commit line it brings, which starts at frame 3 from the listing printed at
  // start-up.
  ASSERT_TRUE(reader.wait_for(9, deadline));
  kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_status(child.pid), 0);
  close(child.out);
  EXPECT_EQ(reader.lines, (std::vector<std::string>{
                              "Pagesize: 512",
                              "Available pages: 1..3",
                              "  Frame       Page    DB size      Salt-1  State        Reason",
                              frame_row(1, 1, 0, "current"),
                              frame_row(2, 2, 2, "current"),
                              "commit at frame 2: frames 1..2 applied",
                              frame_row(3, 3, 0, "uncommitted"),
                              frame_row(4, 1, 3, "current"),
                              "commit at frame 4: frames 3..4 applied",
                          }));
}

// Closed before the first lines are written, or after them while nothing
// new comes: either way the follow ends, quietly, with status 1.
TEST(FollowTool, AClosedPipeEndsWithStatusOne) {
  for (bool after_start : {false, true}) {
    SCOPED_TRACE(after_start ? "after the start-up lines" : "at once");
    test::TempDir dir;
    std::string path = dir.write("log", header_only().bytes);
    Child child = spawn({"walscope", path, "frames", "--follow"}, dir.path("err"));
    if (after_start) {
      LineReader reader(child.out);
      // The log has no frames, so the three heading lines are all the tool prints before it begins
      // to wait.
      ASSERT_TRUE(reader.wait_for(3, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    }
    // This was the last read end, as spawn closed the child's copy.
    close(child.out);
    // A tool killed by SIGPIPE would give 128 + 13 = 141 here, so 1 shows that it ended by itself.
    EXPECT_EQ(wait_status(child.pid), 1);
    EXPECT_EQ(test::read_file(dir.path("err")), Bytes{});
  }
}

TEST(FollowTool, AShortLogIsWaitedFor) {
  test::TempDir dir;
  // Ten bytes are fewer than the 32 of a log header.
  std::string path = dir.write("log", Bytes(10, 0));
  Child child = spawn({"walscope", path, "frames", "--follow"}, dir.path("err"));
  LineReader reader(child.out);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ASSERT_TRUE(reader.wait_for(2, deadline));
  fixture::Log log = header_only();
  fixture::add_frame(log, {1, 1}, image(1));
  fixture::write_file(path, log.bytes);
  // The two lines printed for the short file, then frame 1 and its commit.
  ASSERT_TRUE(reader.wait_for(4, deadline));
  kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_status(child.pid), 0);
  close(child.out);
  // Printed before there was a header to read, so it is not the 512 of the log that arrives later.
  EXPECT_EQ(reader.lines[0], "Pagesize: 1024");
  EXPECT_EQ(reader.lines[1], "file too small to be a WAL");
  EXPECT_EQ(reader.lines[3], "commit at frame 1: frames 1..1 applied");
}

TEST(FollowTool, UsageErrors) {
  test::TempDir dir;
  std::string path = dir.write("log", header_only().bytes);
  const std::string words =
      "walscope: --follow needs frames or commits as the only word, without --end or --csv\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"walscope", path, "--follow", "stats"}, words},
      {{"walscope", path, "--follow", "frames", "commits"}, words},
      {{"walscope", path, "--follow"}, words},
      {{"walscope", path, "--follow", "--end=0", "frames"}, words},
  };
  // Each command line is refused before any following starts, so the tool can run inside the test
  // process and return.
  for (const Case& c : cases) {
    test::RunResult r = test::run_in_process(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  std::string fifo = dir.path("fifo");
  // No one opens the FIFO for writing, so a blocking open for reading would wait here without end.
  // The tool has to refuse it and return.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  test::RunResult r = test::run_in_process({"walscope", fifo, "--follow", "frames"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "walscope: can't follow " + fifo +
                       ": not a regular file (a pipe or device has no end to watch)\n");
}

}  // namespace
