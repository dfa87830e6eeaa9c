/*
 * Classifies frames as if the log ended at a chosen frame. recovery_view_begin finds the last
 * commit within that limit and fills the page table up to it; view_frame then judges a frame
 * against those two, and recovery_view_count totals the results. view_frames hands frames out
 * either while the index is being built or from the finished index, and on success both ways leave
 * a counted view behind. A view only points at its index, so the index must outlive it.
 */
#include "decode/log/recovery_view.h"

#include "io/block_reader.h"
#include "io/format.h"

namespace walscope {

bool recovery_view_begin(const FrameIndex& index, int last, RecoveryView& view) {
  view = RecoveryView();
  view.index = &index;
  RecoverySummary& s = view.summary;
  s.header = index.summary.header;
  s.frames = last;
  // Frames after this commit are not applied. With commits at frames 3 and 7 and `last` 5, frames
  // 1..3 are applied and 4 and 5 are left over.
  s.applied_frames = commit_at_or_before(index, last);
  for (int k = 1; k <= s.applied_frames; ++k) {
    const FrameInfo& f = frame_info(index, k);
    // Going upward matters: the table keeps the frame of the latest call, which must end up being
    // the page's highest applied frame.
    page_table_add(view.pages, f.page, static_cast<uint32_t>(k));
    // A nonzero database size marks a commit frame, which ends a transaction.
    if (f.db_size != 0) ++s.applied_transactions;
  }
  if (view.pages.failed) return false;
  if (s.applied_frames > 0) s.db_size = frame_info(index, s.applied_frames).db_size;
  // Counts distinct pages that still lie inside the database. It must follow the setting of
  // db_size, which view_past_end reads.
  for (uint64_t i = 0; i < view.pages.capacity; ++i) {
    const PageEntry& e = view.pages.slots[i];
    if (e.count != 0 && !view_past_end(view, e.page)) ++s.pages;
  }
  return true;
}

// view_frame needs only what recovery_view_begin has set, so the counts can be taken afterwards,
// and zeroing them first lets this run again on the same view.
void recovery_view_count(RecoveryView& view) {
  RecoverySummary& s = view.summary;
  for (int64_t& count : s.states) count = 0;
  for (int k = 1; k <= s.frames; ++k) ++s.states[static_cast<int>(view_frame(view, k).state)];
  // Bytes past the frames looked at are no torn write when --end stops early.
  const FrameIndex& index = *view.index;
  s.trailing_bytes = s.frames == index.frame_count ? index.summary.trailing_bytes : 0;
}

bool recovery_view(const FrameIndex& index, int last, RecoveryView& view) {
  if (!recovery_view_begin(index, last, view)) return false;
  recovery_view_count(view);
  return true;
}

// Tests go in order: invalid, after the last commit, then latest copy of the page. If page 5 is in
// frames 2 and 4 and frame 4 commits, frame 2 is superseded and frame 4 current; should that
// commit give a size of 3 pages, frame 4 is superseded too, with reason past_end.
FrameRecord view_frame(const RecoveryView& view, int k) {
  const FrameIndex& index = *view.index;
  const FrameInfo& f = frame_info(index, k);
  FrameRecord r = frame_record(index, k);
  // From the break on a frame's state depends on nothing after it.
  if (!frame_is_valid(index, k)) return r;
  // From here on both state and reason are set anew, so a valid frame keeps neither of those that
  // frame_record gave it.
  r.reason = FrameReason::none;
  if (k > view.summary.applied_frames) {
    r.state = FrameState::uncommitted;
    return r;
  }
  const PageEntry* latest = page_table_find(view.pages, f.page);
  bool current = latest && latest->last_frame == static_cast<uint32_t>(k);
  r.state = current ? FrameState::current : FrameState::superseded;
  if (current && view_past_end(view, f.page)) {
    r.state = FrameState::superseded;
    r.reason = FrameReason::past_end;
  }
  return r;
}

void take_header_fields(FrameRecord& record, const uint8_t* header) {
  record.salt2 = load_be32(header + kFrameSalt2);
  record.checksum1 = load_be32(header + kFrameChecksum1);
  record.checksum2 = load_be32(header + kFrameChecksum2);
}

// Without an applied commit db_size is 0 and would put every page from 1 on past the end, hence
// the first test.
bool view_past_end(const RecoveryView& view, uint32_t page) {
  return view.summary.applied_frames > 0 && page > view.summary.db_size;
}

// The size test comes first because the page table also holds pages that a later commit cut off.
int view_reader_frame(const RecoveryView& view, uint32_t page) {
  if (view_past_end(view, page)) return 0;
  const PageEntry* entry = page_table_find(view.pages, page);
  return entry ? static_cast<int>(entry->last_frame) : 0;
}

namespace {

// During the scan: each record as the scan made it, every header field
// there, its state within the view.
bool frames_during_scan(Inputs& inputs, int last, uint32_t page, const FrameEach& each,
                        RecoveryView& view) {
  // The observer returns nothing and so cannot end the scan: after a failure or a stop it ignores
  // the remaining frames while the index is still completed.
  bool begun = false, failed = false, stopped = false;
  auto observer = [&](const FrameRecord& record, const FrameIndex& index) {
    if (failed || stopped || record.frame > last || (page != 0 && record.page != page)) return;
    // Begun at the first frame handed out, and once only, because view_frame below needs the
    // commit and the page table.
    if (!begun && !recovery_view_begin(index, last, view)) {
      failed = true;
      return;
    }
    begun = true;
    FrameRecord shown = record;
    // An invalid frame keeps the state and reason the scan gave it; a valid one takes those of the
    // view, where `last` may cut off later commits.
    if (frame_is_valid(index, record.frame)) {
      FrameRecord within = view_frame(view, record.frame);
      shown.state = within.state;
      shown.reason = within.reason;
    }
    stopped = !each(shown);
  };
  const FrameIndex* index = need_frame_index(inputs, observer);
  // Builds the view again from the whole index: the counts need every frame, and if no frame
  // matched, the observer never began a view.
  return index && !failed && recovery_view(*index, last, view);
}

// The view is complete before the first frame is handed out, so stopping early still returns true
// with full counts. A header that cannot be read returns false, though earlier frames have already
// been given to `each`.
bool frames_from_index(const Inputs& inputs, int last, uint32_t page, bool header_fields,
                       const FrameEach& each, RecoveryView& view) {
  if (!recovery_view(inputs.index, last, view)) return false;
  for (int k = 1; k <= last; ++k) {
    FrameRecord record = view_frame(view, k);
    if (page != 0 && record.page != page) continue;
    if (header_fields) {
      Block header = read_block(inputs.log, frame_offset(inputs.log, k), kFrameHeaderSize);
      if (!header.ok) return false;
      take_header_fields(record, header.data());
    }
    if (!each(record)) break;
  }
  return true;
}

}  // namespace

// `header_fields` matters only once the index is built, since records made during the scan already
// carry those fields.
bool view_frames(Inputs& inputs, int last, uint32_t page, bool header_fields, const FrameEach& each,
                 RecoveryView& view) {
  if (!inputs.index.built) return frames_during_scan(inputs, last, page, each, view);
  return frames_from_index(inputs, last, page, header_fields, each, view);
}

}  // namespace walscope
