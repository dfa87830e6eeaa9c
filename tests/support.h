// Running the tool in-process and as a built binary, and scratch files.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database_builder.h"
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
// The lines of `text` that hold `part`, and the first of them ("" if none).
std::vector<std::string> lines_with(const std::string& text, const std::string& part);
std::string first_line_with(const std::string& text, const std::string& part);

// A row of the frames word's table; salt-1 is recovery_options' own.
std::string frame_row(int frame, int page, int db_size, const std::string& state,
                      const std::string& reason = "", uint32_t salt1 = 0x2b9e5c01);

// A log of `frames` frames with a valid chain; frame k carries `image(k)`.
fixture::Log log_with_pages(int page_size, const std::vector<fixture::Bytes>& images);
// A log recovery accepts whose frames carry these pages and database sizes;
// frame k's image is row_page(page, k).
fixture::Log counting_log(const std::vector<std::pair<uint32_t, uint32_t>>& frames,
                          int page_size = 1024);
// The page image frame k of a log of `page_size` pages carries.
fixture::Bytes frame_image(const fixture::Bytes& log, int page_size, int k);
// A table leaf of `page_size` bytes whose one cell, rowid 1, holds `record`.
fixture::Bytes table_leaf(const fixture::Bytes& record, int page_size, uint32_t overflow = 0);

// A table of `rows` rows (id, a = 7 x id, b = a text of `text_size` bytes),
// and an index on its column a: entries (7k, k) in key order.
fixture::ObjectPlan table_of(const std::string& name, int rows, size_t text_size = 20);
fixture::ObjectPlan index_of(const std::string& name, const std::string& table, int entries);

// Sets an environment variable for the life of the object.
class EnvSwap {
 public:
  EnvSwap(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvSwap() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvSwap(const EnvSwap&) = delete;
  EnvSwap& operator=(const EnvSwap&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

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

// Sets one of the tool's system calls, any of them, for the life of the object.
template <typename Call>
class CallSwap {
 public:
  CallSwap(Call& slot, Call call) : slot_(slot), saved_(slot) { slot = call; }
  ~CallSwap() { slot_ = saved_; }
  CallSwap(const CallSwap&) = delete;
  CallSwap& operator=(const CallSwap&) = delete;

 private:
  Call& slot_;
  Call saved_;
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
