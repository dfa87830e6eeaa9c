/*
 * Finds the pages a transaction wrote whose state before it can't be read, and hides them from the
 * snapshots being compared: find_written must fill the comparison's page sets before hide_unknown
 * and report_unknown read them.
 */
#include "analysis/history/unknown_pages.h"

#include <algorithm>
#include <vector>

namespace walscope::changes_internal {

void find_written(Run& run, Comparison& c) {
  for (int k = c.range.first_frame; k <= c.range.last_frame; ++k) {
    if (frame_is_taken(*run.index, k)) c.written.pages.insert(frame_info(*run.index, k).page);
  }
  // With newest_in_file 7 and a first frame of 5, the database file holds this transaction's own
  // writes or later ones, so a page read from it does not show the state before.
  bool file_newer = run.newest_in_file >= c.range.first_frame;
  for (uint32_t page : c.written.pages) {
    int frame = 0;
    PageOrigin origin = snapshot_origin(*c.old_state, page, frame);
    bool exists = page <= c.old_state->db_pages || c.old_size_unknown;
    if ((origin == PageOrigin::missing && exists) ||
        (origin == PageOrigin::database_file && file_newer))
      c.unknown.insert(page);
  }
}

void report_unknown(Run& run, const Comparison& c) {
  if (c.unknown.empty() || !run.sink->unknown) return;
  std::vector<uint32_t> pages(c.unknown.begin(), c.unknown.end());
  std::sort(pages.begin(), pages.end());
  run.sink->unknown(c.range, pages);
}

bool hide_unknown(const Run& run, const Comparison& c, HiddenPages& hidden) {
  for (uint32_t page : c.unknown) page_table_add(hidden.pages, page, 0);
  if (hidden.pages.failed) return false;
  // The snapshot borrows this table, so it must stay in place until HiddenPages is destroyed and
  // clears the pointers.
  if (!c.unknown.empty()) hidden.snapshot.hidden = &hidden.pages;
  bool file_newer = run.newest_in_file >= c.range.first_frame;
  hidden.snapshot.hide_database_file = file_newer;
  hidden.after.hide_database_file = file_newer;
  hidden.snapshot.file_hidden = &run.written_into_file;
  hidden.after.file_hidden = &run.written_into_file;
  return true;
}

bool note_written_into_file(Run& run) {
  for (int k = 1; k <= run.newest_in_file; ++k) {
    if (frame_is_taken(*run.index, k))
      page_table_add(run.written_into_file, frame_info(*run.index, k).page, k);
  }
  return !run.written_into_file.failed;
}

}  // namespace walscope::changes_internal
