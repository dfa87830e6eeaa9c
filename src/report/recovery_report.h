// The recovery view: which frames the database applies, and why.
#pragma once

#include <cstdint>

namespace walscope {

struct Inputs;
struct FrameRecord;

// Each returns false when the run must end (memory exhausted). Without
// `summary`, frames prints its table alone (the start of a follow).
bool report_frames(Inputs& inputs, bool summary = true);
bool report_commits(Inputs& inputs);
bool report_stats(Inputs& inputs);
bool report_page(Inputs& inputs, uint32_t page);
// `clean` tells whether the log is what a clean shutdown leaves.
bool report_check(Inputs& inputs, bool& clean);

// Whether the index says the database file holds what a line shows: none
// without --index (no column, no field), else yes or blank.
enum class InDb : uint8_t { none, no, yes };

// One line of frames' table, or its frame object; the header's salt-1 and
// sequence number give the frame's checkpoint_seq.
void print_frame_line(const FrameRecord& r, uint32_t header_salt1, uint32_t checkpoint_seq,
                      InDb in_db);

}  // namespace walscope
