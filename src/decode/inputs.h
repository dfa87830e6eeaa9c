// What one run reads: the log, the database file, and the log's frame index,
// built on first need and shared by every word.
#pragma once

#include "decode/frame_index.h"
#include "decode/snapshot.h"
#include "io/database_file.h"
#include "io/log_file.h"
#include "io/run_options.h"

namespace walscope {

struct Inputs {
  LogFile log;
  DatabaseFile db;  // fd -1 without --db
  FrameIndex index;
  RunOptions options;
};

// The frame index, scanning the log the first time; `observer` is told of
// every frame when this call is the one that scans. Null when memory ran
// out (reported).
const FrameIndex* need_frame_index(Inputs& inputs, const FrameObserver& observer = nullptr);

// The database file when it may supply pages, else null.
const DatabaseFile* database_supplying_pages(const Inputs& inputs);

// The last valid commit at or before frame `end` (-1: the whole log).
int commit_for_end(const FrameIndex& index, int end);

// The snapshot the table words read: at the commit --end leaves, else at
// the last valid commit, with --encoding applied.
bool view_snapshot(Inputs& inputs, Snapshot& out);

// Under --end=N with a database file: the highest frame after the commit N
// leaves whose image the database file already holds (see
// database_newer_than), 0 when none or when there is nothing to compare;
// -1 when memory ran out.
int database_newer_than_end(Inputs& inputs);

}  // namespace walscope
