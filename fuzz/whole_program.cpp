// The whole program in-process: start-up, options, classification, dispatch
// and every report. Input: arguments separated by newlines, a NUL byte, then
// the log image, served from memory; output is discarded. Fatal conditions
// come back as exit statuses, so the harness simply carries on after them.
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/driver.h"
#include "io/output.h"
#include "memory_log.h"

namespace {

constexpr size_t kMaxArguments = 8;
constexpr size_t kMaxArgumentLength = 24;
// Page sizes above this only make runs slow, not different.
constexpr uint32_t kMaxPageSize = 65536;

std::vector<std::string> split_arguments(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      if (arguments.size() == kMaxArguments) break;
      arguments.emplace_back();
    } else if (arguments.back().size() < kMaxArgumentLength) {
      arguments.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) arguments.clear();
  return arguments;
}

uint32_t page_size_field(const uint8_t* log, size_t size) {
  uint32_t field = 0;
  for (size_t i = 9; i < 12; ++i) field = (field << 8) | (i < size ? log[i] : 0);
  return field;
}

// Cell counts above these only make runs slow, not different: every cell
// line takes the same paths, pointer arrays still run past small pages, and
// with "v" each cell can print up to a page of values.
constexpr int kMaxCells = 2048;
constexpr int64_t kMaxCellBytes = 4 << 20;  // cells x page size

// True when some frame's b-tree header (at the image's start, or after the
// file header of page 1) declares more cells than that.
bool has_huge_cell_count(const uint8_t* log, size_t size, int64_t page_size) {
  for (int64_t image = 32 + 24 - (page_size + 24); image < static_cast<int64_t>(size);
       image += page_size + 24) {
    for (int64_t header : {image, image + 100}) {
      int64_t at = header + 3;
      if (at < 0 || at + 1 >= static_cast<int64_t>(size)) continue;
      int cells = (log[at] << 8) | log[at + 1];
      if (cells > kMaxCells || cells * page_size > kMaxCellBytes) return true;
    }
  }
  return false;
}

// Files that rebuild= and save= write go to a scratch directory of this
// process, emptied after every input; --db= reads the input's own bytes.
const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/walscope-fuzz-" +
           std::to_string(getpid());
  }();
  return dir;
}

std::string scratch_name(const std::string& text) {
  std::string name;
  for (char c : text) {
    if (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') name += c;
  }
  if (name.empty() || name == "." || name == "..") name = "out";
  return scratch_dir() + "/" + name;
}

void redirect_paths(std::vector<std::string>& arguments) {
  for (std::string& a : arguments) {
    for (const char* prefix : {"rebuild=", "save="}) {
      size_t n = strlen(prefix);
      if (a.compare(0, n, prefix) == 0) a = prefix + scratch_name(a.substr(n));
    }
    if (a.compare(0, 5, "--db=") == 0) a = std::string("--db=") + kMemoryDbPath;
  }
}

void remove_scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_dir(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(scratch_dir());
  atexit(remove_scratch_dir);
  signal(SIGXFSZ, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0, size));
  if (!split) return 0;
  const uint8_t* log = split + 1;
  size_t log_size = size - static_cast<size_t>(log - data);
  uint32_t page_size = page_size_field(log, log_size);
  if (page_size > kMaxPageSize) return -1;
  if (has_huge_cell_count(log, log_size, page_size ? page_size : 1024)) return -1;
  use_memory_log(log, log_size);

  std::vector<std::string> arguments = split_arguments(data, static_cast<size_t>(split - data));
  redirect_paths(arguments);
  std::vector<char*> argv = {const_cast<char*>("walscope"), const_cast<char*>(kMemoryLogPath)};
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  walscope::set_output_discard(true);
  int status = walscope::run_walscope(static_cast<int>(argv.size() - 1), argv.data());
  if (status < 0 || status > 2) __builtin_trap();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_dir(), ignored))
    std::filesystem::remove_all(entry.path(), ignored);
  return 0;
}
