// Carving over a run's inputs: every frame of the log (whatever its state)
// and every page of the database file, each page image handed to the
// carving engine with the tables its records may belong to; overflow chains
// followed, records equal to a live row of the snapshot dropped, and each
// distinct record (table, rowid or key, values) given once with every place
// it was found.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/carving/record_finder.h"
#include "decode/log/inputs.h"
#include "decode/schema/database_schema.h"
#include "decode/schema/sql_schema.h"
#include "decode/state/snapshot.h"
#include "decode/tree/btree_walk.h"

namespace walscope {

// A table records may belong to: one of the snapshot's, or one the schema
// as of some frame (or of the database file) still had, dropped since.
struct CarveTable {
  std::string name;  // UTF-8
  TableDef def;
  CarveShape shape;
  // The fewest stored columns any schema read gives the table: rows written
  // before columns were added keep records that short.
  int earliest_columns = 0;
  bool in_snapshot = true;
  // An earlier shape of another table (a column dropped since): the index
  // of that table, whose name it shares; -1 for a table of its own.
  int shape_of_table = -1;
};

struct CarveLocation {
  int frame = 0;  // 0: the database file
  uint32_t page = 0;
  int offset = 0;  // where the cell starts in the page
};

// One distinct carved record.
struct CarveFinding {
  int table = -1;  // into CarveSession::tables; -1 when undecided
  bool has_rowid = false;
  int64_t rowid = 0;
  // The table's declared column order when its text was read (as rows=
  // gives them), else the record's order. A column the record did not reach
  // (its tail lost, or the rowid alias with the rowid) is null with
  // missing[i] set; a value cut short has complete = false.
  std::vector<RowValue> values;
  std::vector<bool> missing;
  std::vector<RowValue> key;  // WITHOUT ROWID tables: the key values
  bool complete = false;
  CarveArea area = CarveArea::freeblock;
  std::vector<CarveLocation> locations;  // the best copy's first, then in source order
  // The table's live tree could not be read where the record's key would
  // lie: whether the row is still live is unknown.
  bool live_unknown = false;
};

// A page of a live tree the snapshot could not read (damaged, in a loop,
// of the wrong kind, or missing): the rows below it are unknown. Rowids
// low < r <= high (an open end unbounded) for a rowid table whose parent
// page was read, else every key.
struct CarveDamage {
  int table = -1;  // -1: the schema table, and so every table
  uint32_t page = 0;
  bool missing = false;  // the snapshot lacks the page
  bool rowid_range = false;
  bool low_open = true;
  bool high_open = true;
  int64_t low = 0;
  int64_t high = 0;
  std::string detail;
};

struct CarveSession {
  Inputs* inputs = nullptr;
  int last_frame = 0;  // frames 1..last_frame are carved
  Snapshot snapshot;
  DatabaseSchema schema;
  DatabaseWalk walk;
  std::vector<CarveTable> tables;        // the snapshot's tables first
  std::vector<CarveShape> index_shapes;  // the snapshot's indexes: entries to tell apart
  std::vector<int> owner_table;          // per schema entry: its table, or -1
  std::vector<CarveDamage> damage;       // of the snapshot's schema and tables' trees
};

// The snapshot --end picks (the whole log without it), its schema, the page
// walk and the tables. False when memory ran out (reported).
bool carve_open(Inputs& inputs, CarveSession& session);

// The table named `name` among the snapshot's tables (exact, else the one
// equal without ASCII case), or -1.
int carve_find_table(const CarveSession& session, const std::string& name);

// Whether a record of `table` (-1: undecided) with that rowid may be a row
// the snapshot's damaged trees hide.
bool carve_live_unknown(const CarveSession& session, int table, bool has_rowid, int64_t rowid);

using CarveSink = std::function<void(const CarveFinding&)>;

// Every distinct record, of table `only` (-1: all), in the order of its best
// copy. False when memory ran out (reported).
bool carve_run(CarveSession& session, int only, const CarveSink& sink);

const char* carve_area_name(CarveArea area);

}  // namespace walscope
