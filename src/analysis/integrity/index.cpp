/*
 * Compares the rows of tables with the entries of their indexes by hash, and checks column values
 * against NOT NULL and STRICT declarations. plan_indexes settles what can be checked of an index;
 * take_row and take_index_entry then add the hash of a row or an entry to the plan's from_rows and
 * from_entries sums. The sums come out the same whatever order the trees are read in.
 * name_differences reads both trees again to name the rows and entries that don't match. Rows and
 * entries must hash alike, so row_entry_hash and entry_hash have to change together.
 */
#include "analysis/integrity/index.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decode/record/text_encoding.h"
#include "decode/schema/affinity.h"
#include "decode/schema/sql_schema.h"
#include "decode/schema/table_row.h"
#include "decode/tree/btree_walk.h"
#include "decode/tree/cursor.h"
#include "io/json.h"

namespace walscope {
namespace {

// ---- plans

// The column's collation in an index: its own COLLATE, else the column's.
std::string column_collation(const TableDef& table, const IndexedColumn& c) {
  if (!c.collation.empty()) return c.collation;
  int column = find_column(table, c.name);
  return column < 0 ? std::string() : table.columns[static_cast<size_t>(column)].collation;
}

bool same_key(const TableDef& table, const std::vector<IndexedColumn>& a,
              const std::vector<IndexedColumn>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (find_column(table, a[i].name) != find_column(table, b[i].name)) return false;
    if (collation_named(column_collation(table, a[i])) !=
        collation_named(column_collation(table, b[i])))
      return false;
  }
  return true;
}

// The engine's own indexes of a table in the order it numbers them: each
// PRIMARY KEY and UNIQUE constraint but a rowid alias's, a repeat of an
// earlier one left out. A WITHOUT ROWID table's key takes a number though
// it is the table itself.
std::vector<const std::vector<IndexedColumn>*> constraint_indexes(const TableDef& table) {
  std::vector<const std::vector<IndexedColumn>*> made;
  for (size_t i = 0; i < table.keys.size(); ++i) {
    // A rowid alias gets no index, so it must not use up a number. With keys id (the alias),
    // UNIQUE(a), UNIQUE(a), UNIQUE(b), the list made is a, b: autoindex 1 is on a and autoindex 2
    // on b. The pointers lead into table.keys, so the table has to outlive the list.
    if (static_cast<int>(i) == table.primary_key_at && table.rowid_alias >= 0) continue;
    bool repeat = false;
    for (const auto* earlier : made) repeat |= same_key(table, *earlier, table.keys[i]);
    if (!repeat) made.push_back(&table.keys[i]);
  }
  return made;
}

// N of an index named "..._autoindex_TABLE_N" with no SQL; 0 if none.
size_t constraint_number(const SchemaObject& object) {
  // For sqlite_autoindex_t_2 on table t the tail is autoindex_t_ (12 characters) with one digit
  // after it, so it is looked for at 20 - 1 - 12 = 7. The tail ends in an underscore, which stops
  // the digit count even when the table's name ends in a digit.
  std::string tail = "autoindex_" + object.table + "_";
  const std::string& name = object.name;
  size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' &&
         name[name.size() - 1 - digits] <= '9')
    ++digits;
  // At most six digits keeps std::stoul within range, and the length test keeps the subtraction
  // for `at` from wrapping below zero.
  if (digits == 0 || digits > 6 || name.size() < tail.size() + digits) return 0;
  size_t at = name.size() - digits - tail.size();
  if (!same_name(std::string_view(name).substr(at, tail.size()), tail)) return 0;
  return static_cast<size_t>(std::stoul(name.substr(name.size() - digits)));
}

// The definition of an index the engine made for a constraint.
bool constraint_definition(const SchemaEntry& index, const TableDef& table, IndexDef& def) {
  size_t n = constraint_number(index.object);
  std::vector<const std::vector<IndexedColumn>*> made = constraint_indexes(table);
  // The numbers start at 1, so 0 can stand for a name that gives none, and the list is read at n -
  // 1.
  if (n == 0 || n > made.size()) return false;
  def.parsed = true;
  def.name = index.object.name;
  def.table = table.name;
  def.unique = true;
  def.columns = *made[n - 1];
  return true;
}

void note_once(std::vector<std::string>& notes, std::string note) {
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
}

// The key column's direction in a WITHOUT ROWID table.
bool key_desc(const TableDef& table, int column) {
  if (table.primary_key_at < 0) return false;
  for (const IndexedColumn& c : table.keys[static_cast<size_t>(table.primary_key_at)]) {
    if (find_column(table, c.name) == column) return c.desc;
  }
  return false;
}

// Gives each position of plan.columns its collation and direction, so columns, indexed and def
// must be set first. Positions before plan.indexed follow the index's own declaration, later ones
// the table's key, and the rowid (-1) keeps KeyColumn's defaults. One collation of kind `other`
// turns off the order check for the whole index, but the list is still filled to its end because
// hashing reads the collations from it.
void set_order(IndexPlan& plan, const TableDef& table, uint32_t schema_format) {
  // Before file format 4 the engine ignores DESC.
  bool descending = schema_format >= 4;
  plan.order_checked = true;
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    KeyColumn key;
    int column = plan.columns[i];
    if (i < plan.indexed) {
      key.collation = collation_named(column_collation(table, plan.def.columns[i]));
      key.desc = descending && plan.def.columns[i].desc;
    } else if (column >= 0) {
      key.collation = collation_named(table.columns[static_cast<size_t>(column)].key_collation);
      key.desc = descending && key_desc(table, column);
    }
    plan.order_checked &= key.collation != Collation::other;
    plan.order.push_back(key);
  }
}

// Folds ASCII letters only and looks for plain text, not whole names: a column called a is found
// in lower(name). For may_name_collated_column such a false match costs no more than the index's
// order check. An empty word is never found.
bool contains_folded(std::string_view text, std::string_view word) {
  auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
  auto at = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [&](char x, char y) { return fold(x) == fold(y); });
  return !word.empty() && at != text.end();
}

// Whether an expression may name a column of a collation other than
// BINARY: a bare column in it would lend the expression that collation.
bool may_name_collated_column(const TableDef& table, std::string_view expression) {
  for (const ColumnDef& c : table.columns) {
    if (collation_named(c.collation) != Collation::binary && contains_folded(expression, c.name))
      return true;
  }
  return false;
}

// The order of an index not rebuilt from the rows, from its stored values
// alone: each under its own COLLATE (an expression's BINARY without one),
// then the rowid. False where that order is not known.
bool set_stored_order(IndexPlan& plan, const TableDef& table, uint32_t schema_format) {
  bool descending = schema_format >= 4;  // before format 4 the engine ignores DESC
  plan.order.clear();
  for (const IndexedColumn& c : plan.def.columns) {
    if (c.is_expression && c.collation.empty() && may_name_collated_column(table, c.name))
      return false;
    KeyColumn key;
    key.collation = collation_named(c.is_expression ? c.collation : column_collation(table, c));
    key.desc = descending && c.desc;
    if (key.collation == Collation::other) return false;
    plan.order.push_back(key);
  }
  plan.order_checked = true;
  return true;
}

// plan_index compares a refusal with this text to tell the case apart, so cross_check_refusal has
// to return this very constant.
constexpr const char* kLacksColumn = "names a column its table lacks";

// Why an index is not rebuilt from its table's rows; empty when it is.
std::string cross_check_refusal(const IndexPlan& plan, const TableDef& table) {
  // The partial test comes first, so an index that is both partial and on an expression is refused
  // as partial. plan_index relies on def.partial as well, since a partial index has fewer entries
  // than its table has rows and can't be counted against them.
  if (plan.def.partial) return "is partial (it has a WHERE clause)";
  for (const IndexedColumn& c : plan.def.columns) {
    if (c.is_expression) return "is on an expression";
    int column = find_column(table, c.name);
    if (column < 0) return kLacksColumn;
    // The value of a virtual column is computed when read and not stored in the row's record, so
    // there is nothing to rebuild the entry from.
    if (table.columns[static_cast<size_t>(column)].is_virtual)
      return "is on a virtual generated column";
  }
  return {};
}

// True when at least one check is possible, with the plan saying which: cross_checked (rebuilt
// from the rows), counted_only, or the order alone. What is left unchecked goes into the notes,
// while entries that are no index, have no table or have no tree are passed over silently.
bool plan_index(const DatabaseSchema& schema, size_t i, uint32_t schema_format, IndexPlan& plan,
                std::vector<std::string>& notes) {
  const SchemaEntry& e = schema.entries[i];
  if (e.kind != ObjectKind::index || e.table_entry < 0 || !entry_has_tree(e)) return false;
  const TableDef& table = schema.entries[static_cast<size_t>(e.table_entry)].table;
  if (!table.parsed) {
    const std::string& name = schema.entries[static_cast<size_t>(e.table_entry)].object.name;
    note_once(notes, "table " + name + "'s text is not read: its indexes are not checked");
    return false;
  }
  plan.entry = static_cast<int>(i);
  plan.table = e.table_entry;
  if (e.object.sql_null) {
    if (!constraint_definition(e, table, plan.def)) {
      note_once(notes, "index " + e.object.name +
                           " is not checked: the constraint it was made for is not known");
      return false;
    }
  } else {
    if (!e.index.parsed) {
      note_once(notes, "index " + e.object.name + "'s text is not read: it is not checked");
      return false;
    }
    plan.def = e.index;
  }
  std::string refusal = cross_check_refusal(plan, table);
  if (!refusal.empty()) {
    // Every row still has one entry: an index that is not partial is counted.
    plan.counted_only = !plan.def.partial && refusal != kLacksColumn;
    // set_stored_order takes each entry to end in a rowid, which is not so for a WITHOUT ROWID
    // table, so there a refused index gets no order check. A partial index on an ordinary table is
    // not counted but may still be kept for its order.
    bool ordered = refusal != kLacksColumn && !table.without_rowid &&
                   set_stored_order(plan, table, schema_format);
    note_once(notes, "index " + e.object.name + " " + refusal +
                         (plan.counted_only
                              ? std::string(": its entries are counted against the rows, not "
                                            "rebuilt from them") +
                                    (ordered ? "" : ", nor their order checked")
                              : std::string(": its entries are not checked against the rows") +
                                    (ordered ? "" : ", nor their order")));
    return plan.counted_only || ordered;
  }
  plan.columns = index_entry_columns(plan.def, table);
  // The -1 has to be last: name_differences looks at the back of plan.columns to learn whether an
  // entry's last value is a rowid. plan.indexed is taken from def, so it leaves out this and the
  // key columns added after the indexed ones.
  if (!table.without_rowid) plan.columns.push_back(-1);  // the rowid ends each entry
  plan.indexed = plan.def.columns.size();
  set_order(plan, table, schema_format);
  if (!plan.order_checked)
    note_once(notes, "index " + e.object.name +
                         " uses a collation other than BINARY, NOCASE and RTRIM: its order is "
                         "not checked");
  plan.cross_checked = true;
  return true;
}

// ---- hashes

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t bytes_hash(std::string_view bytes, uint64_t h) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Numbers by value: an integral real hashes as the integer it equals, as
// a REAL column's index may store either. Text as the index's collation
// sees it: the engine finds an entry equal under it.
uint64_t value_hash(ValueKind kind, int64_t integer, double real, std::string_view bytes,
                    Collation collation = Collation::binary,
                    TextEncoding encoding = TextEncoding::utf8) {
  // The small number mixed into h marks the kind, so the text ab and the blob of the same two
  // bytes hash apart. Text under NOCASE or RTRIM has a mark of its own, as it is hashed by its
  // collation key.
  uint64_t h = 0xcbf29ce484222325ULL;
  switch (kind) {
    case ValueKind::integer:
      return mix64(h ^ 1 ^ mix64(static_cast<uint64_t>(integer)));
    case ValueKind::real: {
      // The upper bound is strict because 2^63 is a double but not an int64_t, and casting it
      // would be undefined. NaN fails the range test before any cast. So 3.0 hashes as the integer
      // 3 and -0.0 as 0, while 2.5 is hashed by its bits.
      if (real >= -9223372036854775808.0 && real < 9223372036854775808.0 &&
          real == static_cast<double>(static_cast<int64_t>(real)))
        return value_hash(ValueKind::integer, static_cast<int64_t>(real), 0, {});
      uint64_t bits = 0;
      memcpy(&bits, &real, sizeof bits);
      return mix64(h ^ 2 ^ mix64(bits));
    }
    case ValueKind::text:
      if (collation == Collation::nocase || collation == Collation::rtrim)
        return mix64(bytes_hash(collation_key(bytes, collation, encoding), h ^ 5));
      return mix64(bytes_hash(bytes, h ^ 3));
    case ValueKind::blob:
      return mix64(bytes_hash(bytes, h ^ 4));
    default:
      return mix64(h);
  }
}

// The running hash is multiplied before the next value is added, so the order of values counts:
// (1, 2) and (2, 1) come out different.
uint64_t fold(uint64_t entry, uint64_t value) {
  return mix64(entry * 0x9e3779b97f4a7c15ULL + value);
}

// Addition wraps and doesn't depend on order, so a table read by rowid and an index read by key
// reach the same sums. Repeated entries are added each time, where XOR would cancel a pair. The
// second sum, over remixed hashes, makes it very unlikely that differences which cancel out in the
// first go unseen.
void add_hash(EntrySums& sums, uint64_t h) {
  ++sums.count;
  sums.sum += h;
  sums.mix += mix64(h ^ 0x5851f42d4c957f2dULL);
}

Collation collation_at(const IndexPlan& plan, size_t i) {
  return i < plan.order.size() ? plan.order[i].collation : Collation::binary;
}

// Hashes the values the entry really holds, not as many as plan.columns lists, so an entry with a
// value too many or too few does not match its row.
uint64_t entry_hash(const IndexPlan& plan, const std::vector<RecordValue>& entry,
                    TextEncoding encoding) {
  uint64_t h = 0;
  for (size_t i = 0; i < entry.size(); ++i) {
    const RecordValue& v = entry[i];
    h = fold(h, value_hash(v.kind, v.integer, v.real, v.bytes, collation_at(plan, i), encoding));
  }
  return h;
}

// The entry a row makes: the indexed columns' values, then the rowid or
// the key columns not already indexed. False when a value is not known.
bool row_entry_hash(const IndexPlan& plan, const std::vector<RowValue>& row, int64_t rowid,
                    TextEncoding encoding, uint64_t& h) {
  h = 0;
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    int column = plan.columns[i];
    if (column < 0) {
      // The rowid is hashed as an integer value because that is how an index entry stores it, as
      // its last value.
      h = fold(h, value_hash(ValueKind::integer, rowid, 0, {}));
      continue;
    }
    if (static_cast<size_t>(column) >= row.size()) return false;
    const RowValue& v = row[static_cast<size_t>(column)];
    h = fold(h, value_hash(v.kind, v.integer, v.real, v.bytes, collation_at(plan, i), encoding));
  }
  return true;
}

// Whether the record lacks the column and its default is not known.
bool default_unknown(const ColumnDef& column, const std::vector<RecordValue>& record) {
  // A row written before ALTER TABLE ADD COLUMN has a shorter record: with three values stored, a
  // column of record_index 3 is absent. Without a default it reads as NULL and with a literal
  // default as that literal, both known. Any other default is an expression whose value can't be
  // told here.
  return column.record_index >= 0 && static_cast<size_t>(column.record_index) >= record.size() &&
         column.has_default && !column.default_is_literal;
}

// ---- declared columns

// Whether a STRICT column of this declared type may hold the value.
bool strict_allows(std::string_view type, ValueKind kind) {
  // NULL passes for each type, as NOT NULL is checked separately in check_columns. A type name not
  // listed here passes too.
  if (kind == ValueKind::null || same_name(type, "ANY")) return true;
  if (same_name(type, "INT") || same_name(type, "INTEGER")) return kind == ValueKind::integer;
  // REAL columns store integral values as integers.
  if (same_name(type, "REAL")) return kind == ValueKind::real || kind == ValueKind::integer;
  if (same_name(type, "TEXT")) return kind == ValueKind::text;
  if (same_name(type, "BLOB")) return kind == ValueKind::blob;
  return true;
}

const char* kind_word(ValueKind kind) {
  switch (kind) {
    case ValueKind::integer:
      return "an integer";
    case ValueKind::real:
      return "a real";
    case ValueKind::text:
      return "text";
    case ValueKind::blob:
      return "a blob";
    default:
      return "null";
  }
}

// Names the row by its key in a WITHOUT ROWID table and by its rowid otherwise, so `row` must
// already have been filled by build_row.
IntegrityFinding named_row(IntegrityKind kind, const TableDef& table, int table_entry,
                           const std::vector<RowValue>& row, const RowPlace& place,
                           TextEncoding encoding, std::string detail) {
  IntegrityFinding f = row_finding(kind, table.name, table_entry, std::move(detail));
  f.page = place.page;
  f.cell = place.cell;
  f.tree = table.name;
  if (table.without_rowid) {
    std::vector<RowValue> key;
    row_key(table, row, key);
    f.key = key_text(key, encoding);
  } else {
    f.has_rowid = true;
    f.rowid = place.rowid;
  }
  return f;
}

void check_columns(const TableDef& table, int table_entry, const std::vector<RecordValue>& record,
                   const RowPlace& place, TextEncoding encoding, const std::vector<RowValue>& row,
                   const IntegritySink& sink) {
  for (size_t i = 0; i < table.columns.size() && i < row.size(); ++i) {
    const ColumnDef& column = table.columns[i];
    const RowValue& v = row[i];
    // A value that isn't known must not be judged, or a missing default would be reported as a
    // NULL.
    if (column.is_virtual || default_unknown(column, record)) continue;
    // Key columns of a WITHOUT ROWID table refuse NULL even without NOT NULL. In an ordinary table
    // SQLite lets a PRIMARY KEY column hold NULL, so there the declaration alone counts. A NULL
    // passes strict_allows, so a column gives at most one finding for a row.
    bool key = table.without_rowid && column.primary_key;
    if (v.kind == ValueKind::null && (column.not_null || key)) {
      sink(named_row(IntegrityKind::not_null, table, table_entry, row, place, encoding,
                     "column " + column.name + " is NULL" +
                         (column.not_null ? ", declared NOT NULL" : ", part of the key")));
    }
    if (table.strict && !strict_allows(column.declared_type, v.kind)) {
      sink(named_row(
          IntegrityKind::strict_type, table, table_entry, row, place, encoding,
          "column " + column.name + " (" + column.declared_type + ") holds " + kind_word(v.kind)));
    }
  }
}

}  // namespace

IntegrityFinding row_finding(IntegrityKind kind, const std::string& table, int table_order,
                             std::string detail) {
  IntegrityFinding f;
  f.kind = kind;
  f.table = table;
  f.detail = std::move(detail);
  f.row = true;
  f.table_order = table_order;
  return f;
}

// Writes the key as a JSON array. A blob of the bytes 0a ff becomes the string x'0aff', as JSON
// has no blobs, and NaN becomes null.
std::string key_text(const std::vector<RowValue>& key, TextEncoding encoding) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ',';
    const RowValue& v = key[i];
    switch (v.kind) {
      case ValueKind::integer:
        out += std::to_string(v.integer);
        break;
      case ValueKind::real:
        // JSON has no infinity; 1e999 reads as one (and is how a history=
        // key gives it).
        if (std::isinf(v.real))
          out += v.real < 0 ? "-1e999" : "1e999";
        else
          out += std::isnan(v.real) ? "null" : real_text(v.real);
        break;
      case ValueKind::text:
        append_json_string(out, text_to_utf8(v.bytes, encoding));
        break;
      case ValueKind::blob: {
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex = "x'";
        for (unsigned char c : v.bytes) {
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
        append_json_string(out, hex + "'");
        break;
      }
      default:
        out += "null";
        break;
    }
  }
  return out + "]";
}

std::vector<IndexPlan> plan_indexes(const DatabaseSchema& schema, uint32_t schema_format,
                                    std::vector<std::string>& notes) {
  std::vector<IndexPlan> plans;
  for (size_t i = 0; i < schema.entries.size(); ++i) {
    IndexPlan plan;
    if (plan_index(schema, i, schema_format, plan, notes)) plans.push_back(std::move(plan));
  }
  return plans;
}

TreeOrder index_tree_order(const IndexPlan& plan) {
  TreeOrder t;
  t.order = plan.order;
  t.checked = plan.order_checked;
  // The count of leading columns that must differ between entries. plan.indexed stops before the
  // rowid or added key columns, which would make every entry look distinct: for a rebuilt
  // UNIQUE(a, b) it is 2, not 3.
  t.unique = plan.def.unique ? plan.indexed : 0;
  return t;
}

// The tree of a WITHOUT ROWID table is ordered by its primary key, so all key columns together
// must be unique. One column with a collation of kind `other` turns off the check for the whole
// key.
TreeOrder key_tree_order(const TableDef& table, uint32_t schema_format) {
  TreeOrder t;
  t.count = table.primary_key.size();
  t.unique = t.count;
  for (int column : table.primary_key) {
    KeyColumn key;
    key.collation = collation_named(table.columns[static_cast<size_t>(column)].key_collation);
    key.desc = schema_format >= 4 && key_desc(table, column);
    t.checked &= key.collation != Collation::other;
    t.order.push_back(key);
  }
  return t;
}

// Call it once for each row of the table, with `row` as a buffer reused between calls. The row is
// built first, since both the column checks and the hashes read it.
void take_row(const TableDef& table, int table_entry, const std::vector<RecordValue>& record,
              const RowPlace& place, TextEncoding encoding, std::vector<IndexPlan>& plans,
              std::vector<RowValue>& row, const IntegritySink& sink) {
  build_row(table, record, place.rowid, encoding, row);
  check_columns(table, table_entry, record, place, encoding, row, sink);
  for (IndexPlan& plan : plans) {
    if (plan.table != table_entry) continue;
    if (plan.counted_only) ++plan.from_rows.count;
    if (!plan.cross_checked) continue;
    bool known = true;
    // build_row can't give a true value for a column whose default is unknown, and hashing what it
    // gives would show a difference that isn't there. The row is left out of from_rows and
    // rows_unknown is set, so from that point the two sums can't be expected to agree.
    for (int column : plan.columns) {
      if (column >= 0 && default_unknown(table.columns[static_cast<size_t>(column)], record))
        known = false;
    }
    uint64_t h = 0;
    if (!known || !row_entry_hash(plan, row, place.rowid, encoding, h)) {
      plan.rows_unknown = true;
      continue;
    }
    add_hash(plan.from_rows, h);
  }
}

// The counterpart of take_row for the index's side. plan_index never sets both flags on one plan,
// so an entry is counted once.
void take_index_entry(const std::vector<RecordValue>& entry, TextEncoding encoding,
                      IndexPlan& plan) {
  if (plan.counted_only) ++plan.from_entries.count;
  if (plan.cross_checked) add_hash(plan.from_entries, entry_hash(plan, entry, encoding));
}

// ---- the second pass

namespace {

// The two vectors run in parallel, so `hashes` must not change once `taken` has been sized. Equal
// entries each keep a place of their own: two of them and one matching row leave one untaken.
struct Differences {
  std::vector<uint64_t> hashes;  // the index's entries, sorted
  std::vector<uint8_t> taken;    // 1: matched by a row; 2: named as extra
};

// The first entry of hash `h` in state `from`, set to `to`; false if none.
bool take_hash(Differences& d, uint64_t h, uint8_t from, uint8_t to) {
  // Entries of equal hash lie next to each other after the sort, so only that run is searched for
  // one in state `from`.
  auto range = std::equal_range(d.hashes.begin(), d.hashes.end(), h);
  for (auto it = range.first; it != range.second; ++it) {
    size_t i = static_cast<size_t>(it - d.hashes.begin());
    if (d.taken[i] == from) {
      d.taken[i] = to;
      return true;
    }
  }
  return false;
}

// Each sound entry of the tree at `root` to `each`; false when memory ran out.
template <typename Each>
bool each_entry(const Snapshot& snapshot, uint32_t root, TreeKind kind, Each each) {
  BtreeCursor cursor;
  cursor_open(cursor, snapshot, root, kind);
  for (;;) {
    CursorStep step = cursor_step(cursor);
    if (step == CursorStep::failed) return false;
    if (step == CursorStep::end) return true;
    // An entry with overflow pages missing or its payload incomplete is passed over, as a hash of
    // part of its values would match nothing.
    if (step == CursorStep::entry && cursor.overflow_missing == 0 && cursor.payload.complete)
      each(cursor);
  }
}

// The WITHOUT ROWID key an index entry names: each key column's value
// where the entry holds it.
std::string entry_key(const IndexPlan& plan, const TableDef& table,
                      const std::vector<RecordValue>& entry, TextEncoding encoding) {
  std::vector<RowValue> key;
  for (int column : table.primary_key) {
    // The key's columns may sit anywhere in the entry. With plan.columns 2, 0, 1 and the primary
    // key on 0, 1, the key is read from positions 1 and 2. When the entry is too short to hold one
    // of them the result is empty, not part of a key.
    auto at = std::find(plan.columns.begin(), plan.columns.end(), column);
    auto i = static_cast<size_t>(at - plan.columns.begin());
    if (at == plan.columns.end() || i >= entry.size()) return {};
    RowValue v;
    v.kind = entry[i].kind;
    v.integer = entry[i].integer;
    v.real = entry[i].real;
    v.bytes = entry[i].bytes;
    key.push_back(std::move(v));
  }
  return key_text(key, encoding);
}

}  // namespace

// Reads the index for its hashes, then the table, then the index again, and needs that order: rows
// claim their entries first, and what is left unclaimed is extra. Only hashes are kept for the
// entries, 8 bytes each and one for the state, hence the second read to find where the extra ones
// are. Findings wait until all three reads are done, so a false return has sent nothing to the
// sink.
bool name_differences(const Snapshot& snapshot, const DatabaseSchema& schema, const IndexPlan& plan,
                      const IntegritySink& sink) {
  const SchemaEntry& index = schema.entries[static_cast<size_t>(plan.entry)];
  const SchemaEntry& owner = schema.entries[static_cast<size_t>(plan.table)];
  const TableDef& table = owner.table;
  auto index_root = static_cast<uint32_t>(index.object.root_page);
  auto table_root = static_cast<uint32_t>(owner.object.root_page);
  TreeKind table_kind = table.without_rowid ? TreeKind::index : TreeKind::table;
  TextEncoding encoding = snapshot.encoding;
  Differences d;
  if (!each_entry(snapshot, index_root, TreeKind::index, [&](BtreeCursor& c) {
        d.hashes.push_back(entry_hash(plan, c.values, encoding));
      }))
    return false;
  std::sort(d.hashes.begin(), d.hashes.end());
  d.taken.assign(d.hashes.size(), 0);
  std::vector<IntegrityFinding> missing;
  int64_t rows = 0;
  std::vector<RowValue> row;
  if (!each_entry(snapshot, table_root, table_kind, [&](BtreeCursor& c) {
        ++rows;
        build_row(table, c.values, c.rowid, encoding, row);
        uint64_t h = 0;
        // A row whose values aren't known is neither matched nor reported. Otherwise the row
        // claims one entry of its hash, and a second row of the same hash needs another.
        if (!row_entry_hash(plan, row, c.rowid, encoding, h) || take_hash(d, h, 0, 1)) return;
        RowPlace place{c.entry_page, -1, c.rowid};
        IntegrityFinding f =
            named_row(IntegrityKind::index_missing_entry, table, plan.table, row, place, encoding,
                      "the row has no entry in index " + index.object.name);
        f.index = index.object.name;
        f.index_order = plan.entry;
        missing.push_back(std::move(f));
      }))
    return false;
  std::vector<IntegrityFinding> extra;
  if (!each_entry(snapshot, index_root, TreeKind::index, [&](BtreeCursor& c) {
        // Marking the entry 2 makes the number named exact. If three entries share a hash and one
        // row claimed one, the first two met here are named and the third finds none left in state
        // 0.
        if (!take_hash(d, entry_hash(plan, c.values, encoding), 0, 2)) return;
        IntegrityFinding f = row_finding(IntegrityKind::index_extra_entry, table.name, plan.table,
                                         "no row of " + table.name + " makes this entry");
        f.page = c.entry_page;
        f.tree = index.object.name;
        f.index = index.object.name;
        f.index_order = plan.entry;
        // The rowid is reported only when the entry ends in one by plan and the stored value is an
        // integer, since a damaged entry may hold something else there.
        if (!plan.columns.empty() && plan.columns.back() < 0 && !c.values.empty() &&
            c.values.back().kind == ValueKind::integer) {
          f.has_rowid = true;
          f.rowid = c.values.back().integer;
        }
        if (table.without_rowid) f.key = entry_key(plan, table, c.values, encoding);
        extra.push_back(std::move(f));
      }))
    return false;
  auto entries = static_cast<int64_t>(d.hashes.size());
  // An index simply shorter than its table is one finding, not one a row.
  if (extra.empty() && !missing.empty() && rows - entries == static_cast<int64_t>(missing.size()) &&
      missing.size() > 1) {
    IntegrityFinding f = std::move(missing.front());
    f.detail = "index " + index.object.name + " holds " + std::to_string(entries) +
               " entries for the " + std::to_string(rows) + " rows of " + table.name + ": " +
               std::to_string(missing.size()) + " rows have none, this the first";
    sink(std::move(f));
    return true;
  }
  for (IntegrityFinding& f : missing) sink(std::move(f));
  for (IntegrityFinding& f : extra) sink(std::move(f));
  // When neither list has anything to name, the two counts are still reported, so a call that
  // returns true has sent at least one finding.
  if (missing.empty() && extra.empty()) {
    IntegrityFinding f = row_finding(
        IntegrityKind::index_missing_entry, table.name, plan.table,
        "index " + index.object.name + "'s entries differ from the rows of " + table.name + " (" +
            std::to_string(entries) + " entries, " + std::to_string(rows) + " rows)");
    f.index = index.object.name;
    f.index_order = plan.entry;
    sink(std::move(f));
  }
  return true;
}

}  // namespace walscope
