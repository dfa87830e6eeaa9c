/*
 * Runs the tool for tests, either by calling run_walscope inside the test process or by forking
 * and executing the built binary, and makes the scratch files, expected text and sample logs that
 * tests compare against. Captured runs of both kinds end in a RunResult with output, error text
 * and status. In-process runs share process-wide state, namely the capture strings and the
 * sys_pread and sys_write pointers, so a swap must outlive the run it is meant for. The log and
 * table helpers choose page numbers, versions and values, and the fixture functions turn these
 * into bytes.
 */
#include "support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/driver.h"
#include "io/output.h"

namespace test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp needs the pattern to end in six X's.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/walscope-test-XXXXXX";
  // Copied before the call because mkdtemp rewrites the X's of `pattern` in place.
  dir_ = pattern;
  made_ = mkdtemp(pattern.data()) != nullptr;
  if (made_) {
    dir_ = pattern;
  } else {
    // dir_ stays the unmade template, so files named in it cannot be made
    // either, and nothing is removed at the end.
    ADD_FAILURE() << "cannot make a scratch directory " << dir_ << ": " << std::strerror(errno);
  }
}

TempDir::~TempDir() {
  if (!made_) return;
  // The error_code overload reports failure without throwing a filesystem error, which would end
  // the process if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TempDir::write(const std::string& name, const fixture::Bytes& bytes) const {
  fixture::write_file(path(name), bytes);
  return path(name);
}

RunResult run_in_process(const std::vector<std::string>& args) {
  // argv needs writable char pointers, so they point into copies that live until the run returns;
  // `args` itself stays unchanged.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunResult result;
  walscope::set_output_capture(&result.out, &result.err);
  result.status = walscope::run_walscope(static_cast<int>(args.size()), argv.data());
  // The capture points into the local `result`, so it is cleared before that leaves the function.
  walscope::set_output_capture(nullptr, nullptr);
  return result;
}

// A null argument leaves that call as it is. Both old values are saved either way, so nested swaps
// unwind correctly in reverse order.
SyscallSwap::SyscallSwap(walscope::PreadCall pread_call, walscope::WriteCall write_call)
    : saved_pread_(walscope::sys_pread), saved_write_(walscope::sys_write) {
  if (pread_call) walscope::sys_pread = pread_call;
  if (write_call) walscope::sys_write = write_call;
}

SyscallSwap::~SyscallSwap() {
  walscope::sys_pread = saved_pread_;
  walscope::sys_write = saved_write_;
}

int run_uncaptured(const std::vector<std::string>& args) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  return walscope::run_walscope(static_cast<int>(args.size()), argv.data());
}

namespace {

// Reads raw bytes up to the end; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The child writes to files, not pipes, so the parent can simply wait: no pipe can fill up and
// block the child. The files are read back before `dir` is destroyed.
RunResult run_binary(const std::vector<std::string>& args, const std::function<void()>& in_child,
                     bool merge, const std::string& stdout_path) {
  TempDir dir;
  std::string out_path = stdout_path.empty() ? dir.path("out") : stdout_path;
  std::string err_path = dir.path("err");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = merge ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // Called after the redirection, so it can still replace descriptors 1 and 2.
    if (in_child) in_child();
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(WALSCOPE_BIN, argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers inherited from the
    // test process; 127 is the shell's status for a command not found.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  // Death by a signal is reported as shells do: signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Output sent to the caller's own path stays there, and `out` is left empty.
  if (stdout_path.empty()) result.out = slurp(out_path);
  if (!merge) result.err = slurp(err_path);
  return result;
}

fixture::Bytes read_file(const std::string& path) {
  std::string text = slurp(path);
  return fixture::Bytes(text.begin(), text.end());
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(text)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string first_line_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found = lines_with(text, part);
  return found.empty() ? "" : found[0];
}

std::string frame_row(int frame, int page, int db_size, const std::string& state,
                      const std::string& reason, uint32_t salt1) {
  char line[128];
  // The state is padded to 11 columns just when a reason follows, so a row without one has no
  // trailing spaces.
  if (reason.empty()) {
    snprintf(line, sizeof line, "%7d %10d %10d  0x%08x  %s\n", frame, page, db_size, salt1,
             state.c_str());
  } else {
    snprintf(line, sizeof line, "%7d %10d %10d  0x%08x  %-11s  %s\n", frame, page, db_size, salt1,
             state.c_str(), reason.c_str());
  }
  return line;
}

std::string jq_missing() {
  if (std::system("command -v jq >/dev/null 2>&1") == 0) return "";
  return "the JSON tests need jq, the JSON parser they check every line with: install jq "
         "(bash .ci/run installs it)";
}

// Compares jq's whole output with one "ok" per line of `out`. Two objects on one line give two oks
// against one expected, so valid JSON that is not one value per line is caught too.
std::string json_lines_problem(const std::string& out) {
  std::string missing = jq_missing();
  if (!missing.empty()) return missing;
  TempDir dir;
  std::string path = dir.path("lines.jsonl");
  fixture::write_file(path, fixture::Bytes(out.begin(), out.end()));
  // One "ok" per value that is an object with a string "type"; jq fails on
  // anything that is not JSON.
  std::string command =
      "jq -c 'if type == \"object\" and (.type | type) == \"string\" then \"ok\" else "
      "error(\"not a typed object\") end' < '" +
      path + "' 2>&1";
  std::string said;
  FILE* jq = popen(command.c_str(), "r");
  if (!jq) return "jq could not be started";
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, jq)) > 0;) said.append(chunk, n);
  int status = pclose(jq);
  size_t lines = lines_of(out).size();
  std::string oks;
  for (size_t i = 0; i < lines; ++i) oks += "\"ok\"\n";
  // The newline test is separate because lines_of counts an unterminated last line like any other.
  if (status != 0 || said != oks || (!out.empty() && out.back() != '\n'))
    return said.substr(0, 500);
  return "";
}

// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit an
// int. Bytes `at` to `at + 3` must exist.
uint32_t be32_at(const fixture::Bytes& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

fixture::Log log_with_pages(int page_size, const std::vector<fixture::Bytes>& images) {
  fixture::LogOptions options;
  options.page_size = page_size;
  fixture::Log log = fixture::new_log(options);
  // Pages are numbered from 1 in the order of `images`; the database size of 0 marks no frame as a
  // commit.
  uint32_t page = 1;
  for (const fixture::Bytes& image : images) fixture::add_frame(log, {page++, 0, true}, image);
  return log;
}

fixture::Log counting_log(const std::vector<std::pair<uint32_t, uint32_t>>& frames, int page_size) {
  fixture::Log log = fixture::new_log(fixture::recovery_options(page_size));
  // Counts frames across the whole log, not per page: two frames of page 2 carry versions 1 and 2.
  uint32_t version = 0;
  for (auto [page, db_size] : frames)
    fixture::add_frame(log, {page, db_size}, fixture::row_page(page_size, page, ++version));
  return log;
}

fixture::Bytes frame_image(const fixture::Bytes& log, int page_size, int k) {
  // Skips the 24-byte frame header that precedes the image.
  size_t at = fixture::frame_at(page_size, k) + 24;
  return fixture::Bytes(log.begin() + at, log.begin() + at + page_size);
}

fixture::Bytes table_leaf(const fixture::Bytes& record, int page_size, uint32_t overflow) {
  fixture::PageOptions options;
  options.page_size = page_size;
  return fixture::btree_page(options, {fixture::table_leaf_cell(1, record, page_size, overflow)});
}

fixture::ObjectPlan table_of(const std::string& name, int rows, size_t text_size) {
  fixture::ObjectPlan t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  // The id is stored as null because an INTEGER PRIMARY KEY is the rowid, given here as r. Row 3
  // has a = 21 and a text of 'd's; the letters repeat after 26 rows.
  for (int r = 1; r <= rows; ++r)
    t.rows.push_back(
        {r,
         {fixture::null_value(), fixture::integer_value(r * 7),
          fixture::text_value(std::string(text_size, static_cast<char>('a' + r % 26)))}});
  return t;
}

fixture::ObjectPlan index_of(const std::string& name, const std::string& table, int entries) {
  fixture::ObjectPlan index;
  index.kind = fixture::ObjectKind::index;
  index.name = name;
  index.table = table;
  index.sql = "CREATE INDEX " + name + " ON " + table + "(a)";
  // Each entry is the value of a, then the rowid, matching table_of when `entries` equals its row
  // count.
  for (int k = 1; k <= entries; ++k)
    index.entries.push_back({fixture::integer_value(k * 7), fixture::integer_value(k)});
  return index;
}

}  // namespace test
