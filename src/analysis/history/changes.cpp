#include "analysis/history/changes.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "analysis/history/changes_internal.h"
#include "analysis/history/file_state.h"
#include "analysis/history/read_ahead.h"
#include "analysis/history/tree_entries.h"
#include "analysis/history/unknown_pages.h"
#include "decode/state/end_state.h"
#include "decode/tree/btree_walk.h"
#include "io/block_reader.h"

namespace walscope {
namespace changes_internal {

Side old_side(const Comparison& c) {
  return {c.old_state, &c.unknown, nullptr, c.store, &c.old_damage};
}
Side new_side(const Comparison& c) {
  return {c.new_state, nullptr, c.frames, c.store, &c.new_damage};
}

// While a table's pair is read, what its sides cannot read is noted
// against it; whether each side met damage is then known.
void take_damage(DamageLog& log, size_t from, const SchemaEntry* table, const char* state,
                 std::vector<UnreadablePage>& out) {
  for (size_t i = from; i < log.found.size() && table; ++i) {
    UnreadablePage u;
    u.page = log.found[i].page;
    u.table = table->object.name;
    u.detail = log.found[i].what + ", in the state " + state + " the transaction";
    out.push_back(std::move(u));
  }
  log.found.resize(from);
  log.active = false;
}

namespace {

// Each page once a table, the state before first.
void report_unreadable(Run& run, const Comparison& c) {
  if (!run.sink->unreadable) return;
  std::vector<UnreadablePage> all;
  // With no database file and no commit before, the old state has no size:
  // that its pages lie past it is no damage.
  if (!c.old_size_unknown) note_schema_damage(c.old_schema->schema, "before", all);
  note_schema_damage(c.new_schema->schema, "after", all);
  all.insert(all.end(), c.unreadable.begin(), c.unreadable.end());
  std::unordered_set<std::string> seen;
  for (const UnreadablePage& u : all) {
    std::string key = std::to_string(u.page) + (u.schema_table ? "" : " " + u.table);
    if (seen.insert(key).second) run.sink->unreadable(c.range, u);
  }
}

bool compare(Run& run, const TransactionRange& range, Snapshot& before, Snapshot& after,
             bool old_size_unknown) {
  Comparison c;
  c.range = range;
  c.old_state = &before;
  c.new_state = &after;
  c.old_size_unknown = old_size_unknown;
  take_read_ahead(run.ahead, run.index->log, range.first_frame, range.last_frame);
  c.frames = &run.ahead.frames[run.ahead.frames_current];
  c.store = &run.ahead.stores[run.ahead.current];
  // Before the database file's pages are hidden: the next transaction
  // starts from `after` as it stands. A transaction of a few pages is read
  // there at once, faster than handed to the other thread and back.
  if (run.has_upcoming)
    start_read_ahead(run.ahead, *run.index, after, run.upcoming.first_frame,
                     run.upcoming.last_frame);
  run.has_upcoming = false;
  find_written(run, c);
  HiddenPages hidden{before, after, {}};
  if (!hide_unknown(run, c, hidden)) return false;
  if (!choose_schemas(run, c)) return false;
  compare_schemas(run, c);
  if (!compare_tables(run, c)) return false;
  note_shape_owners(run, c);
  keep_shapes(c);
  for (uint64_t key : c.damaged_shapes) run.shapes[key].commit = -1;
  report_unknown(run, c);
  report_unreadable(run, c);
  return true;
}

bool compare_tail(Run& run, Snapshot& applied, bool old_size_unknown) {
  TransactionRange range = uncommitted_tail(*run.index, run.options->end, applied.commit);
  if (range.last_frame < range.first_frame) return true;
  Snapshot tail;
  if (!tail_snapshot(*run.index, applied, range, tail)) return false;
  return compare(run, range, applied, tail, old_size_unknown);
}

}  // namespace
}  // namespace changes_internal

const char* change_op_name(ChangeOp op) {
  switch (op) {
    case ChangeOp::insert:
      return "insert";
    case ChangeOp::update:
      return "update";
    case ChangeOp::remove:
      break;
  }
  return "delete";
}

// The frames after the last commit looked at that a reader would still
// check: valid, and up to --end; or the open transaction's, up to its last
// frame with checksums pending.
TransactionRange uncommitted_tail(const FrameIndex& index, int end, int commit) {
  TransactionRange range;
  range.uncommitted = true;
  range.first_frame = commit + 1;
  int last = std::max(index.break_frame - 1, index.open_transaction_last);
  if (end >= 0) last = std::min(last, end);
  range.last_frame = last;
  return range;
}

bool tail_snapshot(const FrameIndex& index, const Snapshot& applied, const TransactionRange& tail,
                   Snapshot& out) {
  if (!snapshot_overlay(applied, tail.first_frame, tail.last_frame, out)) return false;
  // Pages past the committed size that the tail writes are its own.
  for (int k = tail.first_frame; k <= tail.last_frame; ++k)
    out.db_pages = std::max(out.db_pages, frame_info(index, k).page);
  return true;
}

namespace {

// The run over the inputs' frame index; false when memory ran out.
bool start_run(Inputs& inputs, const ChangeOptions& options, changes_internal::Run& run) {
  run.inputs = &inputs;
  run.index = need_frame_index(inputs);
  run.db = inputs.db.fd >= 0 ? &inputs.db : nullptr;
  run.options = &options;
  if (!run.index) return false;
  changes_internal::size_page_owners(run.page_owners, *run.index, run.db);
  return true;
}

}  // namespace

ChangeResult check_change_table(Inputs& inputs, const ChangeOptions& options,
                                std::vector<std::string>& tables, TableDef& def) {
  changes_internal::Run run;
  if (!start_run(inputs, options, run)) return ChangeResult::failed;
  return changes_internal::check_table(run, commit_for_end(*run.index, options.end), tables, &def);
}

ChangeResult find_changes(Inputs& inputs, const ChangeOptions& options, ChangeSink& sink,
                          std::vector<std::string>& tables) {
  changes_internal::Run run;
  if (!start_run(inputs, options, run)) return ChangeResult::failed;
  run.sink = &sink;
  int last_commit = commit_for_end(*run.index, options.end);
  ChangeResult checked = changes_internal::check_table(run, last_commit, tables, nullptr);
  if (checked != ChangeResult::ok) return checked;
  Snapshot applied;
  if (!snapshot_at(*run.index, run.db, 0, run.inputs->options.encoding, applied))
    return ChangeResult::failed;
  sink.encoding = applied.encoding;
  std::vector<TransactionRange> ranges;
  for (const Transaction& t : run.index->transactions) {
    if (t.state != TransactionState::applied || t.last_frame > last_commit) continue;
    ranges.push_back({t.last_frame, t.first_frame, t.last_frame, false});
  }
  // The first transaction's pages are read while the database file is checked.
  if (!ranges.empty())
    start_read_ahead(run.ahead, *run.index, applied, ranges[0].first_frame, ranges[0].last_frame);
  if (run.db &&
      !find_newest_in_file(*run.index, *run.db, inputs.options.encoding, run.newest_in_file))
    return ChangeResult::failed;
  if (!changes_internal::note_written_into_file(run)) return ChangeResult::failed;
  bool size_unknown = run.db == nullptr;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const TransactionRange& range = ranges[i];
    if (i + 1 < ranges.size()) {
      run.upcoming = ranges[i + 1];
      run.has_upcoming = true;
    } else if (options.with_tail) {
      run.upcoming = uncommitted_tail(*run.index, options.end, range.commit_frame);
      run.has_upcoming = true;
    }
    Snapshot after;
    if (!snapshot_overlay(applied, range.first_frame, range.last_frame, after))
      return ChangeResult::failed;
    sink.encoding = after.encoding;
    if (!changes_internal::compare(run, range, applied, after, size_unknown))
      return ChangeResult::failed;
    if (!snapshot_advance(applied, range.first_frame, range.last_frame))
      return ChangeResult::failed;
    size_unknown = false;
  }
  if (options.with_tail && !changes_internal::compare_tail(run, applied, size_unknown))
    return ChangeResult::failed;
  return ChangeResult::ok;
}

}  // namespace walscope
