/*
 * Writes each frame's page image from the log to its own file in a directory, plus a manifest that
 * lists them. save_frames first classifies the frames, so that every file name is known, then
 * refuses to go on if one of those names is taken, and only then creates the directory and writes.
 * SaveRun carries the progress through these steps, and remove_written uses it to undo a save that
 * fails partway.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "decode/recovery.h"
#include "io/block_reader.h"
#include "io/format.h"
#include "io/json.h"
#include "io/new_file.h"
#include "io/output.h"
#include "io/settings.h"
#include "io/stream_reader.h"
#include "report/rebuild.h"

namespace walscope {
namespace {

struct SavedFrame {
  uint32_t page;
  FrameState state;
};

// Zero-padded to the widest frame and page numbers, so names sort by frame.
std::string image_name(int frame, uint32_t page) {
  // Ten digits hold the largest int and the largest uint32_t, so the name is 37 characters at
  // most: frame 3 of page 12 gives frame-0000000003-page-0000000012.page.
  char name[64];
  snprintf(name, sizeof name, "frame-%010d-page-%010u.page", frame, page);
  return name;
}

const char* manifest_name() {
  return json_output ? "manifest.jsonl" : "manifest.tsv";
}

struct SaveRun {
  const char* program;
  std::string dir;
  int frames = 0;
  std::unique_ptr<SavedFrame[]> saved;
  // Set only when this run made the directory, so that a failed save never removes one that was
  // there before.
  bool created_dir = false;
  int written = 0;  // image files in place
  bool manifest_written = false;
};

std::string in_dir(const SaveRun& run, const std::string& name) {
  return run.dir + "/" + name;
}

bool classify_frames(SaveRun& run) {
  RecoveryScan scan;
  if (!recovery_begin(scan, run.frames)) return false;
  run.saved.reset(new (std::nothrow) SavedFrame[run.frames > 0 ? run.frames : 1]);
  if (!run.saved) {
    report_out_of_memory();
    return false;
  }
  FrameRecord record;
  for (int i = 0; recovery_next(scan, record); ++i) run.saved[i] = {record.page, record.state};
  return true;
}

// Every name this save would write must be free before anything is written.
bool refuse_existing(const SaveRun& run) {
  struct stat st;
  // A path that can't be looked up counts as free here; save_frames then tries to create it.
  if (stat(run.dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    err_format("%s: save=%s: not a directory\n", run.program, run.dir.c_str());
    return true;
  }
  std::string clash;
  // The manifest is tested first, and the search stops at the first clash, so the message names
  // one file only.
  if (name_exists(in_dir(run, manifest_name()))) clash = manifest_name();
  for (int i = 0; i < run.frames && clash.empty(); ++i) {
    std::string name = image_name(i + 1, run.saved[i].page);
    if (name_exists(in_dir(run, name))) clash = name;
  }
  if (clash.empty()) return false;
  err_format("%s: save=%s: %s exists; nothing is overwritten\n", run.program, run.dir.c_str(),
             clash.c_str());
  return true;
}

// Creates one file with all its bytes, or abandons it on failure, so callers need to undo only
// files for which this returned true.
bool write_whole(const std::string& path, const void* data, size_t size) {
  NewFile file;
  if (new_file_begin(file, path) && new_file_write(file, data, size, 0) &&
      new_file_finish(file, static_cast<int64_t>(size)))
    return true;
  new_file_abandon(file);
  return false;
}

bool write_images(SaveRun& run) {
  FrameStream stream;
  if (!stream_open(stream, 1, run.frames)) {
    errno = ENOMEM;
    return false;
  }
  int k = 0;
  while (const uint8_t* frame = stream_next(stream, k)) {
    std::string path = in_dir(run, image_name(k, run.saved[k - 1].page));
    if (!write_whole(path, frame + kFrameHeaderSize, static_cast<size_t>(page_size))) return false;
    // Counts only finished images, as remove_written deletes frames 1 to run.written.
    run.written = k;
  }
  return true;
}

std::string manifest_text(const SaveRun& run) {
  // With no frames the text form is still this header line, while the JSON form is an empty file.
  std::string text = json_output ? "" : "frame\tpage\tstate\tfile\n";
  JsonLine line;
  for (int i = 0; i < run.frames; ++i) {
    const SavedFrame& f = run.saved[i];
    std::string name = image_name(i + 1, f.page);
    if (json_output) {
      json_begin(line, "saved_frame");
      json_int(line, "frame", i + 1);
      json_int(line, "page", f.page);
      json_string(line, "state", state_name(f.state));
      json_string(line, "file", name);
      text += line.text + "}\n";
    } else {
      text += std::to_string(i + 1) + "\t" + std::to_string(f.page) + "\t" + state_name(f.state) +
              "\t" + name + "\n";
    }
  }
  return text;
}

// A save that fails partway leaves nothing of itself behind.
void remove_written(const SaveRun& run) {
  // unlink and rmdir may change errno, so the caller's value is put back at the end.
  int saved_errno = errno;
  for (int i = 0; i < run.written; ++i)
    unlink(in_dir(run, image_name(i + 1, run.saved[i].page)).c_str());
  if (run.manifest_written) unlink(in_dir(run, manifest_name()).c_str());
  // Must follow the unlinks, because rmdir removes only an empty directory.
  if (run.created_dir) rmdir(run.dir.c_str());
  errno = saved_errno;
}

void report_saved(const SaveRun& run) {
  if (json_output) {
    JsonLine line;
    json_begin(line, "save");
    json_string(line, "dir", run.dir);
    json_int(line, "frames", run.frames);
    json_string(line, "manifest", manifest_name());
    json_end(line);
    return;
  }
  out_format("Saved %d frame images to %s, listed in %s\n", run.frames, run.dir.c_str(),
             manifest_name());
}

}  // namespace

ActionResult save_frames(const char* program, const char* dir) {
  SaveRun run;
  run.program = program;
  run.dir = dir;
  run.frames = last_frame_looked_at();
  if (!classify_frames(run)) return ActionResult::fatal;
  if (refuse_existing(run)) return ActionResult::failed;
  if (!name_exists(run.dir)) {
    if (mkdir(dir, 0777) != 0) {
      err_format("%s: can't write %s: %s\n", program, dir, strerror(errno));
      return ActionResult::failed;
    }
    run.created_dir = true;
  }
  bool ok = write_images(run);
  if (ok) {
    // The manifest goes last, so it appears only after write_images has succeeded.
    std::string manifest = manifest_text(run);
    ok = write_whole(in_dir(run, manifest_name()), manifest.data(), manifest.size());
    run.manifest_written = ok;
  }
  if (!ok) {
    err_format("%s: can't write %s: %s\n", program, dir, strerror(errno));
    remove_written(run);
    return ActionResult::failed;
  }
  report_saved(run);
  return ActionResult::ok;
}

}  // namespace walscope
