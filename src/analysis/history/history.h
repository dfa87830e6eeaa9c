// Every version of one row: the database file's, each applied transaction's
// change to it, and the versions in frames the applied history does not reach.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/history/changes.h"
#include "analysis/history/history_key.h"
#include "decode/log/inputs.h"
#include "decode/record/row_value.h"

namespace walscope {

struct RowVersion {
  int frame = 0;         // 0: the database file
  int commit_frame = 0;  // 0: outside applied transactions
  const char* state = "applied";
  bool has_op = false;
  ChangeOp op = ChangeOp::insert;
  bool deleted = false;
  std::vector<RowValue> values;  // declared column order
  TextEncoding encoding = TextEncoding::utf8;
};

struct HistoryTarget {
  std::string table;  // as the schema names it
  bool by_rowid = true;
  int64_t rowid = 0;
  std::vector<RowValue> key;  // in the database's encoding, the key columns' affinities applied
  std::vector<std::string> columns;
  TextEncoding encoding = TextEncoding::utf8;
};

enum class HistoryResult : uint8_t { ok, failed, unknown_table, bad_key };

// One row's history asked for: `target` is filled before the first
// version; pages damage made unreadable in its table's applied history go
// to `unreadable`; `result` and `error` say how it ended (`error` naming
// the tables for unknown_table, what is wrong for bad_key).
struct HistoryRequest {
  HistoryQuery query;
  HistoryTarget target;
  std::function<void(const RowVersion&)> version;
  UnreadableSink unreadable;
  HistoryResult result = HistoryResult::ok;
  std::string error;
};

// Several rows' histories from one pass over the log's applied history:
// for each, the database file's version and each applied transaction that
// changed the row, then the versions in frames the applied history does not
// reach. False when memory ran out (reported).
bool find_histories(Inputs& inputs, int end, std::vector<HistoryRequest>& requests);

}  // namespace walscope
