#include "analysis/history/history.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "analysis/history/file_state.h"
#include "analysis/history/row_key.h"
#include "analysis/history/table_lives.h"
#include "analysis/history/tree_entries.h"
#include "analysis/history/tree_scan.h"
#include "decode/page/cell.h"
#include "decode/record/text_encoding.h"
#include "decode/schema/affinity.h"
#include "decode/schema/table_row.h"
#include "decode/state/end_state.h"
#include "decode/tree/cursor.h"
#include "io/block_reader.h"

namespace walscope {

namespace {

struct History {
  Inputs* inputs = nullptr;
  const FrameIndex* index = nullptr;
  const DatabaseFile* db = nullptr;
  int end = -1;
  int commit = 0;  // the last applied commit looked at
  int64_t schema_rowid = 0;
  const TableLife* life = nullptr;  // the table the row is of, from its creation to its drop
  HistoryTarget* target = nullptr;
  std::vector<std::string> key_bytes;  // the target's key, one value a string
  std::string wanted_key;              // the target's key as its collations compare it
  const std::function<void(const RowVersion&)>* emit = nullptr;
  const UnreadableSink* unreadable = nullptr;
  std::vector<std::vector<RowValue>> applied;  // every version applied commits show
  // The last commit whose state the database file already holds (a
  // checkpoint ran before the files were taken), 0 if none: the file's
  // version is then shown where that state falls, not first.
  int file_state = 0;
  bool file_version_pending = false;
  RowVersion file_version;
  // The last applied change, held until its commit's others are seen: under
  // a NOCASE or RTRIM key a row whose key text changed comes as a delete
  // and an insert of keys the collation makes equal.
  bool change_pending = false;
  RowVersion pending_change;
};

std::string table_list(const DatabaseSchema& schema) {
  std::string out;
  for (const SchemaEntry& e : schema.entries) {
    if (is_table_with_tree(e)) out += (out.empty() ? "" : ", ") + e.object.name;
  }
  return out.empty() ? "none" : out;
}

HistoryResult set_target(History& h, const SchemaEntry& e, const HistoryQuery& query,
                         TextEncoding encoding, std::string& error) {
  HistoryTarget& t = *h.target;
  t.table = e.object.name;
  t.by_rowid = !e.table.without_rowid;
  t.encoding = encoding;
  t.columns = column_names(e.table, e.table.columns.size());
  h.schema_rowid = e.rowid;
  if (query.by_rowid != t.by_rowid) {
    error = t.by_rowid ? t.table + " has rowids: give one after the last ':'"
                       : t.table + " is a WITHOUT ROWID table: give its key as a JSON array";
    return HistoryResult::bad_key;
  }
  t.rowid = query.rowid;
  if (t.by_rowid) return HistoryResult::ok;
  if (e.table.parsed && query.key.size() != e.table.primary_key.size()) {
    error = t.table + "'s key has " + std::to_string(e.table.primary_key.size()) + " values, not " +
            std::to_string(query.key.size());
    return HistoryResult::bad_key;
  }
  t.key = query.key;
  for (size_t i = 0; i < t.key.size(); ++i) {
    RowValue& v = t.key[i];
    if (e.table.parsed)
      apply_affinity(v, e.table.columns[static_cast<size_t>(e.table.primary_key[i])].affinity);
    if (v.kind == ValueKind::text) v.bytes = utf8_to_text(v.bytes, encoding);
  }
  h.wanted_key = collated_key_of(e.table, t.key, encoding);
  return HistoryResult::ok;
}

// The name names no table any state holds: the tables of the state --end
// leaves (else the database file's), and whether damage may hide it.
HistoryResult unknown_table(const History& h, std::string& error) {
  std::string names;
  std::string unread;  // damage or a missing page: the table may be there unseen
  for (int commit : {h.commit, 0}) {
    Snapshot s;
    DatabaseSchema schema;
    if (!snapshot_at(*h.index, h.db, commit, h.inputs->options.encoding, s) ||
        !read_schema(s, schema))
      return HistoryResult::failed;
    if (names.empty()) names = table_list(schema);
    if (unread.empty() && !schema_whole(schema))
      unread = "; the schema table could not be read whole (page " +
               std::to_string(schema.findings.empty() ? schema.missing[0].page
                                                      : schema.findings[0].page) +
               ")";
  }
  error = "no table of that name; the tables are: " + names + unread;
  return HistoryResult::unknown_table;
}

// The table in the state --end leaves, else in the database file, else in
// any state between them or the uncommitted tail's: a row of a table
// dropped later still has the versions it had until the drop. A table
// created again under a dropped one's name is another table.
HistoryResult find_target(History& h, const TableLives& lives, const HistoryQuery& query,
                          std::string& error) {
  h.life = life_named(lives, query.table);
  if (!h.life) return unknown_table(h, error);
  return set_target(h, h.life->entry, query, h.life->encoding, error);
}

bool same_values(const std::vector<RowValue>& a, const std::vector<RowValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!values_equal(a[i], b[i])) return false;
  }
  return true;
}

bool matches(const History& h, const TransactionRange& range, const RowChange& change) {
  if (!life_includes(*h.life, range.first_frame, range.commit_frame, change.op == ChangeOp::remove))
    return false;
  if (h.target->by_rowid) return change.key.empty() && change.rowid == h.target->rowid;
  return collated_key_of(h.life->entry.table, change.key, h.target->encoding) == h.wanted_key;
}

void emit_version(History& h, RowVersion& v) {
  v.encoding = h.target->encoding;
  if (!v.deleted) h.applied.push_back(v.values);
  (*h.emit)(v);
}

void database_version_found(History& h, RowVersion v) {
  if (h.file_state == 0) return emit_version(h, v);
  h.file_version = std::move(v);
  h.file_version_pending = true;
}

// The file's version once the history reaches the state it holds: after
// the applied versions up to that commit, or, when it holds a state later
// than the one shown, after all of them and marked so. A version equal to
// the one just shown is not repeated.
void emit_file_version(History& h, int before_commit) {
  if (!h.file_version_pending) return;
  bool newer = h.file_state > h.commit;
  if (before_commit >= 0 && (newer || before_commit <= h.file_state)) return;
  h.file_version_pending = false;
  RowVersion& v = h.file_version;
  v.state = newer ? "newer" : "applied";
  v.commit_frame = newer ? 0 : h.file_state;
  if (!newer && !h.applied.empty() && same_values(h.applied.back(), v.values)) return;
  emit_version(h, v);
}

bool binary_key(const TableDef& def) {
  if (!def.parsed || def.primary_key.empty()) return false;
  for (int column : def.primary_key) {
    const std::string& collation = def.columns[static_cast<size_t>(column)].key_collation;
    if (!collation.empty() && !same_name(collation, "binary")) return false;
  }
  return true;
}

void emit_database_version(History& h, std::vector<RowValue>&& row) {
  RowVersion v;
  v.values = std::move(row);
  database_version_found(h, std::move(v));
}

// The row found with a seek, as a reader finds it: `done` unless a damaged
// or missing page stopped the seek, or a key was not where its values'
// binary order puts it (a descending key would not be).
bool seek_database_version(History& h, const SchemaEntry& e, const Snapshot& s, bool& done) {
  done = false;
  bool by_rowid = h.target->by_rowid;
  TreeKind kind = entry_tree_kind(e);
  if (by_rowid ? kind != TreeKind::table : kind != TreeKind::index || !binary_key(e.table))
    return true;
  std::vector<RowValue> row, key;
  EntryOrder order = [&](const std::vector<RecordValue>& values) {
    build_row(e.table, values, 0, s.encoding, row);
    row_key(e.table, row, key);
    int c = key_of(key).compare(h.wanted_key);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
  BtreeCursor cursor;
  cursor_open(cursor, s, root_of(e), kind);
  CursorStep step = cursor_seek(cursor, h.target->rowid, by_rowid ? nullptr : &order);
  if (step == CursorStep::failed) return false;
  done = step == CursorStep::end && by_rowid;
  if (step != CursorStep::entry) return true;
  build_row(e.table, cursor.values, cursor.rowid, s.encoding, row);
  done = true;
  emit_database_version(h, std::move(row));
  return true;
}

// The row in the database file: found with a seek, else by reading the
// tree in order.
bool database_version(History& h) {
  if (!h.db || !h.life->at_start) return true;
  Snapshot s;
  DatabaseSchema schema;
  if (!snapshot_at(*h.index, h.db, 0, h.inputs->options.encoding, s) || !read_schema(s, schema))
    return false;
  const SchemaEntry* e = entry_by_rowid(schema, h.schema_rowid);
  if (!e || !is_table_with_tree(*e)) return true;
  bool done = false;
  if (!seek_database_version(h, *e, s, done)) return false;
  if (done) return true;
  BtreeCursor cursor;
  cursor_open(cursor, s, root_of(*e), entry_tree_kind(*e));
  std::vector<RowValue> row, key;
  for (;;) {
    CursorStep step = cursor_step(cursor);
    if (step == CursorStep::failed) return false;
    if (step == CursorStep::end) return true;
    if (step != CursorStep::entry) continue;
    if (h.target->by_rowid && cursor.rowid != h.target->rowid) continue;
    build_row(e->table, cursor.values, cursor.rowid, s.encoding, row);
    if (!h.target->by_rowid) {
      row_key(e->table, row, key);
      if (collated_key_of(e->table, key, s.encoding) != h.wanted_key) continue;
    }
    emit_database_version(h, std::move(row));
    return true;
  }
}

bool find_file_state(History& h) {
  return find_newest_in_file(*h.index, *h.db, h.inputs->options.encoding, h.file_state);
}

void flush_pending_change(History& h) {
  if (!h.change_pending) return;
  h.change_pending = false;
  emit_version(h, h.pending_change);
}

void applied_version(History& h, const TransactionRange& range, const RowChange& change) {
  RowVersion v;
  v.frame = change.frame;
  v.commit_frame = range.commit_frame;
  v.has_op = true;
  v.op = change.op;
  v.deleted = change.op == ChangeOp::remove;
  if (!v.deleted) v.values = change.new_row;
  if (h.change_pending && h.pending_change.commit_frame == range.commit_frame) {
    // One commit deleted the row and inserted it again: an update.
    if (h.pending_change.deleted != v.deleted) {
      if (!v.deleted) h.pending_change = std::move(v);
      h.pending_change.op = ChangeOp::update;
    }
    return;
  }
  flush_pending_change(h);
  emit_file_version(h, range.commit_frame);
  h.pending_change = std::move(v);
  h.change_pending = true;
}

// The applied history of every row asked for, from one comparison of each
// transaction: each change goes to the rows it is of.
ChangeResult applied_versions(std::vector<History*>& all, int end) {
  ChangeOptions options;
  options.end = end;
  options.with_tail = false;
  options.by_schema_rowid = true;
  std::unordered_map<int64_t, std::vector<History*>> by_table;
  for (History* h : all) {
    if (by_table[h->schema_rowid].empty()) options.schema_rowids.push_back(h->schema_rowid);
    by_table[h->schema_rowid].push_back(h);
  }
  // Tables whose rows are all asked for by rowid need no other row compared.
  for (const auto& [table, histories] : by_table) {
    std::vector<int64_t> rowids;
    for (const History* h : histories) {
      if (h->target->by_rowid) rowids.push_back(h->target->rowid);
    }
    if (rowids.size() < histories.size()) continue;
    std::sort(rowids.begin(), rowids.end());
    options.rowids_wanted[table] = std::move(rowids);
  }
  ChangeSink sink;
  sink.schema = [](const TransactionRange&, const SchemaChange&) {};
  sink.unreadable = [&all](const TransactionRange& range, const UnreadablePage& u) {
    for (History* h : all) {
      if (u.schema_table || same_name(u.table, h->target->table)) (*h->unreadable)(range, u);
    }
  };
  sink.row = [&by_table](const TransactionRange& range, const RowChange& change) {
    auto of_table = by_table.find(change.table->rowid);
    if (of_table == by_table.end()) return;
    for (History* h : of_table->second) {
      if (matches(*h, range, change)) applied_version(*h, range, change);
    }
  };
  std::vector<std::string> unused;
  return find_changes(*all.front()->inputs, options, sink, unused);
}

// Frames of applied transactions that a later frame of the same transaction
// rewrites: what they show no commit shows, unless it equals a version one does.
std::vector<bool> rewritten_in_transaction(const History& h) {
  std::vector<bool> rewritten(static_cast<size_t>(h.index->frame_count) + 1, false);
  PageHash seen;
  for (const Transaction& t : h.index->transactions) {
    if (t.state != TransactionState::applied || t.last_frame > h.commit) continue;
    seen.clear();
    for (int k = t.last_frame; k >= t.first_frame; --k)
      rewritten[static_cast<size_t>(k)] = !seen.insert(frame_info(*h.index, k).page).second;
  }
  return rewritten;
}

// The state a reader would see as of frame k: the page source's candidates
// (the frames of k's transaction and every earlier frame of its generation,
// the latest winning, else the database file), and its schema. One view is
// kept per generation and grows as the frames are visited in order, so the
// log is scanned once per generation rather than once per frame.
struct FrameView {
  uint32_t salt1 = 0;
  int scanned = 0;       // frames 1..scanned are in the view's pages when of its salt
  int transaction = -2;  // the transaction whose end the view reaches
  Snapshot snapshot;
  DatabaseSchema schema;
};

int transaction_index(const FrameIndex& index, int k) {
  const std::vector<Transaction>& all = index.transactions;
  auto after = std::upper_bound(all.begin(), all.end(), k, [](int frame, const Transaction& t) {
    return frame < t.first_frame;
  });
  return static_cast<int>(after - all.begin()) - 1;
}

FrameView& view_of_generation(std::vector<FrameView>& views, uint32_t salt1) {
  for (FrameView& v : views) {
    if (v.salt1 == salt1) return v;
  }
  views.emplace_back();
  views.back().salt1 = salt1;
  return views.back();
}

bool open_view(History& h, int k, std::vector<FrameView>& views, FrameView*& out) {
  const FrameIndex& index = *h.index;
  FrameView& view = view_of_generation(views, frame_generation(index, k));
  out = &view;
  int t = transaction_index(index, k);
  if (t == view.transaction) return true;
  view.transaction = t;
  int last = t >= 0 ? std::max(k, index.transactions[static_cast<size_t>(t)].last_frame) : k;
  last = open_transaction_end(index, k, last);
  PageTable pages = std::move(view.snapshot.pages);
  for (int f = view.scanned + 1; f <= last && f <= index.frame_count; ++f) {
    if (frame_generation(index, f) == view.salt1)
      page_table_add(pages, frame_info(index, f).page, static_cast<uint32_t>(f));
  }
  view.scanned = std::max(view.scanned, last);
  if (pages.failed) return false;
  if (!snapshot_of_pages(index, h.db, std::move(pages), UINT32_MAX, h.inputs->options.encoding,
                         view.snapshot))
    return false;
  return read_schema(view.snapshot, view.schema);
}

// The cell of frame k's page holding the row, -1 if none. Without a view
// keys are compared on the page's own bytes: -2 when one does not lie there
// whole.
int cell_with_key(const History& h, const TreePage& p, int usable, const Snapshot* view) {
  std::vector<RecordValue> values;
  bool unsure = false;
  for (int i = 0; i < p.header.cells; ++i) {
    CellLayout layout;
    if (!tree_cell(p, i, usable, layout) || !layout.has_payload) continue;
    if (h.target->by_rowid) {
      if (layout.rowid == h.target->rowid) return i;
      continue;
    }
    Payload payload;
    uint32_t lacking = 0;
    if (view) {
      if (!gather_snapshot_payload(*view, p.view, layout, payload, lacking)) return -1;
    } else {
      int64_t local = std::min(layout.local_size, layout.payload_size);
      payload.bytes.assign(
          reinterpret_cast<const char*>(p.view.image.data()) + layout.payload_start,
          static_cast<size_t>(std::max<int64_t>(0, local)));
      payload.complete = !layout.has_overflow;
    }
    decode_record(payload, values);
    size_t n = std::min(h.target->key.size(), values.size());
    std::string key;
    for (size_t j = 0; j < n; ++j) {
      unsure |= !values[j].complete;
      append_collated_key_value(key, key_collation(h.life->entry.table, j), h.target->encoding,
                                values[j].kind, values[j].integer, values[j].real, values[j].bytes);
    }
    if (key == h.wanted_key) return i;
  }
  return unsure ? -2 : -1;
}

const char* frame_state(const History& h, int k) {
  if (frame_is_valid(*h.index, k)) return k <= h.commit ? "superseded" : "uncommitted";
  return state_name(frame_info(*h.index, k).state);
}

// Whether the table could be what frame k's state holds at its schema row:
// a frame before the transaction that created it, or after the one that
// dropped it, shows another table there; so does a frame of an earlier
// generation of the log, unless the table is the database file's.
bool in_life(const History& h, int k, const SchemaEntry& entry) {
  const TableLife& life = *h.life;
  if (frame_generation(*h.index, k) != h.index->salt1 && life.created > 0) return false;
  if (frame_generation(*h.index, k) == h.index->salt1 &&
      (k < life.created || (life.dropped > 0 && k > life.dropped)))
    return false;
  for (const std::string& name : life.names) {
    if (same_name(name, entry.object.name)) return true;
  }
  return false;
}

// Whether page `page` of frame k belongs to the table as of frame k, and its
// entry there.
bool tied_to_table(History& h, int k, const FrameView& view, uint32_t page,
                   const SchemaEntry*& entry, bool& tied) {
  tied = false;
  entry = entry_by_rowid(view.schema, h.schema_rowid);
  if (!entry || !is_table_with_tree(*entry) || !in_life(h, k, *entry)) return true;
  Written w;
  w.pages.insert(page);
  PageHash classified;
  TreeScan scan;
  if (!scan_tree({&view.snapshot, nullptr}, root_of(*entry), entry_tree_kind(*entry), w, false,
                 &classified, scan))
    return false;
  tied = contains(classified, page);
  return true;
}

bool frame_version(History& h, int k, std::vector<FrameView>& views, int usable) {
  uint32_t page = frame_info(*h.index, k).page;
  Block image = read_frame_image(h.index->log, k);
  if (!image.ok) return false;
  TreePage p;
  if (!parse_tree_page(std::move(image), page, usable, p)) return true;
  if (p.index == h.target->by_rowid || (p.interior && !p.index)) return true;
  if (cell_with_key(h, p, usable, nullptr) == -1) return true;
  FrameView* opened = nullptr;
  if (!open_view(h, k, views, opened)) return false;
  const FrameView& view = *opened;
  int at = cell_with_key(h, p, view.snapshot.usable_size, &view.snapshot);
  if (at < 0) return true;
  const SchemaEntry* entry = nullptr;
  bool tied = false;
  if (!tied_to_table(h, k, view, page, entry, tied)) return false;
  if (!tied) return true;
  CellLayout layout;
  Payload payload;
  uint32_t lacking = 0;
  if (!tree_cell(p, at, view.snapshot.usable_size, layout) ||
      !gather_snapshot_payload(view.snapshot, p.view, layout, payload, lacking))
    return true;
  std::vector<RecordValue> values;
  decode_record(payload, values);
  RowVersion v;
  v.frame = k;
  v.state = frame_state(h, k);
  build_row(entry->table, values, layout.rowid, view.snapshot.encoding, v.values);
  if (k <= h.commit && frame_is_valid(*h.index, k)) {
    for (const std::vector<RowValue>& shown : h.applied) {
      if (same_values(shown, v.values)) return true;
    }
  }
  v.encoding = view.snapshot.encoding;
  (*h.emit)(v);
  return true;
}

bool unreached_versions(History& h) {
  int last = h.end >= 0 ? std::min(h.end, h.index->frame_count) : h.index->frame_count;
  std::vector<bool> rewritten = rewritten_in_transaction(h);
  Snapshot at_end;
  if (!snapshot_at(*h.index, h.db, h.commit, h.inputs->options.encoding, at_end)) return false;
  std::vector<FrameView> views;
  for (int k = 1; k <= last; ++k) {
    bool applied = frame_is_valid(*h.index, k) && k <= h.commit;
    if (applied && !rewritten[static_cast<size_t>(k)]) continue;
    if (!frame_version(h, k, views, at_end.usable_size)) return false;
  }
  return true;
}

}  // namespace

bool find_histories(Inputs& inputs, int end, std::vector<HistoryRequest>& requests) {
  const FrameIndex* index = need_frame_index(inputs);
  if (!index) return false;
  std::vector<History> histories(requests.size());
  std::vector<History*> found;
  int commit = commit_for_end(*index, end);
  TableLives lives;
  if (!find_table_lives(*index, inputs.db.fd >= 0 ? &inputs.db : nullptr, inputs.options.encoding,
                        end, commit, lives))
    return false;
  for (size_t i = 0; i < requests.size(); ++i) {
    History& h = histories[i];
    HistoryRequest& r = requests[i];
    h.inputs = &inputs;
    h.index = index;
    h.db = inputs.db.fd >= 0 ? &inputs.db : nullptr;
    h.end = end;
    h.commit = commit;
    h.target = &r.target;
    h.emit = &r.version;
    h.unreadable = &r.unreadable;
    r.result = find_target(h, lives, r.query, r.error);
    if (r.result == HistoryResult::failed) return false;
    if (r.result == HistoryResult::ok) found.push_back(&h);
  }
  if (found.empty()) return true;
  // What the database file holds is the same for every row.
  if (found.front()->db && !find_file_state(*found.front())) return false;
  for (History* h : found) {
    h->file_state = found.front()->file_state;
    if (!database_version(*h)) return false;
  }
  if (applied_versions(found, end) != ChangeResult::ok) return false;
  for (History* h : found) {
    flush_pending_change(*h);
    emit_file_version(*h, -1);
    if (!unreached_versions(*h)) return false;
  }
  return true;
}

}  // namespace walscope
