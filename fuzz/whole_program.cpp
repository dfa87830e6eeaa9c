// The whole program in-process: start-up, classification, dispatch and every
// report. Input: page arguments separated by newlines, a NUL byte, then the
// log image. Fatal conditions come back as exit statuses, so the harness
// simply carries on after them.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "io/output.h"
#include "cli/driver.h"
#include "scratch_log.h"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGXFSZ, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0, size));
  if (!split) return 0;
  const uint8_t* log = split + 1;
  size_t log_size = size - static_cast<size_t>(log - data);
  if (page_size_field(log, log_size) > kMaxPageSize) return -1;
  if (!write_scratch_log(log, log_size)) return 0;

  std::vector<std::string> arguments = split_arguments(data, static_cast<size_t>(split - data));
  std::vector<char*> argv = {const_cast<char*>("walscope"),
                             const_cast<char*>(scratch_log_path().c_str())};
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string out, err;
  walscope::set_output_capture(&out, &err);
  int status = walscope::run_walscope(static_cast<int>(argv.size() - 1), argv.data());
  walscope::set_output_capture(nullptr, nullptr);
  if (status != 0 && status != 1) __builtin_trap();
  return 0;
}
