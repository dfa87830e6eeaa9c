// The history words: changes (every row each transaction inserted, updated
// or deleted, and the schema changes), changes=TABLE, and history=TABLE:KEY
// (every version of one row), as text, JSON Lines or, for changes=TABLE, CSV.
#pragma once

#include <string>
#include <vector>

#include "analysis/history/changes.h"
#include "analysis/history/history.h"
#include "decode/log/inputs.h"
#include "io/outcome.h"

namespace walscope {

// The history words. failed: an unknown table or a malformed key (the run
// goes on, status 1); fatal: memory ran out.
// changes (`table` null) and changes=TABLE.
Outcome report_changes(Inputs& inputs, const char* program, const char* table);
// What one history= word found, kept until its turn to print: the versions
// and findings in the order they came.
struct HistoryEvent {
  bool finding = false;
  RowVersion version;
  TransactionRange range;
  UnreadablePage page;
};

struct FoundHistory {
  bool parsed = false;
  HistoryRequest request;
  std::vector<HistoryEvent> events;
};

// Every history= word of a run (their TABLE:KEY in order), all found in the
// one pass over the log the first of them makes, then printed each in its
// turn.
struct HistoryBatch {
  std::vector<std::string> keys;
  bool done = false;
  size_t next = 0;  // the word whose turn comes next
  std::vector<FoundHistory> found;
};

// history=TABLE:KEY, given TABLE:KEY; `batch` (may be null) names the run's
// other history= words.
Outcome report_row_history(Inputs& inputs, const char* program, const char* key,
                           HistoryBatch* batch);

}  // namespace walscope
