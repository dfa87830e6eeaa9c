// The comparison of two states, shared by its files: the run over the
// log's transactions, one transaction's comparison, and the parts the rows
// and the schema comparisons take from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/history/changes.h"
#include "analysis/history/flat_page_map.h"
#include "analysis/history/read_ahead.h"
#include "analysis/history/tree_scan.h"
#include "analysis/history/tree_shape.h"
#include "decode/page/page_table.h"
#include "decode/record/values.h"
#include "decode/schema/database_schema.h"

namespace walscope::changes_internal {

// A row read from a page: its payload stays on the page image (kept by the
// caller) when it lies there whole, else it is gathered.
struct FoundRow {
  std::string key;  // ordered bytes: the rowid, or the key values
  int64_t rowid = 0;
  uint32_t page = 0;
  std::string_view local;
  bool gathered = false;
  bool gathered_key = false;         // an index entry: `key` holds its key values
  bool partial = false;              // a page of its overflow chain is unknown
  std::unique_ptr<Payload> payload;  // when gathered
};

// A row page's cells as read for shared bytes, kept from one page to the
// next so that reading a page costs no new buffers.
struct CellScratch {
  PageCells cells;
  std::vector<int> shared;
};

// A state's schema with its entries by schema-table row, kept from one
// transaction to the next while none writes a page of the schema table.
struct KnownSchema {
  DatabaseSchema schema;
  std::unordered_map<int64_t, size_t> by_rowid;
  std::unordered_map<uint32_t, size_t> by_root;  // entries with a tree
  int commit = -1;                               // the applied state it is of; -1: not to be reused
};

// The table each page was last seen in (by its place in `rowids`): one
// slot a page for as many pages as the database file and the log's frames
// hold, the pages past them (a far page a frame names) in a map.
struct PageOwners {
  std::vector<int32_t> dense;  // -1: none noted
  FlatPageMap<int32_t> far;
  std::vector<int64_t> rowids;
  std::unordered_map<int64_t, int32_t> of_rowid;
};

void size_page_owners(PageOwners& owners, const FrameIndex& index, const DatabaseFile* db);
int32_t page_owner_slot(PageOwners& owners, int64_t rowid);
void note_page_owner(PageOwners& owners, uint32_t page, int32_t slot);
bool find_page_owner(const PageOwners& owners, uint32_t page, int64_t& rowid);

struct Run {
  Inputs* inputs = nullptr;
  const FrameIndex* index = nullptr;
  const DatabaseFile* db = nullptr;
  const ChangeOptions* options = nullptr;
  ChangeSink* sink = nullptr;
  int newest_in_file = 0;  // the last frame the database file already holds, 0 if none
  // The pages frames up to newest_in_file wrote: the file holds them as
  // they are later, all others as they are at every commit.
  PageTable written_into_file;
  bool chains_built = false;
  bool chains_partial = false;  // built from a state with pages unknown
  PageTable chains;             // overflow page -> the row page it serves (as its last_frame)
  std::unordered_map<uint64_t, TreeShape> shapes;  // by root and kind, of the last applied state
  // Page -> the schema row of the table whose kept shape held it when
  // noted; checked against that shape before use.
  PageOwners page_owners;
  // Every transaction after applied state `kept_from` up to `kept_to` was
  // compared through the tables it wrote alone: the kept shapes of the
  // other tables, read at `kept_from` or later, still hold at `kept_to`.
  int kept_from = -1;
  int kept_to = -1;
  KnownSchema schemas[2];  // the last applied state's, and the one being read
  int last_schema = 0;
  ReadAhead ahead;            // the frames of the transaction compared
  bool has_upcoming = false;  // the transaction compared after this one
  TransactionRange upcoming;
  // The rows of one table's pair and the pages they lie on, kept from one
  // pair to the next: a small transaction then costs no new buffers.
  std::vector<FoundRow> rows_before;
  std::vector<FoundRow> rows_after;
  std::vector<Block> row_pages;
  CellScratch cells;
};

// A tree's shape before the transaction (kept from the one before it) and
// after it: the change the transaction made, or the tree read whole.
struct ShapePair {
  TreeShape* kept = nullptr;
  ShapeChange change;
  TreeShape fresh;
  bool whole = false;
  // What reading the shape after met: told again to each scan that uses
  // it, as the first read may come before any scan watches the table.
  std::vector<TreeDamage> new_damage;
};

struct Comparison {
  TransactionRange range;
  const Snapshot* old_state = nullptr;
  const Snapshot* new_state = nullptr;
  bool old_size_unknown = false;  // no database file and no earlier commit
  // The same object when the transaction wrote no page of the schema table.
  const KnownSchema* old_schema = nullptr;
  const KnownSchema* new_schema = nullptr;
  Written written;
  PageHash unknown;
  PageHash classified_old;
  PageHash classified_new;
  std::vector<RowChange> changes;   // of the table being compared
  std::vector<RecordValue> values;  // room for one row's values as it is decoded
  const FrameBuffer* frames = nullptr;
  const PageStore* store = nullptr;
  std::unordered_map<uint64_t, ShapePair> shapes;  // the trees met, by root and kind
  // Noted by any reader of a side, which is otherwise read-only.
  mutable DamageLog old_damage;
  mutable DamageLog new_damage;
  mutable std::vector<UnreadablePage> unreadable;  // of the tables' trees, as met
  std::vector<uint64_t> damaged_shapes;            // read again next time
};

struct TablePair {
  const SchemaEntry* old_entry = nullptr;
  const SchemaEntry* new_entry = nullptr;
  bool old_damaged = false;  // a page of its tree could not be read on that side
  bool new_damaged = false;
  TreeScan old_scan;
  TreeScan new_scan;
};

Side old_side(const Comparison& c);
Side new_side(const Comparison& c);

// While a table's pair is read, what its sides cannot read is noted
// against it; whether each side met damage is then known.
void take_damage(DamageLog& log, size_t from, const SchemaEntry* table, const char* state,
                 std::vector<UnreadablePage>& out);

struct DamageWatch {
  const Comparison& c;
  const SchemaEntry* before;
  const SchemaEntry* after;
  size_t old_at;
  size_t new_at;
  bool old_seen = false;
  bool new_seen = false;
  DamageWatch(const Comparison& comparison, const SchemaEntry* old_entry,
              const SchemaEntry* new_entry)
      : c(comparison),
        before(old_entry),
        after(new_entry),
        old_at(c.old_damage.found.size()),
        new_at(c.new_damage.found.size()) {
    c.old_damage.active = before != nullptr;
    c.new_damage.active = after != nullptr;
  }
  ~DamageWatch() { finish(); }
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;
  // What each side met, now noted against the table.
  void finish() {
    old_seen |= c.old_damage.found.size() > old_at;
    new_seen |= c.new_damage.found.size() > new_at;
    take_damage(c.old_damage, old_at, before, "before", c.unreadable);
    take_damage(c.new_damage, new_at, after, "after", c.unreadable);
  }
  bool old_damaged() {
    finish();
    return old_seen;
  }
  bool new_damaged() {
    finish();
    return new_seen;
  }
};

// ---- the trees' shapes kept from one transaction to the next (kept_shapes.cpp)

// The key of a tree's kept shape: its root and kind.
uint64_t shape_key(uint32_t root, TreeKind kind);

// The tree's shapes before and after the transaction, worked out once a
// comparison.
bool shapes_of(Run& run, Comparison& c, uint32_t root, TreeKind kind, ShapeView& before,
               ShapeView& after);

// The tree's pages on each side, read through its shapes.
bool scan_shapes(Run& run, Comparison& c, uint32_t root, TreeKind kind, TablePair& t);

// The shapes after an applied transaction, kept for the next one.
void keep_shapes(Comparison& c);

// The table whose tree held `page` in the state before, as a kept shape of
// that state shows it.
bool page_owner(const Run& run, const Comparison& c, uint32_t page, int64_t& rowid);

// A table's kept shape made that of the state before, when it still holds.
void carry_shape(Run& run, const Comparison& c, const SchemaEntry& e);
void carry_shapes(Run& run, const Comparison& c, const std::vector<TablePair>& pairs);

// The pages of the shapes an applied transaction leaves, noted as their
// trees'.
void note_shape_owners(Run& run, Comparison& c);

// ---- the tables of one transaction (compare_tables.cpp)

// The tables the transaction may have changed, their trees read on each
// side and their rows compared, the changes sent on.
bool compare_tables(Run& run, Comparison& c);

// ---- the table changes=TABLE names (table_check.cpp)

// With changes=TABLE: the table must exist in some state the run reads;
// `def`, when given, gets its definition. Else `tables` names those known.
ChangeResult check_table(Run& run, int last_commit, std::vector<std::string>& tables,
                         TableDef* def);

// ---- the rows of one table (compare_rows.cpp)

// The rows of one row page. On the new side `chains` learns which page
// each overflow page now belongs to.
bool collect_rows(const Side& side, uint32_t page, const TableDef& def, TreeKind kind,
                  std::vector<FoundRow>& rows, std::vector<Block>& keep, bool& missing,
                  PageTable* chains, CellScratch& scratch);

// Whether written pages of either side are held by no tree met.
bool any_unclassified(const Comparison& c, bool old_too, bool new_too);

// A table on both sides: its rows compared, the changes sent on.
bool compare_pair(Run& run, Comparison& c, TablePair& t);

// A table on one side only: every row inserted or deleted, page by page.
bool whole_table(Run& run, Comparison& c, const SchemaEntry& e, bool inserted);

// ---- the schema (compare_schema.cpp)

bool read_known_schema(const Snapshot& state, KnownSchema& out);
const SchemaEntry* entry_by_root(const KnownSchema* known, uint32_t root);
const SchemaEntry* entry_by_rowid(const KnownSchema* known, int64_t rowid);

// The old state's object that `after` continues, null when it is new; the
// new state's that continues `before`, null when it is gone.
const SchemaEntry* earlier_entry(const Comparison& c, const SchemaEntry& after);
const SchemaEntry* later_entry(const Comparison& c, const SchemaEntry& before);

// The schema objects created, dropped and altered, sent on.
void compare_schemas(Run& run, const Comparison& c);

// The schema of each side: the one the last applied state left, while no
// page is hidden and the transaction writes no page of the schema table (nor
// page 1), else read again. Reuse needs a schema read whole.
bool choose_schemas(Run& run, Comparison& c);

// Where the schema table could not be read, in the state named.
void note_schema_damage(const DatabaseSchema& schema, const char* state,
                        std::vector<UnreadablePage>& out);

}  // namespace walscope::changes_internal
