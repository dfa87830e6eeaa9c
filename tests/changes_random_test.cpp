// Random transactions over several tables, each applied to the database
// builder, and what `changes --json` reports compared with the difference
// between this test's own lists of rows before and after each transaction.
// The tool's output never feeds the expected side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "database_builder.h"
#include "support.h"

namespace {

using fixture::Database;
using fixture::DatabaseOptions;
using fixture::ObjectKind;
using fixture::ObjectPlan;
using fixture::Row;
using Lines = std::vector<std::string>;

// Smaller than the shortest value long_text makes (1100 bytes), so each such value has to spill
// onto overflow pages.
constexpr int kPageSize = 1024;
// Follows the schema rowids 1 to 4 that plans_of gives the other objects. Both ways tmp comes into
// being, created in place by edit_tmp or laid out anew by plans_of, use this number, so its schema
// row keeps its rowid either way.
constexpr int64_t kTmpSchemaRowid = 5;

// ---- the rows as this test keeps them

struct TRow {
  int64_t a = 0;
  std::string b;
};

struct NRow {
  int64_t x = 0;
  std::string y;
  std::optional<int64_t> z;  // nullopt: stored before ADD COLUMN, read as its default
};

using WKey = std::pair<int64_t, std::string>;  // (n, k): the key in key order

// Each Step copies the whole model before and after a transaction, and the expected output is
// computed from those two copies. The maps are ordered on purpose: plans_of hands rows to the
// builder in iteration order, and diff_rows prints in key order.
struct Model {
  std::map<int64_t, TRow> t;      // t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT), index t_a(a)
  std::map<int64_t, NRow> n;      // n(x INTEGER, y TEXT): no alias
  std::map<WKey, std::string> w;  // w(k TEXT, n INTEGER, v TEXT, PRIMARY KEY(n, k)) WITHOUT ROWID
  // Decides whether tmp exists. A drop only clears this flag and leaves the old rows in the tmp
  // map, so code reading tmp has to check the flag first.
  bool has_tmp = false;
  std::map<int64_t, TRow> tmp;  // tmp(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)
  std::string n_name = "n";
  bool n_has_z = false;  // ADD COLUMN z INTEGER DEFAULT 7 ran
};

// Has to equal the 7 spelled out in n_sql, since shown_n uses it for rows that store no z.
constexpr int64_t kZDefault = 7;

std::string t_sql(const std::string& name) {
  return "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
}
// The one source of the table's schema text: the builder stores it, alter_object receives it, and
// expected_changes compares two of them to see whether the table was altered.
std::string n_sql(const Model& m) {
  return "CREATE TABLE " + m.n_name + "(x INTEGER, y TEXT" +
         (m.n_has_z ? ", z INTEGER DEFAULT 7" : "") + ")";
}
const char* kWSql = "CREATE TABLE w(k TEXT, n INTEGER, v TEXT, PRIMARY KEY(n, k)) WITHOUT ROWID";
const char* kIndexSql = "CREATE INDEX t_a ON t(a)";

// ---- the builder's objects from the model

struct Layout {
  // Cell limits per page, which shape the trees and leave the rows alone. Building one model with
  // two layouts moves rows between pages without changing any of them.
  int t_leaf = 0, t_interior = 0, index_leaf = 0, n_leaf = 0, w_leaf = 0, w_interior = 0;
};

// The id column is an alias for the rowid, and SQLite stores NULL in the record for such a column.
// The value itself lives in the row's key, so shown_t has to take it from the id.
Row t_row(int64_t id, const TRow& r) {
  return {id, {fixture::null_value(), fixture::integer_value(r.a), fixture::text_value(r.b)}};
}
// A row without z gets a record of two values, shorter than the table's column list once the
// column exists. That is how SQLite leaves old rows after ADD COLUMN, and it makes the reader fill
// in the default.
Row n_row(int64_t rowid, const NRow& r) {
  Row row{rowid, {fixture::integer_value(r.x), fixture::text_value(r.y)}};
  if (r.z) row.values.push_back(fixture::integer_value(*r.z));
  return row;
}
// Stored order, with the primary key columns n and k first and v after them. The table declares k,
// n, v, which is the order shown_w prints.
std::vector<fixture::Value> w_entry(const WKey& key, const std::string& v) {
  return {fixture::integer_value(key.first), fixture::text_value(key.second),
          fixture::text_value(v)};
}
std::vector<fixture::Value> index_entry(int64_t id, int64_t a) {
  return {fixture::integer_value(a), fixture::integer_value(id)};
}

ObjectPlan rowid_table(const std::string& name, const std::string& sql,
                       const std::map<int64_t, TRow>& rows, int64_t schema_rowid) {
  ObjectPlan s;
  s.name = name;
  s.sql = sql;
  s.schema_rowid = schema_rowid;
  for (const auto& [id, r] : rows) s.rows.push_back(t_row(id, r));
  return s;
}

std::vector<ObjectPlan> plans_of(const Model& m, const Layout& l) {
  ObjectPlan t = rowid_table("t", t_sql("t"), m.t, 1);
  t.max_cells_per_leaf = l.t_leaf;
  t.max_cells_per_interior = l.t_interior;
  ObjectPlan index;
  index.kind = ObjectKind::index;
  index.name = "t_a";
  index.table = "t";
  index.sql = kIndexSql;
  index.schema_rowid = 2;
  index.max_cells_per_leaf = l.index_leaf;
  // The model is ordered by id, so the keys need their own sort. Row 1 with a = 9 and row 2 with a
  // = 3 become (3, 2), (9, 1); equal values of a fall back to the id, as in a SQLite index.
  std::vector<std::pair<int64_t, int64_t>> keys;  // (a, id): the index's order
  for (const auto& [id, r] : m.t) keys.emplace_back(r.a, id);
  std::sort(keys.begin(), keys.end());
  for (const auto& [a, id] : keys) index.entries.push_back(index_entry(id, a));
  ObjectPlan n;
  n.name = m.n_name;
  n.sql = n_sql(m);
  n.schema_rowid = 3;
  n.max_cells_per_leaf = l.n_leaf;
  for (const auto& [rowid, r] : m.n) n.rows.push_back(n_row(rowid, r));
  ObjectPlan w;
  w.kind = ObjectKind::without_rowid;
  w.name = "w";
  w.sql = kWSql;
  w.schema_rowid = 4;
  w.max_cells_per_leaf = l.w_leaf;
  w.max_cells_per_interior = l.w_interior;
  for (const auto& [key, v] : m.w) w.entries.push_back(w_entry(key, v));
  std::vector<ObjectPlan> out{t, index, n, w};
  if (m.has_tmp) out.push_back(rowid_table("tmp", t_sql("tmp"), m.tmp, kTmpSchemaRowid));
  return out;
}

// ---- the expected JSON

std::string jint(int64_t v) {
  return "{\"type\":\"integer\",\"value\":" + std::to_string(v) + "}";
}
// Nothing is escaped. This holds because the generated texts consist of lowercase letters alone; a
// generator that made quotes, backslashes or control characters would need escaping here.
std::string jtext(const std::string& v) {
  return "{\"type\":\"text\",\"value\":\"" + v + "\"}";
}
std::string jdefault(int64_t v) {
  return "{\"type\":\"integer\",\"value\":" + std::to_string(v) + ",\"default\":true}";
}
std::string jarray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

struct Txn {
  int commit = 0;  // 0: the uncommitted tail
  int first = 0;
};

// A row as a reader sees it: the JSON of each value, and each value alone
// (for changed columns; a default reads as its value).
struct Shown {
  std::vector<std::string> json;
  std::vector<std::string> plain;
};

Shown shown_t(int64_t id, const TRow& r) {
  return {{jint(id), jint(r.a), jtext(r.b)}, {jint(id), jint(r.a), jtext(r.b)}};
}
// The two lists part ways for a row that stores no z: json marks the 7 as a default, plain is just
// 7. If such a row goes from x = 5 to x = 6 and also gets a stored 7, both forms of z are printed
// but only x is listed as changed.
Shown shown_n(const NRow& r, bool has_z) {
  Shown s{{jint(r.x), jtext(r.y)}, {jint(r.x), jtext(r.y)}};
  if (!has_z) return s;
  int64_t z = r.z.value_or(kZDefault);
  s.json.push_back(r.z ? jint(z) : jdefault(z));
  s.plain.push_back(jint(z));
  return s;
}
Shown shown_w(const WKey& key, const std::string& v) {
  Shown s{{jtext(key.second), jint(key.first), jtext(v)}, {}};
  s.plain = s.json;
  return s;
}

// A null `before` means an insert and a null `after` a delete. With both present and equal values
// the result is an empty string, which diff_rows drops, so an edit that rewrites the same values
// is expected to print nothing.
std::string change_line(const Txn& txn, const std::string& table, const char* op,
                        const std::string& identity, const Shown* before, const Shown* after,
                        const std::vector<std::string>& columns) {
  std::string out = "{\"type\":\"change\",\"commit_frame\":";
  out += txn.commit ? std::to_string(txn.commit) : "null";
  out += ",\"first_frame\":" + std::to_string(txn.first);
  out += txn.commit ? ",\"state\":\"applied\"" : ",\"state\":\"uncommitted\"";
  out += ",\"table\":\"" + table + "\",\"op\":\"" + op + "\"," + identity;
  out += ",\"old\":" + (before ? jarray(before->json) : std::string("null"));
  out += ",\"new\":" + (after ? jarray(after->json) : std::string("null"));
  std::vector<std::string> changed;
  if (before && after) {
    size_t count = std::max(before->plain.size(), after->plain.size());
    for (size_t i = 0; i < count; ++i) {
      // The length tests come first so that neither list is read past its end; a column that one
      // side lacks counts as changed. `columns` needs a name for each position of the longer side.
      bool differs = i >= before->plain.size() || i >= after->plain.size() ||
                     before->plain[i] != after->plain[i];
      if (differs) changed.push_back("\"" + columns[i] + "\"");
    }
    if (changed.empty()) return "";
  }
  out += ",\"changed_columns\":" + (before && after ? jarray(changed) : std::string("null"));
  return out + "}";
}

std::string rowid_identity(int64_t rowid) {
  return "\"rowid\":" + std::to_string(rowid) + ",\"key\":null";
}
// The key is printed in primary key order, n before k, while the row's own values are in declared
// order: key [3,"sab"] belongs to a row that starts "sab",3.
std::string key_identity(const WKey& key) {
  return "\"rowid\":null,\"key\":" + jarray({jint(key.first), jtext(key.second)});
}

// The changes of one table between two maps of its rows, in key order.
template <typename Key, typename RowT, typename ShowBefore, typename ShowAfter, typename Ident>
void diff_rows(const Txn& txn, const std::string& table, const std::map<Key, RowT>* before,
               const std::map<Key, RowT>* after, const std::vector<std::string>& columns,
               ShowBefore show_before, ShowAfter show_after, Ident identity, Lines& out) {
  // Stands in for a table that does not exist on one side, so a created table yields an insert for
  // each row and a dropped one a delete for each row.
  static const std::map<Key, RowT> kNone;
  const std::map<Key, RowT>& b = before ? *before : kNone;
  const std::map<Key, RowT>& a = after ? *after : kNone;
  // Inserts and updates are found by walking `a`, deletes by walking `b`; collecting them by key
  // merges the two walks into one order. With keys 1, 2 before and 2, 3 after, the insert of 3 is
  // found first but the delete of 1 is printed first.
  std::map<Key, std::string> lines;
  for (const auto& [key, row] : a) {
    Shown now = show_after(key, row);
    auto old = b.find(key);
    if (old == b.end()) {
      lines[key] = change_line(txn, table, "insert", identity(key), nullptr, &now, columns);
      continue;
    }
    Shown then = show_before(old->first, old->second);
    lines[key] = change_line(txn, table, "update", identity(key), &then, &now, columns);
  }
  for (const auto& [key, row] : b) {
    if (a.count(key)) continue;
    Shown then = show_before(key, row);
    lines[key] = change_line(txn, table, "delete", identity(key), &then, nullptr, columns);
  }
  for (const auto& [key, line] : lines) {
    if (!line.empty()) out.push_back(line);
  }
}

// `added`: for an alter, the columns it added (its other lists are empty
// here); a create or a drop has no lists.
std::string schema_line(const Txn& txn, const std::string& name, const char* op,
                        const std::string& old_name, const std::string& old_sql,
                        const std::string& new_sql, const std::vector<std::string>& added = {}) {
  // An empty string means there is no such value and prints as null: the old SQL of a create, the
  // new SQL of a drop, the old name of an alter that did not rename.
  auto quoted = [](const std::string& s) { return s.empty() ? "null" : "\"" + s + "\""; };
  std::string out = "{\"type\":\"schema_change\",\"commit_frame\":";
  out += txn.commit ? std::to_string(txn.commit) : "null";
  out += ",\"first_frame\":" + std::to_string(txn.first);
  out += txn.commit ? ",\"state\":\"applied\"" : ",\"state\":\"uncommitted\"";
  return out + ",\"kind\":\"table\",\"name\":\"" + name + "\",\"op\":\"" + op +
         "\",\"old_name\":" + quoted(old_name) + ",\"old_sql\":" + quoted(old_sql) +
         ",\"new_sql\":" + quoted(new_sql) +
         (std::string(op) != "alter"
              ? ",\"added_columns\":null,\"dropped_columns\":null,\"renamed_columns\":null}"
              : ",\"added_columns\":" + jarray(added) +
                    ",\"dropped_columns\":[],\"renamed_columns\":[]}");
}

// Every line `changes --json` should print for one transaction: schema
// changes, then the tables in schema-table order, a dropped one last.
Lines expected_changes(const Txn& txn, const Model& b, const Model& a,
                       const std::string& only = "") {
  Lines out;
  bool all = only.empty();
  // changes=TABLE keeps that table's own schema changes.
  if (all || only == a.n_name) {
    // The SQL text holds both the name and the z column, so this one comparison catches a rename
    // as well as an added column. The line carries the new name, and the old one only when they
    // differ.
    if (n_sql(b) != n_sql(a))
      out.push_back(schema_line(txn, a.n_name, "alter", b.n_name != a.n_name ? b.n_name : "",
                                n_sql(b), n_sql(a),
                                a.n_has_z && !b.n_has_z ? std::vector<std::string>{"\"z\""}
                                                        : std::vector<std::string>{}));
  }
  if (all || only == "tmp") {
    // Only the two end states count. A tmp created and dropped within one transaction gives no
    // line, and one dropped and created again gives no schema line, just the differences between
    // its rows.
    if (a.has_tmp && !b.has_tmp)
      out.push_back(schema_line(txn, "tmp", "create", "", "", t_sql("tmp")));
    if (b.has_tmp && !a.has_tmp)
      out.push_back(schema_line(txn, "tmp", "drop", "", t_sql("tmp"), ""));
  }
  auto show_t = [](int64_t id, const TRow& r) { return shown_t(id, r); };
  std::vector<std::string> t_columns{"id", "a", "b"};
  // The tables from here on follow the order of the schema rowids set in plans_of: t, n, w, tmp.
  // The index t_a has no lines of its own.
  if (all || only == "t")
    diff_rows(txn, "t", &b.t, &a.t, t_columns, show_t, show_t, rowid_identity, out);
  if (all || only == a.n_name) {
    std::vector<std::string> n_columns{"x", "y", "z"};
    // The old row in the new columns: an added column reads as its default.
    auto before = [&a](int64_t, const NRow& r) { return shown_n(r, a.n_has_z); };
    // Both sides are shown with the columns of the later model. When z is added, a row (5, "sab")
    // reads as 5, "sab", 7 before and after, so adding the column reports no row changes.
    auto after = [&a](int64_t, const NRow& r) { return shown_n(r, a.n_has_z); };
    diff_rows(txn, a.n_name, &b.n, &a.n, n_columns, before, after, rowid_identity, out);
  }
  if (all || only == "w") {
    auto show_w = [](const WKey& k, const std::string& v) { return shown_w(k, v); };
    diff_rows(txn, "w", &b.w, &a.w, {"k", "n", "v"}, show_w, show_w, key_identity, out);
  }
  if (all || only == "tmp") {
    // The flags turn a missing table into a null pointer, which keeps rows left in the map of a
    // dropped tmp out of the comparison.
    if (a.has_tmp || b.has_tmp)
      diff_rows(txn, "tmp", b.has_tmp ? &b.tmp : nullptr, a.has_tmp ? &a.tmp : nullptr, t_columns,
                show_t, show_t, rowid_identity, out);
  }
  return out;
}

// ---- random edits

struct Rng {
  std::mt19937_64 gen;
  // Gives 0 to n - 1, and n has to be positive because zero would divide by zero. The remainder is
  // taken from the raw engine output, which the C++ standard fixes, whereas the standard
  // distributions may differ between libraries.
  int below(int n) { return static_cast<int>(gen() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
};

std::string short_text(Rng& r) {
  std::string s = "s";
  for (int i = 0, n = 1 + r.below(12); i < n; ++i) s += static_cast<char>('a' + r.below(26));
  return s;
}
// Gives 1100 to 3099 letters, more than one page holds.
std::string long_text(Rng& r) {
  std::string s;
  for (int i = 0, n = 1100 + r.below(2000); i < n; ++i)
    s += static_cast<char>('a' + (i * 7 + r.below(3)) % 26);
  return s;
}
std::string some_text(Rng& r) {
  return r.chance(20) ? long_text(r) : short_text(r);
}

template <typename Map>
auto pick(Rng& r, Map& map) {
  // The map must not be empty, since below(0) divides by zero. The edit functions see to that by
  // turning each edit of an empty table into an insert.
  auto it = map.begin();
  std::advance(it, r.below(static_cast<int>(map.size())));
  return it;
}

// An edit as the builder applies it in place; false when it has no room.
using Apply = std::function<bool(Database&)>;

// Same length, one letter near the end changed: on a long value only the
// chain's last overflow page changes.
std::string tweak_tail(const std::string& text) {
  // The text needs at least two characters. A 'q' becomes 'r' and any other letter becomes 'q', so
  // the result differs from the input whatever letter was there.
  std::string out = text;
  char& ch = out[out.size() - 2];
  ch = ch == 'q' ? 'r' : 'q';
  return out;
}

void edit_t(Rng& r, Model& m, std::vector<Apply>& edits) {
  // 0 inserts, 1 deletes, 2 changes the indexed column a, 3 changes b. An empty table can only be
  // inserted into.
  int what = m.t.empty() ? 0 : r.below(4);
  if (what == 0) {
    // Mostly appends after the largest id; otherwise draws from 1 to 300, which can land in a gap
    // or past the end.
    int64_t id = r.chance(70) && !m.t.empty() ? m.t.rbegin()->first + 1 : 1 + r.below(300);
    // A taken id drops the edit before either the model or the list is touched, so the two stay in
    // step.
    if (m.t.count(id)) return;
    TRow row{r.below(40), some_text(r)};
    m.t[id] = row;
    // Captures copies, because the edits run after the whole transaction has been applied to the
    // model. By then the row may have been changed again or deleted.
    edits.push_back([id, row](Database& db) {
      // The row and its index entry have to change together. If the second call fails, the table
      // is left ahead of its index; transaction() then throws this database away and builds a new
      // one from the model.
      return fixture::insert_row(db, "t", t_row(id, row)) &&
             fixture::insert_entry(db, "t_a", index_entry(id, row.a));
    });
    return;
  }
  auto it = pick(r, m.t);
  int64_t id = it->first;
  TRow old = it->second;
  if (what == 1) {
    m.t.erase(it);
    edits.push_back([id, old](Database& db) {
      return fixture::delete_row(db, "t", id) &&
             fixture::delete_entry(db, "t_a", index_entry(id, old.a));
    });
    return;
  }
  TRow row = old;
  if (what == 2) row.a = r.below(40);
  if (what == 3) row.b = old.b.size() > 1000 && r.chance(70) ? tweak_tail(old.b) : some_text(r);
  it->second = row;
  edits.push_back([id, old, row](Database& db) {
    if (!fixture::update_row(db, "t", t_row(id, row))) return false;
    // An unchanged a needs no index work, as the index entry holds only a and the id. This covers
    // edits of b and a random draw that hit the old value of a.
    if (old.a == row.a) return true;
    // A new a puts the entry at another place in the index order, so the old entry is removed and
    // a new one inserted.
    return fixture::delete_entry(db, "t_a", index_entry(id, old.a)) &&
           fixture::insert_entry(db, "t_a", index_entry(id, row.a));
  });
}

void edit_n(Rng& r, Model& m, std::vector<Apply>& edits) {
  int what = m.n.empty() ? 0 : r.below(3);
  std::string name = m.n_name;
  std::optional<int64_t> z;
  // Stays empty until the column exists, so rows inserted before then store no z. Afterwards about
  // a third of the values are an explicit 7, the case where a stored value equals the default.
  if (m.n_has_z) z = r.chance(30) ? kZDefault : r.below(20);
  if (what == 0) {
    // Rowids of a table without an alias may be negative.
    int64_t rowid = r.chance(60) && !m.n.empty() ? m.n.rbegin()->first + 1 : r.below(200) - 100;
    if (m.n.count(rowid)) return;
    NRow row{r.below(1000), some_text(r), z};
    m.n[rowid] = row;
    edits.push_back([=](Database& db) { return fixture::insert_row(db, name, n_row(rowid, row)); });
    return;
  }
  auto it = pick(r, m.n);
  int64_t rowid = it->first;
  if (what == 1) {
    m.n.erase(it);
    edits.push_back([=](Database& db) { return fixture::delete_row(db, name, rowid); });
    return;
  }
  // Each of the three changes below is drawn separately, so the row may come out the same as
  // before; it is still written, and no change is expected for it. A z that is left alone stays
  // unset in rows older than the column.
  NRow row = it->second;
  if (r.chance(50)) row.x = r.below(1000);
  if (r.chance(50)) row.y = short_text(r);
  if (m.n_has_z && r.chance(60)) row.z = z;  // a stored 7 reads as the default did
  it->second = row;
  edits.push_back([=](Database& db) { return fixture::update_row(db, name, n_row(rowid, row)); });
}

void edit_w(Rng& r, Model& m, std::vector<Apply>& edits) {
  int what = m.w.empty() ? 0 : r.below(3);
  if (what == 0) {
    WKey key{r.below(30) - 10, short_text(r)};
    if (m.w.count(key)) return;
    std::string v = some_text(r);
    m.w[key] = v;
    edits.push_back([=](Database& db) { return fixture::insert_entry(db, "w", w_entry(key, v)); });
    return;
  }
  auto it = pick(r, m.w);
  WKey key = it->first;
  std::string old = it->second;
  if (what == 1) {
    m.w.erase(it);
    edits.push_back(
        [=](Database& db) { return fixture::delete_entry(db, "w", w_entry(key, old)); });
    return;
  }
  std::string v = short_text(r);
  it->second = v;
  // The value sits in the same b-tree entry as the key, so the update replaces the entry: the old
  // one is deleted and one with the same key and the new value is inserted.
  edits.push_back([=](Database& db) {
    return fixture::delete_entry(db, "w", w_entry(key, old)) &&
           fixture::insert_entry(db, "w", w_entry(key, v));
  });
}

void edit_tmp(Rng& r, Model& m, std::vector<Apply>& edits) {
  if (!m.has_tmp) {
    m.has_tmp = true;
    // A previous drop left its rows in the map, and they must not reappear in the new table.
    m.tmp.clear();
    for (int i = 1, n = r.below(5); i <= n; ++i) m.tmp[i] = {i * 3, short_text(r)};
    // A snapshot of the table as created. Rows inserted later in the same transaction come as
    // edits of their own and must not be in here as well.
    ObjectPlan description = rowid_table("tmp", t_sql("tmp"), m.tmp, kTmpSchemaRowid);
    edits.push_back(
        [description](Database& db) { return fixture::create_object(db, description); });
    return;
  }
  if (r.chance(50)) {
    m.has_tmp = false;
    edits.push_back([](Database& db) { return fixture::drop_object(db, "tmp"); });
    return;
  }
  int64_t id = m.tmp.empty() ? 1 : m.tmp.rbegin()->first + 1;
  TRow row{r.below(9), short_text(r)};
  m.tmp[id] = row;
  edits.push_back([=](Database& db) { return fixture::insert_row(db, "tmp", t_row(id, row)); });
}

// One random transaction's edits, made to the model and listed for the builder.
std::vector<Apply> random_edits(Rng& r, Model& m) {
  std::vector<Apply> edits;
  for (int i = 0, n = 1 + r.below(6); i < n; ++i) {
    int which = r.below(100);
    if (which < 40) {
      edit_t(r, m, edits);
    } else if (which < 65) {
      edit_n(r, m, edits);
    } else if (which < 92) {
      edit_w(r, m, edits);
    } else {
      edit_tmp(r, m, edits);
    }
  }
  return edits;
}

Model starting_model(Rng& r) {
  Model m;
  for (int64_t id = 1; id <= 30; ++id) m.t[id] = {r.below(40), some_text(r)};
  for (int64_t rowid = -3; rowid <= 12; ++rowid) m.n[rowid] = {r.below(1000), short_text(r), {}};
  // A key drawn twice overwrites its value, so w may start with fewer than 20 rows.
  for (int i = 0; i < 20; ++i) m.w[{r.below(30) - 10, short_text(r)}] = some_text(r);
  return m;
}

Layout random_layout(Rng& r) {
  Layout l;
  l.t_leaf = 2 + r.below(3);  // 30 rows over 8 to 15 leaves: three levels
  l.t_interior = 2 + r.below(3);
  l.index_leaf = r.chance(50) ? 0 : 3 + r.below(6);
  l.n_leaf = r.chance(50) ? 0 : 2 + r.below(6);
  l.w_leaf = r.chance(40) ? 0 : 2 + r.below(4);
  l.w_interior = r.chance(50) ? 0 : 2 + r.below(3);
  return l;
}

// ---- the pair

struct Scenario {
  bool with_db = true;
  bool restart = false;       // a checkpoint and a restarted log halfway
  // An index into the recorded steps, counted from 0: 4 means the fifth transaction that wrote
  // frames. Transactions without frames are not recorded and do not count.
  int checkpoint_after = -1;  // the database file holds the state after this transaction
  bool tail = true;           // an uncommitted transaction last
  bool auto_vacuum = false;
  uint32_t encoding = 1;
};

struct Step {
  Txn txn;
  Model before, after;
  std::vector<uint32_t> pages;
  // restart() clears this on the steps made so far, and expected() then skips them.
  bool counted = true;  // in the log generation `changes` reads
};

// Keeps the model, the built database and the log in step: transaction() edits the model, brings
// the database to the same rows and appends the changed pages as frames. Transactions run first,
// then finish(), then changes(), because run() reads file_, which may be unset before finish().
class RandomPair {
 public:
  RandomPair(uint64_t seed, const Scenario& s)
      : s_(s), log_(fixture::new_log(fixture::recovery_options(kPageSize))) {
    // Seeding comes before the starting model and the layout, which both draw from this generator.
    // One seed therefore settles the rows, the page shapes and the transactions, and a failing
    // seed can be run again.
    rng_.gen.seed(seed);
    options_.page_size = kPageSize;
    options_.auto_vacuum = s.auto_vacuum;
    options_.text_encoding = s.encoding;
    model_ = starting_model(rng_);
    db_ = build(random_layout(rng_));
    start_ = db_;
  }

  Database build(const Layout& l) {
    // The first build finds no pages and uses the options from the constructor; later ones carry
    // on with the current database's own options. The freelist plan goes back to its default for
    // each build.
    DatabaseOptions o = db_.pages.empty() ? options_ : db_.options;
    o.freelist = fixture::FreelistPlan();
    return fixture::build_database(o, plans_of(model_, l));
  }

  // Pages of the current database, chosen at random, whose bytes stay.
  std::vector<uint32_t> unchanged_pages(const std::vector<uint32_t>& changed) {
    std::vector<uint32_t> out;
    // Draws up to two pages and skips those already in the list. The frames they become repeat
    // bytes the reader has already seen, so they must not lead to any reported change. The result
    // can be empty or name a page twice.
    for (int i = 0, n = rng_.below(3); i < n; ++i) {
      auto page = static_cast<uint32_t>(1 + rng_.below(static_cast<int>(db_.pages.size())));
      if (std::find(changed.begin(), changed.end(), page) == changed.end()) out.push_back(page);
    }
    return out;
  }

  // Kind 0 makes random edits, 1 lays the same rows out anew, 2 writes only unchanged pages, 3
  // renames n and 4 adds its z column. Kinds 1 and 2 leave the model as it was, so no change lines
  // are expected from them.
  void transaction(bool commit, int kind) {
    Step step;
    step.before = model_;
    // Copied before anything is edited. A rebuilt database is compared with this copy, not with
    // one that a failed in-place edit has already half changed.
    Database prev = db_;
    std::vector<uint32_t> pages;
    if (kind == 1) {
      // Nothing changes, every row moves: the tree laid out anew.
      db_ = build(random_layout(rng_));
      pages = fixture::changed_pages(prev, db_);
    } else if (kind == 2) {
      pages = unchanged_pages({});
    } else if (kind == 3 || kind == 4) {
      // ALTER TABLE: a rename, or a column added with a default.
      std::string old_name = model_.n_name;
      if (kind == 3) model_.n_name = "m";
      if (kind == 4) model_.n_has_z = true;
      // The table is looked up by its old name, while the SQL comes from the model after the
      // change.
      EXPECT_TRUE(fixture::alter_object(db_, old_name, model_.n_name, n_sql(model_)));
      pages = fixture::take_written_pages(db_);
    } else {
      std::vector<Apply> edits = random_edits(rng_, model_);
      bool in_place = rng_.chance(60);
      for (const Apply& edit : edits) {
        // The first edit without room ends the in-place attempt, and the edits after it are not
        // run. Nothing is lost by that, because the model already holds all of them.
        if (in_place && !edit(db_)) in_place = false;
      }
      if (in_place) {
        pages = fixture::take_written_pages(db_);
      } else {
        // Starts again from the model, so partly applied edits do not survive. The new layout also
        // moves rows that no edit touched, and those must not be reported as changed.
        db_ = build(random_layout(rng_));
        pages = fixture::changed_pages(prev, db_);
      }
    }
    // Clears the record of written pages, so the next in-place transaction collects only its own.
    db_.written.clear();
    for (uint32_t page : unchanged_pages(pages)) pages.push_back(page);
    // Pages past a shrunken database are cut off by the commit's size.
    pages.erase(std::remove_if(pages.begin(), pages.end(),
                               [this](uint32_t page) { return page > db_.pages.size(); }),
                pages.end());
    step.after = model_;
    if (pages.empty()) return;  // no frames: no transaction
    // Read before the frames are added, since adding them moves next_frame on. With next_frame at
    // 5 and three frames written, first is 5, next_frame becomes 8 and the commit frame is 7.
    step.txn.first = log_.next_frame;
    fixture::add_transaction(log_, db_, pages, commit);
    step.txn.commit = commit ? log_.next_frame - 1 : 0;
    step.pages = pages;
    steps_.push_back(std::move(step));
  }

  void run_transactions(int count) {
    // The rename and the added column happen at most once each, guarded by the model's state as
    // well as the position. If both draws pick the same position, the rename goes first and this
    // call adds no column.
    int rename_at = rng_.below(count), add_at = rng_.below(count);
    for (int i = 0; i < count; ++i) {
      int kind = 0;
      if (i == rename_at && model_.n_name == "n")
        kind = 3;
      else if (i == add_at && !model_.n_has_z)
        kind = 4;
      else if (rng_.chance(8))
        kind = 1;
      else if (rng_.chance(5))
        kind = 2;
      transaction(true, kind);
      if (static_cast<int>(steps_.size()) - 1 == s_.checkpoint_after) file_ = db_;
    }
  }

  // Everything after the restart is the generation `changes` reads.
  void restart() {
    for (Step& step : steps_) step.counted = false;
    // The new generation starts with no frames, so the database file has to hold everything done
    // up to this point. Without it the old rows of the next transactions would be missing.
    file_ = db_;
    fixture::restart_log(log_, 0x5eed1234);
  }

  void finish() {
    if (s_.tail) transaction(false, 0);
    // Without a checkpoint or a restart, the file holds the database as it was before the first
    // transaction, and the log supplies all the rest.
    if (!file_) file_ = start_;
  }

  Lines expected(int end_commit = -1, const std::string& only = "") const {
    Lines out;
    for (const Step& step : steps_) {
      if (!step.counted) continue;
      // A negative limit lets everything through. With a limit, the uncommitted tail goes too; its
      // commit of 0 needs its own test, as 0 would pass for an early frame.
      if (end_commit >= 0 && (step.txn.commit == 0 || step.txn.commit > end_commit)) continue;
      for (std::string& line : expected_changes(step.txn, step.before, step.after, only))
        out.push_back(std::move(line));
    }
    return out;
  }

  test::RunResult run(const std::vector<std::string>& words, bool with_db) {
    std::vector<std::string> args{"walscope", "--json", dir_.write("log", log_.bytes)};
    // file_ has to be set by now when the database is wanted; without it the tool gets the log
    // alone.
    if (with_db) args.push_back("--db=" + dir_.write("db", fixture::database_bytes(*file_)));
    args.insert(args.end(), words.begin(), words.end());
    return test::run_in_process(args);
  }

  // The change lines, the start-up line and findings left out.
  Lines changes(const std::vector<std::string>& words, bool with_db, Lines* findings = nullptr) {
    test::RunResult r = run(words, with_db);
    EXPECT_EQ(r.status, 0) << r.err;
    Lines out;
    for (const std::string& line : test::lines_of(r.out)) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. A text inside a change line cannot be taken for a log or finding line.
      if (line.rfind("{\"type\":\"log\"", 0) == 0) continue;
      if (line.rfind("{\"type\":\"finding\"", 0) == 0) {
        if (findings) findings->push_back(line);
        continue;
      }
      out.push_back(line);
    }
    return out;
  }

  Scenario s_;
  Rng rng_;
  DatabaseOptions options_;
  Model model_;
  Database db_, start_;
  std::optional<Database> file_;
  fixture::Log log_;
  std::vector<Step> steps_;
  test::TempDir dir_;
};

// A readable difference: the first lines that differ.
std::string first_difference(const Lines& got, const Lines& want) {
  // When one list is the beginning of the other, the index stops at the shorter length and that
  // side prints "(end)".
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::string out = "at line " + std::to_string(i) + "\n";
  out += "  got:  " + (i < got.size() ? got[i] : std::string("(end)")) + "\n";
  out += "  want: " + (i < want.size() ? want[i] : std::string("(end)")) + "\n";
  return out;
}

constexpr int kSeeds = 40;

TEST(ChangesRandom, EveryTransactionMatchesTheRowsBeforeAndAfter) {
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    Scenario s;
    // The two settings have coprime periods, so the seeds cover each combination: 3 has
    // auto-vacuum only, 5 has encoding 2 only, 9 has both and 4 has neither.
    s.auto_vacuum = seed % 3 == 0;
    s.encoding = seed % 4 == 1 ? 2 : 1;
    RandomPair p(seed, s);
    p.run_transactions(14);
    p.finish();
    Lines want = p.expected();
    Lines got = p.changes({"changes"}, true);
    ASSERT_TRUE(got == want) << "seed " << seed << "\n" << first_difference(got, want);
  }
}

TEST(ChangesRandom, EndAndOneTableKeepTheirShare) {
  for (uint64_t seed = 100; seed < 100 + kSeeds / 2; ++seed) {
    RandomPair p(seed, Scenario{});
    p.run_transactions(10);
    p.finish();
    // With 11 recorded steps this is index 5, the sixth, which leaves committed transactions and
    // the tail beyond the limit.
    const Txn& middle = p.steps_[p.steps_.size() / 2].txn;
    ASSERT_NE(middle.commit, 0);
    Lines want = p.expected(middle.commit);
    Lines got = p.changes({"--end=" + std::to_string(middle.commit), "changes"}, true);
    ASSERT_TRUE(got == want) << "seed " << seed << "\n" << first_difference(got, want);
    for (const char* table : {"t", "w", "tmp"}) {
      // A table must be there at the start or at the end.
      bool tmp_at_end = false;
      // tmp is not in the starting model, so only its state at the end matters. The uncommitted
      // tail is passed over, and the last committed step decides.
      for (const Step& step : p.steps_) {
        if (step.txn.commit) tmp_at_end = step.after.has_tmp;
      }
      // Comparing with a std::string compares the characters; two plain pointers would be compared
      // by address.
      if (table == std::string("tmp") && !tmp_at_end) continue;
      want = p.expected(-1, table);
      got = p.changes({std::string("changes=") + table}, true);
      ASSERT_TRUE(got == want) << "seed " << seed << " " << table << "\n"
                               << first_difference(got, want);
    }
  }
}

TEST(ChangesRandom, ARestartedLogShowsOnlyItsNewGeneration) {
  for (uint64_t seed = 200; seed < 200 + kSeeds / 2; ++seed) {
    RandomPair p(seed, Scenario{});
    p.run_transactions(8);
    p.restart();
    p.run_transactions(3);
    p.finish();
    Lines want = p.expected();
    Lines got = p.changes({"changes"}, true);
    ASSERT_TRUE(got == want) << "seed " << seed << "\n" << first_difference(got, want);
  }
}

// Without the database file the first transaction writes every page: its
// old state is unknown, a finding names the pages, and from then on every
// old state is known.
TEST(ChangesRandom, WithoutTheDatabaseFileTheFirstOldStateIsUnknown) {
  for (uint64_t seed = 300; seed < 300 + kSeeds / 2; ++seed) {
    RandomPair p(seed, Scenario{});
    Database prev = p.db_;
    std::vector<uint32_t> all;
    for (uint32_t page = 1; page <= p.db_.pages.size(); ++page) all.push_back(page);
    Step first;
    // The same model on both sides makes expected() give no change lines for this step. It is
    // recorded by hand because transaction() would write only some of the pages.
    first.before = first.after = p.model_;
    first.txn = {0, p.log_.next_frame};
    // Has to be the first transaction in the log: with no database file, these frames are where
    // the later old states come from.
    fixture::add_transaction(p.log_, p.db_, all, true);
    first.txn.commit = p.log_.next_frame - 1;
    p.steps_.push_back(first);
    p.run_transactions(8);
    p.finish();
    Lines findings;
    Lines got = p.changes({"changes"}, false, &findings);
    Lines want = p.expected();
    ASSERT_TRUE(got == want) << "seed " << seed << "\n" << first_difference(got, want);
    // Page numbers in ascending order, joined by commas, to match the whole text of the first
    // finding. Later findings are not compared.
    std::string list;
    for (uint32_t page : all) list += (list.empty() ? "" : ",") + std::to_string(page);
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings[0],
              "{\"type\":\"finding\",\"kind\":\"unknown-old-state\",\"commit_frame\":" +
                  std::to_string(first.txn.commit) + ",\"pages\":[" + list + "]}");
  }
}

// The database file already holds the state after a middle transaction:
// the transactions after it are exact, and those up to it never report a
// change that did not happen.
TEST(ChangesRandom, ADatabaseFileHoldingLaterFramesInventsNothing) {
  for (uint64_t seed = 400; seed < 400 + kSeeds / 2; ++seed) {
    Scenario s;
    s.checkpoint_after = 4;
    RandomPair p(seed, s);
    p.run_transactions(9);
    p.finish();
    Lines findings;
    Lines got = p.changes({"changes"}, true, &findings);
    ASSERT_FALSE(findings.empty()) << "seed " << seed;
    int held = p.steps_[static_cast<size_t>(s.checkpoint_after)].txn.commit;
    Lines exact, possible;
    for (const Step& step : p.steps_) {
      Lines lines = expected_changes(step.txn, step.before, step.after);
      // A commit of 0 would also be at or below `held`, so it is tested first; the uncommitted
      // tail comes after the checkpoint and belongs with the exact lines.
      Lines& into = step.txn.commit && step.txn.commit <= held ? possible : exact;
      into.insert(into.end(), lines.begin(), lines.end());
    }
    Lines later;
    for (const std::string& line : got) {
      // Whole lines are compared, frame numbers included, so a line from one transaction cannot
      // pass for the same row change in another.
      if (std::find(exact.begin(), exact.end(), line) != exact.end()) {
        later.push_back(line);
        continue;
      }
      // This works in one direction: a reported line must be among the real changes, but a real
      // change up to the checkpoint may go unreported without failing the test.
      EXPECT_NE(std::find(possible.begin(), possible.end(), line), possible.end())
          << "seed " << seed << ": made up " << line;
    }
    // Comparing the whole lists also catches a later change that is missing, repeated or out of
    // order, which the search above does not notice.
    EXPECT_TRUE(later == exact) << "seed " << seed << "\n" << first_difference(later, exact);
  }
}

}  // namespace
