// The tables of every state a history reads (the database file's, each
// applied commit's up to --end, the uncommitted tail's), each followed from
// the transaction that created it to the one that dropped it, through its
// renames and alters. A schema-table row alone is no table: the engine gives
// a dropped table's row to the next object created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decode/log/frame_index.h"
#include "decode/record/text_encoding.h"
#include "decode/schema/database_schema.h"
#include "decode/state/snapshot.h"

namespace walscope {

struct TableLife {
  int64_t schema_rowid = 0;
  int created = 0;  // the first frame of the transaction that created it; 0: the database file's
  int dropped = 0;  // the commit frame of the applied transaction that dropped it; 0: none did
  std::vector<std::string> names;  // every name it had, the first first
  // As the state --end leaves it, else as the database file holds it, else
  // as the latest applied state (or the uncommitted tail) holding it.
  SchemaEntry entry;
  TextEncoding encoding = TextEncoding::utf8;
  bool at_start = false;
  bool at_end = false;
  bool in_applied = false;
  SchemaEntry last;  // as last seen
};

struct TableLives {
  std::vector<TableLife> lives;
  // By name, ASCII letters in lower case: the life holding it there.
  std::unordered_map<std::string, size_t> at_start, at_end, latest, in_tail;
};

// The states up to applied commit `commit`, then the uncommitted tail with
// --end `end`. The schema is read again only where a transaction writes
// page 1 or a page it was read from. False when memory ran out.
bool find_table_lives(const FrameIndex& index, const DatabaseFile* db, TextEncoding encoding_option,
                      int end, int commit, TableLives& out);

// The table a name names: the one of that name in the state --end leaves,
// else in the database file, else in the latest applied state holding one,
// else in the uncommitted tail. Null when none holds it.
const TableLife* life_named(const TableLives& lives, std::string_view name);

// Whether a row change of `range` is one of `life`'s: a change before it was
// created or after it was dropped is another table's that had its row.
bool life_includes(const TableLife& life, int first_frame, int commit_frame, bool removal);

}  // namespace walscope
