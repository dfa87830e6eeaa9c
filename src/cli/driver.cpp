#include "cli/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "report/page_report.h"
#include "report/frame_dump.h"
#include "io/output.h"
#include "io/block_reader.h"
#include "io/checksum.h"
#include "io/format.h"
#include "report/frame_list.h"
#include "report/header_report.h"
#include "io/settings.h"
#include "cli/arguments.h"

namespace walscope {
namespace {

struct Run {
  const char* program;
  const char* path;
  int status = 0;
  bool stop = false;  // a fatal condition ended the run
};

void fail(Run& run) {
  run.status = 1;
  run.stop = true;
}

// A directory opens read-only without error but is no log.
int open_log(const char* path, int64_t& file_size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  file_size = st.st_size;
  return fd;
}

// Through the block reader like every other read, so an interrupted call is
// retried instead of reading as a zero field.
bool read_page_size() {
  Block bytes = read_block(kHeaderPageSize, 4);
  if (!bytes.ok) return false;
  page_size = page_size_from_header(bytes.data());
  return true;
}

void default_report(Run& run) {
  ChecksumState state;
  if (!dump_header(&state) || !list_frames(state)) fail(run);
}

void truncate_log(Run& run, int n) {
  int64_t length = kLogHeaderSize + int64_t{n} * (int64_t{page_size} + kFrameHeaderSize);
  if (truncate(run.path, static_cast<off_t>(length)) != 0) {
    // A silent failure would read as success.
    err_format("%s: can't truncate %s: %s\n", run.program, run.path, strerror(errno));
    run.status = 1;
  }
}

void dump_range(Run& run, const PageArgument& argument) {
  if (!range_is_valid(argument, frame_count)) {
    err_format("Page argument should be LOWER?..UPPER?.  Range 1 to %d\n", frame_count);
    fail(run);
    return;
  }
  for (int64_t k = argument.first; k <= argument.last && !out_failed(); ++k) {
    if (!dump_frame(static_cast<int>(k))) return fail(run);
  }
}

void handle_argument(Run& run, const char* text) {
  PageArgument argument = classify_argument(text, frame_count);
  switch (argument.kind) {
    case ArgumentKind::header:
      if (!dump_header(nullptr)) fail(run);
      break;
    case ArgumentKind::unknown:
      err_format("%s: unknown option: [%s]\n", run.program, text);
      break;
    case ArgumentKind::range:
      dump_range(run, argument);
      break;
    case ArgumentKind::btree:
      if (!decode_btree_page(argument.first, argument.letters)) fail(run);
      break;
    case ArgumentKind::truncate:
      truncate_log(run, argument.first);
      break;
  }
}

void report(Run& run, int argc, char** argv, int64_t file_size) {
  if (!read_page_size()) return fail(run);
  out_format("Pagesize: %d\n", page_size);
  if (file_size < kLogHeaderSize) {
    out_text("file too small to be a WAL\n");
    return;
  }
  frame_count = frame_count_for_size(file_size, page_size);
  out_format("Available pages: 1..%d\n", frame_count);
  if (argc == 2) return default_report(run);
  for (int i = 2; i < argc && !run.stop && !out_failed(); ++i) handle_argument(run, argv[i]);
}

int finish(Run& run) {
  out_flush();
  int error = out_error();
  if (error == 0) return run.status;
  // A closed pipe ends quietly, as command-line tools do.
  if (error != EPIPE)
    err_format("%s: write error on standard output: %s\n", run.program, strerror(error));
  return 1;
}

}  // namespace

int run_walscope(int argc, char** argv) {
  reset_output();
  Run run{argc > 0 ? argv[0] : "walscope", argc > 1 ? argv[1] : ""};
  if (argc < 2) {
    err_format("Usage: %s FILENAME ?PAGE? ...\n", run.program);
    return 1;
  }
  int64_t file_size = 0;
  log_fd = open_log(run.path, file_size);
  if (log_fd < 0) {
    err_format("%s: can't open %s\n", run.program, run.path);
    return 1;
  }
  report(run, argc, argv, file_size);
  close(log_fd);
  log_fd = -1;
  return finish(run);
}

}  // namespace walscope
