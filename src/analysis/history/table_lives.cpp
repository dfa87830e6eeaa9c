/*
 * Follows each table from creation to drop, through renames, as one life. The walk starts at the
 * database file's schema, advances through the applied transactions up to `commit`, and then looks
 * at the uncommitted tail. Each schema claims the lives it continues from Walk's `alive` map, and
 * what it leaves unclaimed is judged dropped or merely unseen. The name maps store indexes into
 * `lives`, which only grows during the walk, so they stay valid when the vector reallocates.
 * life_named and life_includes then query the result.
 */
#include "analysis/history/table_lives.h"

#include <algorithm>
#include <utility>

#include "analysis/history/changes.h"
#include "analysis/history/tree_entries.h"
#include "decode/schema/schema_diff.h"
#include "decode/schema/sql_tokens.h"

namespace walscope {
namespace {

// Folds ASCII letters only. Lookups and the maps must both go through it to match.
std::string name_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = ascii_lower(c);
  return key;
}

struct Walk {
  TableLives& out;
  std::unordered_map<int64_t, size_t> alive;  // by schema-table row
};

// The life `e` continues, else a new one created at frame `created`.
size_t life_of(Walk& w, const SchemaEntry& e, int created) {
  auto at = w.alive.find(e.rowid);
  // The same schema row is not enough, since a new object can take a dropped one's row. In that
  // case the old life stays in `alive` for note_applied to close.
  if (at != w.alive.end() && continues_object(w.out.lives[at->second].last, e)) {
    size_t i = at->second;
    // Claimed lives leave the map, so what remains after a schema's entries is what it did not
    // continue.
    w.alive.erase(at);
    return i;
  }
  TableLife life;
  life.schema_rowid = e.rowid;
  life.created = created;
  life.entry = e;
  w.out.lives.push_back(std::move(life));
  return w.out.lives.size() - 1;
}

void seen(TableLife& life, const SchemaEntry& e, TextEncoding encoding) {
  // Compared with the latest name only: a table renamed from a to b and back lists a, b, a.
  if (life.names.empty() || life.names.back() != e.object.name) life.names.push_back(e.object.name);
  life.last = e;
  life.encoding = encoding;
}

// One applied state's schema (`created` the first frame of the transaction
// that leaves it, `commit` its commit frame; 0 for the database file). A
// schema not read whole drops nothing: what it lacks may be there unseen.
void note_applied(Walk& w, const DatabaseSchema& schema, TextEncoding encoding, int created,
                  int commit) {
  // Built apart from `alive`, which must keep just the unclaimed lives until the loop below has
  // judged them.
  std::unordered_map<int64_t, size_t> next;
  for (const SchemaEntry& e : schema.entries) {
    if (!is_table_with_tree(e)) continue;
    size_t i = life_of(w, e, created);
    TableLife& life = w.out.lives[i];
    seen(life, e, encoding);
    life.in_applied = true;
    if (commit == 0) {
      life.at_start = true;
      life.entry = e;
      w.out.at_start[name_key(e.object.name)] = i;
    } else if (!life.at_start) {
      // A table created in the log keeps its newest definition here; one from the database file
      // keeps the file's until note_end.
      life.entry = e;
    }
    next[e.rowid] = i;
    w.out.latest[name_key(e.object.name)] = i;
  }
  bool whole = schema_whole(schema);
  // Not continued here: dropped, unless the schema was not read whole and
  // no other object took its row.
  for (const auto& [rowid, i] : w.alive) {
    // A row found in `next` now belongs to another object, which proves the drop even when the
    // schema is partial. Otherwise the life is carried on and may be claimed by a later schema.
    if (whole || next.count(rowid))
      w.out.lives[i].dropped = commit;
    else
      next.emplace(rowid, i);
  }
  w.alive = std::move(next);
}

void note_end(Walk& w) {
  for (const auto& [rowid, i] : w.alive) {
    TableLife& life = w.out.lives[i];
    life.at_end = true;
    // Survivors take their final definition, replacing the database file's for tables that were
    // there at the start.
    life.entry = life.last;
    w.out.at_end[name_key(life.last.object.name)] = i;
  }
}

// Unclaimed lives are not marked dropped here, because the tail is not applied. A table already
// known from applied states gains at most a new name; one seen only here gets a life of its own.
void note_tail(Walk& w, const DatabaseSchema& schema, TextEncoding encoding, int first_frame) {
  for (const SchemaEntry& e : schema.entries) {
    if (!is_table_with_tree(e)) continue;
    size_t i = life_of(w, e, first_frame);
    TableLife& life = w.out.lives[i];
    if (!life.in_applied) {
      life.entry = e;
      seen(life, e, encoding);
    } else if (life.names.back() != e.object.name) {
      life.names.push_back(e.object.name);
    }
    w.out.in_tail[name_key(e.object.name)] = i;
  }
}

bool writes_schema(const FrameIndex& index, const Transaction& t, const DatabaseSchema& schema) {
  // The page list of a partly read schema may itself be incomplete, so the schema is read again
  // whatever was written.
  if (!schema_whole(schema)) return true;
  for (int k = t.first_frame; k <= t.last_frame; ++k) {
    uint32_t page = frame_info(index, k).page;
    // Page 1 is the root of SQLite's schema table. The binary search needs `schema.pages` in
    // ascending order.
    if (page == 1 || std::binary_search(schema.pages.begin(), schema.pages.end(), page))
      return true;
  }
  return false;
}

}  // namespace

bool find_table_lives(const FrameIndex& index, const DatabaseFile* db, TextEncoding encoding_option,
                      int end, int commit, TableLives& out) {
  Walk w{out, {}};
  Snapshot s;
  DatabaseSchema schema;
  if (!snapshot_at(index, db, 0, encoding_option, s) || !read_schema(s, schema)) return false;
  note_applied(w, schema, s.encoding, 0, 0);
  for (const Transaction& t : index.transactions) {
    if (t.state != TransactionState::applied || t.last_frame > commit) continue;
    // The snapshot advances even when the schema is not read again, or later reads would miss this
    // transaction's pages.
    if (!snapshot_advance(s, t.first_frame, t.last_frame)) return false;
    if (!writes_schema(index, t, schema)) continue;
    if (!read_schema(s, schema)) return false;
    note_applied(w, schema, s.encoding, t.first_frame, t.last_frame);
  }
  // Must come before note_tail, which claims lives out of `alive`.
  note_end(w);
  TransactionRange range = uncommitted_tail(index, end, commit);
  if (range.last_frame < range.first_frame) return true;
  Snapshot tail;
  if (!tail_snapshot(index, s, range, tail) || !read_schema(tail, schema)) return false;
  note_tail(w, schema, tail.encoding, range.first_frame);
  return true;
}

const TableLife* life_named(const TableLives& lives, std::string_view name) {
  std::string key = name_key(name);
  // The order settles reused names: if a is renamed to b and a new a is created, "a" means the new
  // table when it is there at the end. The returned pointer is into `lives` and lasts only until
  // that vector changes.
  for (const auto* by_name : {&lives.at_end, &lives.at_start, &lives.latest, &lives.in_tail}) {
    auto at = by_name->find(key);
    if (at != by_name->end()) return &lives.lives[at->second];
  }
  return nullptr;
}

bool life_includes(const TableLife& life, int first_frame, int commit_frame, bool removal) {
  if (life.created > 0 && first_frame < life.created) return false;
  // Take a table dropped and its row reused in one transaction, frames 35 to 40. The old life has
  // dropped 40 and the new one created 35. A removal there belongs to the old life and is refused
  // here for the new one; other changes belong to the new life, because the last line admits only
  // removals at the dropping commit.
  if (life.created > 0 && first_frame == life.created && removal) return false;
  if (life.dropped > 0 && commit_frame > life.dropped) return false;
  return life.dropped == 0 || commit_frame < life.dropped || removal;
}

}  // namespace walscope
