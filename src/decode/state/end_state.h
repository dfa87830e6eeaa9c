// The states the words read: the one --end picks, and what the database
// file tells of it.
#pragma once

#include "decode/log/frame_index.h"
#include "decode/log/inputs.h"
#include "decode/state/snapshot.h"

namespace walscope {

// The last valid commit at or before frame `end` (-1: the whole log).
int commit_for_end(const FrameIndex& index, int end);

// The snapshot the table words read: at the commit --end leaves, else at
// the last valid commit, with --encoding applied.
bool view_snapshot(Inputs& inputs, Snapshot& out);

// Under --end=N with a database file: the highest frame after the commit N
// leaves whose image the database file already holds (see
// database_newer_than), 0 when none or when there is nothing to compare;
// -1 when memory ran out. A trusted index of the log's generation answers
// instead: its backfill, when above N.
int database_newer_than_end(Inputs& inputs);

// Whether database_newer_than_end takes its figure from the index (once
// the frame index is built).
bool index_gives_newer(const Inputs& inputs);

// The same, and in `taken` whether the state at the commit --end leaves
// takes a page from the database file that a later frame writes: only then
// can the database file's later state show in it.
int database_newer_than_end(Inputs& inputs, bool& taken);

}  // namespace walscope
