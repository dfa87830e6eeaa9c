// The recovery view: which frames the database applies, and why.
#pragma once

#include <cstdint>

#include "io/outcome.h"

namespace walscope {

struct Inputs;
struct FrameRecord;

// Each ends fatal when memory ran out (reported). Without `summary` (the
// start of a follow), frames prints its table with a commit line after each
// valid commit frame, and no summary.
Outcome report_frames(Inputs& inputs, bool summary = true);
Outcome report_commits(Inputs& inputs);
Outcome report_stats(Inputs& inputs);
Outcome report_page(Inputs& inputs, uint32_t page);
// findings unless the log is what a clean shutdown leaves.
Outcome report_check(Inputs& inputs);

// Whether the index says the database file holds what a line shows: none
// without --index (no column, no field), else yes or blank.
enum class InDb : uint8_t { none, no, yes };

// One line of frames' table, or its frame object; the header's salt-1 and
// sequence number give the frame's checkpoint_seq.
void print_frame_line(const FrameRecord& r, uint32_t header_salt1, uint32_t checkpoint_seq,
                      InDb in_db, bool json);

// "commit at frame K: frames J..K applied", or its commit object.
void print_commit_line(int first_frame, int commit_frame, uint32_t db_size, bool json);

}  // namespace walscope
