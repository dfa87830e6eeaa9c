#include "cli/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "action/rebuild.h"
#include "action/save.h"
#include "cli/arguments.h"
#include "cli/options.h"
#include "cli/words.h"
#include "decode/db_header.h"
#include "decode/inputs.h"
#include "decode/recovery.h"
#include "io/block_reader.h"
#include "io/checksum.h"
#include "io/database_file.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/private_copy.h"
#include "io/settings.h"
#include "io/syscalls.h"
#include "report/carve_report.h"
#include "report/change_report.h"
#include "report/frame_dump.h"
#include "report/frame_list.h"
#include "report/header_report.h"
#include "report/page_report.h"
#include "report/recovery_report.h"
#include "report/table_report.h"

namespace walscope {
namespace {

struct Run {
  const char* program = "walscope";
  const char* path = "";
  int status = 0;
  bool stop = false;      // a fatal condition ended the run
  bool findings = false;  // a check found something
  Inputs inputs;          // the files and the frame index, shared by every word
};

void fail(Run& run) {
  run.status = 1;
  run.stop = true;
}

// Read-only; a directory opens without error but is no log or database file.
// What can be read only once is read from a private copy, which `copy`
// describes (its `tried` false when none was needed).
int open_input(const char* path, int64_t& file_size, PrivateCopy& copy) {
  int fd = sys_open(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  struct stat st;
  if (sys_fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    sys_close(fd);
    return -1;
  }
  file_size = st.st_size;
  if (!needs_private_copy(st)) return fd;
  copy = copy_to_private_file(fd, path);
  sys_close(fd);
  file_size = copy.size;
  return copy.fd;
}

// The input's descriptor, or -1 after saying why it cannot be read.
int open_reported(const Run& run, const char* path, const char* what, int64_t& file_size) {
  PrivateCopy copy;
  int fd = open_input(path, file_size, copy);
  if (fd >= 0) return fd;
  if (!copy.tried) {
    err_format("%s: can't open %s%s\n", run.program, what, path);
  } else if (!copy.error.empty()) {  // empty: memory ran out, already reported
    err_format("%s: %s\n", run.program, copy.error.c_str());
  }
  return -1;
}

// Through the block reader like every other read, so an interrupted call is
// retried instead of reading as a zero field.
bool read_page_size() {
  Block bytes = read_block(kHeaderPageSize, 4);
  if (!bytes.ok) return false;
  page_size = page_size_from_header(bytes.data());
  return true;
}

// Read-only, like the log; the file is only ever read.
bool open_database(Run& run) {
  if (!db_path) return true;
  db_fd = open_reported(run, db_path, "the database file ", db_size);
  run.inputs.db = opened_database();
  if (db_fd >= 0) return true;
  fail(run);
  return false;
}

void default_report(Run& run) {
  ChecksumState state;
  if (!dump_header(&state) || !list_frames(state)) fail(run);
}

struct TruncateLine {
  int frames;
  int64_t length;
  bool ok;
  bool refused;  // the file is not a log
};
using JTruncate = JsonOf<TruncateLine>;
constexpr JTruncate::Field kTruncateJsonFields[] = {
    JTruncate::integer<&TruncateLine::frames>("frames"),
    JTruncate::integer<&TruncateLine::length>("length"),
    JTruncate::boolean<&TruncateLine::ok>("ok"),
    or_omit(JTruncate::string("refused", [](auto&) -> std::string_view { return "not-a-log"; }),
            [](auto& l) { return l.refused; }),
};
constexpr JsonObject<TruncateLine> kTruncateJson{"truncate", kTruncateJsonFields};

void print_truncate_json(int n, int64_t length, bool ok, bool refused) {
  if (json_output) json_line<kTruncateJson>(TruncateLine{n, length, ok, refused});
}

// Cutting destroys data: only a file that begins with a log magic is cut,
// whatever its other fields say.
bool refuse_truncation(Run& run, int n, int64_t length) {
  Block magic = read_block(kHeaderMagic, 4);
  if (!magic.ok) {
    fail(run);
    return true;
  }
  uint32_t value = load_be32(magic.data());
  if (value == kLogMagicLittle || value == kLogMagicBig) return false;
  print_truncate_json(n, length, false, true);
  err_format("%s: not truncating %s: not a log (magic 0x%08x)\n", run.program, run.path, value);
  run.status = 1;
  return true;
}

void truncate_log(Run& run, int n) {
  int64_t length = kLogHeaderSize + int64_t{n} * (int64_t{page_size} + kFrameHeaderSize);
  if (refuse_truncation(run, n, length)) return;
  bool ok = sys_truncate(run.path, static_cast<off_t>(length)) == 0;
  int error = errno;
  print_truncate_json(n, length, ok, false);
  if (!ok) {
    // A silent failure would read as success.
    err_format("%s: can't truncate %s: %s\n", run.program, run.path, strerror(error));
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

void carry_out(Run& run, WordResult result) {
  switch (result) {
    case WordResult::done:
      break;
    case WordResult::findings:
      run.findings = true;
      break;
    case WordResult::failed:
      run.status = 1;
      break;
    case WordResult::fatal:
      fail(run);
      break;
  }
}

// A word of the table; false when `text` is none of them.
bool handle_word(Run& run, const char* text) {
  const char* value = nullptr;
  const Word* word = find_word(text, value);
  if (!word) return false;
  WordRun context{run.program, run.path, run.inputs};
  carry_out(run, word->handle(context, value));
  return true;
}

void handle_argument(Run& run, const char* text) {
  if (handle_word(run, text)) return;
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
      if (!decode_btree_page(argument.first, argument.letters, &run.inputs)) fail(run);
      break;
    case ArgumentKind::truncate:
      truncate_log(run, argument.first);
      break;
  }
}

struct LogLine {
  int page_size;
  int frames;
  bool too_small;  // too short for a log header: no frames
};
using JLog = JsonOf<LogLine>;
constexpr JLog::Field kLogJsonFields[] = {
    JLog::integer<&LogLine::page_size>("page_size"),
    or_omit(JLog::boolean<&LogLine::too_small>("too_small"), [](auto& l) { return l.too_small; }),
    or_omit(JLog::integer<&LogLine::frames>("frames"), [](auto& l) { return !l.too_small; }),
};
constexpr JsonObject<LogLine> kLogJson{"log", kLogJsonFields};

void print_start(bool too_small) {
  if (csv_output) return;  // standard output holds only CSV
  if (!json_output) {
    out_format("Pagesize: %d\n", page_size);
    if (too_small) {
      out_text("file too small to be a WAL\n");
    } else {
      out_format("Available pages: 1..%d\n", frame_count);
    }
    return;
  }
  json_line<kLogJson>(LogLine{page_size, frame_count, too_small});
}

// --end is read strictly, and only once the frame count is known.
bool read_end_option(Run& run, const char* text) {
  if (!text) return true;
  int64_t end = 0;
  if (parse_strict_number(text, INT32_MAX, end) && end <= frame_count) {
    end_frame = static_cast<int>(end);
    return true;
  }
  err_format("%s: --end=%s: expected a frame number from 0 to %d\n", run.program, text,
             frame_count);
  fail(run);
  return false;
}

// A database file of another page size does not belong to the log: fatal
// when the log header counts, else its pages are not used. A file without
// a database header supplies no pages and is not compared.
bool database_matches(Run& run) {
  db_supplies_pages = false;
  int size = database_file_page_size(opened_database());
  if (size == 0) return true;
  db_supplies_pages = size == page_size;
  if (db_supplies_pages) return true;
  Block header = read_block(0, kLogHeaderSize);
  if (!header.ok) {
    fail(run);
    return false;
  }
  if (check_log_header(header.data()) != HeaderVerdict::ok) return true;
  err_format(
      "%s: the database file %s has page size %d, the log %d; it does not belong to this log\n",
      run.program, db_path, size, page_size);
  fail(run);
  return false;
}

// A log too short for a frame: the table words still read the database
// file alone, with its own page size.
void run_table_words_alone(Run& run, const CommandLine& line) {
  int size = database_file_page_size(opened_database());
  db_supplies_pages = size != 0;
  if (db_supplies_pages) page_size = size;
  for (size_t i = 0; i < line.arguments.size() && !run.stop && !out_failed(); ++i) {
    if (word_reads_database_alone(line.arguments[i])) handle_word(run, line.arguments[i]);
  }
}

void report(Run& run, const CommandLine& line) {
  if (!read_page_size()) return fail(run);
  if (log_size < kLogHeaderSize) {
    print_start(true);
    // Nothing else reads a file without a header; check still gives its verdict.
    for (size_t i = 0; i < line.arguments.size() && !run.stop && !out_failed(); ++i) {
      if (strcmp(line.arguments[i], "check") == 0) handle_word(run, line.arguments[i]);
    }
    run_table_words_alone(run, line);
    return;
  }
  frame_count = frame_count_for_size(log_size, page_size);
  print_start(false);
  if (!read_end_option(run, line.end) || !database_matches(run)) return;
  if (line.arguments.empty()) return default_report(run);
  for (size_t i = 0; i < line.arguments.size() && !run.stop && !out_failed(); ++i)
    handle_argument(run, line.arguments[i]);
}

int finish(Run& run) {
  out_flush();
  int error = out_error();
  if (error != 0) {
    // A closed pipe ends quietly, as command-line tools do.
    if (error != EPIPE)
      err_format("%s: write error on standard output: %s\n", run.program, strerror(error));
    return 1;
  }
  if (run.status != 0) return run.status;
  return run.findings ? 2 : 0;
}

void reset_settings(const CommandLine& line) {
  json_output = line.json;
  csv_output = line.csv;
  end_frame = -1;
  db_path = line.db;
  db_fd = -1;
  db_size = 0;
  db_supplies_pages = false;
  text_encoding_option = line.encoding;
  frame_count = 0;
  log_size = 0;
}

// --csv prints one table word and nothing else: refused before anything runs.
bool csv_line_ok(const Run& run, const CommandLine& line) {
  if (!line.csv) return true;
  bool alone = line.arguments.size() == 1 && word_takes_csv(line.arguments[0]);
  if (!line.json && alone) return true;
  err_format("%s: %s\n", run.program,
             line.json ? "--csv and --json exclude each other"
                       : "--csv needs exactly one of rows=NAME, schema, pages, tables, "
                         "changes=TABLE, carve=TABLE, and nothing else");
  return false;
}

}  // namespace

int run_walscope(int argc, char** argv) {
  reset_output();
  CommandLine line = read_command_line(argc, argv);
  Run run;
  run.program = argc > 0 ? argv[0] : "walscope";
  run.path = line.log_path ? line.log_path : "";
  reset_settings(line);
  program_name = run.program;
  if (line.help || line.version) {
    out_text(line.help ? usage_text() : "walscope " WALSCOPE_VERSION "\n");
    return finish(run);
  }
  if (!line.error.empty()) {
    err_format("%s: %s\n", run.program, line.error.c_str());
    return 1;
  }
  if (!line.log_path) {
    err_format("Usage: %s FILENAME ?PAGE? ...\n", run.program);
    return 1;
  }
  if (!csv_line_ok(run, line)) return 1;
  log_fd = open_reported(run, run.path, "", log_size);
  if (log_fd < 0) return 1;
  if (open_database(run)) report(run, line);
  sys_close(log_fd);
  log_fd = -1;
  if (db_fd >= 0) sys_close(db_fd);
  db_fd = -1;
  return finish(run);
}

}  // namespace walscope
