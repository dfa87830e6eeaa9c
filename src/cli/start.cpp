#include "cli/start.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "cli/options.h"
#include "decode/log/recovery.h"
#include "io/block_reader.h"
#include "io/database_header.h"
#include "io/format.h"
#include "io/index_format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/private_copy.h"
#include "io/syscalls.h"

namespace walscope {
namespace {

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
int open_reported(const StartRequest& request, const char* path, const char* what,
                  int64_t& file_size) {
  PrivateCopy copy;
  int fd = open_input(path, file_size, copy);
  if (fd >= 0) return fd;
  if (!copy.tried) {
    err_format("%s: can't open %s%s\n", request.options.program, what, path);
  } else if (!copy.error.empty()) {  // empty: memory ran out, already reported
    err_format("%s: %s\n", request.options.program, copy.error.c_str());
  }
  return -1;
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

void print_start(const RunOptions& options, const LogFile& log, bool too_small) {
  if (options.csv) return;  // standard output holds only CSV
  if (!options.json) {
    out_format("Pagesize: %d\n", log.page_size);
    if (too_small) {
      out_text("file too small to be a WAL\n");
    } else {
      out_format("Available pages: 1..%d\n", log.frame_count);
    }
    return;
  }
  json_line<kLogJson>(LogLine{log.page_size, log.frame_count, too_small});
}

// --end is read strictly, and only once the frame count is known.
bool read_end_option(const StartRequest& request, const LogFile& log, int& end_frame) {
  if (!request.end) return true;
  int64_t end = 0;
  if (parse_strict_number(request.end, INT32_MAX, end) && end <= log.frame_count) {
    end_frame = static_cast<int>(end);
    return true;
  }
  err_format("%s: --end=%s: expected a frame number from 0 to %d\n", request.options.program,
             request.end, log.frame_count);
  return false;
}

// A database file named where the log belongs is read as a log, as asked,
// and the user told how to give it.
void note_database_as_log(const StartRequest& request, const uint8_t* header) {
  uint32_t magic = load_be32(header + kHeaderMagic);
  if (magic == kLogMagicLittle || magic == kLogMagicBig) return;
  if (recognised_page_size(header, kRecognisedHeaderBytes) == 0) return;
  err_format("%s: %s is a database file, not a log: give it as --db=%s beside its log\n",
             request.options.program, request.log_path, request.log_path);
}

// A log header that names no page size leaves no frame to lay over the
// database file: the words that can read the database file alone do, with
// its own page size, as when the log is too short for a header.
void note_log_unusable(const uint8_t* log_header, Inputs& inputs) {
  char reason[96];
  snprintf(reason, sizeof reason,
           "its header's page size field holds %u, not a power of two from 512 to 65536",
           load_be32(log_header + kHeaderPageSize));
  inputs.log_unusable = reason;
}

// A database file of another page size does not belong to the log: fatal
// when the log header counts, else its pages are not used. A file without
// a database header supplies no pages and is not compared.
bool database_matches(const StartRequest& request, const uint8_t* log_header, Inputs& inputs) {
  DatabaseFile& db = inputs.db;
  db.supplies_pages = db.page_size != 0 && db.page_size == inputs.log.page_size;
  if (db.page_size != 0 && check_log_header(log_header) == HeaderVerdict::page_size)
    note_log_unusable(log_header, inputs);
  if (db.page_size == 0 || db.supplies_pages) return true;
  if (check_log_header(log_header) != HeaderVerdict::ok) return true;
  err_format(
      "%s: the database file %s has page size %d, the log %d; it does not belong to this log\n",
      request.options.program, request.options.db_path, db.page_size, inputs.log.page_size);
  return false;
}

// The index file is decoded once; one that is no index ends the run.
bool open_index_file(const StartRequest& request, Inputs& inputs) {
  const char* path = request.options.index_path;
  if (!path) return true;
  const char* program = request.options.program;
  IndexFile& file = inputs.index_file;
  file.fd = open_reported(request, path, "the index file ", file.size);
  if (file.fd < 0) return false;
  file.path = path;
  file.program = program;
  switch (decode_shared_index(file, inputs.shared)) {
    case IndexDecode::ok:
      return true;
    case IndexDecode::unreadable:
      return false;
    case IndexDecode::too_short:
      err_format("%s: %s is not an index file: %lld bytes, shorter than its 136-byte header\n",
                 program, path, static_cast<long long>(file.size));
      return false;
    case IndexDecode::bad_version:
      break;
  }
  err_format("%s: %s is not an index file: its version is not %u in either byte order\n", program,
             path, kIndexVersion);
  return false;
}

// As for the database file: a trusted index of another page size does not
// belong to a log whose header counts.
bool index_matches(const StartRequest& request, const uint8_t* log_header, const Inputs& inputs) {
  const SharedIndex& index = inputs.shared;
  if (!index.present || !index.trusted) return true;
  int page_size = index_page_size(index);
  if (page_size == inputs.log.page_size) return true;
  if (check_log_header(log_header) != HeaderVerdict::ok) return true;
  err_format("%s: the index file %s has page size %d, the log %d; it does not belong to this log\n",
             request.options.program, request.options.index_path, page_size, inputs.log.page_size);
  return false;
}

}  // namespace

StartResult open_inputs(const StartRequest& request, Inputs& inputs) {
  inputs = Inputs();
  inputs.options = request.options;
  inputs.options.end_frame = -1;
  int64_t log_size = 0;
  int log_fd = open_reported(request, request.log_path, "", log_size);
  if (log_fd < 0) return StartResult::failed;
  inputs.log.fd = log_fd;
  inputs.log.program = request.options.program;
  if (request.options.db_path) {
    inputs.db.fd =
        open_reported(request, request.options.db_path, "the database file ", inputs.db.size);
    if (inputs.db.fd < 0) return StartResult::failed;
  }
  if (!open_index_file(request, inputs)) return StartResult::failed;
  // Through the block reader like every other read, so an interrupted call
  // is retried instead of reading as a zero field.
  Block header = read_block(inputs.log, 0, kLogHeaderSize);
  if (!header.ok) return StartResult::failed;
  inputs.log = log_geometry(log_fd, log_size, header.data());
  inputs.log.path = request.log_path;
  inputs.log.program = request.options.program;
  inputs.db.path = request.options.db_path;
  read_database_file_header(inputs.db);
  if (log_size < kLogHeaderSize) {
    if (request.announce) print_start(request.options, inputs.log, true);
    // Nothing reads the log's frames: the database file's pages are read
    // with its own page size.
    inputs.db.supplies_pages = inputs.db.page_size != 0;
    return StartResult::log_too_short;
  }
  if (request.announce) print_start(request.options, inputs.log, false);
  if (request.announce) note_database_as_log(request, header.data());
  if (!read_end_option(request, inputs.log, inputs.options.end_frame) ||
      !database_matches(request, header.data(), inputs) ||
      !index_matches(request, header.data(), inputs))
    return StartResult::failed;
  return StartResult::ready;
}

void close_inputs(Inputs& inputs) {
  if (inputs.log.fd >= 0) sys_close(inputs.log.fd);
  if (inputs.db.fd >= 0) sys_close(inputs.db.fd);
  if (inputs.index_file.fd >= 0) sys_close(inputs.index_file.fd);
  inputs.index_file.fd = -1;
  inputs.log.fd = -1;
  inputs.db.fd = -1;
}

}  // namespace walscope
