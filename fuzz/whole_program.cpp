// The whole program in-process: start-up, options, classification, dispatch
// and every report. Input: arguments separated by newlines, a NUL byte, the
// log image's length (4 bytes, big-endian), the log image, then the image of
// the database file that --db= opens; a length past the input's end gives
// the log the rest and the database file nothing. Both files are served from
// memory; rebuild= and save= write real files to a scratch directory; output
// is discarded. Fatal conditions come back as exit statuses, so the harness
// simply carries on after them.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/driver.h"
#include "io/output.h"
#include "io/syscalls.h"
#include "memory_log.h"

namespace {

constexpr size_t kMaxArguments = 8;
// Long enough for a key of a WITHOUT ROWID table (history=TABLE:[...]) and
// a path or two.
constexpr size_t kMaxArgumentLength = 160;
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

uint32_t be32_at(const uint8_t* bytes, size_t size, int64_t at) {
  uint32_t value = 0;
  for (int64_t i = at; i < at + 4; ++i)
    value = (value << 8) | (i >= 0 && i < static_cast<int64_t>(size) ? bytes[i] : 0);
  return value;
}

// Only a b-tree page has a cell count (bytes 3-4 of its header): on an
// overflow or freelist page those bytes are part of a page number, and
// guarding them would turn away every database with overflow pages.
bool huge_cell_count_at(const uint8_t* bytes, size_t size, int64_t header, int64_t page_size) {
  int64_t at = header + 3;
  if (header < 0 || at + 1 >= static_cast<int64_t>(size)) return false;
  uint8_t type = bytes[header];
  if (type != 2 && type != 5 && type != 10 && type != 13) return false;
  int cells = (bytes[at] << 8) | bytes[at + 1];
  return cells > kMaxCells || cells * page_size > kMaxCellBytes;
}

// True when some frame's b-tree header (at the image's start, or after the
// file header of page 1) declares more cells than that. The first image
// is checked both ways, as the header field ahead of it may be cut short.
bool has_huge_cell_count(const uint8_t* log, size_t size, int64_t page_size) {
  for (int64_t image = 32 + 24 - (page_size + 24); image < static_cast<int64_t>(size);
       image += page_size + 24) {
    int64_t page = image >= 56 ? int64_t{be32_at(log, size, image - 24)} : 0;
    if ((page != 1 && huge_cell_count_at(log, size, image, page_size)) ||
        (page <= 1 && huge_cell_count_at(log, size, image + 100, page_size)))
      return true;
  }
  return false;
}

// The same for the database file's pages, read with `page_size`: page 1's
// b-tree header follows the file header.
bool has_huge_db_cell_count(const uint8_t* db, size_t size, int64_t page_size) {
  if (page_size < 512) return false;
  if (huge_cell_count_at(db, size, 100, page_size)) return true;
  for (int64_t page = page_size; page < static_cast<int64_t>(size); page += page_size) {
    if (huge_cell_count_at(db, size, page, page_size)) return true;
  }
  return false;
}

// The page size the database header names (bytes 16-17, 1 meaning 65536).
int64_t db_page_size_field(const uint8_t* db, size_t size) {
  if (size < 18) return 0;
  int field = (db[16] << 8) | db[17];
  return field == 1 ? 65536 : field;
}

// Database sizes (a commit frame's, the database header's) between these
// only make runs slow, not different: pages lists every page up to the
// size one line each, up to a million missing ones a word, and the counts
// of pointer-map pages step through all of them. Sizes past the upper
// bound are summed up without a line a page, cheaply, and stay in.
constexpr uint32_t kMaxListedPages = 1u << 16;
constexpr uint32_t kMinSummedPages = 0xffff0000u;

bool slow_size(uint32_t pages) {
  return pages > kMaxListedPages && pages < kMinSummedPages;
}

bool has_slow_size(const uint8_t* log, size_t log_size, int64_t page_size, const uint8_t* db,
                   size_t db_size) {
  for (int64_t frame = 32; frame < static_cast<int64_t>(log_size); frame += page_size + 24) {
    if (slow_size(be32_at(log, log_size, frame + 4))) return true;
  }
  return slow_size(be32_at(db, db_size, 28));
}

// Files that rebuild= and save= write go to a scratch directory of this
// process, emptied after every input; --db= reads the input's database image.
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
    // A follow waits for a writer and takes the stop signals: a run of the
    // harness must end by itself and leave the fuzzer's handlers alone.
    if (a == "--follow") a = "--no-follow";
  }
}

void remove_scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_dir(), ignored);
}

// The files in the scratch directory need not last: syncing them only
// slows runs down.
int no_sync(int) {
  return 0;
}

struct Images {
  const uint8_t* log = nullptr;
  size_t log_size = 0;
  const uint8_t* db = nullptr;
  size_t db_size = 0;
};

Images split_images(const uint8_t* at, size_t size) {
  Images images;
  uint32_t length = be32_at(at, size, 0);
  size_t header = std::min<size_t>(size, 4);
  images.log = at + header;
  images.log_size = std::min<size_t>(length, size - header);
  images.db = images.log + images.log_size;
  images.db_size = size - header - images.log_size;
  return images;
}

bool too_slow(const Images& in) {
  uint32_t page_size = page_size_field(in.log, in.log_size);
  if (page_size > kMaxPageSize) return true;
  int64_t log_pages = page_size ? page_size : 1024;
  return has_huge_cell_count(in.log, in.log_size, log_pages) ||
         has_huge_db_cell_count(in.db, in.db_size, log_pages) ||
         has_huge_db_cell_count(in.db, in.db_size, db_page_size_field(in.db, in.db_size)) ||
         has_slow_size(in.log, in.log_size, log_pages, in.db, in.db_size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(scratch_dir());
  atexit(remove_scratch_dir);
  signal(SIGXFSZ, SIG_IGN);
  allow_real_files_under(scratch_dir());
  walscope::sys_fsync = no_sync;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0, size));
  if (!split) return 0;
  Images images = split_images(split + 1, size - static_cast<size_t>(split + 1 - data));
  if (too_slow(images)) return -1;
  use_memory_files(images.log, images.log_size, images.db, images.db_size);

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
