// What one run reads: the log, the database file, and the log's frame index,
// built on first need and shared by every word.
#pragma once

#include <string>

#include "decode/log/frame_index.h"
#include "decode/log/shared_index.h"
#include "io/database_file.h"
#include "io/index_file.h"
#include "io/log_file.h"
#include "io/run_options.h"

namespace walscope {

struct Inputs {
  LogFile log;
  DatabaseFile db;  // fd -1 without --db
  FrameIndex index;
  IndexFile index_file;  // fd -1 without --index
  SharedIndex shared;    // decoded at start-up; not present without --index
  // Why the log's frames cannot stand over the database file's pages (its
  // header names no page size), when a database file was given; the words
  // that can then read the database file alone, with its own page size.
  std::string log_unusable;
  RunOptions options;
};

// With --index: frames 1..N that the index says the database file holds (0
// when its header is not trusted or belongs to another generation); -1
// without --index, when the words print nothing of it.
int64_t index_backfill_of_run(const Inputs& inputs, const FrameIndex& index);

// The frame index, scanning the log the first time; `observer` is told of
// every frame when this call is the one that scans. Null when memory ran
// out or the log could not be read (reported).
const FrameIndex* need_frame_index(Inputs& inputs, const FrameObserver& observer = nullptr);

// The database file when it may supply pages, else null.
const DatabaseFile* database_supplying_pages(const Inputs& inputs);

}  // namespace walscope
