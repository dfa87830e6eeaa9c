// Running the tool in-process and as a built binary, and scratch files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace test {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// A scratch directory removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const fixture::Bytes& bytes) const;

 private:
  std::string dir_;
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

}  // namespace test
