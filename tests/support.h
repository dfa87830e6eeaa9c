// Running the tool in-process and as a built binary, and scratch files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "io/syscalls.h"

namespace test {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// A scratch directory removed with everything in it. One that cannot be made
// fails the test; its paths then name nothing that exists.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const fixture::Bytes& bytes) const;

 private:
  std::string dir_;
  bool made_ = false;
};

// run_walscope with these arguments (program name first), output captured.
RunResult run_in_process(const std::vector<std::string>& args);

// The built walscope binary. `in_child` runs after fork, before exec.
// With `merge`, stderr goes to the same place as stdout (in `out`).
RunResult run_binary(const std::vector<std::string>& args,
                     const std::function<void()>& in_child = {}, bool merge = false,
                     const std::string& stdout_path = "");

fixture::Bytes read_file(const std::string& path);
std::vector<std::string> lines_of(const std::string& text);

// A log of `frames` frames with a valid chain; frame k carries `image(k)`.
fixture::Log log_with_pages(int page_size, const std::vector<fixture::Bytes>& images);

// Swaps the tool's read and write calls for the life of the object.
class SyscallSwap {
 public:
  SyscallSwap(walscope::PreadCall pread_call, walscope::WriteCall write_call);
  ~SyscallSwap();
  SyscallSwap(const SyscallSwap&) = delete;
  SyscallSwap& operator=(const SyscallSwap&) = delete;

 private:
  walscope::PreadCall saved_pread_;
  walscope::WriteCall saved_write_;
};

// run_walscope with output going through the write call to fds 1 and 2, not
// captured; what it writes is whatever the write call does with it.
int run_uncaptured(const std::vector<std::string>& args);

// Empty when jq can be run; else a message saying the tests need it.
std::string jq_missing();

// Empty when every line of `out` is a JSON object with a "type", as a real
// JSON parser (jq) reads it; else what the parser said.
std::string json_lines_problem(const std::string& out);

// Big-endian 32-bit field of a built log, for expected values.
uint32_t be32_at(const fixture::Bytes& bytes, size_t at);

}  // namespace test
