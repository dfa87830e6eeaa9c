// How much of what survives carve finds, and how much of what it reports is
// real: random database and log pairs written by the fixture builder (rows
// deleted, updated, inserted, tables dropped, logs restarted, uncommitted
// tails, freed space zeroed in controls, pages trading owners with old
// bytes left in their gaps), every row version that ever
// existed tracked, its survival found by searching the final files, and
// carve's JSON compared with it. The test asserts floors well below the
// figures reached; with WALSCOPE_CARVE_EVAL_PAIRS=N (and _SEED, _VERBOSE)
// it runs more pairs and prints what it missed and what it made up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "database_builder.h"
#include "support.h"

namespace {

using fixture::Bytes;
using fixture::Database;
using fixture::Value;

// ---- generated values, kept as numbers and UTF-8 so they can be compared

enum class Kind : uint8_t { null, integer, real, text, blob };

// `kind` says which of the other fields counts; the rest keep their defaults. A default Gen is a
// null: random_row leaves it so for the alias column and for about one other column in ten, and
// update_some gets such nulls by resizing a row written before a column was added.
struct Gen {
  Kind kind = Kind::null;
  int64_t i = 0;
  double d = 0;
  std::string s;  // text (UTF-8) or blob bytes
};

Value to_value(const Gen& g) {
  switch (g.kind) {
    case Kind::null:
      return fixture::null_value();
    case Kind::integer:
      return fixture::integer_value(g.i);
    case Kind::real:
      return fixture::real_value(g.d);
    case Kind::text:
      return fixture::text_value(g.s);
    case Kind::blob:
      return fixture::blob_value(Bytes(g.s.begin(), g.s.end()));
  }
  return fixture::null_value();
}

std::vector<Value> to_values(const std::vector<Gen>& gens) {
  std::vector<Value> out;
  for (const Gen& g : gens) out.push_back(to_value(g));
  return out;
}

// The order matters: make_tables casts a draw of 0 to 5 to this type, and random_of casts a draw
// of 0 to 3 to fill a `none` column, so the four concrete storage types have to come first.
enum class Col : uint8_t { integer, real, text, blob, numeric, none };

// The leading space lets sql_of append the result straight to the column name; a column without a
// type adds nothing, as in "c3".
const char* type_name(Col c) {
  switch (c) {
    case Col::integer:
      return " INTEGER";
    case Col::real:
      return " REAL";
    case Col::text:
      return " TEXT";
    case Col::blob:
      return " BLOB";
    case Col::numeric:
      return " NUMERIC";
    case Col::none:
      return "";
  }
  return "";
}

// make_tables draws a kind by casting 0 to 3, so a kind added here is not generated until that
// range is widened.
enum class TableKind : uint8_t { alias_first, alias_later, no_alias, without_rowid };

const char* kind_name(TableKind k) {
  switch (k) {
    case TableKind::alias_first:
      return "alias-first";
    case TableKind::alias_later:
      return "alias-later";
    case TableKind::no_alias:
      return "no-alias";
    case TableKind::without_rowid:
      return "without-rowid";
  }
  return "";
}

// The test's own picture of one table, kept in step with the builder's database: put_row and
// remove_row change `live` to follow what the builder managed to do, so a refused edit leaves no
// false row behind.
struct TableModel {
  std::string name;
  TableKind kind = TableKind::no_alias;
  int alias = -1;  // record index of the rowid alias
  std::vector<Col> cols;
  bool dropped = false;
  std::map<int64_t, std::vector<Gen>> live;  // rowid (or integer key) -> values, alias null
  // Above every key handed out so far, whether or not its row still lives; insert_some looks for
  // free keys below it.
  int64_t next_key = 1;
};

// One row version: what the builder wrote, and how to find it again.
struct Version {
  int table = 0;
  bool has_rowid = false;
  // For a WITHOUT ROWID table this holds the integer key instead, with has_rowid false. The
  // liveness check in make_scenario looks rows up by it for both sorts of table.
  int64_t rowid = 0;
  std::vector<Gen> values;          // record order, the alias as its rowid
  // The bytes as they lie in a leaf: the payload length as a varint, the rowid as a varint if the
  // table has one, then the part of the record that stays on the page.
  std::string cell;                 // the cell's local part, overflow page number left out
  std::vector<std::string> chunks;  // its overflow pages' content
  // Set at the end of make_scenario, by comparison with the last committed state; judge_survival
  // sets the next two flags and evaluate_pair the last two.
  bool live = false;
  bool survives = false;
  bool intact = false;  // a whole cell some page's pointers name
  bool found = false;
  bool found_incomplete = false;
};

struct Scenario {
  uint32_t seed = 0;
  fixture::DatabaseOptions options;
  bool control = false;
  bool restarted = false;
  bool tail = false;
  bool altered = false;  // a table had a column added
  bool relaid = false;   // pages traded owners
  std::vector<TableModel> tables;
  // The key makes a version unique: a row written twice with the same bytes is one version, also
  // when other values came in between.
  std::map<std::string, Version> versions;  // by table, rowid and record bytes
  Bytes db_file;
  Bytes log_file;
};

using Rng = std::mt19937;

// Both ends are included and `lo` must not exceed `hi`. Callers passing size() - 1 have to rule
// out an empty container first. The standard leaves the distribution's algorithm to the library,
// so a seed gives the same pairs only with the same standard library.
int64_t pick(Rng& rng, int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// Takes one draw from the generator whatever the answer, so a call added anywhere shifts
// everything the seed gives after it.
bool chance(Rng& rng, int percent) {
  return pick(rng, 0, 99) < percent;
}

// Picks a magnitude first, then a value up to it, so that short integers come as often as long
// ones. The limits from 127 on are the largest signed values of 1, 2, 3, 4, 6 and 8 bytes, the
// widths a record can store an integer in.
int64_t random_integer(Rng& rng) {
  static const int64_t limits[] = {0,        1, 127, 32767, 8388607, INT32_MAX, 140737488355327,
                                   INT64_MAX};
  int64_t limit = limits[pick(rng, 0, 7)];
  int64_t v = limit <= 1 ? limit : pick(rng, 0, limit);
  // The value lies between 0 and INT64_MAX here, so negating it cannot overflow.
  return chance(rng, 20) ? -v : v;
}

// 26 letters, 10 digits and the space make 37 characters, so index 36 is the last one before the
// terminating NUL. All are ASCII and need no JSON escape; texts of equal length therefore also
// take equally many bytes in each text encoding.
std::string random_chars(Rng& rng, size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::string s(n, 'a');
  for (char& c : s) c = kAlphabet[pick(rng, 0, 36)];
  return s;
}

// A long value runs from a quarter of a page to one and a half, 1024 to 6144 bytes for 4096
// usable, so many spill to overflow pages. Other values are mostly 0 to 24 bytes. The last range
// needs usable / 5 to reach 25, so `usable` must be at least 125.
size_t random_length(Rng& rng, int usable, bool long_value) {
  if (long_value) return static_cast<size_t>(pick(rng, usable / 4, usable * 3 / 2));
  int r = static_cast<int>(pick(rng, 0, 99));
  if (r < 70) return static_cast<size_t>(pick(rng, 0, 24));
  return static_cast<size_t>(pick(rng, 25, std::min(200, usable / 5)));
}

Gen random_of(Rng& rng, Col col, int usable, bool long_value) {
  Gen g;
  Col c = col;
  // An untyped column can hold anything, so the type is drawn anew for each value. The draw stops
  // at blob and so never gives `numeric` or `none` again.
  if (c == Col::none) c = static_cast<Col>(pick(rng, 0, 3));
  if (c == Col::numeric) c = chance(rng, 50) ? Col::integer : Col::real;
  switch (c) {
    case Col::integer:
      g.kind = Kind::integer;
      g.i = random_integer(rng);
      break;
    case Col::real:
      g.kind = Kind::real;
      // The sum is an odd number of 128ths, for example 64 / 64 + 1 / 128 = 1.0078125. It is exact
      // in a double and has few decimal digits, so value_matches can compare with ==, and it is
      // never whole, so it cannot be taken for an integer.
      g.d = static_cast<double>(pick(rng, -1000000, 1000000)) / 64.0 + 1.0 / 128.0;
      break;
    case Col::text:
      g.kind = Kind::text;
      g.s = random_chars(rng, random_length(rng, usable, long_value));
      break;
    // Only blob gets here: `none` and `numeric` were replaced above.
    default: {
      g.kind = Kind::blob;
      size_t n = random_length(rng, usable, long_value);
      g.s.resize(n);
      for (char& ch : g.s) ch = static_cast<char>(pick(rng, 0, 255));
      break;
    }
  }
  return g;
}

bool can_be_long(Col c) {
  return c == Col::text || c == Col::blob || c == Col::none;
}

// A row's values in record order; the key column of a WITHOUT ROWID table
// holds the integer key, the alias column null.
std::vector<Gen> random_row(Rng& rng, const TableModel& t, int usable, int64_t key) {
  std::vector<int> long_columns;
  for (size_t k = 0; k < t.cols.size(); ++k)
    if (can_be_long(t.cols[k]) && static_cast<int>(k) != t.alias) long_columns.push_back(k);
  // At most one column of a row is long, in about 8 of 100 rows that have a column able to hold
  // such a value. It may still come out short: the column can be left null below, or an untyped
  // one can draw a number.
  int long_column = -1;
  if (!long_columns.empty() && chance(rng, 8))
    long_column = long_columns[static_cast<size_t>(pick(rng, 0, long_columns.size() - 1))];
  std::vector<Gen> row;
  for (size_t k = 0; k < t.cols.size(); ++k) {
    Gen g;
    if (static_cast<int>(k) == t.alias) {
      // stored as null
    } else if (t.kind == TableKind::without_rowid && k == 0) {
      // The key column is never left null or random: delete_entry and the model's `live` map both
      // go by this key.
      g.kind = Kind::integer;
      g.i = key;
    } else if (!chance(rng, 10)) {
      g = random_of(rng, t.cols[k], usable, static_cast<int>(k) == long_column);
    }
    row.push_back(g);
  }
  return row;
}

// The alias column reads "INTEGER PRIMARY KEY", the one form SQLite takes as another name for the
// rowid; make_tables forces its type for that. With the alias at 1 the result is, for example,
// "CREATE TABLE t1(c0 TEXT, c1 INTEGER PRIMARY KEY)".
std::string sql_of(const TableModel& t) {
  std::string sql = "CREATE TABLE " + t.name + "(";
  for (size_t k = 0; k < t.cols.size(); ++k) {
    if (k > 0) sql += ", ";
    sql += "c" + std::to_string(k) + type_name(t.cols[k]);
    bool key = static_cast<int>(k) == t.alias || (t.kind == TableKind::without_rowid && k == 0);
    if (key) sql += " PRIMARY KEY";
  }
  sql += ")";
  if (t.kind == TableKind::without_rowid) sql += " WITHOUT ROWID";
  return sql;
}

// ---- versions

std::string as_string(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Records what a row looked like on disk when it was written. It is called after the builder took
// the row, or for the rows the database is first built from, and nothing is ever removed from
// `versions`: deleted and replaced rows are what the evaluation looks for.
void note_version(Scenario& s, int table, int64_t key, const std::vector<Gen>& values) {
  const TableModel& t = s.tables[static_cast<size_t>(table)];
  bool rowid_table = t.kind != TableKind::without_rowid;
  // Encoded while the alias column is still null, as the file stores it. The rowid is put into
  // v.values only afterwards, for comparison with the JSON; encoding that form would give bytes
  // found nowhere.
  Bytes record = fixture::encoded_record(to_values(values), s.options.text_encoding);
  // The record bytes may hold colons themselves, so whoever takes the key apart must split at the
  // first two only, as make_scenario does.
  std::string id = std::to_string(table) + ":" + std::to_string(key) + ":" + as_string(record);
  if (s.versions.count(id)) return;
  Version v;
  v.table = table;
  v.has_rowid = rowid_table;
  v.rowid = key;
  v.values = values;
  if (t.alias >= 0) {
    v.values[static_cast<size_t>(t.alias)].kind = Kind::integer;
    v.values[static_cast<size_t>(t.alias)].i = key;
  }
  int usable = fixture::usable_size(s.options);
  auto payload = static_cast<int64_t>(record.size());
  int64_t local = fixture::local_payload(payload, usable, rowid_table);
  Bytes prefix = fixture::varint(static_cast<uint64_t>(payload));
  if (rowid_table) {
    Bytes r = fixture::varint(static_cast<uint64_t>(key));
    prefix.insert(prefix.end(), r.begin(), r.end());
  }
  v.cell = as_string(prefix) + as_string(record).substr(0, static_cast<size_t>(local));
  // An overflow page gives its first 4 bytes to the number of the next one, which leaves usable -
  // 4 for content. With 1024 usable bytes, a payload of 2500 and 460 of it local, the chunks start
  // at 460 and 1480 and hold 1020 bytes each.
  for (int64_t at = local; at < payload; at += usable - 4)
    v.chunks.push_back(
        as_string(record).substr(static_cast<size_t>(at), static_cast<size_t>(usable - 4)));
  s.versions.emplace(id, std::move(v));
}

// ---- edits

struct Editor {
  // References, so edits reach the caller's scenario, database and generator. relayout assigns a
  // whole new database through `db`, and later edits through the same Editor then work on that
  // one.
  Scenario& s;
  Database& db;
  Rng& rng;
  int usable;
};

// Writes one row and, only if the builder took it, updates the model and notes the version. With
// `update` the key must be live already, since t.live[key] would otherwise create an empty row.
// False means the new values are not in the database.
bool put_row(Editor& e, int table, int64_t key, const std::vector<Gen>& values, bool update) {
  TableModel& t = e.s.tables[static_cast<size_t>(table)];
  bool ok;
  // Such a table has no rowid to overwrite a row by, so an update is a delete of the old entry
  // followed by an insert of the new one, and the insert can fail after the delete went through.
  if (t.kind == TableKind::without_rowid) {
    if (update && !fixture::delete_entry(e.db, t.name, to_values(t.live[key]))) return false;
    ok = fixture::insert_entry(e.db, t.name, to_values(values));
    if (!ok && update) {
      // Put the old entry back so the model stays true.
      if (!fixture::insert_entry(e.db, t.name, to_values(t.live[key]))) t.live.erase(key);
      return false;
    }
  } else {
    fixture::Row row{key, to_values(values)};
    ok = update ? fixture::update_row(e.db, t.name, row) : fixture::insert_row(e.db, t.name, row);
  }
  if (!ok) return false;
  t.live[key] = values;
  note_version(e.s, table, key, values);
  return true;
}

// The key must be live: the entry to delete from a WITHOUT ROWID table is found by its full
// values, read from the model. The row's versions stay noted, and it leaves `live` only once the
// builder has deleted it.
bool remove_row(Editor& e, int table, int64_t key) {
  TableModel& t = e.s.tables[static_cast<size_t>(table)];
  bool ok = t.kind == TableKind::without_rowid
                ? fixture::delete_entry(e.db, t.name, to_values(t.live[key]))
                : fixture::delete_row(e.db, t.name, key);
  if (ok) t.live.erase(key);
  return ok;
}

// A copy in ascending key order. Callers may thus erase from `live` while walking it, and
// delete_some can cut runs of neighbouring rows from it.
std::vector<int64_t> live_keys(const TableModel& t) {
  std::vector<int64_t> keys;
  for (const auto& [k, v] : t.live) keys.push_back(k);
  return keys;
}

void delete_some(Editor& e, int table) {
  std::vector<int64_t> keys = live_keys(e.s.tables[static_cast<size_t>(table)]);
  if (keys.empty()) return;
  // Between one row and a third of the table: 30 live rows give 1 to 10 deletions, two rows give
  // one.
  size_t n = static_cast<size_t>(pick(e.rng, 1, std::max<int64_t>(1, keys.size() / 3)));
  // A quarter of the calls delete upwards from a random row, a quarter downwards from one, and
  // half in random order, so freed cells lie next to each other in some pairs and scattered in
  // others. A run that meets the end of the table is shorter: of keys 1 to 30, starting at 28
  // deletes three at most.
  int order = static_cast<int>(pick(e.rng, 0, 3));
  if (order == 0) {  // a run in rowid order
    size_t from = static_cast<size_t>(pick(e.rng, 0, keys.size() - 1));
    keys.erase(keys.begin(), keys.begin() + from);
  } else if (order == 1) {  // a run in reverse
    size_t to = static_cast<size_t>(pick(e.rng, 1, keys.size()));
    keys.resize(to);
    std::reverse(keys.begin(), keys.end());
  } else {
    std::shuffle(keys.begin(), keys.end(), e.rng);
  }
  keys.resize(std::min(n, keys.size()));
  for (int64_t k : keys) remove_row(e, table, k);
}

// Same size: integers of the same serial type, texts and blobs of the same length.
Gen same_size_change(Rng& rng, const Gen& g) {
  Gen out = g;
  switch (g.kind) {
    case Kind::integer: {
      Value before = fixture::integer_value(g.i);
      // Tries up to 20 draws for another value of the same stored width and puts the old value
      // back after each miss. If none fits, the value stays as it was, and the update adds no new
      // version.
      for (int tries = 0; tries < 20; ++tries) {
        out.i = random_integer(rng);
        if (fixture::integer_value(out.i).serial_type == before.serial_type && out.i != g.i) break;
        out.i = g.i;
      }
      break;
    }
    case Kind::real:
      // Any real takes 8 bytes, and adding 1 keeps the fraction that stops the value from being
      // whole.
      out.d = g.d + 1;
      break;
    case Kind::text:
      out.s = random_chars(rng, g.s.size());
      break;
    case Kind::blob:
      for (char& ch : out.s) ch = static_cast<char>(pick(rng, 0, 255));
      break;
    case Kind::null:
      break;
  }
  return out;
}

void update_some(Editor& e, int table) {
  TableModel& t = e.s.tables[static_cast<size_t>(table)];
  std::vector<int64_t> keys = live_keys(t);
  if (keys.empty()) return;
  std::shuffle(keys.begin(), keys.end(), e.rng);
  // One to four rows, or all of them if fewer are live.
  keys.resize(std::min<size_t>(keys.size(), static_cast<size_t>(pick(e.rng, 1, 4))));
  for (int64_t k : keys) {
    // A row written before columns were added is written whole again, the
    // new columns holding their default.
    std::vector<Gen> values = t.live[k];
    values.resize(t.cols.size());
    bool same_size = chance(e.rng, 50);
    // The first column of a WITHOUT ROWID table is its key. put_row files the row under the old
    // key, so changing that column would part the model from the database.
    size_t first = t.kind == TableKind::without_rowid ? 1 : 0;
    if (values.size() <= first) continue;
    size_t col = static_cast<size_t>(pick(e.rng, first, values.size() - 1));
    // Changing the alias would mean moving the row to another rowid, which put_row cannot express,
    // so this row is passed over.
    if (static_cast<int>(col) == t.alias) continue;
    if (same_size) {
      values[col] = same_size_change(e.rng, values[col]);
    } else {
      // Drawn afresh for the column's type, so the cell may grow, shrink or happen to keep its
      // size, but the value is not one of the long ones.
      values[col] = random_of(e.rng, t.cols[col], e.usable, false);
    }
    put_row(e, table, k, values, true);
  }
}

void insert_some(Editor& e, int table) {
  TableModel& t = e.s.tables[static_cast<size_t>(table)];
  int n = static_cast<int>(pick(e.rng, 1, 4));
  for (int i = 0; i < n; ++i) {
    // The key is used up even if a hole is taken instead or the insert fails, which leaves further
    // holes for later calls.
    int64_t key = t.next_key++;
    if (chance(e.rng, 30) && !t.live.empty()) {  // a hole left by a delete
      // next_key has already moved past `key`, so the range covers every key handed out, this one
      // included. A draw that hits a live row falls back to `key`.
      int64_t hole = pick(e.rng, 1, t.next_key - 1);
      if (!t.live.count(hole)) key = hole;
    }
    if (t.live.count(key)) continue;
    put_row(e, table, key, random_row(e.rng, t, e.usable, key), false);
  }
}

// What a database that wipes freed space leaves: freed bytes zeroed.
void zero_free_space(Editor& e) {
  // Only pages written since the last commit are wiped, and commit does this before it hands them
  // to the log. Done later, the log would carry the old bytes and a control pair would still hold
  // its deleted rows.
  for (uint32_t page : e.db.written) {
    Bytes& p = e.db.pages[page - 1];
    const fixture::PageInfo& info = fixture::page_info(e.db, page);
    // A freelist leaf means nothing to the database beyond its number, so the whole page goes.
    if (info.role == fixture::PageRole::freelist_leaf) {
      std::fill(p.begin(), p.end(), 0);
      continue;
    }
    if (info.role == fixture::PageRole::freelist_trunk) {
      // A trunk starts with the next trunk's number and the count of leaves, 4 bytes each, then 4
      // bytes per leaf. These must stay: with 3 leaves, zeroing starts at 8 + 12 = 20. The two
      // limits keep an absurd count from running past the page.
      uint32_t leaves = std::min<uint32_t>(test::be32_at(p, 4), 1u << 20);
      size_t from = std::min(p.size(), 8 + 4 * static_cast<size_t>(leaves));
      std::fill(p.begin() + static_cast<long>(from), p.end(), 0);
      continue;
    }
    // Page 1 begins with the 100-byte file header, and its b-tree header follows. Offsets inside
    // the page, such as cell pointers, still count from the start of the page.
    size_t h = page == 1 ? 100 : 0;
    uint8_t type = p[h];
    if (type != fixture::kTableLeaf && type != fixture::kIndexLeaf &&
        type != fixture::kTableInterior && type != fixture::kIndexInterior)
      continue;
    bool leaf = type == fixture::kTableLeaf || type == fixture::kIndexLeaf;
    size_t cells = (p[h + 3] << 8) | p[h + 4];
    // The b-tree header takes 8 bytes on a leaf and 12 on an interior page, which also names its
    // rightmost child; 2 bytes per cell pointer follow. Everything from here to the cell content
    // area is unused.
    size_t pointers_end = h + (leaf ? 8 : 12) + 2 * cells;
    size_t content = (p[h + 5] << 8) | p[h + 6];
    // The field has two bytes, so a content area starting at 65536 is written as 0. Limiting it to
    // the usable size keeps the reserved bytes at the page's end untouched.
    if (content == 0) content = 65536;
    content = std::min(content, static_cast<size_t>(e.usable));
    if (content > pointers_end)
      std::fill(p.begin() + static_cast<long>(pointers_end), p.begin() + static_cast<long>(content),
                0);
    // Follows the chain of freeblocks. Each starts with the offset of the next and its own size, 2
    // bytes each, and those 4 bytes stay or the chain would break: a block at 500 of size 30 has
    // 504 to 529 zeroed. The guard ends the walk on a chain that loops.
    size_t block = (p[h + 1] << 8) | p[h + 2];
    for (int guard = 0; block != 0 && block + 4 <= static_cast<size_t>(e.usable) && guard < 10000;
         ++guard) {
      size_t size = (p[block + 2] << 8) | p[block + 3];
      size_t end = std::min(block + size, static_cast<size_t>(e.usable));
      if (end > block + 4)
        std::fill(p.begin() + static_cast<long>(block + 4), p.begin() + static_cast<long>(end), 0);
      block = (p[block] << 8) | p[block + 1];
    }
  }
}

// Puts everything written since the last call into the log as one transaction. With commit_it
// false it is left uncommitted, the tail of the log. If the edits changed no page, nothing is
// added.
void commit(Editor& e, fixture::Log& log, bool commit_it = true) {
  if (e.s.control) zero_free_space(e);
  std::vector<uint32_t> pages = fixture::take_written_pages(e.db);
  if (!pages.empty()) fixture::add_transaction(log, e.db, pages, commit_it);
}

// One to four operations: four in ten delete, three update and three insert. One that lands on a
// dropped table is skipped, not drawn again, so a call may change nothing.
void random_edits(Editor& e) {
  int ops = static_cast<int>(pick(e.rng, 1, 4));
  for (int i = 0; i < ops; ++i) {
    int table = static_cast<int>(pick(e.rng, 0, e.s.tables.size() - 1));
    if (e.s.tables[static_cast<size_t>(table)].dropped) continue;
    int what = static_cast<int>(pick(e.rng, 0, 9));
    if (what < 4) {
      delete_some(e, table);
    } else if (what < 7) {
      update_some(e, table);
    } else {
      insert_some(e, table);
    }
  }
}

// ALTER TABLE ADD COLUMN: only the schema row changes; rows written before
// keep their shorter records. Decided by a generator of its own, so that the
// pairs it leaves alone are the ones the seed gave before it was added.
void maybe_add_column(Editor& e, Rng& alter_rng) {
  if (!chance(alter_rng, 5)) return;
  TableModel& t = e.s.tables[static_cast<size_t>(pick(alter_rng, 0, e.s.tables.size() - 1))];
  if (t.dropped || t.cols.size() >= 8) return;
  static const Col kAdded[] = {Col::integer, Col::text, Col::real, Col::none};
  // Added before the schema is altered because sql_of reads `cols`, and taken back if the builder
  // refuses. New columns go last, so an older record still holds the first columns in order, which
  // record_matches counts on.
  t.cols.push_back(kAdded[pick(alter_rng, 0, 3)]);
  if (!fixture::alter_object(e.db, t.name, t.name, sql_of(t))) {
    t.cols.pop_back();
    return;
  }
  e.s.altered = true;
}

// What auto-vacuum's moves and a drop followed by reuse leave: the live
// rows laid out again with the tables in another order, so that pages
// trade owners, and each leaf written over the page of the same number
// keeps that page's old bytes in its gap, as a reused page does (the new
// cells written over the end of what was there).
void relayout(Editor& e, fixture::Log& log, Rng& rng) {
  std::vector<size_t> order;
  for (size_t i = 0; i < e.s.tables.size(); ++i)
    if (!e.s.tables[i].dropped) order.push_back(i);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<fixture::ObjectPlan> objects;
  for (size_t i : order) {
    const TableModel& t = e.s.tables[i];
    fixture::ObjectPlan plan;
    plan.kind = t.kind == TableKind::without_rowid ? fixture::ObjectKind::without_rowid
                                                   : fixture::ObjectKind::table;
    plan.name = t.name;
    plan.sql = sql_of(t);
    // Values are taken as the model holds them, so a row from before an added column stays short.
    // The records' bytes are the ones already noted, so no new versions arise here.
    for (const auto& [key, values] : t.live) {
      if (t.kind == TableKind::without_rowid) {
        plan.entries.push_back(to_values(values));
      } else {
        plan.rows.push_back({key, to_values(values)});
      }
    }
    objects.push_back(plan);
  }
  Database fresh = fixture::build_database(e.db.options, objects);
  uint32_t reused = std::min(fixture::page_count(fresh), fixture::page_count(e.db));
  // Starts at 2 because page 1 holds the file header and the schema, and stops where either
  // database ends, since a page needs a predecessor of the same number to inherit bytes from.
  for (uint32_t page = 2; page <= reused; ++page) {
    Bytes& now = fresh.pages[page - 1];
    const Bytes& old = e.db.pages[page - 1];
    if (now[0] != fixture::kTableLeaf && now[0] != fixture::kIndexLeaf) continue;
    size_t pointers_end = 8 + 2 * static_cast<size_t>((now[3] << 8) | now[4]);
    size_t content = static_cast<size_t>((now[5] << 8) | now[6]);
    if (content == 0) content = 65536;
    content = std::min(content, now.size());
    // Only the gap between the cell pointers and the cell content takes the old bytes, so the new
    // page stays valid. This has to come before changed_pages compares the two databases, so that
    // the log gets the pages with their gaps filled.
    for (size_t at = pointers_end; at < content; ++at) now[at] = old[at];
  }
  // Pages past the new end are cut off by the commit's database size.
  std::vector<uint32_t> pages;
  // Has to run before e.db is replaced below, as it compares the old database with the new one.
  for (uint32_t page : fixture::changed_pages(e.db, fresh))
    if (page <= fixture::page_count(fresh)) pages.push_back(page);
  e.db = fresh;
  // This function adds its own transaction, so the list starts empty again and the next commit
  // carries only what later edits touch.
  e.db.written.clear();
  if (!pages.empty()) fixture::add_transaction(log, e.db, pages);
  e.s.relaid = true;
}

// ---- the scenario

void make_tables(Scenario& s, Rng& rng) {
  int count = static_cast<int>(pick(rng, 1, 3));
  for (int i = 0; i < count; ++i) {
    TableModel t;
    t.name = "t" + std::to_string(i + 1);
    t.kind = static_cast<TableKind>(pick(rng, 0, 3));
    int columns = static_cast<int>(pick(rng, 2, 6));
    for (int k = 0; k < columns; ++k) t.cols.push_back(static_cast<Col>(pick(rng, 0, 5)));
    if (t.kind == TableKind::alias_first) t.alias = 0;
    // There are at least two columns, so the range from 1 is never empty, and the alias is never
    // the first column here.
    if (t.kind == TableKind::alias_later) t.alias = static_cast<int>(pick(rng, 1, columns - 1));
    // Whatever type was drawn gives way to INTEGER; with another type the primary key would be no
    // alias of the rowid, and the column would be stored instead of null.
    if (t.alias >= 0) t.cols[static_cast<size_t>(t.alias)] = Col::integer;
    if (t.kind == TableKind::without_rowid) t.cols[0] = Col::integer;
    s.tables.push_back(t);
  }
}

std::vector<fixture::ObjectPlan> initial_objects(Scenario& s, Rng& rng) {
  int usable = fixture::usable_size(s.options);
  std::vector<fixture::ObjectPlan> objects;
  for (size_t i = 0; i < s.tables.size(); ++i) {
    TableModel& t = s.tables[i];
    fixture::ObjectPlan description;
    description.kind = t.kind == TableKind::without_rowid ? fixture::ObjectKind::without_rowid
                                                          : fixture::ObjectKind::table;
    description.name = t.name;
    description.sql = sql_of(t);
    int rows = static_cast<int>(pick(rng, 10, s.options.page_size >= 65536 ? 150 : 90));
    for (int r = 0; r < rows; ++r) {
      int64_t key = t.next_key;
      // About one key in five is followed by a gap, so insert_some finds free keys even where
      // nothing was deleted.
      t.next_key += chance(rng, 20) ? 2 : 1;
      std::vector<Gen> values = random_row(rng, t, usable, key);
      t.live[key] = values;
      note_version(s, static_cast<int>(i), key, values);
      if (t.kind == TableKind::without_rowid) {
        description.entries.push_back(to_values(values));
      } else {
        description.rows.push_back({key, to_values(values)});
      }
    }
    objects.push_back(description);
  }
  return objects;
}

// Builds one pair of files from a seed: the first database, logged transactions, then by chance a
// checkpoint, a dropped table, a new layout and an uncommitted tail. The order of the draws from
// `rng` is part of the result; one more or one fewer changes all that follows it, and with it the
// figures the floors were set from.
Scenario make_scenario(uint32_t seed) {
  Rng rng(seed);
  Scenario s;
  s.seed = seed;
  static const int kSizes[] = {512, 1024, 4096, 65536, 1024, 4096};
  s.options.page_size = kSizes[pick(rng, 0, 5)];
  static const int kReserved[] = {0, 0, 0, 8, 32};
  s.options.reserved = kReserved[pick(rng, 0, 4)];
  s.options.text_encoding = static_cast<uint32_t>(pick(rng, 1, 3));
  s.options.auto_vacuum = chance(rng, 30);
  int usable = fixture::usable_size(s.options);
  if (chance(rng, 60)) s.options.leaf_budget = static_cast<int>(usable * pick(rng, 50, 80) / 100);
  s.control = chance(rng, 15);
  make_tables(s, rng);
  Database db = fixture::build_database(s.options, initial_objects(s, rng));
  // Taken before any edit, so until a checkpoint the file holds the first state and all later
  // changes lie in the log alone.
  s.db_file = fixture::database_bytes(db);
  fixture::Log log = fixture::new_log(fixture::recovery_options(s.options.page_size));
  Editor e{s, db, rng, usable};
  Rng alter_rng(seed ^ 0x5eed);
  // The tables as of the last commit, copied after each one. The tail's edits change s.tables but
  // not this, so liveness is judged by what a reader of the database would see.
  std::vector<TableModel> committed = s.tables;
  int transactions = static_cast<int>(pick(rng, 2, 6));
  for (int i = 0; i < transactions; ++i) {
    maybe_add_column(e, alter_rng);
    random_edits(e);
    commit(e, log);
    committed = s.tables;
  }
  if (chance(rng, 40)) {
    // A checkpoint: the database file takes the log's pages, the log restarts.
    s.restarted = true;
    s.db_file = fixture::database_bytes(db);
    fixture::restart_log(log, static_cast<uint32_t>(rng()));
    // Always fewer transactions than before the checkpoint, yet at least one: after 4 come 1 to 3.
    // No columns are added in this second run.
    int more = static_cast<int>(pick(rng, 1, std::max(1, transactions - 1)));
    for (int i = 0; i < more; ++i) {
      random_edits(e);
      commit(e, log);
      committed = s.tables;
    }
  }
  // Only with another table beside it, so that a pair does not lose its one table.
  if (chance(rng, 25) && s.tables.size() > 1) {
    TableModel& t = s.tables[static_cast<size_t>(pick(rng, 0, s.tables.size() - 1))];
    if (fixture::drop_object(db, t.name)) {
      t.dropped = true;
      commit(e, log);
      committed = s.tables;
    }
  }
  // Decided by a generator of its own, as columns added are: the pairs it
  // leaves alone stay the ones the seed gave before.
  Rng move_rng(seed ^ 0x3a7e);
  // Control pairs are left out, because relayout puts old bytes back into the gaps that a control
  // pair must have wiped.
  if (chance(move_rng, 30) && !s.control && s.tables.size() > 1) {
    relayout(e, log, move_rng);
    random_edits(e);
    commit(e, log);
    committed = s.tables;
  }
  if (chance(rng, 40)) {
    s.tail = true;
    random_edits(e);
    // `committed` is deliberately not updated: a row only the tail deleted stays live, and a row
    // only the tail wrote counts as not live and may be carved.
    commit(e, log, false);
  }
  s.log_file = log.bytes;
  for (auto& [id, v] : s.versions) {
    const TableModel& t = committed[static_cast<size_t>(v.table)];
    auto it = t.live.find(v.rowid);
    if (t.dropped || it == t.live.end()) continue;
    Bytes now = fixture::encoded_record(to_values(it->second), s.options.text_encoding);
    // A version is live when its key is in the committed table with the very same record bytes.
    // Those bytes follow the second colon of the id: in "0:12:..." the colons are at 1 and 4, so
    // they start at 5. A row changed and later changed back is thus live again.
    v.live = id.substr(id.find(':', id.find(':') + 1) + 1) == as_string(now);
  }
  return s;
}

// ---- survival: the bytes searched for in the final files

struct Files {
  std::string db;
  std::string log;
  std::set<size_t> db_cells;  // where a cell some b-tree page's pointers name starts
  std::set<size_t> log_cells;
};

void note_cells(const std::string& bytes, size_t image, size_t size, bool page_one,
                std::set<size_t>& cells) {
  // `image` is where the page starts within the file. A page that does not fit into the file whole
  // is ignored.
  size_t h = image + (page_one ? 100 : 0);
  if (h + 12 > bytes.size() || image + size > bytes.size()) return;
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint8_t type = at(h);
  // Interior pages of rowid tables are left out: their cells hold a child page and a key, no
  // record.
  if (type != fixture::kTableLeaf && type != fixture::kIndexLeaf && type != fixture::kIndexInterior)
    return;
  size_t pointers = h + (type == fixture::kIndexInterior ? 12 : 8);
  size_t count = (at(h + 3) << 8) | at(h + 4);
  for (size_t i = 0; i < count && pointers + 2 * i + 2 <= image + size; ++i) {
    size_t cell = (at(pointers + 2 * i) << 8) | at(pointers + 2 * i + 1);
    // A cell of an interior index page starts with a 4-byte child page number, which Version::cell
    // does not have. Skipping it makes both kinds of offset point at the payload length: pointer
    // 4000 in a page at 4096 gives 8096 on a leaf and 8100 on an interior page.
    cells.insert(image + cell + (type == fixture::kIndexInterior ? 4 : 0));
  }
}

Files files_of(const Scenario& s) {
  Files f;
  f.db = as_string(s.db_file);
  f.log = as_string(s.log_file);
  size_t size = static_cast<size_t>(s.options.page_size);
  for (size_t at = 0; at + size <= f.db.size(); at += size)
    note_cells(f.db, at, size, at == 0, f.db_cells);
  // Goes by position alone and checks neither checksums nor commits, so uncommitted frames count
  // too, as do any left from before a restart: their rows are there to be found. The page number
  // is the first field of the 24-byte frame header.
  for (int k = 1; fixture::frame_at(s.options.page_size, k) + 24 + size <= f.log.size(); ++k) {
    size_t image = fixture::frame_at(s.options.page_size, k) + 24;
    uint32_t page = test::be32_at(s.log_file, image - 24);
    note_cells(f.log, image, size, page == 1, f.log_cells);
  }
  return f;
}

bool present(const Files& f, const std::string& piece) {
  return f.db.find(piece) != std::string::npos || f.log.find(piece) != std::string::npos;
}

bool at_a_cell(const std::string& bytes, const std::set<size_t>& cells, const std::string& cell) {
  // Every occurrence is tried, as the same bytes may lie in free space first and at a named cell
  // further on.
  for (size_t at = bytes.find(cell); at != std::string::npos; at = bytes.find(cell, at + 1))
    if (cells.count(at)) return true;
  return false;
}

// A freed cell has its first 4 bytes overwritten by the freeblock header, so the search leaves
// them out and wants at least this many after them. A 10-byte cell is searched for by its last 6
// bytes; one of 9 bytes can survive only as intact.
constexpr size_t kMinSurviving = 6;

void judge_survival(Scenario& s, const Files& f) {
  for (auto& [id, v] : s.versions) {
    // Fewer bytes than a few values' worth match anywhere: not counted as
    // surviving unless the cell is whole.
    bool local = v.cell.size() >= 4 + kMinSurviving && present(f, v.cell.substr(4));
    // A record with overflow survives only if all its chunks are still somewhere, in either file;
    // they need not lie in the same one as the cell.
    bool chunks = true;
    for (const std::string& c : v.chunks) chunks = chunks && present(f, c);
    v.survives = local && chunks;
    v.intact =
        chunks && (at_a_cell(f.db, f.db_cells, v.cell) || at_a_cell(f.log, f.log_cells, v.cell));
    if (v.intact) v.survives = true;
  }
}

// ---- carve's JSON, read by a small parser

struct Json {
  // The default doubles as the parsed form of JSON's null, so parse_json only steps over that
  // word.
  enum Type : uint8_t { null, boolean, number, string, array, object } type = null;
  bool b = false;
  std::string text;  // a number's digits, or a string
  std::vector<Json> items;
  std::vector<std::string> keys;  // an object's member names, their values in `items`
  // Gives null for a name not present and for anything but an object. The pointer leads into
  // `items`, so it holds only while this value is neither changed nor destroyed.
  const Json* get(const std::string& key) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &items[i];
    return nullptr;
  }
};

bool parse_json(const std::string& in, size_t& i, Json& out);

// Expects `i` at the opening quote and leaves it just past the closing one; a string that is never
// closed gives false.
bool parse_string(const std::string& in, size_t& i, std::string& out) {
  if (in[i] != '"') return false;
  for (++i; i < in.size() && in[i] != '"'; ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    char c = in[++i];
    if (c == 'u') {
      unsigned cp = static_cast<unsigned>(std::strtoul(in.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
      // An escaped character outside ASCII becomes a question mark. That is enough here, as
      // generated texts are plain ASCII and blobs are compared by their hex.
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else {
        out += '?';
      }
    } else {
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 'b' ? '\b' : c;
    }
  }
  return i++ < in.size();
}

// Reads one value at `i` and leaves `i` behind it. It expects compact JSON: a blank between tokens
// makes it fail, and commas are skipped without being checked. On failure `out` may be partly
// filled.
bool parse_json(const std::string& in, size_t& i, Json& out) {
  if (i >= in.size()) return false;
  char c = in[i];
  if (c == '{' || c == '[') {
    out.type = c == '{' ? Json::object : Json::array;
    char close = c == '{' ? '}' : ']';
    ++i;
    while (i < in.size() && in[i] != close) {
      if (in[i] == ',') ++i;
      std::string key;
      if (out.type == Json::object) {
        if (!parse_string(in, i, key) || in[i] != ':') return false;
        ++i;
      }
      Json v;
      if (!parse_json(in, i, v)) return false;
      if (out.type == Json::object) out.keys.push_back(key);
      out.items.push_back(std::move(v));
    }
    ++i;
    return true;
  }
  if (c == '"') {
    out.type = Json::string;
    return parse_string(in, i, out.text);
  }
  if (in.compare(i, 4, "null") == 0) {
    i += 4;
    return true;
  }
  if (in.compare(i, 4, "true") == 0 || in.compare(i, 5, "false") == 0) {
    out.type = Json::boolean;
    out.b = in[i] == 't';
    i += out.b ? 4 : 5;
    return true;
  }
  // The digits are kept as text, so a 64-bit integer such as INT64_MAX is not rounded on its way
  // through a double.
  out.type = Json::number;
  while (i < in.size() && std::strchr("+-0123456789.eE", in[i])) out.text += in[i++];
  return !out.text.empty();
}

std::string hex_of(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // `char` may be signed, and shifting a negative value would give an index outside the digits;
    // as an unsigned byte 0xff gives 15 and 15.
    auto b = static_cast<uint8_t>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool value_matches(const Json& v, const Gen& g) {
  // A value carve reports as missing claims nothing, so it contradicts no version. The price is
  // that one record may match several versions of a row.
  const Json* missing = v.get("missing");
  if (missing && missing->b) return true;
  const Json* type = v.get("type");
  const Json* value = v.get("value");
  if (!type) return false;
  const std::string& t = type->text;
  switch (g.kind) {
    case Kind::null:
      return t == "null";
    case Kind::integer:
      return t == "integer" && value && std::strtoll(value->text.c_str(), nullptr, 10) == g.i;
    case Kind::real:
      return t == "real" && value && std::strtod(value->text.c_str(), nullptr) == g.d;
    case Kind::text:
      return t == "text" && value && value->text == g.s;
    case Kind::blob: {
      const Json* hex = v.get("hex");
      return t == "blob" && hex && lowered(hex->text) == hex_of(g.s);
    }
  }
  return false;
}

// A value cut short matches what it starts.
bool cut_value_matches(const Json& v, const Gen& g) {
  const Json* type = v.get("type");
  const Json* value = v.get("value");
  const Json* hex = v.get("hex");
  if (!type) return false;
  // "abc" matches "abcdef", and a cut that left nothing matches any text.
  if (g.kind == Kind::text)
    return type->text == "text" && value && g.s.compare(0, value->text.size(), value->text) == 0;
  if (g.kind == Kind::blob)
    return type->text == "blob" && hex &&
           hex_of(g.s).compare(0, hex->text.size(), lowered(hex->text)) == 0;
  // For numbers and nulls there is no beginning to compare, so a cut value does not speak against
  // the version.
  return true;
}

// Decides whether a carved record could be this version: same table, same rowid and each value
// equal, where anything carve left undecided, missing or cut is held only to what it does state.
bool record_matches(const Json& rec, const Version& v, const TableModel& model) {
  const std::string& table = model.name;
  const Json* name = rec.get("table");
  const Json* rowid = rec.get("rowid");
  const Json* values = rec.get("values");
  // A record no table was decided for is real when its values are; it counts
  // for precision, not for recall.
  bool undecided = name && name->type == Json::null;
  if (!name || (!undecided && name->text != table) || !values) return false;
  // A rowid that is absent or not a number passes. One that is given must be the version's, and a
  // version from a WITHOUT ROWID table cannot have one.
  if (rowid && rowid->type == Json::number &&
      (!v.has_rowid || std::strtoll(rowid->text.c_str(), nullptr, 10) != v.rowid))
    return false;
  // A row written before columns were added has fewer values: the others
  // are their default (null).
  if (values->items.size() < v.values.size()) return false;
  for (size_t k = v.values.size(); k < values->items.size(); ++k) {
    const Json* type = values->items[k].get("type");
    if (!type || type->text != "null") return false;
  }
  for (size_t k = 0; k < v.values.size(); ++k) {
    const Json& value = values->items[k];
    const Json* whole = value.get("complete");
    // Where no table was decided, a mismatch in the alias column is let through: the record stores
    // null there, and only the table's schema tells that the value is the rowid.
    if (whole && !whole->b ? !cut_value_matches(value, v.values[k])
                           : !value_matches(value, v.values[k]) &&
                                 !(undecided && static_cast<int>(k) == model.alias))
      return false;
  }
  return true;
}

// ---- figures

struct Tally {
  int survive = 0;
  int found = 0;
  void add(bool f) {
    ++survive;
    found += f ? 1 : 0;
  }
  // A group in which nothing survived rates 1.0 and would pass any floor, which is why the test
  // also asks for a minimum of surviving versions.
  double rate() const { return survive ? static_cast<double>(found) / survive : 1.0; }
};

struct Figures {
  // free_only takes the survivors that no page's cell pointers name, overflow those with overflow
  // pages; both are also counted in `all`, and one version may be in both.
  Tally all, free_only, overflow;
  std::map<std::string, Tally> by;
  int reported_complete = 0;
  int false_positive = 0;
  // Counts complete records alone; incomplete ones leave the loop in evaluate_pair before this is
  // reached.
  int live_reported = 0;
  int incomplete = 0;
  int incomplete_false = 0;  // incomplete records whose surviving values are no version's
  double precision() const {
    return reported_complete ? 1.0 - static_cast<double>(false_positive) / reported_complete : 1.0;
  }
};

bool verbose() {
  // Being set is what counts, not the value: setting it to 0 turns the output on as well.
  return std::getenv("WALSCOPE_CARVE_EVAL_VERBOSE") != nullptr;
}

std::string shown_values(const Version& v) {
  std::string shown;
  for (const Gen& g : v.values)
    shown += g.kind == Kind::integer ? std::to_string(g.i) + " "
             : g.kind == Kind::text  ? "'" + g.s.substr(0, 12) + "' "
             : g.kind == Kind::real  ? std::to_string(g.d) + " "
             : g.kind == Kind::blob  ? "x" + hex_of(g.s.substr(0, 6)) + " "
                                     : "null ";
  return shown;
}

void describe(const Scenario& s) {
  // The seed printed here brings the same pair back on its own: for seed 27, set
  // WALSCOPE_CARVE_EVAL_SEED=27 and WALSCOPE_CARVE_EVAL_PAIRS=1.
  std::printf("seed %u: page %d reserved %d encoding %u%s%s%s%s%s%s\n", s.seed, s.options.page_size,
              s.options.reserved, s.options.text_encoding,
              s.options.auto_vacuum ? " auto-vacuum" : "", s.control ? " control" : "",
              s.restarted ? " restarted" : "", s.tail ? " tail" : "", s.altered ? " altered" : "",
              s.relaid ? " relaid" : "");
  for (const TableModel& t : s.tables)
    std::printf("  %s %s%s: %s\n", t.name.c_str(), kind_name(t.kind), t.dropped ? " dropped" : "",
                sql_of(t).c_str());
}

// Judges what survives in the files, runs carve on them, marks each version some record matches,
// then adds up two separate things: records without a version (precision) and surviving versions
// without a record (recall). The flags in `s` are set along the way, so a scenario is good for one
// call.
void evaluate_pair(Scenario& s, Figures& fig) {
  if (verbose()) describe(s);
  Files files = files_of(s);
  judge_survival(s, files);
  test::TempDir dir;
  std::string db = dir.write("db", s.db_file);
  std::string log = dir.write("log", s.log_file);
  if (const char* keep = std::getenv("WALSCOPE_CARVE_EVAL_KEEP")) {
    fixture::write_file(std::string(keep) + "/" + std::to_string(s.seed) + ".db", s.db_file);
    fixture::write_file(std::string(keep) + "/" + std::to_string(s.seed) + ".log", s.log_file);
  }
  test::RunResult r = test::run_in_process({"walscope", log, "--db=" + db, "--json", "carve"});
  EXPECT_EQ(r.status, 0) << "seed " << s.seed << ": " << r.err;
  for (const std::string& line : test::lines_of(r.out)) {
    if (line.rfind(R"({"type":"carved")", 0) != 0) continue;
    Json rec;
    size_t i = 0;
    if (!parse_json(line, i, rec)) {
      ADD_FAILURE() << "unreadable: " << line;
      continue;
    }
    const Json* complete = rec.get("complete");
    bool whole = complete && complete->b;
    bool matched = false;
    // Live when every version it matches is: a value reported missing
    // matches the live version and the older one it differs from alike.
    bool live = true;
    // All versions are tried even after a match, since one record can fit several and each of them
    // counts as found.
    for (auto& [id, v] : s.versions) {
      if (!record_matches(rec, v, s.tables[static_cast<size_t>(v.table)])) continue;
      matched = true;
      live = live && v.live;
      // The record is real but does not say whose row it is, so it saves itself from being a false
      // positive without marking the version as found. The "table" member exists here, because
      // record_matches fails without it.
      if (rec.get("table")->type == Json::null) continue;
      if (whole) {
        v.found = true;
      } else {
        v.found_incomplete = true;
      }
    }
    // Incomplete records are counted apart and touch neither precision nor recall; a version known
    // only from such a record still counts as missed.
    if (!whole) {
      ++fig.incomplete;
      if (!matched) ++fig.incomplete_false;
      if (!matched && verbose())
        std::printf("seed %u false incomplete: %s\n", s.seed, line.substr(0, 400).c_str());
      continue;
    }
    ++fig.reported_complete;
    if (!matched) {
      ++fig.false_positive;
      if (verbose()) {
        // Long values cut, where the record lies kept.
        size_t tail = line.find(R"(,"complete":)");
        std::string shown = tail != std::string::npos && tail > 500
                                ? line.substr(0, 500) + " ..." + line.substr(tail)
                                : line;
        std::printf("seed %u false positive: %s\n", s.seed, shown.c_str());
        // Versions with the same rowid are printed beside a false positive, since comparing their
        // values shows which part of the record went wrong.
        const Json* rowid = rec.get("rowid");
        for (auto& [id, v] : s.versions)
          if (rowid && rowid->type == Json::number &&
              std::strtoll(rowid->text.c_str(), nullptr, 10) == v.rowid)
            std::printf("   same rowid in %s: %s\n",
                        s.tables[static_cast<size_t>(v.table)].name.c_str(),
                        shown_values(v).c_str());
      }
    }
    if (matched && live) ++fig.live_reported;
  }
  for (auto& [id, v] : s.versions) {
    // Recall is measured over old versions still present in the files. Live rows are not carve's
    // to report, and a version whose bytes are gone cannot be missed.
    if (v.live || !v.survives) continue;
    const TableModel& t = s.tables[static_cast<size_t>(v.table)];
    fig.all.add(v.found);
    if (!v.intact) fig.free_only.add(v.found);
    if (!v.chunks.empty()) fig.overflow.add(v.found);
    fig.by[std::string("table ") + kind_name(t.kind)].add(v.found);
    fig.by["page " + std::to_string(s.options.page_size)].add(v.found);
    fig.by["encoding " + std::to_string(s.options.text_encoding)].add(v.found);
    if (s.control) fig.by["control (zeroed)"].add(v.found);
    if (s.options.auto_vacuum) fig.by["auto-vacuum"].add(v.found);
    if (s.relaid) fig.by["pages traded owners"].add(v.found);
    if (t.dropped) fig.by["dropped table"].add(v.found);
    // Compares with the table's final columns, so it picks out versions written before the last
    // column was added.
    if (v.values.size() < t.cols.size()) fig.by["written before a column was added"].add(v.found);
    if (!v.intact) fig.by[std::string("free-only ") + kind_name(t.kind)].add(v.found);
    if (verbose() && !v.found) {
      std::string shown = shown_values(v);
      // The same bytes judge_survival searched for, so the place printed is one that made the
      // version count as surviving.
      std::string piece = v.cell.size() > 4 ? v.cell.substr(4) : v.cell;
      size_t at = files.db.find(piece);
      auto ps = static_cast<size_t>(s.options.page_size);
      if (at != std::string::npos) {
        // The piece starts 4 bytes into the cell, hence the 4 taken off. With pages of 1024, a hit
        // at 3104 prints as page 4+28.
        shown += " @db page " + std::to_string(at / ps + 1) + "+" + std::to_string(at % ps - 4);
      } else if ((at = files.log.find(piece)) != std::string::npos && at >= 32) {
        // The log has a 32-byte header, then frames of 24 bytes plus a page. With pages of 1024, a
        // hit at 1608 lies 1576 past the header, which is 528 into the second frame; less the
        // frame header and the 4 skipped bytes it prints as frame 2+500.
        size_t k = (at - 32) / (ps + 24);
        shown +=
            " @frame " + std::to_string(k + 1) + "+" + std::to_string((at - 32) % (ps + 24) - 28);
      }
      // How much of the record the freeblock header took, and what it held.
      std::vector<Gen> stored = v.values;
      // v.values holds the rowid in the alias column; the file holds null there, so it is set back
      // before the record is encoded again.
      if (t.alias >= 0) stored[static_cast<size_t>(t.alias)] = Gen();
      Bytes record = fixture::encoded_record(to_values(stored), s.options.text_encoding);
      size_t prefix = fixture::varint(record.size()).size() +
                      (v.has_rowid ? fixture::varint(static_cast<uint64_t>(v.rowid)).size() : 0);
      // The freeblock header takes 4 bytes, the payload length and rowid first. A 30-byte record
      // with rowid 12 has 1 + 1 bytes in front, so 2 bytes of the record itself are lost: its
      // header size and the first serial type, which is printed as t0.
      shown += " [lost " + std::to_string(prefix < 4 ? 4 - prefix : 0) + " t0 " +
               std::to_string(record.size() > 1 ? record[1] : 0) + " c0" + type_name(t.cols[0]) +
               "]";
      std::printf("seed %u missed %s rowid %lld%s%s%s cell %zu: %s\n", s.seed, t.name.c_str(),
                  static_cast<long long>(v.rowid), v.intact ? " intact" : " free-only",
                  v.chunks.empty() ? "" : " overflow", v.found_incomplete ? " (incomplete)" : "",
                  v.cell.size(), shown.c_str());
    }
  }
}

void print_figures(const Figures& f, int pairs) {
  std::printf(
      "carve over %d pairs: recall %.4f (%d/%d), free-space-only %.4f (%d/%d), "
      "overflow %.4f (%d/%d), precision %.4f (%d false of %d complete; %d live, %d "
      "incomplete, %d of them false)\n",
      pairs, f.all.rate(), f.all.found, f.all.survive, f.free_only.rate(), f.free_only.found,
      f.free_only.survive, f.overflow.rate(), f.overflow.found, f.overflow.survive, f.precision(),
      f.false_positive, f.reported_complete, f.live_reported, f.incomplete, f.incomplete_false);
  for (const auto& [name, t] : f.by)
    std::printf("  %-26s %.4f (%d/%d)\n", name.c_str(), t.rate(), t.found, t.survive);
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  // Text that is not a number reads as 0. With no pairs to run, the test then fails on the minimum
  // of surviving versions.
  return v ? std::atoi(v) : fallback;
}

TEST(CarveEval, RandomPairsMeetTheFloors) {
  int pairs = env_int("WALSCOPE_CARVE_EVAL_PAIRS", 30);
  auto seed = static_cast<uint32_t>(env_int("WALSCOPE_CARVE_EVAL_SEED", 20));
  Figures fig;
  for (int i = 0; i < pairs; ++i) {
    // Each pair has its own seed, counted up from the first: the default run covers seeds 20 to
    // 49. One pair can therefore be repeated without the ones before it.
    Scenario s = make_scenario(seed + static_cast<uint32_t>(i));
    evaluate_pair(s, fig);
  }
  print_figures(fig, pairs);
  // Keeps the rates meaningful: if the generator stopped producing deleted rows that survive,
  // every rate would be 1.0 and the floors below would hold for nothing.
  EXPECT_GT(fig.all.survive, 100);
  // Floors just below the figures reached on these pairs (0.982, 0.925,
  // 0.941, 0.991; on 100 pairs from seed 20: 0.986, 0.940, 0.938, 0.996;
  // on 400: 0.983, 0.902, 0.945, 0.996). Pairs with a column added came
  // in with them: five of these thirty; pairs whose pages traded owners
  // too: four (read by the snapshot's owners they gave 0.937, 0.778,
  // 0.941, 0.983 here, 0.944, 0.862, 0.915, 0.959 on 400).
  EXPECT_GE(fig.all.rate(), 0.975);
  EXPECT_GE(fig.free_only.rate(), 0.915);
  EXPECT_GE(fig.overflow.rate(), 0.93);
  EXPECT_GE(fig.precision(), 0.985);
  // An exact zero and not a floor: one complete record that matches nothing but live rows already
  // fails the test.
  EXPECT_EQ(fig.live_reported, 0);
}

}  // namespace
