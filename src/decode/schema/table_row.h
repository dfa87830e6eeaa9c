// A table's rows and an index's entries from their records: values in the
// order they are shown, with the rowid alias, the column order of WITHOUT
// ROWID tables, defaults for columns added later, virtual generated columns
// and REAL affinity applied. Pure: no file access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/record/row_value.h"
#include "decode/record/values.h"
#include "decode/schema/sql_schema.h"
#include "io/database_header.h"

namespace walscope {

// The row in declared column order. The alias column holds `rowid` (ignored
// for WITHOUT ROWID tables); a virtual generated column is null with
// generated set; a column the record lacks takes its literal default
// (is_default set), else null. Values past the table's columns are not
// shown, as the engine does not read them. When the table is not parsed the
// values are as stored, in record order. Text stays in the database's
// `encoding`; defaults are converted to it. Elements of `row` are reused.
void build_row(const TableDef& table, const std::vector<RecordValue>& record, int64_t rowid,
               TextEncoding encoding, std::vector<RowValue>& row);

// The primary-key values of a WITHOUT ROWID row built by build_row, in key
// order; empty for other tables.
void row_key(const TableDef& table, const std::vector<RowValue>& row, std::vector<RowValue>& key);

// The column names, or c1, c2, ... for `value_count` values when unknown.
std::vector<std::string> column_names(const TableDef& table, size_t value_count);

// `value_count` names for an index's entries: the indexed columns, then
// "rowid" for an index on a rowid table, or the table's key columns not
// already indexed for a WITHOUT ROWID table; c1, c2, ... where unknown.
std::vector<std::string> index_entry_names(const IndexDef& index, const TableDef& table,
                                           size_t value_count);

// Per entry position: the table column it holds, -1 for the rowid, an
// expression or a position not known. A WITHOUT ROWID table's key column
// is left out only when the index holds it with the key's own collation.
std::vector<int> index_entry_columns(const IndexDef& index, const TableDef& table);

// An index entry in record order, a REAL column's integer read as a real.
void build_index_entry(const IndexDef& index, const TableDef& table,
                       const std::vector<RecordValue>& record, std::vector<RowValue>& entry);

// For a fuzzer: the tokenizer and both parsers on arbitrary bytes, then rows
// and index entries built from small records with what was read.
void fuzz_sql_schema(const uint8_t* data, size_t size);

}  // namespace walscope
