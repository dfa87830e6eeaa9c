// The pages a transaction wrote whose state before it is unknown: found,
// hidden from both sides while it is compared, and reported.
#pragma once

#include "analysis/history/changes_internal.h"
#include "decode/page/page_table.h"

namespace walscope::changes_internal {

// The pages the transaction wrote, and those of them whose state before
// it is unknown.
void find_written(Run& run, Comparison& c);

// The written pages whose old state is unknown read as missing on the old
// side for as long as the comparison lasts: the schema and overflow chains
// are then never read from a state the database file holds in their place.
// When the database file holds a later state, the file's pages that later
// frames wrote are not known on either side: rows there are no change of
// this transaction. The file's other pages are as they were all along.
struct HiddenPages {
  Snapshot& snapshot;
  Snapshot& after;
  PageTable pages;
  ~HiddenPages() {
    snapshot.hidden = nullptr;
    snapshot.hide_database_file = false;
    after.hide_database_file = false;
    snapshot.file_hidden = nullptr;
    after.file_hidden = nullptr;
  }
};

bool hide_unknown(const Run& run, const Comparison& c, HiddenPages& hidden);

// The pages the frames the database file already holds wrote.
bool note_written_into_file(Run& run);

void report_unknown(Run& run, const Comparison& c);

}  // namespace walscope::changes_internal
