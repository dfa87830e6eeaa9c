// How a table's columns moved between two of its definitions: matched by
// name, the way the engine resolves them, with a rename recognised where
// ALTER TABLE RENAME COLUMN leaves one (the same place, the same definition
// under another name). Rows compare column by column through this map, so
// a column added, dropped or renamed is a change of the schema, never of
// the rows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decode/record/row_value.h"
#include "decode/schema/database_schema.h"
#include "decode/schema/sql_schema.h"
#include "io/database_header.h"

namespace walscope {

struct ColumnDiff {
  bool known = false;  // both definitions were read; else rows compare by position
  std::vector<std::string> added;
  std::vector<std::string> dropped;
  std::vector<std::pair<std::string, std::string>> renamed;  // old name, new name
  std::vector<int> old_of_new;  // for each new column, the old one it continues; -1: added
};

ColumnDiff diff_columns(const TableDef& before, const TableDef& after);

// Whether the diff names any column.
bool columns_moved(const ColumnDiff& diff);

// `old_row` (built with the old definition) in the new definition's columns:
// a column it continues keeps its value, an added one reads as the new
// definition gives it to a record that lacks it (its default, marked).
std::vector<RowValue> old_row_in_new_columns(const ColumnDiff& diff, const TableDef& after,
                                             const std::vector<RowValue>& old_row, int64_t rowid,
                                             TextEncoding encoding);

// Whether `after`, at the schema-table row `before` held in an earlier
// state, is the same object: the engine gives a dropped object's row to the
// next one created, so the row alone does not say. Of the same kind, it is
// the same under the same name (an alter); under another name a table only
// when its columns are all as they were (a rename changes nothing else), an
// index only on the same root page (the index of a renamed constraint).
bool continues_object(const SchemaEntry& before, const SchemaEntry& after);

}  // namespace walscope
