/*
 * Turns a recovery view into numbers and findings. compute_stats works on a view its caller has
 * already built and counted, while find_check_findings gets the index from the inputs and builds
 * its own. Both walk frames 1..N through view_frame, so states are those within the view. On the
 * check path one pass notes where each state begins and ends, and summary_findings then joins
 * those spans with the counts in the summary.
 */
#include "decode/log/recovery_findings.h"

#include <algorithm>

#include "io/format.h"

namespace walscope {
namespace {

// The first and last frame of each state, seen as check goes through them.
struct StateSpan {
  // 0 means no frame of this state was seen, as frames are numbered from 1.
  int first = 0;
  int last = 0;
};

// Needs its calls in ascending frame order: `first` is set once, while `last` is overwritten each
// time.
void note_frame(StateSpan spans[kFrameStates], const FrameRecord& r) {
  StateSpan& span = spans[static_cast<int>(r.state)];
  if (span.first == 0) span.first = r.frame;
  span.last = r.frame;
}

// The count comes from the summary and the span from note_frame. They agree because both were
// taken from view_frame over the same frames.
void add_frames_finding(std::vector<Finding>& findings, const RecoverySummary& s,
                        const StateSpan spans[kFrameStates], FrameState state,
                        CheckFindingKind kind) {
  int64_t count = s.states[static_cast<int>(state)];
  if (count == 0) return;
  const StateSpan& span = spans[static_cast<int>(state)];
  findings.push_back({kind, count, span.first, span.last});
}

void summary_findings(const RecoverySummary& s, const StateSpan spans[kFrameStates],
                      std::vector<Finding>& findings) {
  // A header finding concerns no frame, so its span stays 0..0 and the verdict says which test
  // failed.
  if (s.header != HeaderVerdict::ok)
    findings.push_back({CheckFindingKind::header, 1, 0, 0, s.header});
  add_frames_finding(findings, s, spans, FrameState::invalid, CheckFindingKind::invalid);
  add_frames_finding(findings, s, spans, FrameState::uncommitted, CheckFindingKind::uncommitted);
  if (s.trailing_bytes > 0)
    findings.push_back({CheckFindingKind::trailing_bytes, s.trailing_bytes});
}

}  // namespace

std::vector<RewrittenPage> most_rewritten(const PageTable& table) {
  constexpr size_t kShown = 10;
  // Page numbers are unique in the table, so this order has no ties and the result does not depend
  // on slot order. With 5 frames each, page 3 comes before page 7.
  auto before = [](const RewrittenPage& a, const RewrittenPage& b) {
    return a.frames != b.frames ? a.frames > b.frames : a.page < b.page;
  };
  std::vector<RewrittenPage> top;
  for (uint64_t i = 0; i < table.capacity; ++i) {
    const PageEntry& e = table.slots[i];
    if (e.count == 0) continue;
    RewrittenPage candidate{e.page, e.count};
    // Once ten are held, a candidate that does not beat the last one cannot enter. Others are
    // inserted in place and the eleventh is dropped, so the list stays sorted without sorting the
    // whole table.
    if (top.size() == kShown && !before(candidate, top.back())) continue;
    top.insert(std::upper_bound(top.begin(), top.end(), candidate, before), candidate);
    if (top.size() > kShown) top.pop_back();
  }
  return top;
}

// Adds to stats.transactions without clearing it, so `stats` must come in fresh. When it returns
// false, the transactions counted so far stay in it.
bool compute_stats(const RecoveryView& view, RecoveryStats& stats) {
  TransactionCutter cutter;
  Transaction done;
  const RecoverySummary& s = view.summary;
  for (int k = 1; k <= s.frames; ++k) {
    if (transaction_add(cutter, view_frame(view, k), done))
      ++stats.transactions[static_cast<int>(done.state)];
  }
  // The loop counts a transaction only when a frame completes one; what the cutter still holds
  // after the last frame is counted here.
  if (transaction_finish(cutter, done)) ++stats.transactions[static_cast<int>(done.state)];
  if (cutter.pages.failed) return false;
  int page_size = view.index->log.page_size;
  int64_t frame_bytes = int64_t{page_size} + kFrameHeaderSize;
  int64_t current = s.states[static_cast<int>(FrameState::current)];
  // With 4096-byte pages and 24-byte frame headers, 10 frames of which 4 are current leave 6 *
  // 4120 = 24720 bytes, plus any trailing bytes.
  stats.unused_bytes = (s.frames - current) * frame_bytes + s.trailing_bytes;
  stats.db_bytes = int64_t{s.db_size} * page_size;
  stats.most_rewritten = most_rewritten(view.pages);
  return true;
}

const char* check_finding_name(CheckFindingKind kind) {
  switch (kind) {
    case CheckFindingKind::header:
      return "header";
    case CheckFindingKind::invalid:
      return "invalid";
    case CheckFindingKind::uncommitted:
      return "uncommitted";
    case CheckFindingKind::trailing_bytes:
      return "trailing-bytes";
    case CheckFindingKind::too_small:
      return "too-small";
  }
  return "";
}

// False means the index or the view could not be had, and `findings` is then empty. A log that is
// too small is a finding, not a failure, so that case returns true.
bool find_check_findings(Inputs& inputs, std::vector<Finding>& findings) {
  findings.clear();
  // A file shorter than a log header: empty is clean, anything else is cut short.
  int64_t size = inputs.log.size;
  if (size < kLogHeaderSize) {
    if (size > 0) findings.push_back({CheckFindingKind::too_small, size});
    return true;
  }
  const FrameIndex* index = need_frame_index(inputs);
  RecoveryView view;
  if (!index ||
      !recovery_view(*index, last_frame_looked_at(inputs.log, inputs.options.end_frame), view))
    return false;
  StateSpan spans[kFrameStates];
  // The spans must be complete before summary_findings runs, since it copies them into the
  // findings.
  for (int k = 1; k <= view.summary.frames; ++k) note_frame(spans, view_frame(view, k));
  summary_findings(view.summary, spans, findings);
  return true;
}

}  // namespace walscope
