/*
 * Builds a new database file from the database file and the log's applied frames. A recovery scan
 * first settles which frames count, the output size and the latest frame of each page. The
 * database file's bytes then go into the new file, the frame images go over them, and the file is
 * finished at the size of the last applied commit. Every failure after the scan is reported here
 * and ends in ActionResult::failed; only a scan that can't begin is fatal. The inputs are read
 * through the shared log_fd, db_fd, db_size and page_size.
 */
#include "report/rebuild.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decode/recovery.h"
#include "io/block_reader.h"
#include "io/database_file.h"
#include "io/format.h"
#include "io/json.h"
#include "io/new_file.h"
#include "io/output.h"
#include "io/settings.h"

namespace walscope {
namespace {

// One buffer of 1 MiB bounds the copy's memory, however large the database file is.
constexpr size_t kCopyChunk = 1 << 20;

// OUT may be neither input under any name: links and ".." lead to the same inode.
const char* input_named_by(const char* path) {
  dev_t device;
  ino_t inode;
  // A path whose identity can't be had matches no input; name_exists still gets to judge it in
  // refuse_target.
  if (!file_identity(path, device, inode)) return nullptr;
  struct stat st;
  // Inode numbers are unique only within one device, so both values must match.
  if (fstat(log_fd, &st) == 0 && st.st_dev == device && st.st_ino == inode) return "the log";
  if (db_fd >= 0 && fstat(db_fd, &st) == 0 && st.st_dev == device && st.st_ino == inode)
    return "the database file";
  return nullptr;
}

bool refuse_target(const char* program, const char* out) {
  // Asked before name_exists, because an input exists too and would otherwise get the less telling
  // message.
  if (const char* input = input_named_by(out)) {
    err_format("%s: rebuild=%s: that is %s; it is never written\n", program, out, input);
    return true;
  }
  if (name_exists(out)) {
    err_format("%s: rebuild=%s: the file exists; nothing is overwritten\n", program, out);
    return true;
  }
  return false;
}

// The database file's first `bytes` bytes (as many as it holds) into OUT.
bool copy_database(NewFile& file, int64_t bytes, std::string& failed_read) {
  if (db_fd < 0) return true;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!chunk) {
    errno = ENOMEM;
    return false;
  }
  // The shorter of the two sizes wins: for 40960 wanted bytes and a file of 16384, 16384 are
  // copied and the rest is left to the frames or to zeros.
  int64_t end = std::min(bytes, db_size);
  for (int64_t at = 0; at < end;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kCopyChunk, end - at));
    if (!read_database(chunk.get(), n, at)) {
      // Set for a failed read alone, so that the caller can tell it from a failed write and name
      // the right file.
      failed_read = db_path;
      return false;
    }
    if (!new_file_write(file, chunk.get(), n, at)) return false;
    at += static_cast<int64_t>(n);
  }
  return true;
}

// Each current frame's image over its page, read frame by frame in file
// order: a few thousand pages of a log of many more frames need not be read
// again whole. Pages past the new size are cut anyway. Returns the pages
// written, or -1 (errno set).
int64_t overlay_frames(NewFile& file, const RecoveryScan& scan, uint32_t pages) {
  std::vector<PageEntry> current;
  for (uint64_t i = 0; i < scan.pages.capacity; ++i) {
    const PageEntry& e = scan.pages.slots[i];
    // A slot with count 0 is empty. Each entry kept stands for one page, so an older image of the
    // same page is not written.
    if (e.count != 0 && e.page <= pages) current.push_back(e);
  }
  std::sort(current.begin(), current.end(),
            [](const PageEntry& a, const PageEntry& b) { return a.last_frame < b.last_frame; });
  for (const PageEntry& e : current) {
    Block image = read_block(frame_offset(e.last_frame) + kFrameHeaderSize, page_size);
    if (!image.ok) {
      errno = ENOMEM;
      return -1;
    }
    // Page numbers start at 1: with 4096-byte pages, page 3 goes to offset 8192. Widening to 64
    // bits before the multiplication keeps large databases from overflowing.
    int64_t offset = (int64_t{e.page} - 1) * page_size;
    if (!new_file_write(file, image.data(), static_cast<size_t>(page_size), offset)) return -1;
  }
  return static_cast<int64_t>(current.size());
}

void report_rebuild(const char* out, const RecoverySummary& s, uint32_t pages, int64_t bytes,
                    int64_t from_log) {
  if (json_output) {
    JsonLine line;
    json_begin(line, "rebuild");
    json_string(line, "path", out);
    json_int(line, "applied_frames", s.applied_frames);
    json_int(line, "pages", pages);
    json_int(line, "bytes", bytes);
    json_int(line, "pages_from_log", from_log);
    json_end(line);
    return;
  }
  if (s.applied_frames == 0) {
    out_format("Rebuilt %s: %lld bytes, a copy of the database file: recovery applies no frame\n",
               out, static_cast<long long>(bytes));
    return;
  }
  out_format("Rebuilt %s: %lld bytes, %lld pages from frames 1..%d of the log\n", out,
             static_cast<long long>(bytes), static_cast<long long>(from_log), s.applied_frames);
}

// What OUT lacks, said on standard error: pages neither input supplies are zeros.
void note_zero_pages(const char* program, uint32_t pages, int64_t bytes, int64_t from_log) {
  if (db_fd < 0) {
    // Each page from the log fills one page of the output, so 10 pages with 4 from the log leave 6
    // of zeros.
    int64_t zeros = int64_t{pages} - from_log;
    if (zeros > 0)
      err_format("%s: no database file given (--db): %lld of the %u pages are zeros\n", program,
                 static_cast<long long>(zeros), pages);
    return;
  }
  if (db_size < bytes)
    err_format(
        "%s: the database file holds %lld of the %lld bytes; pages the log does not "
        "carry past its end are zeros\n",
        program, static_cast<long long>(db_size), static_cast<long long>(bytes));
}

}  // namespace

ActionResult rebuild_database(const char* program, const char* out) {
  RecoveryScan scan;
  if (!recovery_begin(scan, last_frame_looked_at())) return ActionResult::fatal;
  const RecoverySummary& s = scan.summary;
  if (db_fd < 0 && s.applied_frames == 0) {
    err_format(
        "%s: rebuild=%s: nothing to rebuild: recovery applies no frame and no database "
        "file is given (--db)\n",
        program, out);
    return ActionResult::failed;
  }
  // Checked before new_file_begin, so a refused target is not touched.
  if (refuse_target(program, out)) return ActionResult::failed;
  // With no applied commit the database is what the file holds.
  uint32_t pages = s.applied_frames > 0 ? s.db_size : 0;
  // Without an applied commit, pages is 0, which makes overlay_frames pass over pages numbered
  // from 1, and bytes is the whole database file.
  int64_t bytes = s.applied_frames > 0 ? int64_t{pages} * page_size : db_size;
  NewFile file;
  std::string failed_read;
  int64_t from_log = 0;
  // The order matters: the copy goes first so that frame images replace its older pages, and the
  // size is set last. The chain stops at the first step that fails, and a from_log of -1 counts as
  // failure.
  bool ok = new_file_begin(file, out) && copy_database(file, bytes, failed_read) &&
            (from_log = overlay_frames(file, scan, pages)) >= 0 && new_file_finish(file, bytes);
  if (!ok) {
    // Reached after a failure of any step, new_file_begin included, so new_file_abandon has to
    // accept a file that was not opened.
    new_file_abandon(file);
    if (!failed_read.empty()) {
      err_format("%s: can't write %s: can't read %s: %s\n", program, out, failed_read.c_str(),
                 strerror(errno));
    } else {
      err_format("%s: can't write %s: %s\n", program, out, strerror(errno));
    }
    return ActionResult::failed;
  }
  note_zero_pages(program, pages, bytes, from_log);
  report_rebuild(out, s, pages, bytes, from_log);
  return ActionResult::ok;
}

}  // namespace walscope
