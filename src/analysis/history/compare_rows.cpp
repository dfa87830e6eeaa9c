/*
 * Reads the row pages of a table before and after a transaction into FoundRow lists, merges the
 * two by key and sends the differences to the sink. For a table on both sides, compare_pair
 * collects both lists, drops unwanted rowids, lets compare_rows fill c.changes, then has
 * emit_changes sort, send and clear them. whole_table serves a table on one side only and works
 * page by page. Rows may point straight into page images, so the `keep` blocks must live as long
 * as the rows do. Missing or damaged pages hold changes back, since an absent row then proves
 * nothing.
 */
#include <algorithm>
#include <new>
#include <utility>

#include "analysis/history/changes_internal.h"
#include "analysis/history/row_key.h"
#include "analysis/history/tree_entries.h"
#include "decode/page/cell.h"
#include "decode/schema/schema_diff.h"
#include "decode/schema/table_row.h"
#include "io/block_reader.h"

namespace walscope::changes_internal {
namespace {

// Rows of a table b-tree compare by rowid, index entries by their key bytes.
bool key_less(const FoundRow& a, const FoundRow& b) {
  // If just one row has gathered_key, both compare by `key`; collect_rows leaves that empty for a
  // rowid row, which so sorts before an entry with key bytes.
  if (!a.gathered_key && !b.gathered_key) return a.rowid < b.rowid;
  return a.key < b.key;
}

bool same_key(const FoundRow& a, const FoundRow& b) {
  if (!a.gathered_key && !b.gathered_key) return a.rowid == b.rowid;
  return a.key == b.key;
}

// The view borrows from the row's payload or from the page image, so it must not outlive either.
std::string_view row_bytes(const FoundRow& row) {
  return row.gathered ? std::string_view(row.payload->bytes) : row.local;
}

bool row_complete(const FoundRow& row) {
  return !row.gathered || row.payload->complete;
}

// A local row is copied into `scratch` because decode_record takes a Payload. The caller owns
// `scratch`, so it is still there while the values are used.
void decode_row(const FoundRow& row, std::vector<RecordValue>& values, Payload& scratch) {
  if (row.gathered) return decode_record(*row.payload, values);
  scratch.bytes.assign(row.local.data(), row.local.size());
  scratch.complete = true;
  decode_record(scratch, values);
}

}  // namespace

// The rows of one row page. On the new side `chains` learns which page
// each overflow page now belongs to.
bool collect_rows(const Side& side, uint32_t page, const TableDef& def, TreeKind kind,
                  std::vector<FoundRow>& rows, std::vector<Block>& keep, bool& missing,
                  PageTable* chains) {
  // False ends the whole comparison. An absent or damaged page instead returns true, with
  // `missing` set or the damage noted, and the other pages are still read.
  TreePage p;
  bool found = false, page_missing = false;
  if (!read_tree_page(side, page, kind, p, found, page_missing)) return false;
  missing |= page_missing;
  if (!found) return true;
  // An interior index page passes, as it holds entries of its own; an interior table page has only
  // child pointers and rowids, no rows.
  if (p.interior && !p.index) {
    // Where the tree's depth puts a leaf: a loop, or a tree of mixed depths.
    note_damage(side.damage, page, "an interior page where a leaf belongs");
    return true;
  }
  int usable = side.snapshot->usable_size;
  // Cells that share bytes with earlier ones are damage, as the tree's
  // other readers say: they are not read, and no change is made of them.
  PageCells cells;
  std::vector<int> shared;
  if (int count = find_shared_cells(p.view, p.header, usable, cells, shared); count > 0)
    note_damage(side.damage, page, shared_cells_text(p.view, p.header, shared, count));
  std::vector<RecordValue> values;
  for (int i = 0; i < p.header.cells; ++i) {
    if (is_shared(shared, i)) continue;
    CellLayout layout;
    if (!tree_cell(p, i, usable, layout)) {
      note_damage(side.damage, page, "cell " + std::to_string(i) + " does not fit the page");
      // One bad cell costs only its own row. The noted damage later keeps compare_rows from taking
      // that row's absence for an insert or a delete.
      continue;
    }
    if (!layout.has_payload) continue;
    rows.emplace_back();
    FoundRow& row = rows.back();
    row.page = page;
    // Index entries are gathered even when they lie whole on the page, because their key is
    // decoded from the Payload below.
    row.gathered = layout.has_overflow || p.index;
    if (!row.gathered) {
      // This points into the page image without a copy, and holds only because the image is handed
      // to `keep` at the end.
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
      // `missing` tells the caller that the scan as a whole has gaps; `partial` marks this one
      // row, so that no change is made of it.
      if (lacking != 0) missing = row.partial = true;
      if (chains) {
        for (const OverflowPage& o : row.payload->chain) page_table_add(*chains, o.page, page);
        if (chains->failed) return false;
      }
    }
    if (p.index) {
      decode_record(*row.payload, values);
      // An index b-tree record stores the key columns first. With columns a, b, c and PRIMARY KEY
      // (b, a) the record runs b, a, c, and the key is its first two values.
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

bool any_unclassified(const Comparison& c, bool old_too, bool new_too) {
  for (uint32_t page : c.written.pages) {
    // A written page that no tree on the asked sides holds may be where rows missing from a scan
    // went.
    bool placed = (old_too && contains(c.classified_old, page)) ||
                  (new_too && contains(c.classified_new, page));
    if (!placed) return true;
  }
  return false;
}

namespace {

// The page's frame when this transaction wrote it, else the transaction's last frame. For frames 5
// to 9, a page last written in frame 7 gives 7, while one from frame 3 or from the database file
// gives 9. A deleted row's page is looked up in the new state too.
int frame_of(const Comparison& c, uint32_t page) {
  int frame = 0;
  if (snapshot_origin(*c.new_state, page, frame) == PageOrigin::frame &&
      frame >= c.range.first_frame && frame <= c.range.last_frame)
    return frame;
  return c.range.last_frame;
}

void build_values(const SchemaEntry& e, const FoundRow& row, TextEncoding encoding,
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
  // Without a parsed definition row_key cannot be used, so the leading values, in stored order,
  // serve as the key.
  if (!e.table.parsed && entry_tree_kind(e) != TreeKind::table) {
    change.key.assign(values.begin(),
                      values.begin() + static_cast<long>(key_length(e.table, values.size())));
  }
}

// At least one of `before` and `after` must be given; the new row wins for page and identity. The
// change keeps the address of `e`, which must live until emit_changes has sent it.
void add_change(Comparison& c, const SchemaEntry& e, ChangeOp op, const FoundRow* before,
                const FoundRow* after, TextEncoding encoding) {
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
                 TextEncoding encoding) {
  build_values(old_entry, before, encoding, change.old_row);
  build_values(new_entry, after, encoding, change.new_row);
  if (diff.known && old_entry.object.sql != new_entry.object.sql)
    change.old_row =
        old_row_in_new_columns(diff, new_entry.table, change.old_row, before.rowid, encoding);
  // The longer row sets how many columns are looked at. With 3 old values and 4 new ones, index 3
  // is past the old row and counts as changed without a comparison.
  std::vector<std::string> names =
      column_names(new_entry.table, std::max(change.old_row.size(), change.new_row.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    bool differs = i >= change.old_row.size() || i >= change.new_row.size() ||
                   !values_equal(change.old_row[i], change.new_row[i]);
    if (differs) change.changed_columns.push_back(names[i]);
  }
  return !change.changed_columns.empty();
}

// A quick test that spares decoding. Incomplete rows never pass, and differing bytes may still
// decode to equal values, so fill_update has the last word.
bool same_payload(const FoundRow& a, const FoundRow& b) {
  return row_complete(a) && row_complete(b) && row_bytes(a) == row_bytes(b);
}

// Row indexes in key order; pages are read in tree order, so rows mostly
// come sorted already.
std::vector<uint32_t> key_order(const std::vector<FoundRow>& rows) {
  // Sorting indexes leaves the rows in place: rowids 7, 3, 5 give the order 1, 2, 0. The stable
  // sort keeps equal keys in reading order, so the first one read is the one compared.
  std::vector<uint32_t> order(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto less = [&rows](uint32_t a, uint32_t b) { return key_less(rows[a], rows[b]); };
  if (!std::is_sorted(order.begin(), order.end(), less))
    std::stable_sort(order.begin(), order.end(), less);
  return order;
}

void compare_rows(Comparison& c, const TablePair& t, std::vector<FoundRow>& before,
                  std::vector<FoundRow>& after, TextEncoding encoding) {
  // The columns' moves count only where the definition changed.
  bool altered = t.old_entry->object.sql != t.new_entry->object.sql;
  ColumnDiff diff = altered ? diff_columns(t.old_entry->table, t.new_entry->table) : ColumnDiff();
  // A row found only after the transaction is an insert only if the old side would have shown it.
  // A missing page casts doubt when some page's earlier state is unknown or a written page has no
  // place in an old tree. Deletes mirror this without the first condition, as new_side carries no
  // unknown pages.
  bool inserts_unknown =
      t.old_damaged ||
      (t.old_scan.missing && (!c.unknown.empty() || any_unclassified(c, true, false)));
  bool deletes_unknown = t.new_damaged || (t.new_scan.missing && any_unclassified(c, false, true));
  std::vector<uint32_t> old_order = key_order(before);
  std::vector<uint32_t> new_order = key_order(after);
  std::vector<bool> matched(before.size(), false);
  // One merge pass over both orders. With old rowids 1, 2, 4 and new 2, 3, 4: for 2, `at` skips 1
  // and matches; for 3 it stops at 4, so 3 is an insert; 4 matches. Rowid 1 stays unmatched and
  // becomes a delete in the loop below.
  size_t at = 0;
  const FoundRow* previous = nullptr;
  for (uint32_t n : new_order) {
    const FoundRow& row = after[n];
    if (previous && same_key(*previous, row)) continue;  // a key twice: a damaged tree
    previous = &row;
    while (at < old_order.size() && key_less(before[old_order[at]], row)) ++at;
    if (at == old_order.size() || !same_key(before[old_order[at]], row)) {
      // On a page whose earlier state is unknown, the row may have been there before, so no insert
      // is claimed.
      if (!inserts_unknown && !contains(c.unknown, row.page) && !row.partial)
        add_change(c, *t.new_entry, ChangeOp::insert, nullptr, &row, encoding);
      continue;
    }
    // Set before the checks that skip the row; otherwise an unchanged or partial row would be
    // reported below as deleted.
    matched[old_order[at]] = true;
    const FoundRow& old_row = before[old_order[at]];
    if (old_row.partial || row.partial) continue;  // what it held is not all known
    // Equal bytes settle it only under the same definition: after an added column the same record
    // can read as a different row.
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
    // `at` matches only the first of several equal old keys, so the later ones are passed over
    // here rather than reported as deletes.
    bool repeated = i > 0 && same_key(before[old_order[i - 1]], before[k]);
    if (!matched[k] && !repeated && !deletes_unknown && !before[k].partial)
      add_change(c, *t.old_entry, ChangeOp::remove, &before[k], nullptr, encoding);
  }
}

bool collect_all(const Side& side, const TreeScan& scan, const SchemaEntry& e,
                 std::vector<FoundRow>& rows, std::vector<Block>& keep, bool& missing,
                 PageTable* chains) {
  for (uint32_t page : scan.row_pages) {
    if (!collect_rows(side, page, e.table, entry_tree_kind(e), rows, keep, missing, chains))
      return false;
  }
  return true;
}

// Only an applied transaction may update the overflow map, which outlives this comparison; the
// uncommitted tail must leave it alone. A map not yet built is not started here.
PageTable* chains_to_learn(Run& run, const Comparison& c) {
  return run.chains_built && !c.range.uncommitted ? &run.chains : nullptr;
}

// Rowid order for rowid tables; key order of the key's bytes otherwise.
void sort_changes(std::vector<RowChange>& changes) {
  // compare_rows appends deletes after inserts and updates, so this puts them back among each
  // other: an insert of 3 followed by a delete of 1 comes out as 1, 3.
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
    // Updates come with their names set. For an insert or a delete one of the rows is empty, so
    // the larger size is that of the row present.
    if (change.columns.empty())
      change.columns =
          column_names(change.table->table, std::max(change.old_row.size(), change.new_row.size()));
    run.sink->row(c.range, change);
  }
  // The list is shared by all tables, and by the pages of whole_table; left filled, it would be
  // sent again.
  c.changes.clear();
}

// A table whose rows are keyed by rowid alone on both sides: a change is
// of the row its rowid names.
bool keyed_by_rowid(const SchemaEntry& e) {
  // An unparsed definition cannot vouch for without_rowid, so the kind of tree decides.
  return !e.table.without_rowid && (e.table.parsed || entry_tree_kind(e) == TreeKind::table);
}

// The rows of rowids not wanted dropped from both sides: each change is of
// one rowid, so the others' changes are all that is lost.
void keep_wanted_rows(const Run& run, const TablePair& t, std::vector<FoundRow>& before,
                      std::vector<FoundRow>& after) {
  // The lookup is by the new entry's schema-table row. The binary search needs the rowids sorted,
  // and an empty list drops every row.
  const auto& wanted = run.options->rowids_wanted;
  auto at = wanted.find(t.new_entry->rowid);
  if (at == wanted.end() || !keyed_by_rowid(*t.old_entry) || !keyed_by_rowid(*t.new_entry)) return;
  const std::vector<int64_t>& rowids = at->second;
  auto unwanted = [&rowids](const FoundRow& row) {
    return !std::binary_search(rowids.begin(), rowids.end(), row.rowid);
  };
  // Both sides must be filtered alike: a row dropped from one alone would look like an insert or a
  // delete.
  before.erase(std::remove_if(before.begin(), before.end(), unwanted), before.end());
  after.erase(std::remove_if(after.begin(), after.end(), unwanted), after.end());
}

}  // namespace

bool compare_pair(Run& run, Comparison& c, TablePair& t) {
  std::vector<FoundRow> before, after;
  std::vector<Block> keep;
  bool missing_old = false, missing_new = false;
  {
    // Watches the reading of both sides only. Its results are needed before compare_rows, which
    // decides by them whether an absent row means anything.
    DamageWatch watch(c, t.old_entry, t.new_entry);
    if (!collect_all(old_side(c), t.old_scan, *t.old_entry, before, keep, missing_old, nullptr) ||
        !collect_all(new_side(c), t.new_scan, *t.new_entry, after, keep, missing_new,
                     chains_to_learn(run, c)))
      return false;
    // The first call already empties both logs, so it must come after both sides are read; the
    // second still answers rightly because the watch remembers what it saw.
    t.old_damaged |= watch.old_damaged();
    t.new_damaged |= watch.new_damaged();
  }
  t.old_scan.missing |= missing_old;
  t.new_scan.missing |= missing_new;
  keep_wanted_rows(run, t, before, after);
  compare_rows(c, t, before, after, c.new_state->encoding);
  emit_changes(run, c);
  return true;
}

// A table on one side only: every row inserted or deleted, page by page.
bool whole_table(Run& run, Comparison& c, const SchemaEntry& e, bool inserted) {
  // The absent side gets null, so its log stays inactive. The destructor notes the damage on the
  // early returns too.
  DamageWatch watch(c, inserted ? nullptr : &e, inserted ? &e : nullptr);
  Side side = inserted ? new_side(c) : old_side(c);
  TreeScan scan;
  Written none;
  if (!scan_tree(side, root_of(e), entry_tree_kind(e), none, true, nullptr, scan)) return false;
  PageTable* chains = inserted ? chains_to_learn(run, c) : nullptr;
  bool missing = false;
  std::vector<FoundRow> rows;
  std::vector<Block> keep;
  // Only one page's rows and image are held at a time, which bounds memory for a large table.
  // Changes are thus sorted within a page, and the pages follow in scan order.
  for (uint32_t page : scan.row_pages) {
    rows.clear();
    keep.clear();
    if (!collect_rows(side, page, e.table, entry_tree_kind(e), rows, keep, missing, chains))
      return false;
    for (const FoundRow& row : rows) {
      // Part of this row's overflow chain is unknown, so its values cannot be given.
      if (row.partial) continue;
      add_change(c, e, inserted ? ChangeOp::insert : ChangeOp::remove, inserted ? nullptr : &row,
                 inserted ? &row : nullptr, side.snapshot->encoding);
    }
    emit_changes(run, c);
  }
  return true;
}

}  // namespace walscope::changes_internal
