#include "decode/schema/schema_diff.h"

#include "decode/schema/sql_tokens.h"
#include "decode/schema/table_row.h"

namespace walscope {
namespace {

bool same_value(const RowValue& a, const RowValue& b) {
  return a.kind == b.kind && a.integer == b.integer && a.real == b.real && a.bytes == b.bytes;
}

// Everything but the name: a renamed column keeps all of it.
bool same_definition(const ColumnDef& a, const ColumnDef& b) {
  return a.declared_type == b.declared_type && a.primary_key == b.primary_key &&
         a.collation == b.collation && a.has_default == b.has_default &&
         a.default_is_literal == b.default_is_literal &&
         (!a.default_is_literal || same_value(a.default_value, b.default_value)) &&
         a.generated == b.generated && a.is_virtual == b.is_virtual;
}

// The first unmatched old column strictly between old columns `low` and
// `high` with the same definition as `column`, -1 if none. Neither adding
// nor dropping a column moves the others, so a new name between two
// matched columns can only continue an old column between them.
int rename_source(const TableDef& before, const std::vector<bool>& taken, int low, int high,
                  const ColumnDef& column) {
  for (int i = low + 1; i < high; ++i) {
    if (!taken[static_cast<size_t>(i)] &&
        same_definition(before.columns[static_cast<size_t>(i)], column))
      return i;
  }
  return -1;
}

// The old column matched by name by the nearest new column at or after
// `from`, or the old column count when none is.
int next_matched(const std::vector<int>& by_name, size_t from, int old_count) {
  for (size_t j = from; j < by_name.size(); ++j) {
    if (by_name[j] >= 0) return by_name[j];
  }
  return old_count;
}

bool same_columns(const TableDef& a, const TableDef& b) {
  if (!a.parsed || !b.parsed || a.columns.size() != b.columns.size() ||
      a.without_rowid != b.without_rowid)
    return false;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    if (a.columns[i].name != b.columns[i].name || !same_definition(a.columns[i], b.columns[i]))
      return false;
  }
  return true;
}

}  // namespace

ColumnDiff diff_columns(const TableDef& before, const TableDef& after) {
  ColumnDiff diff;
  if (!before.parsed || !after.parsed) return diff;
  diff.known = true;
  int old_count = static_cast<int>(before.columns.size());
  std::vector<bool> taken(before.columns.size(), false);
  std::vector<int> by_name;
  for (const ColumnDef& column : after.columns) {
    int i = find_column(before, column.name);
    if (i >= 0 && taken[static_cast<size_t>(i)]) i = -1;
    if (i >= 0) taken[static_cast<size_t>(i)] = true;
    by_name.push_back(i);
  }
  int low = -1;
  for (size_t j = 0; j < after.columns.size(); ++j) {
    int i = by_name[j];
    if (i < 0) {
      i = rename_source(before, taken, low, next_matched(by_name, j + 1, old_count),
                        after.columns[j]);
      if (i >= 0) {
        taken[static_cast<size_t>(i)] = true;
        diff.renamed.emplace_back(before.columns[static_cast<size_t>(i)].name,
                                  after.columns[j].name);
      } else {
        diff.added.push_back(after.columns[j].name);
      }
    } else if (before.columns[static_cast<size_t>(i)].name != after.columns[j].name) {
      // Only the letters' case differs: the same name to the engine, shown as a rename.
      diff.renamed.emplace_back(before.columns[static_cast<size_t>(i)].name, after.columns[j].name);
    }
    if (i >= 0) low = i;
    diff.old_of_new.push_back(i);
  }
  for (size_t i = 0; i < before.columns.size(); ++i) {
    if (!taken[i]) diff.dropped.push_back(before.columns[i].name);
  }
  return diff;
}

bool columns_moved(const ColumnDiff& diff) {
  return !diff.added.empty() || !diff.dropped.empty() || !diff.renamed.empty();
}

bool continues_object(const SchemaEntry& before, const SchemaEntry& after) {
  if (before.object.type != after.object.type) return false;
  if (same_name(before.object.name, after.object.name)) return true;
  if (before.kind == ObjectKind::table) return same_columns(before.table, after.table);
  return before.kind == ObjectKind::index && before.object.root_page == after.object.root_page;
}

std::vector<RowValue> old_row_in_new_columns(const ColumnDiff& diff, const TableDef& after,
                                             const std::vector<RowValue>& old_row, int64_t rowid,
                                             TextEncoding encoding) {
  std::vector<RowValue> row;
  build_row(after, {}, rowid, encoding, row);  // what a record without any value reads as
  for (size_t j = 0; j < row.size() && j < diff.old_of_new.size(); ++j) {
    int i = diff.old_of_new[j];
    bool alias = static_cast<int>(j) == after.rowid_alias && !after.without_rowid;
    if (i >= 0 && static_cast<size_t>(i) < old_row.size() && !alias)
      row[j] = old_row[static_cast<size_t>(i)];
  }
  return row;
}

}  // namespace walscope
