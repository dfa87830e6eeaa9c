// What each transaction changed: the rows it inserted, updated and deleted
// and the schema objects it created, dropped or altered, found by comparing
// the snapshot after its commit with the one before it. Only the pages the
// transaction wrote are read beyond the interior pages of the tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "decode/log/inputs.h"
#include "decode/record/row_value.h"
#include "decode/schema/database_schema.h"
#include "decode/state/snapshot.h"

namespace walscope {

enum class ChangeOp : uint8_t { insert, update, remove };
const char* change_op_name(ChangeOp op);  // "insert", "update", "delete"

struct RowChange {
  const SchemaEntry* table = nullptr;  // the new side's, or the old one's for a delete
  ChangeOp op = ChangeOp::insert;
  int64_t rowid = 0;                         // rowid tables
  std::vector<RowValue> key;                 // WITHOUT ROWID tables: the primary key in key order
  std::vector<RowValue> old_row;             // declared column order; empty for an insert
  std::vector<RowValue> new_row;             // empty for a delete
  std::vector<std::string> columns;          // names of the row's columns
  std::vector<std::string> changed_columns;  // updates only
  uint32_t page = 0;  // the page the row was read from (the new side's, else the old)
  int frame = 0;      // that page's frame, 0 for the database file
};

struct SchemaChange {
  std::string kind;  // "table", "index", "view", "trigger"
  std::string name;
  std::string old_name;  // an alter's name before, else empty
  ChangeOp op = ChangeOp::insert;
  bool has_old_sql = false;
  std::string old_sql;
  bool has_new_sql = false;
  std::string new_sql;
  // A table's alter whose both definitions were read: its columns' moves.
  bool has_columns = false;
  std::vector<std::string> added_columns;
  std::vector<std::string> dropped_columns;
  std::vector<std::pair<std::string, std::string>> renamed_columns;  // old, new
};

// One compared transaction: applied (commit_frame K, frames first..K) or
// the uncommitted tail (commit_frame 0, frames first..last).
struct TransactionRange {
  int commit_frame = 0;
  int first_frame = 0;
  int last_frame = 0;
  bool uncommitted = false;
};

// A page of the schema table or of a table's tree that a state holds but
// that cannot be read as its tree needs (damage, a loop, a page of another
// kind): what lies there is unknown in that state, and no change is
// inferred from it.
struct UnreadablePage {
  uint32_t page = 0;
  bool schema_table = false;
  std::string table;   // the table whose tree it is in; empty for the schema table
  std::string detail;  // what is wrong, and in which of the two states
};

using UnreadableSink = std::function<void(const TransactionRange&, const UnreadablePage&)>;

struct ChangeSink {
  std::function<void(const TransactionRange&, const SchemaChange&)> schema;
  std::function<void(const TransactionRange&, const RowChange&)> row;
  // Written pages whose state before the transaction is unknown; called only
  // when there are some.
  std::function<void(const TransactionRange&, const std::vector<uint32_t>&)> unknown;
  UnreadableSink unreadable;  // optional
  // Set before the first call: the text encoding of the values.
  TextEncoding encoding = TextEncoding::utf8;
};

struct ChangeOptions {
  int end = -1;                  // --end, -1 for the whole log
  const char* table = nullptr;   // changes=TABLE: only this table's rows and schema changes
  bool with_tail = true;         // compare the uncommitted tail too
  bool by_schema_rowid = false;  // only the tables of these schema-table rows, whatever their names
  std::vector<int64_t> schema_rowids;
  // By schema-table row: of that table (a rowid table on both sides), only
  // the rows of these rowids, sorted, are compared; the rest are not wanted.
  std::unordered_map<int64_t, std::vector<int64_t>> rowids_wanted;
};

enum class ChangeResult : uint8_t { ok, failed, unknown_table };

// Every applied transaction in log order, then the uncommitted tail. For
// unknown_table, `tables` names the tables of the last snapshot.
ChangeResult find_changes(Inputs& inputs, const ChangeOptions& options, ChangeSink& sink,
                          std::vector<std::string>& tables);

// The uncommitted tail after applied commit `commit`, with --end `end`
// (-1 for the whole log): empty when last_frame < first_frame.
TransactionRange uncommitted_tail(const FrameIndex& index, int end, int commit);

// The state the tail would leave had it committed, over `applied` (which
// must outlive it). False when memory ran out.
bool tail_snapshot(const FrameIndex& index, const Snapshot& applied, const TransactionRange& tail,
                   Snapshot& out);

// For changes=TABLE: ok when the table exists in some state the run reads
// (the database file, an applied commit up to --end, the uncommitted tail),
// with `def` its definition in the state --end leaves, else the database
// file, else the latest holding it.
ChangeResult check_change_table(Inputs& inputs, const ChangeOptions& options,
                                std::vector<std::string>& tables, TableDef& def);

}  // namespace walscope
