/*
 * Reads CREATE TABLE and CREATE INDEX text into definitions a record can be decoded with. The text
 * is split into tokens once, and a Parser steps through them by recursive descent, with each
 * helper reading one clause and returning false when it does not fit. Tables take a second stage
 * after the text: the primary key is resolved to column positions, then affinities and defaults,
 * the rowid alias and the record positions are settled, since these depend on clauses found later
 * in the statement. On failure parsed stays false and no half-read columns are left.
 */
#include "decode/schema/sql_schema.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decode/schema/affinity.h"
#include "decode/schema/sql_tokens.h"

namespace walscope {
Affinity affinity_of_type(std::string_view type) {
  // The first match wins, so the order is part of the rule: a type holding both INT and CHAR is
  // integer. No type at all means blob, and a type that matches nothing, such as DECIMAL, is
  // numeric.
  if (contains_word(type, "INT")) return Affinity::integer;
  if (contains_word(type, "CHAR") || contains_word(type, "CLOB") || contains_word(type, "TEXT"))
    return Affinity::text;
  if (type.empty() || contains_word(type, "BLOB")) return Affinity::blob;
  if (contains_word(type, "REAL") || contains_word(type, "FLOA") || contains_word(type, "DOUB"))
    return Affinity::real;
  return Affinity::numeric;
}

int find_column(const TableDef& table, std::string_view name) {
  for (size_t i = 0; i < table.columns.size(); ++i) {
    // Names compare without regard to letter case, and the first match is returned.
    if (same_name(table.columns[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// A position in the token list. The at_ methods look without moving; the accept_ ones move past
// what they match and stay put otherwise, so alternatives can be tried in turn. The exception is a
// rule of several tokens: once its first is taken, a failure does not go back, and the whole parse
// is given up.
struct Parser {
  std::string_view sql;
  std::vector<SqlToken> tokens;
  size_t pos = 0;

  const SqlToken* peek(size_t ahead = 0) const {
    // Null past the end, which the at_ methods treat as no match, so a text that breaks off fails
    // cleanly.
    return pos + ahead < tokens.size() ? &tokens[pos + ahead] : nullptr;
  }
  bool at_end() const { return pos >= tokens.size(); }
  bool at_keyword(std::string_view word, size_t ahead = 0) const {
    const SqlToken* t = peek(ahead);
    // The token must be a bare word: a quoted "NOT" is a name, never a keyword.
    return t && t->kind == SqlTokenKind::word && same_name(t->text, word);
  }
  bool accept_keyword(std::string_view word) {
    if (!at_keyword(word)) return false;
    ++pos;
    return true;
  }
  bool at_punct(char c) const {
    const SqlToken* t = peek();
    return t && t->kind == SqlTokenKind::punct && t->text[0] == c;
  }
  bool accept_punct(char c) {
    if (!at_punct(c)) return false;
    ++pos;
    return true;
  }
  bool at_name() const {
    const SqlToken* t = peek();
    // A string counts as a name because the engine accepts 'name' where an identifier belongs.
    return t && (t->kind == SqlTokenKind::word || t->kind == SqlTokenKind::quoted_name ||
                 t->kind == SqlTokenKind::string);
  }
  bool accept_name(std::string& name) {
    if (!at_name()) return false;
    name = token_value(tokens[pos++]);
    return true;
  }
  bool skip_name() {
    std::string ignored;
    return accept_name(ignored);
  }
  // From '(' past its matching ')'; false (position kept) when unbalanced.
  bool skip_group() {
    if (!at_punct('(')) return false;
    int depth = 0;
    for (size_t i = pos; i < tokens.size(); ++i) {
      if (tokens[i].kind != SqlTokenKind::punct) continue;
      if (tokens[i].text[0] == '(') ++depth;
      // The first token is '(', so depth starts at 1 and comes back to 0 at its partner: in (a(b))
      // it goes 1, 2, 1, 0.
      if (tokens[i].text[0] == ')' && --depth == 0) {
        pos = i + 1;
        return true;
      }
    }
    return false;
  }
  // The source text from token `first` through token `last`.
  std::string_view span(size_t first, size_t last) const {
    // Pointer arithmetic: token texts must be views into sql, not copies. Spacing and comments
    // between the two tokens are kept.
    size_t from = static_cast<size_t>(tokens[first].text.data() - sql.data());
    size_t to =
        static_cast<size_t>(tokens[last].text.data() - sql.data()) + tokens[last].text.size();
    return sql.substr(from, to - from);
  }
  bool has_illegal() const {
    for (const SqlToken& t : tokens) {
      if (t.kind == SqlTokenKind::illegal) return true;
    }
    return false;
  }
  // A trailing ';' at most, then nothing.
  bool at_statement_end() {
    // The semicolon is optional, so the result of accepting it is ignored.
    accept_punct(';');
    return at_end();
  }
};

// [schema.]name; the name part kept.
bool parse_qualified_name(Parser& p, std::string& name) {
  if (!p.accept_name(name)) return false;
  // In main.t the first call stores "main" and this one overwrites it with "t".
  if (p.accept_punct('.')) return p.accept_name(name);
  return true;
}

void skip_if_not_exists(Parser& p) {
  // All three words are checked before moving, so a table that is itself called "if" is still read
  // as a name.
  if (p.at_keyword("IF") && p.at_keyword("NOT", 1) && p.at_keyword("EXISTS", 2)) p.pos += 3;
}

// ON CONFLICT ROLLBACK | ABORT | FAIL | IGNORE | REPLACE, if there.
bool skip_conflict_clause(Parser& p) {
  // An absent clause is success. ON without CONFLICT is left in place, since it may start a
  // foreign key action.
  if (!(p.at_keyword("ON") && p.at_keyword("CONFLICT", 1))) return true;
  p.pos += 2;
  for (std::string_view action : {"ROLLBACK", "ABORT", "FAIL", "IGNORE", "REPLACE"}) {
    if (p.accept_keyword(action)) return true;
  }
  return false;
}

// The action after ON DELETE or ON UPDATE; SET and NO need a second word to be complete.
bool skip_foreign_key_action(Parser& p) {
  if (p.accept_keyword("SET")) return p.accept_keyword("NULL") || p.accept_keyword("DEFAULT");
  if (p.accept_keyword("NO")) return p.accept_keyword("ACTION");
  return p.accept_keyword("CASCADE") || p.accept_keyword("RESTRICT");
}

// REFERENCES already read: table [(columns)], then its ON, MATCH and
// DEFERRABLE clauses in any number.
bool skip_foreign_key_clause(Parser& p) {
  if (!p.skip_name()) return false;
  if (p.at_punct('(') && !p.skip_group()) return false;
  for (;;) {
    if (p.at_keyword("ON") && (p.at_keyword("DELETE", 1) || p.at_keyword("UPDATE", 1))) {
      // Steps over ON and the word after it, both checked above.
      p.pos += 2;
      if (!skip_foreign_key_action(p)) return false;
    } else if (p.accept_keyword("MATCH")) {
      if (!p.skip_name()) return false;
    } else if (p.at_keyword("DEFERRABLE") ||
               (p.at_keyword("NOT") && p.at_keyword("DEFERRABLE", 1))) {
      // Skips one word for DEFERRABLE and two for NOT DEFERRABLE. A NOT followed by anything else,
      // as in NOT NULL, ends the clause and is left to the column's constraints.
      p.pos += p.at_keyword("NOT") ? 2 : 1;
      if (p.accept_keyword("INITIALLY") &&
          !(p.accept_keyword("DEFERRED") || p.accept_keyword("IMMEDIATE")))
        return false;
    } else {
      // The first token that starts no known clause belongs to the caller.
      return true;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The caller must pass a hexadecimal digit; other characters give meaningless numbers. 'f' gives
  // 102 - 97 + 10 = 15.
  return ascii_lower(c) - 'a' + 10;
}

// 0x1f: at most 16 digits, read as a 64-bit two's complement integer.
bool hex_literal(std::string_view digits, bool negative, RowValue& v) {
  if (digits.size() > 16) return false;
  uint64_t x = 0;
  for (char c : digits) x = (x << 4) | static_cast<uint64_t>(hex_value(c));
  // Negated as unsigned, where wrapping is defined: -0x1 becomes all ones, which the cast reads as
  // -1. Sixteen f digits without a sign give -1 as well.
  if (negative) x = 0 - x;
  v.kind = ValueKind::integer;
  v.integer = static_cast<int64_t>(x);
  return true;
}

bool number_literal(std::string_view text, bool negative, RowValue& v) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return hex_literal(text.substr(2), negative, v);
  // The sign joins the digits before reading, because the range depends on it:
  // -9223372036854775808 is an integer, but its digits alone would be read as a real.
  std::string signed_text(negative ? "-" : "");
  signed_text.append(text);
  bool is_integer = false;
  if (!text_as_number(signed_text, is_integer, v.integer, v.real)) return false;
  v.kind = is_integer ? ValueKind::integer : ValueKind::real;
  return true;
}

// A literal token's value; text in UTF-8 as the SQL is.
bool literal_value(const SqlToken& token, bool negative, RowValue& v) {
  // Starts from a default value, so nothing of an earlier one remains, and NULL needs no branch
  // below.
  v = RowValue{};
  std::string_view text = token.text;
  bool known = true;
  if (token.kind == SqlTokenKind::number) {
    known = number_literal(text, negative, v);
  } else if (token.kind == SqlTokenKind::string) {
    v.kind = ValueKind::text;
    v.bytes = token_value(token);
  } else if (token.kind == SqlTokenKind::blob) {
    v.kind = ValueKind::blob;
    // Starts after the X and the opening quote and stops before the closing one. X'4142' has seven
    // characters: i takes 2 and 4, giving the bytes 0x41 and 0x42.
    for (size_t i = 2; i + 2 < text.size(); i += 2)
      v.bytes.push_back(static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  } else if (same_name(text, "TRUE") || same_name(text, "FALSE")) {
    v.kind = ValueKind::integer;
    // The engine has no boolean kind; TRUE and FALSE are the integers 1 and 0.
    v.integer = same_name(text, "TRUE") ? 1 : 0;
  }  // else NULL
  v.serial_type = serial_type_of(v);
  return known;
}

// A column's DEFAULT as written, before the column's affinity is known.
struct PendingDefault {
  // Both point into the parser's token list, which must stay unchanged until settle_columns has
  // used them. A null literal means the default's value is not known.
  const SqlToken* sign = nullptr;
  const SqlToken* literal = nullptr;
};

bool is_literal_token(const Parser& p, size_t i) {
  const SqlToken& t = p.tokens[i];
  if (t.kind == SqlTokenKind::number || t.kind == SqlTokenKind::string ||
      t.kind == SqlTokenKind::blob)
    return true;
  // A quoted "NULL" is a name, so just bare words are compared with the three constants.
  if (t.kind != SqlTokenKind::word) return false;
  return same_name(t.text, "NULL") || same_name(t.text, "TRUE") || same_name(t.text, "FALSE");
}

bool is_sign(const SqlToken& t) {
  return t.kind == SqlTokenKind::punct && (t.text[0] == '+' || t.text[0] == '-');
}

// Tokens [first, end) as a literal, optionally signed when a number. Any
// number of parentheses around it are accepted: DEFAULT (1) reads as 1, as
// the engine evaluates that constant expression to the same value.
void literal_of_tokens(const Parser& p, size_t first, size_t end, PendingDefault& out) {
  // Three tokens at least, so that "()" is not stripped to nothing: ((1)) goes from five tokens to
  // three to one. The two ends need not be partners: (1)+(2) becomes 1 ) + ( 2, which is too long
  // for either branch below and stays unknown.
  while (end - first >= 3 && p.tokens[first].text == "(" && p.tokens[end - 1].text == ")") {
    ++first;
    --end;
  }
  // A sign is taken before a number and nothing else, so -'a' has no known value.
  if (end - first == 2 && is_sign(p.tokens[first]) &&
      p.tokens[first + 1].kind == SqlTokenKind::number) {
    out = {&p.tokens[first], &p.tokens[first + 1]};
  } else if (end - first == 1 && is_literal_token(p, first)) {
    out = {nullptr, &p.tokens[first]};
  }
}

// DEFAULT already read. Literals are kept; CURRENT_TIME and the like, bare
// names and expressions are defaults whose value is not known here.
bool parse_default(Parser& p, ColumnDef& column, PendingDefault& pending) {
  // Set before the value is looked at, so a default that cannot be evaluated is still known to
  // exist.
  column.has_default = true;
  // Forgets the literal of an earlier DEFAULT on the same column; the last one counts.
  pending = {};
  if (p.at_punct('(')) {
    size_t first = p.pos;
    if (!p.skip_group()) return false;
    // The group's own parentheses are included; literal_of_tokens strips them.
    literal_of_tokens(p, first, p.pos, pending);
    return true;
  }
  const SqlToken* t = p.peek();
  if (!t) return false;
  size_t first = p.pos;
  if (is_sign(*t)) {
    const SqlToken* operand = p.peek(1);
    // A sign may also stand before a bare word; that reads as a default whose value is unknown.
    if (!operand || !(is_literal_token(p, p.pos + 1) || operand->kind == SqlTokenKind::word))
      return false;
    p.pos += 2;
  } else if (t->kind == SqlTokenKind::punct || t->kind == SqlTokenKind::illegal) {
    return false;
  } else {
    // An unsigned default outside parentheses is a single token; what follows it is the next
    // constraint.
    p.pos += 1;
  }
  literal_of_tokens(p, first, p.pos, pending);
  return true;
}

// AS has already been read. The expression is stepped over, not kept.
bool parse_generated(Parser& p, ColumnDef& column) {
  if (!p.skip_group()) return false;
  column.generated = true;
  // A generated column is virtual unless STORED is written, with or without the word VIRTUAL. This
  // later decides whether it has a place in the record.
  column.is_virtual = !p.accept_keyword("STORED");
  if (column.is_virtual) p.accept_keyword("VIRTUAL");
  return true;
}

// What the column constraints say beyond the ColumnDef itself.
struct ColumnExtras {
  // Needed by find_rowid_alias, as DESC on a column's own PRIMARY KEY prevents the alias.
  bool primary_key_desc = false;
  PendingDefault pending;
};

// A key of one column, its collation taken from the column when used.
void add_column_key(TableDef& table, const ColumnDef& column, bool desc) {
  IndexedColumn key;
  key.name = column.name;
  key.desc = desc;
  table.keys.push_back({std::move(key)});
}

// Reads one constraint per call and returns false for a token that starts none, which makes the
// whole table unreadable.
bool parse_column_constraint(Parser& p, TableDef& table, ColumnDef& column, ColumnExtras& extras) {
  // The name alone counts as a step; the constraint it names is read by the caller's next call.
  if (p.accept_keyword("CONSTRAINT")) return p.skip_name();
  if (p.accept_keyword("PRIMARY")) {
    // A second PRIMARY KEY on the same column is refused here, one on another column later in
    // resolve_primary_key.
    if (!p.accept_keyword("KEY") || column.primary_key) return false;
    column.primary_key = true;
    if (p.accept_keyword("DESC")) {
      extras.primary_key_desc = true;
    } else {
      p.accept_keyword("ASC");
    }
    if (!skip_conflict_clause(p)) return false;
    p.accept_keyword("AUTOINCREMENT");
    // Must come before the key is added, as the present size is the position it will take. In "a
    // UNIQUE PRIMARY KEY" the unique key is at 0 and the primary key at 1.
    if (table.primary_key_at < 0) table.primary_key_at = static_cast<int>(table.keys.size());
    add_column_key(table, column, extras.primary_key_desc);
    return true;
  }
  if (p.accept_keyword("NOT")) {
    column.not_null = true;
    return p.accept_keyword("NULL") && skip_conflict_clause(p);
  }
  if (p.accept_keyword("UNIQUE")) {
    // UNIQUE adds a key in the order written, so the positions in table.keys follow the text.
    add_column_key(table, column, false);
    return skip_conflict_clause(p);
  }
  if (p.accept_keyword("NULL")) return skip_conflict_clause(p);
  if (p.accept_keyword("CHECK")) {
    table.has_check = true;
    // The condition is skipped; has_check just records that one exists.
    return p.skip_group();
  }
  if (p.accept_keyword("DEFAULT")) return parse_default(p, column, extras.pending);
  // A repeated COLLATE overwrites the earlier name.
  if (p.accept_keyword("COLLATE")) return p.accept_name(column.collation);
  if (p.accept_keyword("REFERENCES")) return skip_foreign_key_clause(p);
  if (p.accept_keyword("GENERATED")) {
    return p.accept_keyword("ALWAYS") && p.accept_keyword("AS") && parse_generated(p, column);
  }
  if (p.accept_keyword("AS")) return parse_generated(p, column);
  return false;
}

// Type names are free words, so a type runs until one of these keywords. A quoted name does not
// end it, since at_keyword accepts bare words.
bool is_type_end(const Parser& p) {
  for (std::string_view word : {"CONSTRAINT", "PRIMARY", "NOT", "NULL", "UNIQUE", "CHECK",
                                "DEFAULT", "COLLATE", "REFERENCES", "GENERATED", "AS"}) {
    if (p.at_keyword(word)) return true;
  }
  return false;
}

// Names, then at most one parenthesised group: VARCHAR(10), DECIMAL(10, 2).
bool parse_type(Parser& p, ColumnDef& column) {
  size_t first = p.pos;
  while (p.at_name() && !is_type_end(p)) ++p.pos;
  if (p.pos == first) return true;  // no type
  if (p.at_punct('(') && !p.skip_group()) return false;
  // A single token loses its quotes, while a longer type is kept as written, spacing included:
  // DECIMAL(10, 2) stays exactly that.
  if (p.pos - first == 1) {
    column.declared_type = token_value(p.tokens[first]);
  } else {
    column.declared_type = std::string(p.span(first, p.pos - 1));
  }
  return true;
}

bool is_table_constraint_start(const Parser& p) {
  return p.at_keyword("CONSTRAINT") || p.at_keyword("PRIMARY") || p.at_keyword("UNIQUE") ||
         p.at_keyword("CHECK") || p.at_keyword("FOREIGN");
}

bool parse_column(Parser& p, TableDef& table, std::vector<ColumnExtras>& extras) {
  ColumnDef column;
  ColumnExtras extra;
  if (!p.accept_name(column.name) || !parse_type(p, column)) return false;
  // If the text breaks off, neither mark is found, but parse_column_constraint then fails, so the
  // loop ends.
  while (!p.at_punct(',') && !p.at_punct(')')) {
    if (!parse_column_constraint(p, table, column, extra)) return false;
  }
  if (find_column(table, column.name) >= 0) return false;  // the engine refuses a repeat
  table.columns.push_back(std::move(column));
  // Pushed together with the column, so extras[i] goes with columns[i]; later steps rely on this.
  extras.push_back(extra);
  return true;
}

struct KeyName {
  std::string name;
  std::string collation;  // empty: none given
  bool desc = false;
};

// Keeps the names as written, repeats included; the primary key's column positions are worked out
// apart from this.
void add_table_key(TableDef& table, const std::vector<KeyName>& names) {
  std::vector<IndexedColumn> key;
  for (const KeyName& name : names) {
    IndexedColumn column;
    column.name = name.name;
    column.collation = name.collation;
    column.desc = name.desc;
    key.push_back(std::move(column));
  }
  table.keys.push_back(std::move(key));
}

// (name [COLLATE x] [ASC|DESC], ...) of a PRIMARY KEY or UNIQUE constraint:
// the names, in order. An expression there is not a form tables may use.
bool parse_name_list(Parser& p, std::vector<KeyName>& names) {
  if (!p.accept_punct('(')) return false;
  do {
    KeyName key;
    if (!p.accept_name(key.name)) return false;
    if (p.accept_keyword("COLLATE") && !p.accept_name(key.collation)) return false;
    // DESC is tried when ASC is absent; with neither word the order is ascending.
    if (!p.accept_keyword("ASC")) key.desc = p.accept_keyword("DESC");
    names.push_back(std::move(key));
  } while (p.accept_punct(','));
  return p.accept_punct(')');
}

// key and has_key last for the whole table: they carry the PRIMARY KEY names to
// resolve_primary_key and make a second such constraint fail.
bool parse_table_constraint(Parser& p, TableDef& table, std::vector<KeyName>& key, bool& has_key) {
  if (p.accept_keyword("CONSTRAINT") && !p.skip_name()) return false;
  if (p.accept_keyword("PRIMARY")) {
    if (!p.accept_keyword("KEY") || has_key) return false;
    has_key = true;
    if (!parse_name_list(p, key) || !skip_conflict_clause(p)) return false;
    p.accept_keyword("AUTOINCREMENT");
    // As for a column's key, the position is noted before the key is added.
    if (table.primary_key_at < 0) table.primary_key_at = static_cast<int>(table.keys.size());
    add_table_key(table, key);
    return true;
  }
  if (p.accept_keyword("UNIQUE")) {
    std::vector<KeyName> names;
    if (!parse_name_list(p, names) || !skip_conflict_clause(p)) return false;
    add_table_key(table, names);
    return true;
  }
  if (p.accept_keyword("CHECK")) {
    table.has_check = true;
    return p.skip_group() && skip_conflict_clause(p);
  }
  if (p.accept_keyword("FOREIGN")) {
    // The columns are read to check their form and then dropped, as foreign keys are not recorded.
    std::vector<KeyName> ignored;
    return p.accept_keyword("KEY") && parse_name_list(p, ignored) &&
           p.accept_keyword("REFERENCES") && skip_foreign_key_clause(p);
  }
  return false;
}

// After ')': WITHOUT ROWID and STRICT, comma-separated, in any order.
bool parse_table_options(Parser& p, TableDef& table) {
  // No options at all is the usual case and is success.
  if (p.at_end() || p.at_punct(';')) return true;
  do {
    if (p.accept_keyword("WITHOUT")) {
      if (!p.accept_keyword("ROWID")) return false;
      table.without_rowid = true;
    } else if (p.accept_keyword("STRICT")) {
      table.strict = true;
    } else {
      // Also reached after a trailing comma or on an unknown word, which makes the table
      // unreadable.
      return false;
    }
  } while (p.accept_punct(','));
  return true;
}

// The key's column indexes: from the one column constraint or the table
// constraint, a column named twice kept once.
bool resolve_primary_key(TableDef& table, const std::vector<KeyName>& key_names, bool table_key) {
  // Runs after the whole column list, because a table constraint names columns that must be looked
  // up by position.
  for (size_t i = 0; i < table.columns.size(); ++i) {
    ColumnDef& column = table.columns[i];
    if (column.primary_key) {
      // A table has one primary key: two column constraints, or one beside a table constraint, are
      // refused.
      if (table_key || !table.primary_key.empty()) return false;
      table.primary_key.push_back(static_cast<int>(i));
      column.key_collation = column.collation;
    }
  }
  for (const KeyName& key : key_names) {
    int index = find_column(table, key.name);
    if (index < 0) return false;
    bool repeated = false;
    // PRIMARY KEY (a, b, a) gives a, b: the first mention keeps its place and its collation.
    for (int k : table.primary_key) repeated |= k == index;
    if (repeated) continue;
    table.primary_key.push_back(index);
    ColumnDef& column = table.columns[static_cast<size_t>(index)];
    column.primary_key = true;
    // A COLLATE in the key list overrides the column's own for the key, without changing the
    // column.
    column.key_collation = key.collation.empty() ? column.collation : key.collation;
  }
  // A WITHOUT ROWID table is stored by its key, so it cannot do without one.
  return !table.without_rowid || !table.primary_key.empty();
}

// An alias needs a rowid table, one key column declared exactly INTEGER,
// and, for a column constraint, no DESC.
void find_rowid_alias(TableDef& table, const std::vector<ColumnExtras>& extras, bool table_key) {
  if (table.without_rowid || table.primary_key.size() != 1) return;
  auto index = static_cast<size_t>(table.primary_key[0]);
  // INT or BIGINT will not do, though their affinity is the same; letter case does not matter.
  if (!same_name(table.columns[index].declared_type, "INTEGER")) return;
  // The DESC rule holds for the column form: "a INTEGER PRIMARY KEY DESC" is no alias, while
  // PRIMARY KEY (a DESC) as a table constraint still is.
  if (!table_key && extras[index].primary_key_desc) return;
  table.rowid_alias = table.primary_key[0];
}

// Rowid tables store columns in declared order; WITHOUT ROWID tables the key
// first, in key order, then the rest. Virtual columns are not stored.
void assign_record_positions(TableDef& table) {
  int next = 0;
  // With columns a, b, c and PRIMARY KEY (c, a), a WITHOUT ROWID record holds c at 0, a at 1 and b
  // at 2; a rowid table has them at 0, 1, 2 as declared.
  if (table.without_rowid) {
    for (int k : table.primary_key) {
      ColumnDef& column = table.columns[static_cast<size_t>(k)];
      if (!column.is_virtual) column.record_index = next++;
    }
  }
  for (ColumnDef& column : table.columns) {
    // Key columns already have their place from the loop above and must not get a second one.
    // Virtual columns keep the default record_index.
    if (column.is_virtual || (table.without_rowid && column.primary_key)) continue;
    column.record_index = next++;
  }
  table.stored_columns = static_cast<size_t>(next);
}

// In a STRICT table an ANY column keeps values as given.
Affinity column_affinity(const TableDef& table, const ColumnDef& column) {
  if (table.strict && same_name(column.declared_type, "ANY")) return Affinity::blob;
  return affinity_of_type(column.declared_type);
}

// Waits until the table options are read, since STRICT comes after the columns and can change an
// affinity.
void settle_columns(TableDef& table, const std::vector<ColumnExtras>& extras) {
  for (size_t i = 0; i < table.columns.size(); ++i) {
    ColumnDef& column = table.columns[i];
    column.affinity = column_affinity(table, column);
    const PendingDefault& pending = extras[i].pending;
    if (!pending.literal) continue;
    // A plus sign changes nothing and is dropped here.
    bool negative = pending.sign && pending.sign->text[0] == '-';
    column.default_is_literal = literal_value(*pending.literal, negative, column.default_value);
    // The default is kept as the column would store it: DEFAULT '5' in an INTEGER column becomes
    // the integer 5, DEFAULT 1 in a TEXT column the text "1".
    if (column.default_is_literal) apply_affinity(column.default_value, column.affinity);
  }
}

bool parse_column_list(Parser& p, TableDef& table, std::vector<ColumnExtras>& extras,
                       std::vector<KeyName>& key, bool& table_key) {
  if (!p.accept_punct('(')) return false;
  bool in_constraints = false;
  for (;;) {
    // Once the first table constraint is seen the list stays in that part, so a column after it
    // makes the parse fail.
    if (!in_constraints && is_table_constraint_start(p)) in_constraints = true;
    if (in_constraints) {
      if (!parse_table_constraint(p, table, key, table_key)) return false;
    } else if (!parse_column(p, table, extras)) {
      return false;
    }
    // A list must define at least one column.
    if (p.accept_punct(')')) return !table.columns.empty();
    // Table constraints may follow one another without a comma.
    if (!p.accept_punct(',') && !(in_constraints && is_table_constraint_start(p))) return false;
  }
}

// CREATE [TEMP|TEMPORARY] [VIRTUAL] TABLE [IF NOT EXISTS] [schema.]name,
// leaving the parser on what follows the name.
bool parse_table_head(Parser& p, TableDef& table) {
  if (!p.accept_keyword("CREATE")) return false;
  if (!p.accept_keyword("TEMP")) p.accept_keyword("TEMPORARY");
  // Read on so that a virtual table still gets its name, though its arguments are not parsed as
  // columns.
  table.is_virtual = p.accept_keyword("VIRTUAL");
  if (!p.accept_keyword("TABLE")) return false;
  skip_if_not_exists(p);
  return parse_qualified_name(p, table.name);
}

}  // namespace

TableDef parse_create_table(std::string_view sql) {
  TableDef table;
  Parser p{sql, tokenize_sql(sql)};
  // The table returned here has parsed false, but may already carry its name and the virtual flag.
  if (p.has_illegal() || !parse_table_head(p, table) || table.is_virtual) return table;
  std::vector<ColumnExtras> extras;
  std::vector<KeyName> key;
  bool table_key = false;
  // CREATE TABLE ... AS SELECT: its columns are not in the text.
  if (!parse_column_list(p, table, extras, key, table_key) || !parse_table_options(p, table) ||
      !p.at_statement_end() || !resolve_primary_key(table, key, table_key)) {
    // Clears whatever was read before the failure, so callers do not see part of a column list.
    // The name and the option flags stay.
    table.columns.clear();
    table.primary_key.clear();
    table.keys.clear();
    table.primary_key_at = -1;
    return table;
  }
  // These steps need the key already resolved: the alias looks at primary_key, and the positions
  // follow its order.
  settle_columns(table, extras);
  find_rowid_alias(table, extras, table_key);
  assign_record_positions(table);
  table.parsed = true;
  return table;
}

namespace {

// One item of an index's column list, tokens [first, end): a trailing
// ASC/DESC and COLLATE name removed, then a name or an expression.
bool parse_indexed_column(const Parser& p, size_t first, size_t end, IndexedColumn& column) {
  // Cut from the back, where DESC stands after COLLATE: "a COLLATE NOCASE DESC" loses DESC, then
  // COLLATE NOCASE, and leaves a.
  if (end > first && (p.tokens[end - 1].kind == SqlTokenKind::word) &&
      (same_name(p.tokens[end - 1].text, "ASC") || same_name(p.tokens[end - 1].text, "DESC"))) {
    column.desc = same_name(p.tokens[end - 1].text, "DESC");
    --end;
  }
  // Three tokens at least, so that something remains to be collated.
  if (end - first >= 3 && p.tokens[end - 2].kind == SqlTokenKind::word &&
      same_name(p.tokens[end - 2].text, "COLLATE")) {
    column.collation = token_value(p.tokens[end - 1]);
    end -= 2;
  }
  // An empty item, as between the commas of (a,,b), or one that held nothing but ASC, is refused.
  if (end <= first) return false;
  SqlTokenKind kind = p.tokens[first].kind;
  bool name = kind == SqlTokenKind::word || kind == SqlTokenKind::quoted_name ||
              kind == SqlTokenKind::string;
  // A lone name is a column; anything longer, such as lower(a), or a lone number is an expression
  // kept as its source text.
  if (end - first == 1 && name) {
    column.name = token_value(p.tokens[first]);
    column.is_expression = false;
  } else {
    column.name = std::string(p.span(first, end - 1));
    column.is_expression = true;
  }
  return true;
}

bool parse_indexed_columns(Parser& p, IndexDef& index) {
  size_t open = p.pos;
  // Finds the closing parenthesis first, so the loop below has a fixed end and pos is already past
  // the list.
  if (!p.skip_group()) return false;
  size_t close = p.pos - 1;
  size_t item = open + 1;
  int depth = 0;
  for (size_t i = open + 1; i <= close; ++i) {
    const SqlToken& t = p.tokens[i];
    if (t.kind != SqlTokenKind::punct) continue;
    if (t.text[0] == '(') ++depth;
    if (t.text[0] == ')') --depth;
    // Commas inside nested parentheses belong to an expression: (a, substr(b, 1, 2)) gives two
    // items. The last item ends at the closing parenthesis, which is known by its index because
    // depth is -1 there.
    if ((depth == 0 && t.text[0] == ',') || i == close) {
      IndexedColumn column;
      if (!parse_indexed_column(p, item, i, column)) return false;
      index.columns.push_back(std::move(column));
      item = i + 1;
    }
  }
  return true;
}

}  // namespace

IndexDef parse_create_index(std::string_view sql) {
  IndexDef index;
  Parser p{sql, tokenize_sql(sql)};
  if (p.has_illegal() || !p.accept_keyword("CREATE")) return index;
  index.unique = p.accept_keyword("UNIQUE");
  if (!p.accept_keyword("INDEX")) return index;
  skip_if_not_exists(p);
  if (!parse_qualified_name(p, index.name) || !p.accept_keyword("ON") ||
      !p.accept_name(index.table) || !parse_indexed_columns(p, index)) {
    // The name, table and unique flag read so far are kept; parsed stays false.
    index.columns.clear();
    return index;
  }
  if (p.accept_keyword("WHERE")) {
    index.partial = true;
    // WHERE with no condition after it is not a complete statement.
    if (p.at_end() || p.at_punct(';')) {
      index.columns.clear();
      return index;
    }
    // The condition is not parsed. Moving to the end lets the check below succeed whatever it
    // contains.
    p.pos = p.tokens.size();
  }
  if (!p.at_statement_end()) {
    index.columns.clear();
    return index;
  }
  index.parsed = true;
  return index;
}

}  // namespace walscope
