// What the "stats" and "check" words find in the log, worked out from the
// run's frame index; the reports only print these.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/log/inputs.h"
#include "decode/log/recovery.h"
#include "decode/log/recovery_view.h"

namespace walscope {

struct RewrittenPage {
  uint32_t page;
  uint32_t frames;
};

// The ten pages carried by most frames in 1..M, fewest page numbers first on ties.
std::vector<RewrittenPage> most_rewritten(const PageTable& table);

struct RecoveryStats {
  int64_t transactions[kTransactionStates] = {};
  int64_t unused_bytes = 0;  // bytes of frames that are not current, and trailing bytes
  int64_t db_bytes = 0;      // the database size after recovery, in bytes
  std::vector<RewrittenPage> most_rewritten;
};

// Counts over the frames of `view`. False when memory ran out (reported).
bool compute_stats(const RecoveryView& view, RecoveryStats& stats);

enum class CheckFindingKind : uint8_t { header, invalid, uncommitted, trailing_bytes, too_small };

// The words JSON uses: "header", "invalid", ..., "too-small".
const char* check_finding_name(CheckFindingKind kind);

// One thing check found.
struct Finding {
  CheckFindingKind kind = CheckFindingKind::header;
  int64_t count = 0;  // frames, or bytes for trailing-bytes and too-small
  int first = 0;      // the frames concerned, first..last; 0 when none
  int last = 0;
  HeaderVerdict header = HeaderVerdict::ok;  // the header's failing test
};

// What keeps the log from being what a clean shutdown leaves: nothing for a
// clean log. False when memory ran out (reported).
bool find_check_findings(Inputs& inputs, std::vector<Finding>& findings);

}  // namespace walscope
