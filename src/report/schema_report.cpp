// schema: each object of the schema, as text, JSON Lines or CSV.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "decode/schema/database_schema.h"
#include "decode/schema/table_row.h"
#include "decode/state/end_state.h"
#include "decode/tree/btree_walk.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"
#include "report/csv.h"
#include "report/table_report.h"
#include "report/table_word.h"
#include "report/text_table.h"
#include "report/value_text.h"

namespace walscope {
namespace {

// ---- schema

std::string join_names(const std::vector<std::string>& names, const char* between) {
  // The separator goes before each name except the first, so {"a", "b"} with ", " gives "a, b" and
  // an empty list gives an empty string.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? between : "") + names[i];
  return out;
}

// The guard for column and key output below: where it is false, e.table is not used, and JSON
// gives null, CSV an empty cell and text a placeholder. It is false for objects that are not
// tables and for tables whose definition did not parse.
bool has_columns(const SchemaEntry& e) {
  return e.kind == ObjectKind::table && e.table.parsed;
}

// Names come in declaration order, the order that primary_key indexes in key_names count by.
std::vector<std::string> declared_names(const TableDef& table) {
  std::vector<std::string> names;
  for (const ColumnDef& column : table.columns) names.push_back(column.name);
  return names;
}

// Maps the indexes in primary_key to column names, in key order: with columns a, b, c and
// primary_key {2, 0} the result is c, a.
std::vector<std::string> key_names(const TableDef& table) {
  std::vector<std::string> names;
  for (int i : table.primary_key) {
    // The sign is tested before the cast, since a negative int would turn into a huge size_t. An
    // index outside the columns is skipped, so the result can be shorter than the key.
    if (i >= 0 && static_cast<size_t>(i) < table.columns.size())
      names.push_back(table.columns[static_cast<size_t>(i)].name);
  }
  return names;
}

// Builds the array as a string for the CSV cells, where a plain join would leave a name holding a
// comma ambiguous. An empty list gives "[]", which differs from the empty cell of an object
// without columns.
std::string json_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, names[i]);
  }
  return out + "]";
}

using JSchema = JsonOf<SchemaEntry>;
// The predicate given to or_null decides between a value and null. "sql" goes by the sql_null flag
// and not by the text being empty, so an empty statement and a null one stay apart.
constexpr JSchema::Field kSchemaJsonFields[] = {
    JSchema::string("kind", [](auto& e) -> std::string_view { return e.object.type; }),
    JSchema::string("name", [](auto& e) -> std::string_view { return e.object.name; }),
    JSchema::string("table", [](auto& e) -> std::string_view { return e.object.table; }),
    JSchema::integer("root_page", [](auto& e) -> int64_t { return e.object.root_page; }),
    or_null(JSchema::string("sql", [](auto& e) -> std::string_view { return e.object.sql; }),
            [](auto& e) { return !e.object.sql_null; }),
    or_null(
        JSchema::nested("columns", [](JsonOut& out,
                                      auto& e) { json_put_strings(out, declared_names(e.table)); }),
        has_columns),
    // "rowid", or the key columns of a WITHOUT ROWID table; null where there
    // is none or it is unknown.
    or_null(JSchema::nested("key",
                            [](JsonOut& out, auto& e) {
                              if (e.table.without_rowid)
                                return json_put_strings(out, key_names(e.table));
                              json_put_string(out, "rowid");
                            }),
            has_columns),
};
constexpr JsonObject<SchemaEntry> kSchemaJson{"schema_object", kSchemaJsonFields};

void print_schema_json(const SchemaEntry& e) {
  json_line<kSchemaJson>(e);
}

// Header and rows are written cell by cell with nothing to tie them together, so a new field needs
// a name in the header list and a cell at the same position in both branches below.
void print_schema_csv(const DatabaseSchema& schema) {
  CsvRow row;
  for (const char* name : {"kind", "name", "table", "root_page", "sql", "columns", "key"})
    csv_text(row, name);
  csv_end(row);
  for (const SchemaEntry& e : schema.entries) {
    csv_text(row, e.object.type);
    csv_text(row, e.object.name);
    csv_text(row, e.object.table);
    csv_int(row, e.object.root_page);
    // CSV has no null, so a null statement becomes an empty cell.
    if (e.object.sql_null) {
      csv_empty(row);
    } else {
      csv_text(row, e.object.sql);
    }
    if (has_columns(e)) {
      csv_text(row, json_name_list(declared_names(e.table)));
      // A rowid table gets the bare word, a WITHOUT ROWID table an array such as ["a","b"], so the
      // brackets tell a key column named rowid from the rowid itself.
      csv_text(row, e.table.without_rowid ? json_name_list(key_names(e.table)) : "rowid");
    } else {
      // Two empty cells, for columns and key, keep the row at the header's seven cells.
      csv_empty(row);
      csv_empty(row);
    }
    csv_end(row);
  }
}

// Gives "-" without known columns, "rowid" for a rowid table, else the key columns in parentheses,
// as in "(a, b)". The order of the tests matters: without_rowid is read only once has_columns
// holds.
std::string key_text(const SchemaEntry& e) {
  if (!has_columns(e)) return "-";
  if (!e.table.without_rowid) return "rowid";
  std::string text(1, '(');
  text += shown(join_names(key_names(e.table), ", "));
  return text += ')';
}

// Tells two kinds of absence apart: "unknown" is a table whose definition did not parse, "-" an
// object that is not a table.
std::string columns_text(const SchemaEntry& e) {
  if (has_columns(e)) return shown(join_names(declared_names(e.table), ", "));
  return e.kind == ObjectKind::table ? "unknown" : "-";
}

void print_schema_text(const DatabaseSchema& schema) {
  std::vector<std::vector<Column>> rows;
  rows.push_back({text_column("Kind"),
                  text_column("Name"),
                  text_column("Table"),
                  {"Root", true},
                  text_column("Key"),
                  text_column("Columns")});
  for (const SchemaEntry& e : schema.entries) {
    // The cells must keep the header's order, because print_table matches them to widths by
    // position alone.
    rows.push_back({text_column(shown(e.object.type)), text_column(shown(e.object.name)),
                    text_column(shown(e.object.table)), number_column(e.object.root_page),
                    text_column(key_text(e)), text_column(columns_text(e))});
  }
  print_table(rows);
}

// Passes true to open_view so that damage and missing pages met while reading the schema are
// reported before the objects. When it returns false, the message and c.result are already set and
// nothing is printed here. With no entries, JSON prints no object lines, while CSV and text still
// print their header.
void report_schema(Context& c) {
  if (!open_view(c, true)) return;
  switch (report_format(c.inputs.options)) {
    case ReportFormat::json:
      for (const SchemaEntry& e : c.schema.entries) print_schema_json(e);
      break;
    case ReportFormat::csv:
      print_schema_csv(c.schema);
      break;
    case ReportFormat::text:
      print_schema_text(c.schema);
      break;
  }
}

}  // namespace

// The lambda is needed because report_schema is overloaded: its Context argument picks the
// function above, not this one again.
Outcome report_schema(Inputs& inputs, const char* program) {
  return run_table_word(inputs, program, "schema", [](Context& c) { report_schema(c); });
}

}  // namespace walscope
