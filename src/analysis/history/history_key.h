// The key history=TABLE:KEY names: a rowid, or a WITHOUT ROWID table's key
// values as a JSON array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/record/row_value.h"

namespace walscope {

struct HistoryQuery {
  std::string table;
  bool by_rowid = false;
  int64_t rowid = 0;
  std::vector<RowValue> key;  // a WITHOUT ROWID table's key values; text in UTF-8
};

// TABLE:KEY: a rowid after the last ':' when that reads as a signed 64-bit
// integer, else a JSON array of key values after the first ":[". False with
// `error` saying what is wrong.
bool parse_history_query(const char* text, HistoryQuery& query, std::string& error);

}  // namespace walscope
