// One row of the schema table: an object's kind, name, table, root page and
// the SQL that created it, as UTF-8 whatever the database's encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/record/values.h"
#include "io/database_header.h"

namespace walscope {

struct SchemaObject {
  std::string type;  // "table", "index", "view", "trigger" (as stored)
  std::string name;
  std::string table;  // tbl_name
  int64_t root_page = 0;
  std::string sql;
  bool sql_null = true;  // no SQL: an index the database made for a constraint
  // Every one of the five values was there, of its kind and complete.
  bool well_formed = false;
};

// From the record's values in order: type, name, tbl_name, rootpage, sql.
// A missing value reads as empty text (or 0, or null SQL); a number where
// text belongs reads as its text; a blob as text in the encoding.
SchemaObject schema_object_from_record(const std::vector<RecordValue>& values,
                                       TextEncoding encoding);

}  // namespace walscope
