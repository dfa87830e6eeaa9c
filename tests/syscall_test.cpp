// System calls that a busy machine interrupts or cuts short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace
