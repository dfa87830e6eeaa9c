#include <algorithm>
#include <string>
#include <vector>

#include "analysis/history/changes_internal.h"
#include "analysis/history/table_lives.h"
#include "analysis/history/tree_entries.h"
#include "decode/state/end_state.h"

namespace walscope::changes_internal {
namespace {

bool known_tables(Run& run, int commit, std::vector<std::string>& names) {
  Snapshot s;
  DatabaseSchema schema;
  if (!snapshot_at(*run.index, run.db, commit, run.inputs->options.encoding, s) ||
      !read_schema(s, schema))
    return false;
  for (const SchemaEntry& e : schema.entries) {
    if (is_table_with_tree(e)) names.push_back(e.object.name);
  }
  return true;
}

}  // namespace

// With changes=TABLE: the table must exist in some state the run reads
// (one created and dropped within the log too). Its definition is the one
// the name names there, as for history=.
ChangeResult check_table(Run& run, int last_commit, std::vector<std::string>& tables,
                         TableDef* def) {
  if (!run.options->table) return ChangeResult::ok;
  TableLives lives;
  if (!find_table_lives(*run.index, run.db, run.inputs->options.encoding, run.options->end,
                        last_commit, lives))
    return ChangeResult::failed;
  if (const TableLife* life = life_named(lives, run.options->table)) {
    if (def) *def = life->entry.table;
    return ChangeResult::ok;
  }
  // The error names the tables at the start and at the end.
  std::vector<std::string> names;
  if (!known_tables(run, 0, names) || !known_tables(run, last_commit, names))
    return ChangeResult::failed;
  tables.clear();
  for (const std::string& name : names) {
    if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(name);
  }
  return ChangeResult::unknown_table;
}

}  // namespace walscope::changes_internal
