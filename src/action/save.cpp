#include "action/save.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "action/image_name.h"
#include "action/interrupt.h"
#include "action/new_file.h"
#include "action/sha256.h"
#include "decode/log/inputs.h"
#include "decode/log/recovery.h"
#include "decode/log/recovery_view.h"
#include "io/block_reader.h"
#include "io/database_file.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/stream_reader.h"
#include "io/syscalls.h"

namespace walscope {
namespace {

constexpr char kInputsName[] = "inputs.sha256";
constexpr size_t kHashChunk = 1 << 20;
constexpr size_t kManifestPiece = 64 << 10;

// What the manifest says of each frame besides its page: salt-2 and the
// checksums come from the frame's header as its image is written.
struct SavedFrame {
  uint32_t db_size;
  uint32_t salt1;
  uint32_t salt2;
  uint32_t checksum1;
  uint32_t checksum2;
  FrameState state;
  Sha256Digest digest;  // of the image
};

std::string image_name(int frame, uint32_t page) {
  char name[kImageNameSize + 1];
  put_image_name(name, frame, page);
  return name;
}

const char* manifest_name(bool json) {
  return json ? "manifest.jsonl" : "manifest.tsv";
}

struct SaveRun {
  Inputs* files;      // the run's log, database file and frame index
  bool json = false;  // the manifest in JSON Lines
  const char* program;
  const char* log_path;
  std::string dir;
  int frames = 0;
  std::unique_ptr<uint32_t[]> pages;  // frame k's page at k - 1, read by the interrupt table
  std::unique_ptr<SavedFrame[]> saved;
  int written = 0;             // images made
  bool out_of_memory = false;  // memory or a read of the log failed, reported; the run ends
  std::string failed_read;     // the input whose read failed, if one did
  Sha256 hash;
  Sha256Digest log_digest;
  Sha256Digest db_digest;
  NewFile inputs;
  NewFile manifest;
};

std::string in_dir(const SaveRun& run, const std::string& name) {
  return run.dir + "/" + name;
}

bool out_of_memory(SaveRun& run) {
  report_out_of_memory();
  run.out_of_memory = true;
  return false;
}

bool classify_frames(SaveRun& run) {
  const FrameIndex* index = need_frame_index(*run.files);
  RecoveryView view;
  if (!index || !recovery_view(*index, run.frames, view)) return false;
  size_t count = run.frames > 0 ? static_cast<size_t>(run.frames) : 1;
  run.pages.reset(new (std::nothrow) uint32_t[count]);
  run.saved.reset(new (std::nothrow) SavedFrame[count]);
  if (!run.pages || !run.saved) return out_of_memory(run);
  for (int k = 1; k <= run.frames; ++k) {
    FrameRecord r = view_frame(view, k);
    run.pages[k - 1] = r.page;
    run.saved[k - 1] = {r.db_size, r.salt1, 0, 0, 0, r.state, {}};
  }
  return true;
}

void take_saved_header(SavedFrame& saved, const uint8_t* header) {
  FrameRecord fields;
  take_header_fields(fields, header);
  saved.salt2 = fields.salt2;
  saved.checksum1 = fields.checksum1;
  saved.checksum2 = fields.checksum2;
}

// Every name this save would write must be free before anything is written.
bool refuse_existing(const SaveRun& run) {
  struct stat st;
  if (sys_stat(run.dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    err_format("%s: save=%s: not a directory\n", run.program, run.dir.c_str());
    return true;
  }
  std::string clash;
  for (const char* name : {manifest_name(run.json), kInputsName}) {
    if (clash.empty() && name_exists(in_dir(run, name))) clash = name;
  }
  for (int i = 0; i < run.frames && clash.empty(); ++i) {
    std::string name = image_name(i + 1, run.pages[i]);
    if (name_exists(in_dir(run, name))) clash = name;
  }
  if (clash.empty()) return false;
  err_format("%s: save=%s: %s exists; nothing is overwritten\n", run.program, run.dir.c_str(),
             clash.c_str());
  return true;
}

// DIR, made if missing and then entered in the interrupt table.
bool make_directory(SaveRun& run) {
  if (name_exists(run.dir)) return true;
  SignalHold hold;
  if (sys_mkdir(run.dir.c_str(), 0777) != 0) return false;
  pending_dir_set(run.dir.c_str());
  return true;
}

// Frame k's image under its own name, made exclusively: never over a file.
bool write_image(SaveRun& run, int k, const uint8_t* image) {
  std::string path = in_dir(run, image_name(k, run.pages[k - 1]));
  int fd;
  {
    SignalHold hold;
    fd = create_exclusive(path);
    if (fd < 0) return false;
    run.written = k;
    pending_images_count(k);
  }
  size_t size = static_cast<size_t>(run.files->log.page_size);
  bool ok = pwrite_fully(fd, image, size, 0);
  int error = errno;
  if (sys_close(fd) != 0 && ok) return false;
  errno = error;
  if (!ok) return false;
  if (!sha256_start(run.hash) || !sha256_add(run.hash, image, size) ||
      !sha256_finish(run.hash, run.saved[k - 1].digest))
    return out_of_memory(run);
  return true;
}

// Bytes [from, to) of the log into `hash`, through the block reader.
bool hash_log_bytes(SaveRun& run, Sha256& hash, int64_t from, int64_t to) {
  for (int64_t at = from; at < to;) {
    int n = static_cast<int>(std::min<int64_t>(kHashChunk, to - at));
    Block bytes = read_block(run.files->log, at, n);
    if (!bytes.ok) {  // already reported
      run.out_of_memory = true;
      return false;
    }
    if (!sha256_add(hash, bytes.data(), static_cast<size_t>(n))) return out_of_memory(run);
    at += n;
  }
  return true;
}

// One pass over the log: its hash, and the images of frames 1..frames.
bool write_images_and_hash_log(SaveRun& run) {
  const LogFile& log = run.files->log;
  Sha256 log_hash;
  if (!sha256_start(log_hash)) return out_of_memory(run);
  int64_t frames_start = std::min<int64_t>(kLogHeaderSize, log.size);
  if (!hash_log_bytes(run, log_hash, 0, frames_start)) return false;
  FrameStream stream;
  if (!stream_open(stream, log, 1, log.frame_count)) {  // already reported
    run.out_of_memory = true;
    return false;
  }
  pending_images_set(run.dir.c_str(), run.pages.get());
  size_t frame_size = static_cast<size_t>(kFrameHeaderSize) + static_cast<size_t>(log.page_size);
  int k = 0;
  while (const uint8_t* frame = stream_next(stream, k)) {
    if (!sha256_add(log_hash, frame, frame_size)) return out_of_memory(run);
    if (k > run.frames) continue;
    take_saved_header(run.saved[k - 1], frame);
    if (!write_image(run, k, frame + kFrameHeaderSize)) return false;
  }
  if (stream.failed) {  // reported
    run.out_of_memory = true;
    return false;
  }
  int64_t tail = std::max(frames_start, frame_offset(log, int64_t{log.frame_count} + 1));
  return hash_log_bytes(run, log_hash, tail, log.size) &&
         (sha256_finish(log_hash, run.log_digest) || out_of_memory(run));
}

bool hash_database(SaveRun& run) {
  const DatabaseFile& db = run.files->db;
  if (db.fd < 0) return true;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kHashChunk]);
  if (!chunk || !sha256_start(run.hash)) return out_of_memory(run);
  for (int64_t at = 0; at < db.size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kHashChunk, db.size - at));
    if (!read_database_file(db, chunk.get(), n, at)) {
      run.failed_read = run.files->db.path;
      return false;
    }
    if (!sha256_add(run.hash, chunk.get(), n)) return out_of_memory(run);
    at += static_cast<int64_t>(n);
  }
  return sha256_finish(run.hash, run.db_digest) || out_of_memory(run);
}

// Every image on the disk, and DIR's entries, before the manifest names them:
// one flush of DIR's file system, where a flush of each image cost ten times
// the writing. A file system that cannot flush itself whole gets the flushes
// one by one.
bool flush_images(SaveRun& run) {
  if (sync_file_system_of(in_dir(run, manifest_name(run.json)))) return true;
  if (errno != ENOSYS && errno != EINVAL && errno != ENOTSUP) return false;
  for (int k = 1; k <= run.written; ++k) {
    if (!sync_file(in_dir(run, image_name(k, run.pages[k - 1])))) return false;
  }
  return sync_directory_of(in_dir(run, manifest_name(run.json)));
}

// A line as sha256sum writes it: a name holding a backslash or a newline
// gets them escaped and the line a leading backslash.
std::string sha256sum_line(const Sha256Digest& digest, const std::string& name) {
  bool escaped = name.find_first_of("\\\n") != std::string::npos;
  std::string line = escaped ? "\\" : "";
  line += sha256_hex(digest) + "  ";
  for (char c : name) {
    if (escaped && c == '\\') {
      line += "\\\\";
    } else if (escaped && c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  return line + "\n";
}

std::string manifest_header(bool json) {
  return json ? ""
              : "frame\tpage\tstate\tfile\tsalt1\tsalt2\tdb_size\tchecksum1\tchecksum2\t"
                "sha256\n";
}

struct SavedLine {
  int frame;
  uint32_t page;
  const SavedFrame& saved;
  std::string_view file;
  std::string_view digest;  // in hex
};
using JSaved = JsonOf<SavedLine>;
constexpr JSaved::Field kSavedJsonFields[] = {
    JSaved::integer<&SavedLine::frame>("frame"),
    JSaved::integer<&SavedLine::page>("page"),
    JSaved::string("state", [](auto& l) -> std::string_view { return state_name(l.saved.state); }),
    JSaved::string<&SavedLine::file>("file"),
    JSaved::integer("salt1", [](auto& l) -> int64_t { return l.saved.salt1; }),
    JSaved::integer("salt2", [](auto& l) -> int64_t { return l.saved.salt2; }),
    JSaved::integer("db_size", [](auto& l) -> int64_t { return l.saved.db_size; }),
    JSaved::integer("checksum1", [](auto& l) -> int64_t { return l.saved.checksum1; }),
    JSaved::integer("checksum2", [](auto& l) -> int64_t { return l.saved.checksum2; }),
    JSaved::string<&SavedLine::digest>("sha256"),
};
constexpr JsonObject<SavedLine> kSavedJson{"saved_frame", kSavedJsonFields};

void append_manifest_line(std::string& text, bool json, int k, uint32_t page, const SavedFrame& f) {
  std::string name = image_name(k, page);
  std::string digest = sha256_hex(f.digest);
  if (json) return json_line<kSavedJson>(SavedLine{k, page, f, name, digest}, &text);
  for (const std::string& field :
       {std::to_string(k), std::to_string(page), std::string(state_name(f.state)), name,
        std::to_string(f.salt1), std::to_string(f.salt2), std::to_string(f.db_size),
        std::to_string(f.checksum1), std::to_string(f.checksum2)})
    text += field + "\t";
  text += digest + "\n";
}

// A file beside its final name, moved there when whole and flushed; it then
// stays in the interrupt table until the save is done.
bool begin_listed_file(NewFile& file, const std::string& path) {
  file.stays_pending = true;
  return new_file_begin(file, path);
}

bool write_inputs(SaveRun& run) {
  std::string text = sha256sum_line(run.log_digest, run.log_path);
  if (run.files->db.fd >= 0) text += sha256sum_line(run.db_digest, run.files->db.path);
  return begin_listed_file(run.inputs, in_dir(run, kInputsName)) &&
         new_file_write(run.inputs, text.data(), text.size(), 0) &&
         new_file_finish(run.inputs, static_cast<int64_t>(text.size()));
}

// Written in pieces: a line a frame of a log of millions of frames.
bool write_manifest(SaveRun& run) {
  if (!begin_listed_file(run.manifest, in_dir(run, manifest_name(run.json)))) return false;
  std::string text = manifest_header(run.json);
  int64_t at = 0;
  for (int k = 1; k <= run.frames; ++k) {
    append_manifest_line(text, run.json, k, run.pages[k - 1], run.saved[k - 1]);
    if (text.size() < kManifestPiece && k < run.frames) continue;
    if (!new_file_write(run.manifest, text.data(), text.size(), at)) return false;
    at += static_cast<int64_t>(text.size());
    text.clear();
  }
  if (!text.empty() && !new_file_write(run.manifest, text.data(), text.size(), at)) return false;
  return new_file_finish(run.manifest, at + static_cast<int64_t>(text.size()));
}

using JSave = JsonOf<SaveRun>;
constexpr JSave::Field kSaveJsonFields[] = {
    JSave::string("dir", [](auto& run) -> std::string_view { return run.dir; }),
    JSave::integer("frames", [](auto& run) -> int64_t { return run.frames; }),
    JSave::string("manifest",
                  [](auto& run) -> std::string_view { return manifest_name(run.json); }),
};
constexpr JsonObject<SaveRun> kSaveJson{"save", kSaveJsonFields};

void report_saved(const SaveRun& run) {
  if (run.json) return json_line<kSaveJson>(run);
  out_format("Saved %d frame images to %s, listed in %s\n", run.frames, run.dir.c_str(),
             manifest_name(run.json));
}

Outcome fail_save(SaveRun& run) {
  new_file_abandon(run.inputs);
  new_file_abandon(run.manifest);
  if (!run.out_of_memory) {
    if (!run.failed_read.empty()) {
      err_format("%s: can't write %s: can't read %s: %s\n", run.program, run.dir.c_str(),
                 run.failed_read.c_str(), strerror(errno));
    } else {
      err_format("%s: can't write %s: %s\n", run.program, run.dir.c_str(), strerror(errno));
    }
  }
  remove_pending();  // a save that fails partway leaves nothing of itself behind
  return run.out_of_memory ? Outcome::fatal : Outcome::failed;
}

}  // namespace

// Images first, each under its final name; then all of them flushed at once
// (one flush of the file system); then the
// hashes and, last, the manifest: a manifest present means every image it
// lists is whole.
Outcome save_frames(const char* program, const char* log_path, const char* dir, Inputs& inputs) {
  SaveRun run;
  run.files = &inputs;
  run.json = inputs.options.json;
  run.program = program;
  run.log_path = log_path;
  run.dir = dir;
  run.frames = last_frame_looked_at(inputs.log, inputs.options.end_frame);
  if (!classify_frames(run)) return Outcome::fatal;
  if (refuse_existing(run)) return Outcome::failed;
  bool ok = make_directory(run) && write_images_and_hash_log(run) && hash_database(run) &&
            flush_images(run) && write_inputs(run) && write_manifest(run);
  if (!ok) return fail_save(run);
  pending_clear();
  report_saved(run);
  return Outcome::ok;
}

}  // namespace walscope
