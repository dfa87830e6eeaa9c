// The CREATE TABLE and CREATE INDEX texts of the schema, read by a small
// tokenizer: column names, declared types and affinities, the primary key,
// literal defaults and generated columns. Text the tokenizer cannot read
// gives parsed = false, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decode/record/row_value.h"
#include "decode/schema/sql_tokens.h"

namespace walscope {

// The first rule that matches, case-insensitively: contains INT: integer;
// CHAR, CLOB or TEXT: text; BLOB or no type: blob; REAL, FLOA or DOUB: real;
// otherwise numeric.
Affinity affinity_of_type(std::string_view declared_type);

struct ColumnDef {
  std::string name;
  std::string declared_type;  // as written (one quoted name: its value); empty for none
  Affinity affinity = Affinity::blob;
  bool primary_key = false;         // part of the table's primary key
  bool not_null = false;            // NOT NULL
  std::string collation;            // COLLATE of the column; empty: none (binary)
  std::string key_collation;        // the one the primary key uses for it
  bool has_default = false;         // a DEFAULT clause of any form
  bool default_is_literal = false;  // ... one whose value is known: default_value
  // The literal default with the column's affinity applied; text in UTF-8.
  RowValue default_value;
  bool generated = false;   // GENERATED ALWAYS AS (...) or AS (...)
  bool is_virtual = false;  // generated and not STORED: no value in the record
  int record_index = -1;    // position of its value in a record; -1 for virtual columns
};

struct IndexedColumn {
  std::string name;  // the column name, or an expression's source text
  bool is_expression = false;
  std::string collation;  // a COLLATE after it; empty: none
  bool desc = false;      // DESC: entries descend in this column
};

struct TableDef {
  bool parsed = false;      // false: damaged text, or a form whose columns are unknown
  bool is_virtual = false;  // CREATE VIRTUAL TABLE (parsed stays false)
  std::string name;
  std::vector<ColumnDef> columns;
  bool without_rowid = false;
  bool strict = false;
  int rowid_alias = -1;          // column holding the rowid, -1 if none
  std::vector<int> primary_key;  // column indexes in key order
  size_t stored_columns = 0;     // values a full record holds
  bool has_check = false;        // a CHECK constraint
  // The PRIMARY KEY and UNIQUE constraints in the order written (column
  // constraints as their column comes), each its columns; the engine makes
  // an index for each in this order.
  std::vector<std::vector<IndexedColumn>> keys;
  int primary_key_at = -1;  // the primary key's place in `keys`, -1 if none
};

TableDef parse_create_table(std::string_view sql);

// The column of that name (ASCII letters compared without case), or -1.
int find_column(const TableDef& table, std::string_view name);

struct IndexDef {
  bool parsed = false;
  std::string name;
  std::string table;
  bool unique = false;
  bool partial = false;  // has a WHERE clause
  std::vector<IndexedColumn> columns;
};

IndexDef parse_create_index(std::string_view sql);

}  // namespace walscope
