// The recovery words' frames 1..N as recovery classifies them had the log
// ended after frame N (--end=N; N the frame count without it), derived
// from the run's frame index: no frame is scanned again.
#pragma once

#include <cstdint>
#include <functional>

#include "decode/log/frame_index.h"
#include "decode/log/inputs.h"

namespace walscope {

struct RecoveryView {
  const FrameIndex* index = nullptr;
  RecoverySummary summary;  // of frames 1..N; summary.frames is N
  PageTable pages;          // pages of 1..M, M the last valid commit up to N: last frame and count
};

// The view's commit and pages, from the frames before the break alone:
// the index holds those as soon as its scan has begun. False when memory
// ran out (reported).
bool recovery_view_begin(const FrameIndex& index, int last, RecoveryView& view);

// The summary's counts over frames 1..N, once the index holds them all.
void recovery_view_count(RecoveryView& view);

// Both: the view of a whole index.
bool recovery_view(const FrameIndex& index, int last, RecoveryView& view);

// Frame k (1..N) within the view. The header fields the index does not
// keep (salt-2 after the break, the checksums) are zero.
FrameRecord view_frame(const RecoveryView& view, int k);

// Salt-2 and the checksums from the frame's 24-byte header.
void take_header_fields(FrameRecord& record, const uint8_t* header);

// Whether `page` lies past the database size of the view's last commit.
bool view_past_end(const RecoveryView& view, uint32_t page);

// The frame a reader takes `page` from within the view, 0 for the database
// file (or for a page past the end).
int view_reader_frame(const RecoveryView& view, uint32_t page);

// Given each frame in turn; false: no more.
using FrameEach = std::function<bool(const FrameRecord&)>;

// Frames 1..last carrying `page` (0: every frame), each to `each` in order,
// with every header field when `header_fields`; `view` is then the view of
// frames 1..last. When the run's index is not built yet, it is built now
// and the frames are handed out during its one scan; else they come from
// the index, and only the headers of the frames handed out are read. False
// when memory ran out (reported).
bool view_frames(Inputs& inputs, int last, uint32_t page, bool header_fields, const FrameEach& each,
                 RecoveryView& view);

}  // namespace walscope
