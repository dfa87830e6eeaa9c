/*
 * Lays decoded records out by their table or index definition, so that values, names and keys line
 * up by position. For a parsed table a row has one value per column, with gaps filled from
 * defaults, nulls or the rowid; otherwise the record's values are kept in order under names like
 * c1. Index entries go through one mapping from entry position to table column, which both their
 * names and their values rely on. A key is picked out of a row that has already been built.
 */
#include "decode/schema/table_row.h"

#include <algorithm>

#include "decode/record/text_encoding.h"
#include "decode/schema/affinity.h"

namespace walscope {
namespace {

// Callers reuse row values, so whatever an earlier record left in these fields has to be cleared.
void set_null(RowValue& v) {
  v.kind = ValueKind::null;
  v.serial_type = 0;
  v.integer = 0;
  v.real = 0;
  v.bytes.clear();
  v.complete = true;
  v.is_default = false;
  v.generated = false;
}

void set_default(const ColumnDef& column, TextEncoding encoding, RowValue& v) {
  // With no default, or one whose value is not known, the column reads as null and is not marked
  // as a default.
  if (!column.default_is_literal) {
    set_null(v);
    return;
  }
  v = column.default_value;
  if (v.kind == ValueKind::text) {
    // Defaults are kept in UTF-8, but the row's text is in the given encoding. The serial type
    // depends on the byte length, so it is worked out again: abc takes 3 bytes in UTF-8 and 6 in
    // UTF-16.
    v.bytes = utf8_to_text(v.bytes, encoding);
    v.serial_type = serial_type_of(v);
  }
  v.is_default = true;
}

void fill_column(const ColumnDef& column, const std::vector<RecordValue>& record,
                 TextEncoding encoding, RowValue& v) {
  // Tested first because a virtual column's record index is -1, which as size_t would look like a
  // value missing from a short record and bring in the default.
  if (column.is_virtual) {
    set_null(v);
    v.generated = true;
    return;
  }
  auto at = static_cast<size_t>(column.record_index);
  // SQLite does not rewrite old rows when a column is added, so a record may be short: with 2
  // values, record index 2 takes the default.
  if (at >= record.size()) {
    set_default(column, encoding, v);
    return;
  }
  assign_row_value(record[at], v);
  // SQLite may store a whole number in a REAL column as an integer, so 5.0 can arrive as 5.
  if (column.affinity == Affinity::real) integer_as_real(v);
}

std::string positional_name(size_t i) {
  std::string name(1, 'c');
  name += std::to_string(i + 1);
  return name;
}

// An empty collation means BINARY, so a column without one matches a column that names it. Setting
// bit 0x20 makes ASCII letters compare without case.
bool same_collation(std::string_view a, std::string_view b) {
  if (a.empty()) a = "BINARY";
  if (b.empty()) b = "BINARY";
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

}  // namespace

std::vector<int> index_entry_columns(const IndexDef& index, const TableDef& table) {
  std::vector<int> columns;
  std::vector<const std::string*> collations;
  for (const IndexedColumn& c : index.columns) {
    // -1 marks a position with no known table column: an expression, an unparsed table or a name
    // not found.
    int column = c.is_expression || !table.parsed ? -1 : find_column(table, c.name);
    columns.push_back(column);
    // The index's own COLLATE wins over the column's. The second test also keeps -1 from being
    // used as a subscript below.
    bool own = !c.collation.empty() || column < 0;
    collations.push_back(own ? &c.collation
                             : &table.columns[static_cast<size_t>(column)].collation);
  }
  if (!table.parsed || !table.without_rowid) return columns;
  // Fixed before the loop because columns grows there while collations does not; a live size would
  // read past its end.
  size_t indexed = columns.size();
  for (int k : table.primary_key) {
    const std::string& key_collation = table.columns[static_cast<size_t>(k)].key_collation;
    // A key column is left out only if already indexed under the same collation. With key (a, b),
    // an index on b gives b, a; if it indexes b under another collation, the result is b, a, b.
    bool already = false;
    for (size_t i = 0; i < indexed; ++i)
      already |= columns[i] == k && same_collation(*collations[i], key_collation);
    if (!already) columns.push_back(k);
  }
  return columns;
}

void build_row(const TableDef& table, const std::vector<RecordValue>& record, int64_t rowid,
               TextEncoding encoding, std::vector<RowValue>& row) {
  if (!table.parsed) {
    row.resize(record.size());
    for (size_t i = 0; i < record.size(); ++i) assign_row_value(record[i], row[i]);
    return;
  }
  row.resize(table.columns.size());
  for (size_t i = 0; i < table.columns.size(); ++i) {
    fill_column(table.columns[i], record, encoding, row[i]);
  }
  // SQLite keeps the rowid outside the record and stores null in its alias column, so this must
  // overwrite what the loop filled in.
  if (table.rowid_alias >= 0) {
    RowValue& alias = row[static_cast<size_t>(table.rowid_alias)];
    set_null(alias);
    alias.kind = ValueKind::integer;
    alias.integer = rowid;
    alias.serial_type = serial_type_of(alias);
  }
}

void row_key(const TableDef& table, const std::vector<RowValue>& row, std::vector<RowValue>& key) {
  key.clear();
  if (!table.parsed || !table.without_rowid) return;
  for (int k : table.primary_key) {
    // Subscripts are table column positions, so the row must come from build_row; a shorter row
    // gives a shorter key.
    if (static_cast<size_t>(k) < row.size()) key.push_back(row[static_cast<size_t>(k)]);
  }
}

std::vector<std::string> column_names(const TableDef& table, size_t value_count) {
  std::vector<std::string> names;
  if (table.parsed) {
    for (const ColumnDef& column : table.columns) names.push_back(column.name);
    return names;
  }
  for (size_t i = 0; i < value_count; ++i) names.push_back(positional_name(i));
  return names;
}

std::vector<std::string> index_entry_names(const IndexDef& index, const TableDef& table,
                                           size_t value_count) {
  std::vector<std::string> names;
  if (index.parsed) {
    for (const IndexedColumn& c : index.columns) names.push_back(c.name);
    if (table.parsed && !table.without_rowid) names.push_back("rowid");
    if (table.parsed && table.without_rowid) {
      std::vector<int> columns = index_entry_columns(index, table);
      // Starts past the indexed terms. The positions added there come from the primary key, so
      // none is -1.
      for (size_t i = index.columns.size(); i < columns.size(); ++i)
        names.push_back(table.columns[static_cast<size_t>(columns[i])].name);
    }
  }
  // The result always has value_count names. An index on a in a rowid table, with 3 values, gives
  // a, rowid, c3.
  names.resize(std::min(names.size(), value_count));
  for (size_t i = names.size(); i < value_count; ++i) names.push_back(positional_name(i));
  return names;
}

void build_index_entry(const IndexDef& index, const TableDef& table,
                       const std::vector<RecordValue>& record, std::vector<RowValue>& entry) {
  std::vector<int> columns = index.parsed ? index_entry_columns(index, table) : std::vector<int>{};
  entry.resize(record.size());
  for (size_t i = 0; i < record.size(); ++i) {
    assign_row_value(record[i], entry[i]);
    // Positions past the mapping, such as a trailing rowid, keep the value as read.
    if (i < columns.size() && columns[i] >= 0 &&
        table.columns[static_cast<size_t>(columns[i])].affinity == Affinity::real)
      integer_as_real(entry[i]);
  }
}

void fuzz_sql_schema(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  for (const SqlToken& token : tokenize_sql(sql)) (void)token_value(token);
  TableDef table = parse_create_table(sql);
  IndexDef index = parse_create_index(sql);
  // Records shorter and longer than the table, over what was read.
  std::vector<RecordValue> record;
  std::vector<RowValue> row;
  // With 4 stored columns the records hold 0, 2 and 5 values, reaching the default path as well as
  // surplus values.
  for (size_t count : {size_t{0}, table.stored_columns / 2, table.stored_columns + 1}) {
    record.assign(count, RecordValue{});
    for (size_t i = 0; i < count; ++i) {
      record[i].kind = i % 2 ? ValueKind::integer : ValueKind::text;
      record[i].bytes = sql.substr(0, i);
      record[i].integer = static_cast<int64_t>(i);
    }
    for (TextEncoding encoding : {TextEncoding::utf8, TextEncoding::utf16le, TextEncoding::utf16be})
      build_row(table, record, 1, encoding, row);
    std::vector<RowValue> key;
    row_key(table, row, key);
    (void)column_names(table, count);
    (void)index_entry_names(index, table, count);
    // Reuses row as its output, so it has to follow row_key, which reads the table row.
    build_index_entry(index, table, record, row);
  }
}

}  // namespace walscope
