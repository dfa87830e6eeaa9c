// Rows against their indexes and declared columns: each index's entries as
// the engine builds them from the rows, compared as a multiset hash per
// index (memory per index, not per row), the rows named in a second pass
// only when the hashes differ; NOT NULL and STRICT types row by row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/integrity/finding.h"
#include "analysis/integrity/order.h"
#include "decode/record/row_value.h"
#include "decode/schema/database_schema.h"
#include "decode/state/snapshot.h"

namespace walscope {

// A multiset of entries: their count and two sums of their hashes.
struct EntrySums {
  int64_t count = 0;
  uint64_t sum = 0;
  uint64_t mix = 0;
};

struct IndexPlan {
  int entry = -1;            // the index's schema entry
  int table = -1;            // its table's
  IndexDef def;              // as written, or the constraint the engine made it for
  std::vector<int> columns;  // per entry value: the table column, -1 the rowid
  size_t indexed = 0;        // values from the indexed columns; the key or rowid follow
  std::vector<KeyColumn> order;
  bool order_checked = false;
  bool cross_checked = false;  // entries rebuilt from rows and compared
  bool counted_only = false;   // entries not rebuilt (an expression's), only counted
  EntrySums from_rows;
  EntrySums from_entries;
  bool rows_unknown = false;  // a row's value for it is not known
};

// The order a b-tree's entries keep: an index's, or a WITHOUT ROWID
// table's key.
struct TreeOrder {
  std::vector<KeyColumn> order;
  size_t count = SIZE_MAX;
  size_t unique = 0;
  bool checked = true;
};

// Plans for every index whose table is known; what is not checked is added
// to `notes` once.
std::vector<IndexPlan> plan_indexes(const DatabaseSchema& schema, uint32_t schema_format,
                                    std::vector<std::string>& notes);

TreeOrder index_tree_order(const IndexPlan& plan);
TreeOrder key_tree_order(const TableDef& table, uint32_t schema_format);

// One row of `table` (entry `table_entry`): its NOT NULL and STRICT
// columns checked, and its entry of each of the table's plans added.
struct RowPlace {
  uint32_t page = 0;
  int cell = -1;
  int64_t rowid = 0;
};
void take_row(const TableDef& table, int table_entry, const std::vector<RecordValue>& record,
              const RowPlace& place, TextEncoding encoding, std::vector<IndexPlan>& plans,
              std::vector<RowValue>& row, const IntegritySink& sink);

void take_index_entry(const std::vector<RecordValue>& entry, TextEncoding encoding,
                      IndexPlan& plan);

// For a plan whose sums differ: the rows and entries that differ named,
// from a second pass over both trees. False when memory ran out.
bool name_differences(const Snapshot& snapshot, const DatabaseSchema& schema, const IndexPlan& plan,
                      const IntegritySink& sink);

// A finding about a row of `table`.
IntegrityFinding row_finding(IntegrityKind kind, const std::string& table, int table_order,
                             std::string detail);

// A WITHOUT ROWID key as a JSON array, text as UTF-8.
std::string key_text(const std::vector<RowValue>& key, TextEncoding encoding);

}  // namespace walscope
