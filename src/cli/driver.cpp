#include "cli/driver.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "action/rebuild.h"
#include "action/save.h"
#include "cli/arguments.h"
#include "cli/follow_run.h"
#include "cli/options.h"
#include "cli/start.h"
#include "cli/words.h"
#include "decode/log/inputs.h"
#include "io/block_reader.h"
#include "io/checksum.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/syscalls.h"
#include "report/carve_report.h"
#include "report/change_report.h"
#include "report/database_match_report.h"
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
  HistoryBatch history;   // every history= word, found in one pass when the first runs
  // The database file without the log's frames, for the words that read it
  // alone when the log header names no page size; it shares inputs' files.
  Inputs database_alone;
};

// For conditions that end the run. An error that should let later arguments go on sets only the
// status.
void fail(Run& run) {
  run.status = 1;
  run.stop = true;
}

void default_report(Run& run) {
  ChecksumState state;
  const LogFile& log = run.inputs.log;
  bool json = run.inputs.options.json;
  if (!dump_header(log, &state, json) || !list_frames(log, state, json)) fail(run);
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

void print_truncate_json(const Run& run, int n, int64_t length, bool ok, bool refused) {
  if (run.inputs.options.json) json_line<kTruncateJson>(TruncateLine{n, length, ok, refused});
}

// Cutting destroys data: only a file that begins with a log magic is cut,
// whatever its other fields say.
bool refuse_truncation(Run& run, int n, int64_t length) {
  Block magic = read_block(run.inputs.log, kHeaderMagic, 4);
  if (!magic.ok) {
    fail(run);
    return true;
  }
  uint32_t value = load_be32(magic.data());
  if (value == kLogMagicLittle || value == kLogMagicBig) return false;
  print_truncate_json(run, n, length, false, true);
  err_format("%s: not truncating %s: not a log (magic 0x%08x)\n", run.program, run.path, value);
  run.status = 1;
  return true;
}

void truncate_log(Run& run, int n) {
  int64_t length = frame_offset(run.inputs.log, int64_t{n} + 1);
  if (refuse_truncation(run, n, length)) return;
  bool ok = sys_truncate(run.path, static_cast<off_t>(length)) == 0;
  int error = errno;
  print_truncate_json(run, n, length, ok, false);
  if (!ok) {
    // A silent failure would read as success.
    err_format("%s: can't truncate %s: %s\n", run.program, run.path, strerror(error));
    run.status = 1;
  }
}

void dump_range(Run& run, const PageArgument& argument) {
  const LogFile& log = run.inputs.log;
  if (!range_is_valid(argument, log.frame_count)) {
    err_format("Page argument should be LOWER?..UPPER?.  Range 1 to %d\n", log.frame_count);
    fail(run);
    return;
  }
  for (int64_t k = argument.first; k <= argument.last && !out_failed(); ++k) {
    if (!dump_frame(log, static_cast<int>(k), run.inputs.options.json)) return fail(run);
  }
}

void carry_out(Run& run, Outcome result) {
  switch (result) {
    case Outcome::ok:
      break;
    case Outcome::findings:
      run.findings = true;
      break;
    case Outcome::failed:
      run.status = 1;
      break;
    case Outcome::fatal:
      fail(run);
      break;
  }
}

Inputs& inputs_for_word(Run& run, const Word& word, const char* text) {
  if (run.inputs.log_unusable.empty() || !word.database_alone) return run.inputs;
  err_format("%s: %s: the log could not be used (%s); the database file is read alone\n",
             run.program, text, run.inputs.log_unusable.c_str());
  return run.database_alone;
}

// The database file's pages with its own page size and no frame over them.
void prepare_database_alone(Run& run) {
  if (run.inputs.log_unusable.empty()) return;
  run.database_alone.options = run.inputs.options;
  run.database_alone.log = run.inputs.log;
  run.database_alone.log.frame_count = 0;
  run.database_alone.db = run.inputs.db;
  run.database_alone.db.supplies_pages = true;
}

// A word of the table; false when `text` is none of them.
bool handle_word(Run& run, const char* text) {
  const char* value = nullptr;
  const Word* word = find_word(text, value);
  if (!word) return false;
  WordRun context{run.program, run.path, inputs_for_word(run, *word, text), &run.history};
  carry_out(run, word->handle(context, value));
  return true;
}

void handle_argument(Run& run, const char* text) {
  if (handle_word(run, text)) return;
  PageArgument argument = classify_argument(text, run.inputs.log.frame_count);
  switch (argument.kind) {
    case ArgumentKind::header:
      if (!dump_header(run.inputs.log, nullptr, run.inputs.options.json)) fail(run);
      break;
    case ArgumentKind::unknown:
      err_format("%s: unknown option: [%s]\n", run.program, text);
      break;
    case ArgumentKind::range:
      dump_range(run, argument);
      break;
    case ArgumentKind::btree:
      if (!decode_btree_page(run.inputs, argument.first, argument.letters)) fail(run);
      break;
    case ArgumentKind::truncate:
      truncate_log(run, argument.first);
      break;
  }
}

// A log too short for a frame: check still gives its verdict, index shows
// the index file (against no log header), and the table
// words read the database file alone, with its own page size.
void run_without_frames(Run& run, const CommandLine& line) {
  for (size_t i = 0; i < line.arguments.size() && !run.stop && !out_failed(); ++i) {
    const char* word = line.arguments[i];
    if (strcmp(word, "check") == 0 || strcmp(word, "index") == 0) handle_word(run, word);
  }
  for (size_t i = 0; i < line.arguments.size() && !run.stop && !out_failed(); ++i) {
    if (word_reads_database_alone(line.arguments[i])) handle_word(run, line.arguments[i]);
  }
}

void report(Run& run, const CommandLine& line) {
  if (line.arguments.empty()) return default_report(run);
  for (const char* text : line.arguments) {
    const char* key = nullptr;
    if (is_history_word(text, key)) run.history.keys.push_back(key);
  }
  for (size_t i = 0; i < line.arguments.size() && !run.stop && !out_failed(); ++i)
    handle_argument(run, line.arguments[i]);
}

int finish(Run& run) {
  // The flush comes before the error is read, since buffered output may fail only now.
  out_flush();
  int error = out_error();
  if (error != 0) {
    // A closed pipe ends quietly, as command-line tools do.
    if (error != EPIPE)
      err_format("%s: write error on standard output: %s\n", run.program, strerror(error));
    // A write error outranks everything else, a closed pipe included: it is left unmentioned but
    // still gives 1.
    return 1;
  }
  if (run.status != 0) return run.status;
  // Findings give 2 only when no error was recorded, so a run with both an error and findings
  // exits with 1.
  return run.findings ? 2 : 0;
}

// The --db file checked before any word uses it; false when the run ends.
// Only words read it: a run of none does not read the log to check it.
// The header, dumps and truncation read the log alone, one block a frame:
// a --db beside them is never read, so it is not checked either.
bool reads_log_alone(const Run& run, const char* text) {
  const char* value = nullptr;
  if (find_word(text, value)) return false;
  ArgumentKind kind = classify_argument(text, run.inputs.log.frame_count).kind;
  return kind == ArgumentKind::header || kind == ArgumentKind::range ||
         kind == ArgumentKind::truncate || kind == ArgumentKind::unknown;
}

bool database_file_usable(Run& run, const CommandLine& line) {
  const char* db = line.options.db_path;
  if (!db || run.inputs.db.fd < 0) return true;
  bool used = false;
  for (const char* argument : line.arguments) used = used || !reads_log_alone(run, argument);
  if (!used) return true;
  return check_database_file(run.program, db, run.inputs) == DatabaseCheck::usable;
}

// --csv prints one table word and nothing else: refused before anything runs.
bool csv_line_ok(const Run& run, const CommandLine& line) {
  if (!line.options.csv) return true;
  bool alone = line.arguments.size() == 1 && word_takes_csv(line.arguments[0]);
  if (!line.options.json && alone) return true;
  err_format("%s: %s\n", run.program,
             line.options.json ? "--csv and --json exclude each other"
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
  line.options.program = run.program;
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
  if (line.follow && !follow_line_ok(run.program, line)) return 1;
  StartRequest request;
  request.options = line.options;
  request.log_path = run.path;
  request.end = line.end;
  request.announce = true;
  StartResult started = open_inputs(request, run.inputs);
  if (started != StartResult::failed && !database_file_usable(run, line))
    started = StartResult::failed;
  switch (started) {
    case StartResult::ready:
      prepare_database_alone(run);
      if (!line.follow) {
        report(run, line);
      } else if (!follow_log(line, run.inputs, true)) {
        fail(run);
      }
      break;
    case StartResult::log_too_short:
      // A log too short for its header is waited for.
      if (!line.follow) {
        run_without_frames(run, line);
      } else if (!follow_log(line, run.inputs, false)) {
        fail(run);
      }
      break;
    case StartResult::failed:
      fail(run);
      break;
  }
  close_inputs(run.inputs);
  return finish(run);
}

}  // namespace walscope
