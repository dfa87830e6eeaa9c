#include "analysis/history/changes.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "analysis/history/file_state.h"
#include "analysis/history/read_ahead.h"
#include "analysis/history/row_key.h"
#include "analysis/history/tree_entries.h"
#include "analysis/history/tree_scan.h"
#include "analysis/history/tree_shape.h"
#include "decode/page/cell.h"
#include "decode/schema/schema_diff.h"
#include "decode/schema/table_row.h"
#include "decode/state/end_state.h"
#include "decode/tree/btree_walk.h"
#include "io/block_reader.h"
#include "io/format.h"

namespace walscope {
namespace {

// ---- rows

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

// Rows of a table b-tree compare by rowid, index entries by their key bytes.
bool key_less(const FoundRow& a, const FoundRow& b) {
  if (!a.gathered_key && !b.gathered_key) return a.rowid < b.rowid;
  return a.key < b.key;
}

bool same_key(const FoundRow& a, const FoundRow& b) {
  if (!a.gathered_key && !b.gathered_key) return a.rowid == b.rowid;
  return a.key == b.key;
}

std::string_view row_bytes(const FoundRow& row) {
  return row.gathered ? std::string_view(row.payload->bytes) : row.local;
}

bool row_complete(const FoundRow& row) {
  return !row.gathered || row.payload->complete;
}

void decode_row(const FoundRow& row, std::vector<RecordValue>& values, Payload& scratch) {
  if (row.gathered) return decode_record(*row.payload, values);
  scratch.bytes.assign(row.local.data(), row.local.size());
  scratch.complete = true;
  decode_record(scratch, values);
}

// The rows of one row page. On the new side `chains` learns which page
// each overflow page now belongs to.
bool collect_rows(const Side& side, uint32_t page, const TableDef& def, int kind,
                  std::vector<FoundRow>& rows, std::vector<Block>& keep, bool& missing,
                  PageTable* chains) {
  TreePage p;
  bool found = false, page_missing = false;
  if (!read_tree_page(side, page, kind, p, found, page_missing)) return false;
  missing |= page_missing;
  if (!found) return true;
  if (p.interior && !p.index) {
    // Where the tree's depth puts a leaf: a loop, or a tree of mixed depths.
    note_damage(side.damage, page, "an interior page where a leaf belongs");
    return true;
  }
  int usable = side.snapshot->usable_size;
  std::vector<RecordValue> values;
  for (int i = 0; i < p.header.cells; ++i) {
    CellLayout layout;
    if (!tree_cell(p, i, usable, layout)) {
      note_damage(side.damage, page, "cell " + std::to_string(i) + " does not fit the page");
      continue;
    }
    if (!layout.has_payload) continue;
    rows.emplace_back();
    FoundRow& row = rows.back();
    row.page = page;
    row.gathered = layout.has_overflow || p.index;
    if (!row.gathered) {
      row.local = std::string_view(
          reinterpret_cast<const char*>(p.view.image.data()) + layout.payload_start,
          static_cast<size_t>(layout.payload_size));
    } else {
      uint32_t lacking = 0;
      row.payload.reset(new (std::nothrow) Payload);
      if (!row.payload) {
        report_out_of_memory();
        return false;
      }
      if (!gather_snapshot_payload(*side.snapshot, p.view, layout, *row.payload, lacking))
        return false;
      if (lacking != 0) missing = row.partial = true;
      if (chains) {
        for (const OverflowPage& o : row.payload->chain) page_table_add(*chains, o.page, page);
        if (chains->failed) return false;
      }
    }
    if (p.index) {
      decode_record(*row.payload, values);
      size_t n = key_length(def, values.size());
      for (size_t k = 0; k < n; ++k)
        append_key_value(row.key, values[k].kind, values[k].integer, values[k].real,
                         values[k].bytes);
      row.gathered_key = true;
    } else {
      row.rowid = layout.rowid;
    }
  }
  keep.push_back(std::move(p.view.image));
  return true;
}

}  // namespace

const char* change_op_name(ChangeOp op) {
  switch (op) {
    case ChangeOp::insert:
      return "insert";
    case ChangeOp::update:
      return "update";
    case ChangeOp::remove:
      break;
  }
  return "delete";
}

namespace {

// ---- comparing one transaction

// A state's schema with its entries by schema-table row, kept from one
// transaction to the next while none writes a page of the schema table.
struct KnownSchema {
  DatabaseSchema schema;
  std::unordered_map<int64_t, size_t> by_rowid;
  std::unordered_map<uint32_t, size_t> by_root;  // entries with a tree
  int commit = -1;                               // the applied state it is of; -1: not to be reused
};

bool read_known_schema(const Snapshot& state, KnownSchema& out) {
  out.commit = -1;
  if (!read_schema(state, out.schema)) return false;
  out.by_rowid.clear();
  out.by_root.clear();
  for (size_t i = 0; i < out.schema.entries.size(); ++i) {
    const SchemaEntry& e = out.schema.entries[i];
    out.by_rowid.emplace(e.rowid, i);
    if (entry_has_tree(e)) out.by_root.emplace(static_cast<uint32_t>(e.object.root_page), i);
  }
  return true;
}

const SchemaEntry* entry_by_root(const KnownSchema* known, uint32_t root) {
  auto at = known->by_root.find(root);
  return at == known->by_root.end() ? nullptr : &known->schema.entries[at->second];
}

const SchemaEntry* entry_by_rowid(const KnownSchema* known, int64_t rowid) {
  auto at = known->by_rowid.find(rowid);
  return at == known->by_rowid.end() ? nullptr : &known->schema.entries[at->second];
}

struct Run {
  Inputs* inputs = nullptr;
  const FrameIndex* index = nullptr;
  const DatabaseFile* db = nullptr;
  const ChangeOptions* options = nullptr;
  ChangeSink* sink = nullptr;
  int newest_in_file = 0;  // the last frame the database file already holds, 0 if none
  bool chains_built = false;
  bool chains_partial = false;  // built from a state with pages unknown
  PageTable chains;             // overflow page -> the row page it serves (as its last_frame)
  std::unordered_map<uint64_t, TreeShape> shapes;  // by root and kind, of the last applied state
  // Page -> the schema row of the table whose kept shape held it when
  // noted; checked against that shape before use.
  std::unordered_map<uint32_t, int64_t> page_owners;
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
};

// A tree's shape before the transaction (kept from the one before it) and
// after it: the change the transaction made, or the tree read whole.
struct ShapePair {
  TreeShape* kept = nullptr;
  ShapeChange change;
  TreeShape fresh;
  bool whole = false;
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
  std::vector<RowChange> changes;  // of the table being compared
  const FrameBuffer* frames = nullptr;
  const PageStore* store = nullptr;
  std::unordered_map<uint64_t, ShapePair> shapes;  // the trees met, by root and kind
  // Noted by any reader of a side, which is otherwise read-only.
  mutable DamageLog old_damage;
  mutable DamageLog new_damage;
  mutable std::vector<UnreadablePage> unreadable;  // of the tables' trees, as met
  std::vector<uint64_t> damaged_shapes;            // read again next time
};

Side old_side(const Comparison& c) {
  return {c.old_state, &c.unknown, nullptr, c.store, &c.old_damage};
}
Side new_side(const Comparison& c) {
  return {c.new_state, nullptr, c.frames, c.store, &c.new_damage};
}

// While a table's pair is read, what its sides cannot read is noted
// against it; whether each side met damage is then known.
void take_damage(DamageLog& log, size_t from, const SchemaEntry* table, const char* state,
                 std::vector<UnreadablePage>& out) {
  for (size_t i = from; i < log.found.size() && table; ++i) {
    UnreadablePage u;
    u.page = log.found[i].page;
    u.table = table->object.name;
    u.detail = log.found[i].what + ", in the state " + state + " the transaction";
    out.push_back(std::move(u));
  }
  log.found.resize(from);
  log.active = false;
}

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

bool wanted(const Run& run, const SchemaEntry& e) {
  if (run.options->by_schema_rowid) {
    const std::vector<int64_t>& rowids = run.options->schema_rowids;
    return std::find(rowids.begin(), rowids.end(), e.rowid) != rowids.end();
  }
  const char* table = run.options->table;
  return !table || same_name(e.object.name, table);
}

void find_written(Run& run, Comparison& c) {
  for (int k = c.range.first_frame; k <= c.range.last_frame; ++k) {
    if (frame_is_taken(*run.index, k)) c.written.pages.insert(frame_info(*run.index, k).page);
  }
  bool file_newer = run.newest_in_file >= c.range.first_frame;
  for (uint32_t page : c.written.pages) {
    int frame = 0;
    PageOrigin origin = snapshot_origin(*c.old_state, page, frame);
    bool exists = page <= c.old_state->db_pages || c.old_size_unknown;
    if ((origin == PageOrigin::missing && exists) ||
        (origin == PageOrigin::database_file && file_newer))
      c.unknown.insert(page);
  }
}

void find_owners(const Run& run, Comparison& c) {
  c.written.owners.clear();
  for (uint32_t page : c.written.pages) {
    if (const PageEntry* entry = page_table_find(run.chains, page))
      c.written.owners.insert(entry->last_frame);
  }
}

// Which overflow page serves which row page, from one walk of every table
// of the old state: needed once a transaction writes pages no table's tree
// shows, which may be overflow pages.
// A state with pages unknown hides chains, so the walk is made again for a
// later transaction, whose state knows more.
bool build_chains(Run& run, const Comparison& c) {
  run.chains = PageTable();
  Written none;
  Side side = old_side(c);
  bool missing = !c.old_schema->schema.missing.empty() || c.old_size_unknown;
  for (const SchemaEntry& e : c.old_schema->schema.entries) {
    if (!is_table_with_tree(e)) continue;
    TreeScan scan;
    if (!scan_tree(side, root_of(e), tree_kind_code(e), none, true, nullptr, scan)) return false;
    missing |= scan.missing;
    std::vector<FoundRow> rows;
    std::vector<Block> keep;
    for (uint32_t page : scan.row_pages) {
      rows.clear();
      keep.clear();
      if (!collect_rows(side, page, e.table, tree_kind_code(e), rows, keep, missing, &run.chains))
        return false;
    }
  }
  run.chains_built = true;
  run.chains_partial = missing;
  return true;
}

struct TablePair {
  const SchemaEntry* old_entry = nullptr;
  const SchemaEntry* new_entry = nullptr;
  bool old_damaged = false;  // a page of its tree could not be read on that side
  bool new_damaged = false;
  TreeScan old_scan;
  TreeScan new_scan;
};

uint64_t shape_key(uint32_t root, int kind) {
  return (uint64_t{root} << 2) | static_cast<uint64_t>(kind + 1);
}

bool unknown_inside(const Comparison& c, const TreeShape& shape) {
  for (uint32_t page : c.unknown) {
    if (shape_has_interior({&shape, nullptr}, page)) return true;
  }
  return false;
}

// The tree's shapes before and after the transaction, worked out once a
// comparison: the kept one when it is of the old state, else read again,
// and what the transaction's interior pages changed in it.
bool shapes_of(Run& run, Comparison& c, uint32_t root, int kind, ShapeView& before,
               ShapeView& after) {
  uint64_t key = shape_key(root, kind);
  auto at = c.shapes.find(key);
  if (at == c.shapes.end()) {
    TreeShape& kept = run.shapes[key];
    bool usable = kept.commit == c.old_state->commit && kept.root == root && !c.old_size_unknown &&
                  !unknown_inside(c, kept);
    if (!usable && !read_shape(old_side(c), root, kind, kept)) return false;
    kept.commit = c.old_state->commit;
    ShapePair& pair = c.shapes[key];
    pair.kept = &kept;
    bool update =
        !c.new_state->hide_database_file && c.new_state->db_pages >= c.old_state->db_pages;
    if (!shape_after(new_side(c), kept, c.written.pages, update, pair.change, pair.fresh,
                     pair.whole))
      return false;
    at = c.shapes.find(key);
  }
  const ShapePair& pair = at->second;
  before = {pair.kept, nullptr};
  after = pair.whole ? ShapeView{&pair.fresh, nullptr} : ShapeView{pair.kept, &pair.change};
  return true;
}

bool scan_shapes(Run& run, Comparison& c, uint32_t root, int kind, TablePair& t) {
  ShapeView before, after;
  return shapes_of(run, c, root, kind, before, after) &&
         scan_shape(old_side(c), before, c.written, &c.classified_old, t.old_scan) &&
         scan_shape(new_side(c), after, c.written, &c.classified_new, t.new_scan);
}

// The shapes after an applied transaction are kept for the next one. A
// shape with pages missing, or read with the database file's pages hidden,
// is read again next time: those pages may be known then.
void keep_shapes(Comparison& c) {
  if (c.range.uncommitted) return;
  for (auto& [key, pair] : c.shapes) {
    TreeShape& kept = *pair.kept;
    if (pair.whole)
      kept = std::move(pair.fresh);
    else
      apply_shape_change(kept, std::move(pair.change));
    kept.commit = c.range.commit_frame;
    if (kept.missing || c.new_state->hide_database_file) kept.commit = -1;
  }
}

bool same_default(const ColumnDef& a, const ColumnDef& b) {
  if (a.default_is_literal != b.default_is_literal) return false;
  if (!a.default_is_literal) return true;
  std::string x, y;
  const RowValue& u = a.default_value;
  const RowValue& v = b.default_value;
  append_key_value(x, u.kind, u.integer, u.real, u.bytes);
  append_key_value(y, v.kind, v.integer, v.real, v.bytes);
  return x == y;
}

// Whether rows read back differently with the other definition: columns
// added, renamed or given another affinity or default. Every row is then
// compared, as a reader sees each of them change.
bool columns_differ(const TableDef& a, const TableDef& b) {
  if (a.parsed != b.parsed || a.columns.size() != b.columns.size()) return true;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    const ColumnDef& x = a.columns[i];
    const ColumnDef& y = b.columns[i];
    if (x.name != y.name || x.affinity != y.affinity || x.is_virtual != y.is_virtual ||
        x.record_index != y.record_index || !same_default(x, y))
      return true;
  }
  return a.rowid_alias != b.rowid_alias;
}

bool scan_pair(Run& run, Comparison& c, TablePair& t) {
  const SchemaEntry& o = *t.old_entry;
  const SchemaEntry& n = *t.new_entry;
  bool moved = root_of(o) != root_of(n) || tree_kind_code(o) != tree_kind_code(n) ||
               columns_differ(o.table, n.table);
  t.old_scan = TreeScan();
  t.new_scan = TreeScan();
  if (moved) {
    return scan_tree(old_side(c), root_of(o), tree_kind_code(o), c.written, true, &c.classified_old,
                     t.old_scan) &&
           scan_tree(new_side(c), root_of(n), tree_kind_code(n), c.written, true, &c.classified_new,
                     t.new_scan);
  }
  if (!scan_shapes(run, c, root_of(n), tree_kind_code(n), t)) return false;
  std::vector<uint32_t> old_candidates = t.old_scan.candidates;  // before the old side grows
  return add_moved_subtrees(old_side(c), tree_kind_code(o), t.new_scan.candidates, c.written,
                            t.old_scan) &&
         add_moved_subtrees(new_side(c), tree_kind_code(n), old_candidates, c.written, t.new_scan);
}

bool any_unclassified(const Comparison& c, bool old_too, bool new_too) {
  for (uint32_t page : c.written.pages) {
    bool placed = (old_too && contains(c.classified_old, page)) ||
                  (new_too && contains(c.classified_new, page));
    if (!placed) return true;
  }
  return false;
}

int frame_of(const Comparison& c, uint32_t page) {
  int frame = 0;
  if (snapshot_origin(*c.new_state, page, frame) == PageOrigin::frame &&
      frame >= c.range.first_frame && frame <= c.range.last_frame)
    return frame;
  return c.range.last_frame;
}

void build_values(const SchemaEntry& e, const FoundRow& row, int encoding,
                  std::vector<RowValue>& out) {
  std::vector<RecordValue> values;
  Payload scratch;
  decode_row(row, values, scratch);
  build_row(e.table, values, row.rowid, encoding, out);
}

void fill_identity(const SchemaEntry& e, const FoundRow& row, RowChange& change,
                   const std::vector<RowValue>& values) {
  change.rowid = row.rowid;
  if (e.table.without_rowid) row_key(e.table, values, change.key);
  if (!e.table.parsed && entry_tree_kind(e) != TreeKind::table) {
    change.key.assign(values.begin(),
                      values.begin() + static_cast<long>(key_length(e.table, values.size())));
  }
}

void add_change(Comparison& c, const SchemaEntry& e, ChangeOp op, const FoundRow* before,
                const FoundRow* after, int encoding) {
  RowChange change;
  change.table = &e;
  change.op = op;
  if (before) build_values(e, *before, encoding, change.old_row);
  const FoundRow& row = after ? *after : *before;
  change.page = row.page;
  change.frame = frame_of(c, row.page);
  if (after) build_values(e, *after, encoding, change.new_row);
  fill_identity(e, row, change, after ? change.new_row : change.old_row);
  c.changes.push_back(std::move(change));
}

// An update's values and changed columns; false when nothing differs. When
// the definition changed, the old row is read in the new one's columns, so
// only columns both have compare, by name.
bool fill_update(RowChange& change, const SchemaEntry& old_entry, const SchemaEntry& new_entry,
                 const ColumnDiff& diff, const FoundRow& before, const FoundRow& after,
                 int encoding) {
  build_values(old_entry, before, encoding, change.old_row);
  build_values(new_entry, after, encoding, change.new_row);
  if (diff.known && old_entry.object.sql != new_entry.object.sql)
    change.old_row =
        old_row_in_new_columns(diff, new_entry.table, change.old_row, before.rowid, encoding);
  std::vector<std::string> names =
      column_names(new_entry.table, std::max(change.old_row.size(), change.new_row.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    bool differs = i >= change.old_row.size() || i >= change.new_row.size() ||
                   !values_equal(change.old_row[i], change.new_row[i]);
    if (differs) change.changed_columns.push_back(names[i]);
  }
  return !change.changed_columns.empty();
}

bool same_payload(const FoundRow& a, const FoundRow& b) {
  return row_complete(a) && row_complete(b) && row_bytes(a) == row_bytes(b);
}

// Row indexes in key order; pages are read in tree order, so rows mostly
// come sorted already.
std::vector<uint32_t> key_order(const std::vector<FoundRow>& rows) {
  std::vector<uint32_t> order(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto less = [&rows](uint32_t a, uint32_t b) { return key_less(rows[a], rows[b]); };
  if (!std::is_sorted(order.begin(), order.end(), less))
    std::stable_sort(order.begin(), order.end(), less);
  return order;
}

void compare_rows(Comparison& c, const TablePair& t, std::vector<FoundRow>& before,
                  std::vector<FoundRow>& after, int encoding) {
  ColumnDiff diff = diff_columns(t.old_entry->table, t.new_entry->table);
  bool inserts_unknown =
      t.old_damaged ||
      (t.old_scan.missing && (!c.unknown.empty() || any_unclassified(c, true, false)));
  bool deletes_unknown = t.new_damaged || (t.new_scan.missing && any_unclassified(c, false, true));
  std::vector<uint32_t> old_order = key_order(before);
  std::vector<uint32_t> new_order = key_order(after);
  std::vector<bool> matched(before.size(), false);
  size_t at = 0;
  const FoundRow* previous = nullptr;
  for (uint32_t n : new_order) {
    const FoundRow& row = after[n];
    if (previous && same_key(*previous, row)) continue;  // a key twice: a damaged tree
    previous = &row;
    while (at < old_order.size() && key_less(before[old_order[at]], row)) ++at;
    if (at == old_order.size() || !same_key(before[old_order[at]], row)) {
      if (!inserts_unknown && !contains(c.unknown, row.page) && !row.partial)
        add_change(c, *t.new_entry, ChangeOp::insert, nullptr, &row, encoding);
      continue;
    }
    matched[old_order[at]] = true;
    const FoundRow& old_row = before[old_order[at]];
    if (old_row.partial || row.partial) continue;  // what it held is not all known
    if (same_payload(old_row, row) && t.old_entry->object.sql == t.new_entry->object.sql) continue;
    RowChange change;
    change.table = t.new_entry;
    change.op = ChangeOp::update;
    change.page = row.page;
    change.frame = frame_of(c, row.page);
    if (!fill_update(change, *t.old_entry, *t.new_entry, diff, old_row, row, encoding)) continue;
    fill_identity(*t.new_entry, row, change, change.new_row);
    change.columns = column_names(t.new_entry->table, change.new_row.size());
    c.changes.push_back(std::move(change));
  }
  for (size_t i = 0; i < old_order.size(); ++i) {
    uint32_t k = old_order[i];
    bool repeated = i > 0 && same_key(before[old_order[i - 1]], before[k]);
    if (!matched[k] && !repeated && !deletes_unknown && !before[k].partial)
      add_change(c, *t.old_entry, ChangeOp::remove, &before[k], nullptr, encoding);
  }
}

bool collect_all(const Side& side, const TreeScan& scan, const SchemaEntry& e,
                 std::vector<FoundRow>& rows, std::vector<Block>& keep, bool& missing,
                 PageTable* chains) {
  for (uint32_t page : scan.row_pages) {
    if (!collect_rows(side, page, e.table, tree_kind_code(e), rows, keep, missing, chains))
      return false;
  }
  return true;
}

PageTable* chains_to_learn(Run& run, const Comparison& c) {
  return run.chains_built && !c.range.uncommitted ? &run.chains : nullptr;
}

// Rowid order for rowid tables; key order of the key's bytes otherwise.
void sort_changes(std::vector<RowChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const RowChange& a, const RowChange& b) {
    if (a.key.empty() && b.key.empty()) return a.rowid < b.rowid;
    std::string x, y;
    for (const RowValue& v : a.key) append_key_value(x, v.kind, v.integer, v.real, v.bytes);
    for (const RowValue& v : b.key) append_key_value(y, v.kind, v.integer, v.real, v.bytes);
    return x < y;
  });
}

void emit_changes(Run& run, Comparison& c) {
  sort_changes(c.changes);
  for (RowChange& change : c.changes) {
    if (change.columns.empty())
      change.columns =
          column_names(change.table->table, std::max(change.old_row.size(), change.new_row.size()));
    run.sink->row(c.range, change);
  }
  c.changes.clear();
}

bool compare_pair(Run& run, Comparison& c, TablePair& t) {
  std::vector<FoundRow> before, after;
  std::vector<Block> keep;
  bool missing_old = false, missing_new = false;
  {
    DamageWatch watch(c, t.old_entry, t.new_entry);
    if (!collect_all(old_side(c), t.old_scan, *t.old_entry, before, keep, missing_old, nullptr) ||
        !collect_all(new_side(c), t.new_scan, *t.new_entry, after, keep, missing_new,
                     chains_to_learn(run, c)))
      return false;
    t.old_damaged |= watch.old_damaged();
    t.new_damaged |= watch.new_damaged();
  }
  t.old_scan.missing |= missing_old;
  t.new_scan.missing |= missing_new;
  compare_rows(c, t, before, after, c.new_state->encoding);
  emit_changes(run, c);
  return true;
}

// A table on one side only: every row inserted or deleted, page by page.
bool whole_table(Run& run, Comparison& c, const SchemaEntry& e, bool inserted) {
  DamageWatch watch(c, inserted ? nullptr : &e, inserted ? &e : nullptr);
  Side side = inserted ? new_side(c) : old_side(c);
  TreeScan scan;
  Written none;
  if (!scan_tree(side, root_of(e), tree_kind_code(e), none, true, nullptr, scan)) return false;
  PageTable* chains = inserted ? chains_to_learn(run, c) : nullptr;
  bool missing = false;
  std::vector<FoundRow> rows;
  std::vector<Block> keep;
  for (uint32_t page : scan.row_pages) {
    rows.clear();
    keep.clear();
    if (!collect_rows(side, page, e.table, tree_kind_code(e), rows, keep, missing, chains))
      return false;
    for (const FoundRow& row : rows) {
      if (row.partial) continue;
      add_change(c, e, inserted ? ChangeOp::insert : ChangeOp::remove, inserted ? nullptr : &row,
                 inserted ? &row : nullptr, side.snapshot->encoding);
    }
    emit_changes(run, c);
  }
  return true;
}

SchemaChange schema_change(const SchemaEntry* before, const SchemaEntry* after) {
  SchemaChange change;
  const SchemaEntry& e = after ? *after : *before;
  change.kind = e.object.type;
  change.name = e.object.name;
  change.op = !before ? ChangeOp::insert : !after ? ChangeOp::remove : ChangeOp::update;
  if (before && after && before->object.name != after->object.name)
    change.old_name = before->object.name;
  if (before && !before->object.sql_null) {
    change.has_old_sql = true;
    change.old_sql = before->object.sql;
  }
  if (after && !after->object.sql_null) {
    change.has_new_sql = true;
    change.new_sql = after->object.sql;
  }
  if (before && after && before->kind == ObjectKind::table && after->kind == ObjectKind::table) {
    ColumnDiff diff = diff_columns(before->table, after->table);
    change.has_columns = diff.known;
    change.added_columns = std::move(diff.added);
    change.dropped_columns = std::move(diff.dropped);
    change.renamed_columns = std::move(diff.renamed);
  }
  return change;
}

bool schema_wanted(const Run& run, const SchemaEntry* e) {
  if (run.options->by_schema_rowid) return false;
  const char* table = run.options->table;
  return !e || !table || same_name(e->object.name, table) || same_name(e->object.table, table);
}

void compare_schemas(Run& run, const Comparison& c) {
  if (c.old_schema == c.new_schema) return;
  bool old_known = schema_whole(c.old_schema->schema) && !c.old_size_unknown;
  bool new_known = schema_whole(c.new_schema->schema);
  for (const SchemaEntry& after : c.new_schema->schema.entries) {
    const SchemaEntry* before = entry_by_rowid(c.old_schema, after.rowid);
    if (!before && !old_known) continue;
    if (before && before->object.type == after.object.type &&
        before->object.name == after.object.name && before->object.table == after.object.table &&
        before->object.sql == after.object.sql && before->object.sql_null == after.object.sql_null)
      continue;
    if (schema_wanted(run, before) && schema_wanted(run, &after))
      run.sink->schema(c.range, schema_change(before, &after));
  }
  if (!new_known) return;
  for (const SchemaEntry& before : c.old_schema->schema.entries) {
    if (!entry_by_rowid(c.new_schema, before.rowid) && schema_wanted(run, &before))
      run.sink->schema(c.range, schema_change(&before, nullptr));
  }
}

bool shape_still_holds(const Run& run, const Comparison& c, const TreeShape& shape) {
  int at = c.old_state->commit;
  return shape.commit == at ||
         (shape.commit >= 0 && shape.commit >= run.kept_from && at == run.kept_to);
}

// The table whose tree held `page` in the state before, as a kept shape of
// that state shows it.
bool page_owner(const Run& run, const Comparison& c, uint32_t page, int64_t& rowid) {
  auto owner = run.page_owners.find(page);
  if (owner == run.page_owners.end()) return false;
  const SchemaEntry* e = entry_by_rowid(c.old_schema, owner->second);
  if (!e || !entry_has_tree(*e)) return false;
  auto shape = run.shapes.find(shape_key(root_of(*e), tree_kind_code(*e)));
  if (shape == run.shapes.end() || !shape_still_holds(run, c, shape->second)) return false;
  rowid = owner->second;
  return shape_has_page({&shape->second, nullptr}, page);
}

// The selected tables' kept shapes made those of the state before, so
// that they are not read again.
void carry_shape(Run& run, const Comparison& c, const SchemaEntry& e) {
  auto shape = run.shapes.find(shape_key(root_of(e), tree_kind_code(e)));
  if (shape != run.shapes.end() && shape_still_holds(run, c, shape->second))
    shape->second.commit = c.old_state->commit;
}

void carry_shapes(Run& run, const Comparison& c, const std::vector<TablePair>& pairs) {
  for (const TablePair& t : pairs) carry_shape(run, c, *t.new_entry);
}

// The tables whose trees hold every page the transaction wrote (an overflow
// page through the row page it serves), when the schema stayed as it was and
// the kept shapes place them all: the other tables' pages are as they were,
// and they need no look. False when some page cannot be placed so.
bool tables_written(const Run& run, const Comparison& c, std::unordered_set<int64_t>& rowids) {
  if (c.old_schema != c.new_schema || !c.unknown.empty()) return false;
  bool chains = run.chains_built && !run.chains_partial;
  for (uint32_t page : c.written.pages) {
    int64_t rowid = 0;
    if (!page_owner(run, c, page, rowid)) {
      const PageEntry* served = chains ? page_table_find(run.chains, page) : nullptr;
      if (!served || !page_owner(run, c, served->last_frame, rowid)) return false;
    }
    rowids.insert(rowid);
  }
  return true;
}

// The new schema's entries in schema-table order: all, or with `only`
// just those of these schema rows.
std::vector<const SchemaEntry*> entries_in_order(const Comparison& c,
                                                 const std::unordered_set<int64_t>* only) {
  std::vector<const SchemaEntry*> out;
  const std::vector<SchemaEntry>& all = c.new_schema->schema.entries;
  if (!only) {
    for (const SchemaEntry& e : all) out.push_back(&e);
    return out;
  }
  for (int64_t rowid : *only) {
    if (const SchemaEntry* e = entry_by_rowid(c.new_schema, rowid)) out.push_back(e);
  }
  std::sort(out.begin(), out.end());  // entries sit in one vector: by address is in order
  return out;
}

// The pages of the shapes an applied transaction leaves, noted as their
// trees' (those read whole once, a change's pages as it comes), so that
// later transactions find the tables they write at once.
void note_shape_owners(Run& run, Comparison& c) {
  if (c.range.uncommitted) return;
  std::vector<uint32_t> pages;
  for (auto& [key, pair] : c.shapes) {
    const SchemaEntry* e = entry_by_root(c.new_schema, static_cast<uint32_t>(key >> 2));
    if (!e) continue;
    pages.clear();
    if (pair.whole) {
      shape_pages(pair.fresh, pages);
      pair.fresh.registered = true;
    } else {
      if (!pair.kept->registered) shape_pages(*pair.kept, pages);
      pair.kept->registered = true;
      shape_change_pages(pair.change, pages);
    }
    for (uint32_t page : pages) run.page_owners[page] = e->rowid;
  }
}

// The trees not compared (indexes, tables not asked for) that hold written
// pages: read through their kept shapes, which places those pages and keeps
// the shapes for the next transaction.
bool scan_other_trees(Run& run, Comparison& c, const std::vector<const SchemaEntry*>& others) {
  for (const SchemaEntry* e : others) {
    carry_shape(run, c, *e);
    TablePair scratch;
    if (!scan_shapes(run, c, root_of(*e), tree_kind_code(*e), scratch)) return false;
  }
  return true;
}

// The trees with entries in `rowids` (all with a tree when null) that are
// not among `pairs`.
std::vector<const SchemaEntry*> unpaired_trees(const Comparison& c,
                                               const std::unordered_set<int64_t>* rowids,
                                               const std::vector<TablePair>& pairs) {
  std::unordered_set<int64_t> paired;
  for (const TablePair& t : pairs) paired.insert(t.new_entry->rowid);
  std::vector<const SchemaEntry*> out;
  for (const SchemaEntry* e : entries_in_order(c, rowids)) {
    if (entry_has_tree(*e) && paired.find(e->rowid) == paired.end()) out.push_back(e);
  }
  return out;
}

// With `only`, just the tables of those schema rows.
std::vector<TablePair> table_pairs(const Run& run, const Comparison& c,
                                   const std::unordered_set<int64_t>* only) {
  std::vector<TablePair> pairs;
  for (const SchemaEntry* entry : entries_in_order(c, only)) {
    const SchemaEntry& after = *entry;
    if (!is_table_with_tree(after)) continue;
    const SchemaEntry* before = entry_by_rowid(c.old_schema, after.rowid);
    if (!before || !is_table_with_tree(*before)) continue;
    if (!wanted(run, after) && !wanted(run, *before)) continue;
    if (tree_kind_code(*before) != tree_kind_code(after)) continue;
    TablePair t;
    t.old_entry = before;
    t.new_entry = &after;
    pairs.push_back(std::move(t));
  }
  return pairs;
}

bool scan_pairs(Run& run, Comparison& c, std::vector<TablePair>& pairs) {
  c.classified_old.clear();
  c.classified_new.clear();
  for (TablePair& t : pairs) {
    DamageWatch watch(c, t.old_entry, t.new_entry);
    if (!scan_pair(run, c, t)) return false;
    t.old_damaged |= watch.old_damaged();
    t.new_damaged |= watch.new_damaged();
    // A kept shape would hide the damage from the next transaction.
    if (watch.old_damaged() || watch.new_damaged())
      c.damaged_shapes.push_back(shape_key(root_of(*t.new_entry), tree_kind_code(*t.new_entry)));
  }
  return true;
}

// The written pages of the trees not compared (indexes, other tables) and
// page 1, which are no overflow pages: only pages none of them holds can
// be, and only those make the overflow owners worth finding. A tree not
// plainly sound is read whole on each side, as its kept shape is only
// read again when its interior pages are written.
bool classify_side(Run& run, Comparison& c, bool old, PageHash& classified) {
  classified.insert(1);
  Side side = old ? old_side(c) : new_side(c);
  for (const SchemaEntry& e : (old ? c.old_schema : c.new_schema)->schema.entries) {
    if (!entry_has_tree(e)) continue;
    ShapeView before, after;
    TreeScan scan;
    if (!shapes_of(run, c, root_of(e), tree_kind_code(e), before, after)) return false;
    ShapeView view = old ? before : after;
    TreeShape whole;
    if (view.shape->listed) {
      if (!read_shape(side, root_of(e), tree_kind_code(e), whole)) return false;
      view = {&whole, nullptr};
    }
    if (!scan_shape(side, view, c.written, &classified, scan)) return false;
  }
  return true;
}

bool classify_others(Run& run, Comparison& c) {
  return classify_side(run, c, true, c.classified_old) &&
         classify_side(run, c, false, c.classified_new);
}

// The freelist's trunk pages on one side: rewritten as pages are freed and
// reused, they are no overflow pages.
bool add_free_trunks(const Snapshot& s, PageHash& trunks) {
  uint32_t trunk = s.header.found ? s.header.freelist_trunk : 0;
  while (trunk != 0 && trunk <= s.db_pages && trunks.insert(trunk).second) {
    SnapshotPage p;
    if (!snapshot_read(s, trunk, p)) return false;
    if (p.origin == PageOrigin::missing) break;
    trunk = load_be32(p.image.data());
  }
  return true;
}

// Whether the written pages no tree holds on either side are all freelist
// trunks: those alone call for no map of the overflow chains, which walks
// every table whole.
bool only_trunks_unplaced(const Comparison& c, bool& only) {
  PageHash trunks;
  if (!add_free_trunks(*c.old_state, trunks) || !add_free_trunks(*c.new_state, trunks))
    return false;
  only = true;
  for (uint32_t page : c.written.pages) {
    if (!contains(c.classified_old, page) && !contains(c.classified_new, page) &&
        !contains(trunks, page))
      only = false;
  }
  return true;
}

bool compare_tables(Run& run, Comparison& c) {
  find_owners(run, c);
  std::unordered_set<int64_t> written_tables;
  bool selected = tables_written(run, c, written_tables);
  std::vector<TablePair> pairs = table_pairs(run, c, selected ? &written_tables : nullptr);
  if (selected) carry_shapes(run, c, pairs);
  if (!c.range.uncommitted) {
    if (!selected) run.kept_from = c.range.commit_frame;
    run.kept_to = c.range.commit_frame;
  }
  if (!scan_pairs(run, c, pairs)) return false;
  if (selected && !scan_other_trees(run, c, unpaired_trees(c, &written_tables, pairs)))
    return false;
  bool need_chains = !run.chains_built || run.chains_partial;
  if (need_chains && any_unclassified(c, true, true) && !classify_others(run, c)) return false;
  bool only_trunks = false;
  if (need_chains && any_unclassified(c, true, true) && !only_trunks_unplaced(c, only_trunks))
    return false;
  if (need_chains && any_unclassified(c, true, true) && !only_trunks) {
    if (!build_chains(run, c)) return false;
    find_owners(run, c);
    if (!c.written.owners.empty() && !scan_pairs(run, c, pairs)) return false;
  }
  if (c.old_schema == c.new_schema) {
    // No table came or went: the pairs are all there is to compare.
    for (TablePair& t : pairs) {
      if (wanted(run, *t.new_entry) && !compare_pair(run, c, t)) return false;
    }
    return true;
  }
  bool old_known = schema_whole(c.old_schema->schema) && !c.old_size_unknown;
  size_t next = 0;  // pairs come in the new schema's order
  for (const SchemaEntry& after : c.new_schema->schema.entries) {
    if (!is_table_with_tree(after) || !wanted(run, after)) continue;
    const SchemaEntry* before = entry_by_rowid(c.old_schema, after.rowid);
    if (before && is_table_with_tree(*before) && tree_kind_code(*before) == tree_kind_code(after)) {
      while (next < pairs.size() && pairs[next].new_entry != &after) ++next;
      if (next < pairs.size() && !compare_pair(run, c, pairs[next])) return false;
    } else if (!before && old_known && !whole_table(run, c, after, true)) {
      return false;
    }
  }
  if (!schema_whole(c.new_schema->schema)) return true;
  for (const SchemaEntry& before : c.old_schema->schema.entries) {
    if (!is_table_with_tree(before) || !wanted(run, before)) continue;
    const SchemaEntry* after = entry_by_rowid(c.new_schema, before.rowid);
    if (!after && !whole_table(run, c, before, false)) return false;
  }
  return true;
}

void note_schema_damage(const DatabaseSchema& schema, const char* state,
                        std::vector<UnreadablePage>& out) {
  for (const TreeFinding& f : schema.findings) {
    UnreadablePage u;
    u.page = f.page;
    u.schema_table = true;
    u.detail = std::string(finding_kind_name(f.kind)) + ": " + f.detail + ", in the state " +
               state + " the transaction";
    out.push_back(std::move(u));
  }
}

// Each page once a table, the state before first.
void report_unreadable(Run& run, const Comparison& c) {
  if (!run.sink->unreadable) return;
  std::vector<UnreadablePage> all;
  // With no database file and no commit before, the old state has no size:
  // that its pages lie past it is no damage.
  if (!c.old_size_unknown) note_schema_damage(c.old_schema->schema, "before", all);
  note_schema_damage(c.new_schema->schema, "after", all);
  all.insert(all.end(), c.unreadable.begin(), c.unreadable.end());
  std::unordered_set<std::string> seen;
  for (const UnreadablePage& u : all) {
    std::string key = std::to_string(u.page) + (u.schema_table ? "" : " " + u.table);
    if (seen.insert(key).second) run.sink->unreadable(c.range, u);
  }
}

void report_unknown(Run& run, const Comparison& c) {
  if (c.unknown.empty() || !run.sink->unknown) return;
  std::vector<uint32_t> pages(c.unknown.begin(), c.unknown.end());
  std::sort(pages.begin(), pages.end());
  run.sink->unknown(c.range, pages);
}

// The written pages whose old state is unknown read as missing on the old
// side for as long as the comparison lasts: the schema and overflow chains
// are then never read from a state the database file holds in their place.
// When the database file holds a later state, none of its pages is known
// on either side: rows there are no change of this transaction.
struct HiddenPages {
  Snapshot& snapshot;
  Snapshot& after;
  PageTable pages;
  ~HiddenPages() {
    snapshot.hidden = nullptr;
    snapshot.hide_database_file = false;
    after.hide_database_file = false;
  }
};

bool hide_unknown(const Run& run, const Comparison& c, HiddenPages& hidden) {
  for (uint32_t page : c.unknown) page_table_add(hidden.pages, page, 0);
  if (hidden.pages.failed) return false;
  if (!c.unknown.empty()) hidden.snapshot.hidden = &hidden.pages;
  bool file_newer = run.newest_in_file >= c.range.first_frame;
  hidden.snapshot.hide_database_file = file_newer;
  hidden.after.hide_database_file = file_newer;
  return true;
}

bool writes_any(const Written& w, const std::vector<uint32_t>& sorted_pages) {
  for (uint32_t page : w.pages) {
    if (std::binary_search(sorted_pages.begin(), sorted_pages.end(), page)) return true;
  }
  return false;
}

bool same_objects(const DatabaseSchema& a, const DatabaseSchema& b) {
  if (a.entries.size() != b.entries.size() || !schema_whole(b)) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const SchemaEntry& x = a.entries[i];
    const SchemaEntry& y = b.entries[i];
    if (x.rowid != y.rowid || x.object.type != y.object.type || x.object.name != y.object.name ||
        x.object.table != y.object.table || x.object.root_page != y.object.root_page ||
        x.object.sql != y.object.sql || x.object.sql_null != y.object.sql_null)
      return false;
  }
  return true;
}

// The schema of each side: the one the last applied state left, while no
// page is hidden and the transaction writes no page of the schema table (nor
// page 1), else read again. Reuse needs a schema read whole.
bool choose_schemas(Run& run, Comparison& c) {
  bool hiding = !c.unknown.empty() || c.old_state->hide_database_file || c.old_size_unknown;
  KnownSchema& last = run.schemas[run.last_schema];
  KnownSchema& other = run.schemas[1 - run.last_schema];
  bool reuse_old = !hiding && last.commit >= 0 && last.commit == c.old_state->commit;
  if (!reuse_old && !read_known_schema(*c.old_state, last)) return false;
  c.old_schema = &last;
  bool same = !hiding && schema_whole(last.schema) && !contains(c.written.pages, 1) &&
              !writes_any(c.written, last.schema.pages);
  if (same) {
    c.new_schema = &last;
  } else {
    if (!read_known_schema(*c.new_state, other)) return false;
    c.new_schema = &other;
    // Page 1 is written for its header alone too: a schema read again
    // that says the same is the same, kept with its new pages.
    if (!hiding && schema_whole(last.schema) && same_objects(last.schema, other.schema)) {
      last.schema.pages.swap(other.schema.pages);
      c.new_schema = &last;
      same = true;
    }
  }
  if (c.range.uncommitted) return true;
  // What the next transaction starts from.
  if (!same) run.last_schema = 1 - run.last_schema;
  bool reusable = !hiding && !c.new_state->hide_database_file &&
                  schema_whole(run.schemas[run.last_schema].schema);
  run.schemas[run.last_schema].commit = reusable ? c.range.commit_frame : -1;
  return true;
}

bool compare(Run& run, const TransactionRange& range, Snapshot& before, Snapshot& after,
             bool old_size_unknown) {
  Comparison c;
  c.range = range;
  c.old_state = &before;
  c.new_state = &after;
  c.old_size_unknown = old_size_unknown;
  take_read_ahead(run.ahead, run.index->log, range.first_frame, range.last_frame);
  c.frames = &run.ahead.frames[run.ahead.current];
  c.store = &run.ahead.stores[run.ahead.current];
  // Before the database file's pages are hidden: the next transaction
  // starts from `after` as it stands. A transaction of a few pages is read
  // there at once, faster than handed to the other thread and back.
  if (run.has_upcoming)
    start_read_ahead(run.ahead, *run.index, after, run.upcoming.first_frame,
                     run.upcoming.last_frame);
  run.has_upcoming = false;
  find_written(run, c);
  HiddenPages hidden{before, after, {}};
  if (!hide_unknown(run, c, hidden)) return false;
  if (!choose_schemas(run, c)) return false;
  compare_schemas(run, c);
  if (!compare_tables(run, c)) return false;
  note_shape_owners(run, c);
  keep_shapes(c);
  for (uint64_t key : c.damaged_shapes) run.shapes[key].commit = -1;
  report_unknown(run, c);
  report_unreadable(run, c);
  return true;
}

// The frames after the last commit looked at that a reader would still
// check: valid, and up to --end; or the open transaction's, up to its last
// frame with checksums pending.
TransactionRange tail_range(const Run& run, int commit) {
  TransactionRange range;
  range.uncommitted = true;
  range.first_frame = commit + 1;
  int last = std::max(run.index->break_frame - 1, run.index->open_transaction_last);
  if (run.options->end >= 0) last = std::min(last, run.options->end);
  range.last_frame = last;
  return range;
}

bool compare_tail(Run& run, Snapshot& applied, bool old_size_unknown) {
  TransactionRange range = tail_range(run, applied.commit);
  if (range.last_frame < range.first_frame) return true;
  Snapshot tail;
  if (!snapshot_overlay(applied, range.first_frame, range.last_frame, tail)) return false;
  // Pages past the committed size that the tail writes are its own.
  for (int k = range.first_frame; k <= range.last_frame; ++k)
    tail.db_pages = std::max(tail.db_pages, frame_info(*run.index, k).page);
  return compare(run, range, applied, tail, old_size_unknown);
}

bool known_tables(Run& run, int commit, std::vector<std::string>& names) {
  Snapshot s;
  DatabaseSchema schema;
  if (!snapshot_at(*run.index, run.db, commit, run.inputs->options.encoding, s) ||
      !read_schema(s, schema))
    return false;
  for (const SchemaEntry& e : schema.entries) {
    if (is_table_with_tree(e)) names.push_back(e.object.name);
  }
  return true;
}

// With changes=TABLE: the table must exist at the start or at the end.
ChangeResult check_table(Run& run, int last_commit, std::vector<std::string>& tables) {
  if (!run.options->table) return ChangeResult::ok;
  std::vector<std::string> names;
  if (!known_tables(run, 0, names) || !known_tables(run, last_commit, names))
    return ChangeResult::failed;
  for (const std::string& name : names) {
    if (same_name(name, run.options->table)) return ChangeResult::ok;
  }
  tables.clear();
  for (const std::string& name : names) {
    if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(name);
  }
  return ChangeResult::unknown_table;
}

}  // namespace

ChangeResult check_change_table(Inputs& inputs, const ChangeOptions& options,
                                std::vector<std::string>& tables) {
  Run run;
  run.inputs = &inputs;
  run.index = need_frame_index(inputs);
  if (!run.index) return ChangeResult::failed;
  run.db = inputs.db.fd >= 0 ? &inputs.db : nullptr;
  run.options = &options;
  return check_table(run, commit_for_end(*run.index, options.end), tables);
}

ChangeResult find_changes(Inputs& inputs, const ChangeOptions& options, ChangeSink& sink,
                          std::vector<std::string>& tables) {
  Run run;
  run.inputs = &inputs;
  run.index = need_frame_index(inputs);
  if (!run.index) return ChangeResult::failed;
  run.db = inputs.db.fd >= 0 ? &inputs.db : nullptr;
  run.options = &options;
  run.sink = &sink;
  int last_commit = commit_for_end(*run.index, options.end);
  ChangeResult checked = check_table(run, last_commit, tables);
  if (checked != ChangeResult::ok) return checked;
  Snapshot applied;
  if (!snapshot_at(*run.index, run.db, 0, run.inputs->options.encoding, applied))
    return ChangeResult::failed;
  sink.encoding = applied.encoding;
  std::vector<TransactionRange> ranges;
  for (const Transaction& t : run.index->transactions) {
    if (t.state != TransactionState::applied || t.last_frame > last_commit) continue;
    ranges.push_back({t.last_frame, t.first_frame, t.last_frame, false});
  }
  // The first transaction's pages are read while the database file is checked.
  if (!ranges.empty())
    start_read_ahead(run.ahead, *run.index, applied, ranges[0].first_frame, ranges[0].last_frame);
  if (run.db &&
      !find_newest_in_file(*run.index, *run.db, inputs.options.encoding, run.newest_in_file))
    return ChangeResult::failed;
  bool size_unknown = run.db == nullptr;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const TransactionRange& range = ranges[i];
    if (i + 1 < ranges.size()) {
      run.upcoming = ranges[i + 1];
      run.has_upcoming = true;
    } else if (options.with_tail) {
      run.upcoming = tail_range(run, range.commit_frame);
      run.has_upcoming = true;
    }
    Snapshot after;
    if (!snapshot_overlay(applied, range.first_frame, range.last_frame, after))
      return ChangeResult::failed;
    sink.encoding = after.encoding;
    if (!compare(run, range, applied, after, size_unknown)) return ChangeResult::failed;
    if (!snapshot_advance(applied, range.first_frame, range.last_frame))
      return ChangeResult::failed;
    size_unknown = false;
  }
  if (options.with_tail && !compare_tail(run, applied, size_unknown)) return ChangeResult::failed;
  return ChangeResult::ok;
}

}  // namespace walscope
