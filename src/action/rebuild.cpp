#include "action/rebuild.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "action/new_file.h"
#include "decode/log/inputs.h"
#include "decode/state/end_state.h"
#include "decode/state/snapshot.h"
#include "io/block_reader.h"
#include "io/database_file.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/syscalls.h"

namespace walscope {
namespace {

constexpr size_t kCopyChunk = 1 << 20;

// OUT may be neither input under any name: links and ".." lead to the same inode.
const char* input_named_by(const Inputs& inputs, const char* path) {
  dev_t device;
  ino_t inode;
  if (!file_identity(path, device, inode)) return nullptr;
  struct stat st;
  if (sys_fstat(inputs.log.fd, &st) == 0 && st.st_dev == device && st.st_ino == inode)
    return "the log";
  int db_fd = inputs.db.fd;
  if (db_fd >= 0 && sys_fstat(db_fd, &st) == 0 && st.st_dev == device && st.st_ino == inode)
    return "the database file";
  return nullptr;
}

bool refuse_target(const Inputs& inputs, const char* program, const char* out) {
  if (const char* input = input_named_by(inputs, out)) {
    err_format("%s: rebuild=%s: that is %s; it is never written\n", program, out, input);
    return true;
  }
  if (name_exists(out)) {
    err_format("%s: rebuild=%s: the file exists; nothing is overwritten\n", program, out);
    return true;
  }
  return false;
}

struct RebuildRun {
  const Inputs* inputs = nullptr;
  const char* program = nullptr;
  const char* out = nullptr;
  NewFile file;
  std::string failed_read;               // the input whose read failed, if one did
  bool out_of_memory = false;            // reported; the run ends, as it must
  std::unique_ptr<PageEntry[]> current;  // the pages the log supplies
  size_t current_count = 0;
};

enum class KernelCopy { done, unsupported, failed };

// The kernel copies the database file's bytes, as cp does, without passing
// them through the process. Where it cannot (another file system, an old
// kernel) the bytes are read and written instead, from where it stopped.
KernelCopy kernel_copy(RebuildRun& run, int64_t end, int64_t& copied) {
  copied = 0;
  while (copied < end) {
    off_t in = static_cast<off_t>(copied), out = in;
    size_t n = static_cast<size_t>(std::min<int64_t>(int64_t{1} << 30, end - copied));
    ssize_t got = sys_copy_range(run.inputs->db.fd, &in, run.file.fd, &out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      copied += got;
      continue;
    }
    if (got == 0) {
      errno = EIO;  // the file is shorter than it was when opened
      run.failed_read = run.inputs->db.path;
      return KernelCopy::failed;
    }
    bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                       errno == EOPNOTSUPP || errno == EBADF || errno == EPERM;
    return unsupported ? KernelCopy::unsupported : KernelCopy::failed;
  }
  return KernelCopy::done;
}

// The database file's first `bytes` bytes (as many as it holds) into OUT.
bool copy_database(RebuildRun& run, int64_t bytes) {
  const DatabaseFile& db = run.inputs->db;
  if (db.fd < 0) return true;
  int64_t end = std::min(bytes, db.size);
  int64_t at = 0;
  KernelCopy kernel = kernel_copy(run, end, at);
  if (kernel != KernelCopy::unsupported) return kernel == KernelCopy::done;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!chunk) {
    report_out_of_memory();
    run.out_of_memory = true;
    return false;
  }
  while (at < end) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kCopyChunk, end - at));
    if (!read_database_file(db, chunk.get(), n, at)) {
      run.failed_read = run.inputs->db.path;
      return false;
    }
    if (!new_file_write(run.file, chunk.get(), n, at)) return false;
    at += static_cast<int64_t>(n);
  }
  return true;
}

// The frame the snapshot takes each page from, within its size.
bool collect_current(RebuildRun& run, const Snapshot& snapshot, uint32_t pages) {
  const PageTable& table = snapshot.pages;
  size_t count = 0;
  for (uint64_t i = 0; i < table.capacity; ++i) {
    const PageEntry& e = table.slots[i];
    if (e.count != 0 && e.page <= pages) ++count;
  }
  run.current.reset(new (std::nothrow) PageEntry[count > 0 ? count : 1]);
  if (!run.current) {
    report_out_of_memory();
    run.out_of_memory = true;
    return false;
  }
  for (uint64_t i = 0; i < table.capacity; ++i) {
    const PageEntry& e = table.slots[i];
    if (e.count != 0 && e.page <= pages) run.current[run.current_count++] = e;
  }
  return true;
}

// Each current frame's image over its page, read frame by frame in file
// order: a few thousand pages of a log of many more frames need not be read
// again whole. Pages past the new size are cut anyway.
bool overlay_frames(RebuildRun& run, const Snapshot& snapshot, uint32_t pages) {
  if (!collect_current(run, snapshot, pages)) return false;
  PageEntry* first = run.current.get();
  PageEntry* last = first + run.current_count;
  std::sort(first, last,
            [](const PageEntry& a, const PageEntry& b) { return a.last_frame < b.last_frame; });
  const LogFile& log = run.inputs->log;
  int page_size = log.page_size;
  for (const PageEntry* e = first; e != last; ++e) {
    Block image = read_frame_image(log, e->last_frame);
    if (!image.ok) {  // already reported
      run.out_of_memory = true;
      return false;
    }
    int64_t offset = (int64_t{e->page} - 1) * page_size;
    if (!new_file_write(run.file, image.data(), static_cast<size_t>(page_size), offset))
      return false;
  }
  return true;
}

// `applied`: the commit frame rebuilt; `newer`: under --end, the later frame
// the database file already holds (0: none).
struct RebuildLine {
  std::string_view path;
  int applied;
  uint32_t pages;
  int64_t bytes;
  int64_t from_log;
  int newer;
  bool under_end;  // --end was given
};
using JRebuild = JsonOf<RebuildLine>;
constexpr JRebuild::Field kRebuildJsonFields[] = {
    JRebuild::string<&RebuildLine::path>("path"),
    JRebuild::integer<&RebuildLine::applied>("applied_frames"),
    JRebuild::integer<&RebuildLine::pages>("pages"),
    JRebuild::integer<&RebuildLine::bytes>("bytes"),
    JRebuild::integer<&RebuildLine::from_log>("pages_from_log"),
    // Only under --end; null when the database file holds no later frame.
    or_omit(or_null(JRebuild::integer<&RebuildLine::newer>("database_newer_than"),
                    [](auto& l) { return l.newer > 0; }),
            [](auto& l) { return l.under_end; }),
};
constexpr JsonObject<RebuildLine> kRebuildJson{"rebuild", kRebuildJsonFields};

void report_rebuild(const RunOptions& options, const char* out, int applied, uint32_t pages,
                    int64_t bytes, int64_t from_log, int newer) {
  if (options.json) {
    bool under_end = options.end_frame >= 0;
    return json_line<kRebuildJson>(
        RebuildLine{out, applied, pages, bytes, from_log, newer, under_end});
  }
  if (applied == 0) {
    out_format("Rebuilt %s: %lld bytes, a copy of the database file: recovery applies no frame\n",
               out, static_cast<long long>(bytes));
    return;
  }
  out_format("Rebuilt %s: %lld bytes, %lld pages from frames 1..%d of the log\n", out,
             static_cast<long long>(bytes), static_cast<long long>(from_log), applied);
}

constexpr int kRangesNamed = 20;

void append_range(std::string& text, int64_t first, int64_t last) {
  if (!text.empty()) text += ", ";
  text += std::to_string(first);
  if (last > first) {
    text += '-';
    text += std::to_string(last);
  }
}

// The pages within the first `pages` that no frame supplies and the database
// file does not hold whole: zeros, or a page cut short and filled with them.
// `carried` is sorted by page.
std::string zero_page_ranges(const Inputs& inputs, const PageEntry* carried, size_t count,
                             uint32_t pages, int64_t& zero_pages) {
  int64_t held = inputs.db.size / inputs.log.page_size;  // pages the file holds whole
  std::string text;
  int ranges = 0;
  zero_pages = 0;
  int64_t next = held + 1;              // the first page not yet looked at
  auto gap_before = [&](int64_t end) {  // pages next..end-1 are zeros
    if (end <= next) return;
    zero_pages += end - next;
    if (++ranges <= kRangesNamed) append_range(text, next, end - 1);
  };
  for (size_t i = 0; i < count; ++i) {
    if (carried[i].page < next) continue;
    gap_before(carried[i].page);
    next = int64_t{carried[i].page} + 1;
  }
  gap_before(int64_t{pages} + 1);
  if (ranges > kRangesNamed) text += ", ... (" + std::to_string(zero_pages) + " pages)";
  return text;
}

// What OUT lacks, said on standard error: pages neither input supplies are zeros.
void note_zero_pages(RebuildRun& run, uint32_t pages, int64_t bytes) {
  int64_t from_log = static_cast<int64_t>(run.current_count);
  const DatabaseFile& db = run.inputs->db;
  if (db.fd < 0) {
    int64_t zeros = int64_t{pages} - from_log;
    if (zeros > 0)
      err_format("%s: no database file given (--db): %lld of the %u pages are zeros\n", run.program,
                 static_cast<long long>(zeros), pages);
    return;
  }
  PageEntry* first = run.current.get();
  std::sort(first, first + run.current_count,
            [](const PageEntry& a, const PageEntry& b) { return a.page < b.page; });
  int64_t zero_pages = 0;
  std::string ranges = zero_page_ranges(*run.inputs, first, run.current_count, pages, zero_pages);
  if (zero_pages == 0) return;
  err_format("%s: the database file holds %lld of the %lld bytes; %s %s %s zeros\n", run.program,
             static_cast<long long>(db.size), static_cast<long long>(bytes),
             zero_pages == 1 ? "page" : "pages", ranges.c_str(), zero_pages == 1 ? "is" : "are");
}

}  // namespace

Outcome rebuild_database(const char* program, const char* out, Inputs& inputs) {
  const FrameIndex* index = need_frame_index(inputs);
  Snapshot snapshot;
  // The file is copied as it is, whatever its header says: rebuild never
  // takes its pages through the snapshot.
  if (!index || !snapshot_at(*index, nullptr, commit_for_end(*index, inputs.options.end_frame),
                             inputs.options.encoding, snapshot))
    return Outcome::fatal;
  int applied = snapshot.commit;
  if (inputs.db.fd < 0 && applied == 0) {
    err_format(
        "%s: rebuild=%s: nothing to rebuild: recovery applies no frame and no database "
        "file is given (--db)\n",
        program, out);
    return Outcome::failed;
  }
  if (refuse_target(inputs, program, out)) return Outcome::failed;
  // With no applied commit the database is what the file holds.
  uint32_t pages = applied > 0 ? snapshot.db_pages : 0;
  int64_t bytes = applied > 0 ? int64_t{pages} * inputs.log.page_size : inputs.db.size;
  RebuildRun run;
  run.inputs = &inputs;
  run.program = program;
  run.out = out;
  bool ok = new_file_begin(run.file, out) && copy_database(run, bytes) &&
            overlay_frames(run, snapshot, pages) && new_file_finish(run.file, bytes);
  if (!ok) {
    new_file_abandon(run.file);
    if (run.out_of_memory) return Outcome::fatal;
    if (!run.failed_read.empty()) {
      err_format("%s: can't write %s: can't read %s: %s\n", program, out, run.failed_read.c_str(),
                 strerror(errno));
    } else {
      err_format("%s: can't write %s: %s\n", program, out, strerror(errno));
    }
    return Outcome::failed;
  }
  note_zero_pages(run, pages, bytes);
  bool from_database = false;
  int newer = database_newer_than_end(inputs, from_database);
  if (newer < 0) return Outcome::fatal;
  // Pages that all come from the log are the state's own, however much
  // later the database file is.
  if (newer > 0 && from_database) warn_database_newer(inputs, newer, inputs.options.end_frame);
  report_rebuild(inputs.options, out, applied, pages, bytes,
                 static_cast<int64_t>(run.current_count), newer);
  return Outcome::ok;
}

void warn_database_newer(const Inputs& inputs, int frame, int end) {
  const char* program = inputs.options.program;
  if (index_gives_newer(inputs)) {
    err_format(
        "%s: the database file holds frames up to %d (the index's backfill): the state at "
        "%d is not exact\n",
        program, frame, end);
  } else {
    err_format("%s: the database file already holds frame %d: the state at %d is not exact\n",
               program, frame, end);
  }
}

}  // namespace walscope
