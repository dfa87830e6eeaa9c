// The schema's SQL read by the tokenizer, schema objects from records, and
// rows and index entries built from records.
#include "decode/schema/sql_schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "decode/record/text_encoding.h"
#include "decode/schema/affinity.h"
#include "decode/schema/schema_object.h"
#include "decode/schema/table_row.h"

namespace {

using walscope::Affinity;
using walscope::TextEncoding;
using walscope::ValueKind;

// Copies the names in declared order so that one comparison with an expected list checks the
// count, the order and the spelling of the columns together.
std::vector<std::string> names_of(const walscope::TableDef& table) {
  std::vector<std::string> names;
  for (const walscope::ColumnDef& c : table.columns) names.push_back(c.name);
  return names;
}

// ---------------------------------------------------------------- tokens

TEST(SqlTokens, QuotedFormsReadWithDoubledQuotes) {
  // Each text has to come back as one token. For names and strings, value is the text without its
  // outer quotes and with doubled quotes halved, so "say ""hi""" gives say "hi". Inside square
  // brackets the other quote characters are plain text. Words, numbers and blobs keep their source
  // spelling, prefix and quotes of the blob included.
  struct Case {
    const char* sql;
    walscope::SqlTokenKind kind;
    const char* value;
  };
  const Case cases[] = {
      {"plain_1$x", walscope::SqlTokenKind::word, "plain_1$x"},
      {"\"double\"", walscope::SqlTokenKind::quoted_name, "double"},
      {"\"say \"\"hi\"\"\"", walscope::SqlTokenKind::quoted_name, "say \"hi\""},
      {"[with space]", walscope::SqlTokenKind::quoted_name, "with space"},
      {"[a\"b'c`d]", walscope::SqlTokenKind::quoted_name, "a\"b'c`d"},
      {"`back`", walscope::SqlTokenKind::quoted_name, "back"},
      {"`a``b`", walscope::SqlTokenKind::quoted_name, "a`b"},
      {"'single'", walscope::SqlTokenKind::string, "single"},
      {"'it''s'", walscope::SqlTokenKind::string, "it's"},
      {"''", walscope::SqlTokenKind::string, ""},
      {"\xc3\xa9t\xc3\xa9", walscope::SqlTokenKind::word, "\xc3\xa9t\xc3\xa9"},
      {"X'0aFF'", walscope::SqlTokenKind::blob, "X'0aFF'"},
      {"x''", walscope::SqlTokenKind::blob, "x''"},
      {"12", walscope::SqlTokenKind::number, "12"},
      {"1.5e-3", walscope::SqlTokenKind::number, "1.5e-3"},
      {".5", walscope::SqlTokenKind::number, ".5"},
      {"0x1F", walscope::SqlTokenKind::number, "0x1F"},
  };
  for (const Case& c : cases) {
    std::vector<walscope::SqlToken> tokens = walscope::tokenize_sql(c.sql);
    // Stops the test on a wrong count, since the lines below index tokens[0] and an empty vector
    // has no such element.
    ASSERT_EQ(tokens.size(), 1u) << c.sql;
    EXPECT_EQ(tokens[0].kind, c.kind) << c.sql;
    EXPECT_EQ(walscope::token_value(tokens[0]), c.value) << c.sql;
  }
}

TEST(SqlTokens, CommentsAndSpacesAreSkipped) {
  // The quotes and parentheses inside the comments must not start a string or become tokens, or
  // the rest of the text would be swallowed. The last block comment is never closed; it runs to
  // the end of the text and adds no token, which leaves exactly five.
  std::vector<walscope::SqlToken> tokens =
      walscope::tokenize_sql("a -- to the end ( ' \"\n/* block ) ' */b\t\r\n(c)/* open to the end");
  std::vector<std::string> texts;
  for (const walscope::SqlToken& t : tokens) texts.emplace_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "(", "c", ")"}));
}

TEST(SqlTokens, UnreadableTokensAreIllegal) {
  for (const char* sql :
       {"'open", "\"open", "[open", "`open", "X'abc'", "X'zz'", "12ab", "^", "\x01", "a 'b"}) {
    std::vector<walscope::SqlToken> tokens = walscope::tokenize_sql(sql);
    ASSERT_FALSE(tokens.empty()) << sql;
    // The last token is the one examined because an illegal token may follow good ones: in a 'b
    // the word a is readable and the open string after it is not. A blob is illegal with an odd
    // number of digits, as in X'abc', or with a digit that is not hexadecimal, as in X'zz'.
    EXPECT_EQ(tokens.back().kind, walscope::SqlTokenKind::illegal) << sql;
  }
}

// ---------------------------------------------------------------- columns

TEST(CreateTable, ColumnNamesInEveryQuotingForm) {
  struct Case {
    const char* sql;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE t(a, b)", {"a", "b"}},
      {"create table t(\"x y\" text, [z w] int, `q``r` blob, 's''t' real)",
       {"x y", "z w", "q`r", "s't"}},
      {"CREATE TABLE \"odd \"\"name\"\"\"(\"a\"\"b\")", {"a\"b"}},
      {"CREATE TABLE t(-- first\n a /* the a */ INTEGER, /* gone, */ b -- last\n)", {"a", "b"}},
      {"CREATE TABLE t(price DECIMAL(10,2), n VARCHAR ( 20 ), c CHECK(c > (a + 1)))",
       {"price", "n", "c"}},
      {"CREATE TABLE t(a DEFAULT (abs(-1) + (2 * 3)), b TEXT DEFAULT 'x,y)', c)", {"a", "b", "c"}},
      {"CREATE TABLE t(a, b, PRIMARY KEY(a, b), UNIQUE(b), CHECK(a <> b), "
       "FOREIGN KEY(b) REFERENCES u(x) ON DELETE CASCADE, CONSTRAINT named UNIQUE (a))",
       {"a", "b"}},
      {"CREATE TABLE t(a, CONSTRAINT c1 CHECK(a > 0) CONSTRAINT c2 UNIQUE(a))", {"a"}},
      {"CREATE TABLE IF NOT EXISTS main.t(a)", {"a"}},
      {"CREATE TEMP TABLE t(a)", {"a"}},
      {"CREATE TEMPORARY TABLE t(a);", {"a"}},
      {"CREATE TABLE t(a INTEGER NOT NULL ON CONFLICT FAIL UNIQUE COLLATE NOCASE "
       "REFERENCES u(id) ON UPDATE SET NULL MATCH FULL NOT DEFERRABLE INITIALLY DEFERRED, "
       "b CONSTRAINT pos CHECK(b >= 0) NOT NULL)",
       {"a", "b"}},
      {"CREATE TABLE t(key, action, \"desc\", [order])", {"key", "action", "desc", "order"}},
  };
  for (const Case& c : cases) {
    walscope::TableDef table = walscope::parse_create_table(c.sql);
    EXPECT_TRUE(table.parsed) << c.sql;
    EXPECT_EQ(names_of(table), c.names) << c.sql;
  }
}

TEST(CreateTable, TableNameAndDeclaredTypes) {
  // The main. prefix is dropped from the table name. A type of several words is kept whole, its
  // arguments keep the spacing of the source, a quoted type loses its quotes, and a column without
  // a type gets an empty string instead of being rejected.
  walscope::TableDef table = walscope::parse_create_table(
      "CREATE TABLE main.\"my t\"(a UNSIGNED BIG INT, b DECIMAL(10, 2), c, d \"INTEGER\")");
  ASSERT_TRUE(table.parsed);
  EXPECT_EQ(table.name, "my t");
  ASSERT_EQ(table.columns.size(), 4u);
  EXPECT_EQ(table.columns[0].declared_type, "UNSIGNED BIG INT");
  EXPECT_EQ(table.columns[1].declared_type, "DECIMAL(10, 2)");
  EXPECT_EQ(table.columns[2].declared_type, "");
  EXPECT_EQ(table.columns[3].declared_type, "INTEGER");
}

TEST(CreateTable, AffinityFromTheFirstRuleThatMatches) {
  struct Case {
    const char* type;
    Affinity affinity;
  };
  // The order of the rules decides when a type matches more than one. INT is looked for first and
  // anywhere in the text, so CHARINT is integer despite its CHAR, and FLOATING POINT is integer
  // because POINT contains INT. An empty type gives blob, while a type that matches no rule, such
  // as BOOLEAN, gives numeric.
  const Case cases[] = {
      {"INTEGER", Affinity::integer},  {"int", Affinity::integer},
      {"TINYINT", Affinity::integer},  {"FLOATING POINT", Affinity::integer},
      {"POINT", Affinity::integer},    {"VARCHAR(10)", Affinity::text},
      {"CHARINT", Affinity::integer},  {"nchar", Affinity::text},
      {"CLOB", Affinity::text},        {"text", Affinity::text},
      {"BLOB", Affinity::blob},        {"", Affinity::blob},
      {"REAL", Affinity::real},        {"DOUBLE PRECISION", Affinity::real},
      {"float", Affinity::real},       {"DECIMAL(10,2)", Affinity::numeric},
      {"NUMERIC", Affinity::numeric},  {"BOOLEAN", Affinity::numeric},
      {"DATETIME", Affinity::numeric}, {"ANY", Affinity::numeric},
  };
  for (const Case& c : cases) {
    // The type is checked twice, directly and through a parsed table, so that a parser which cut
    // or changed the type before asking for its affinity would show up. For the empty type the
    // statement is simply t(x ).
    EXPECT_EQ(walscope::affinity_of_type(c.type), c.affinity) << c.type;
    std::string sql = std::string("CREATE TABLE t(x ") + c.type + ")";
    walscope::TableDef table = walscope::parse_create_table(sql);
    ASSERT_TRUE(table.parsed) << sql;
    EXPECT_EQ(table.columns[0].affinity, c.affinity) << sql;
  }
}

TEST(CreateTable, AnyInAStrictTableConvertsNothing) {
  // In an ordinary table ANY has numeric affinity and '7' would turn into the integer 7. STRICT
  // changes that to blob, so the default stays text. The word comes after the column list, so the
  // affinity and the converted default cannot be final before the end of the statement has been
  // read. INT is unaffected.
  walscope::TableDef table =
      walscope::parse_create_table("CREATE TABLE t(a ANY DEFAULT '7', b INT) STRICT");
  ASSERT_TRUE(table.parsed);
  EXPECT_EQ(table.columns[0].affinity, Affinity::blob);
  EXPECT_EQ(table.columns[0].default_value.kind, ValueKind::text);
  EXPECT_EQ(table.columns[1].affinity, Affinity::integer);
}

// ---------------------------------------------------------------- keys

TEST(CreateTable, RowidAliasRules) {
  struct Case {
    const char* sql;
    // The index of the column that stands for the rowid, or -1 if there is none. It takes a rowid
    // table, a key of one column and a type that is exactly INTEGER in any letter case: INT,
    // BIGINT and INTEGER(8) do not qualify. DESC written on the column prevents the alias, but
    // DESC inside a table level PRIMARY KEY(id DESC) does not.
    int alias;
    // Declared column indexes in key order, not in table order: PRIMARY KEY(b, a) over columns a
    // and b gives {1, 0}. The key is filled in even where the alias is -1.
    std::vector<int> key;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, a)", 0, {0}},
      {"CREATE TABLE t(a, id integer primary key asc)", 1, {1}},
      {"CREATE TABLE t(id InTeGeR PRIMARY KEY AUTOINCREMENT)", 0, {0}},
      {"CREATE TABLE t(id INTEGER CONSTRAINT pk PRIMARY KEY ON CONFLICT REPLACE)", 0, {0}},
      {"CREATE TABLE t(id INT PRIMARY KEY, a)", -1, {0}},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY DESC, a)", -1, {0}},
      {"CREATE TABLE t(id BIGINT PRIMARY KEY)", -1, {0}},
      {"CREATE TABLE t(id INTEGER(8) PRIMARY KEY)", -1, {0}},
      {"CREATE TABLE t(id \"INTEGER\" PRIMARY KEY)", 0, {0}},
      {"CREATE TABLE t(a, id INTEGER, PRIMARY KEY(id))", 1, {1}},
      {"CREATE TABLE t(a, id INTEGER, PRIMARY KEY(id ASC))", 1, {1}},
      {"CREATE TABLE t(a, id INTEGER, PRIMARY KEY(id DESC))", 1, {1}},
      {"CREATE TABLE t(a, id INTEGER, CONSTRAINT k PRIMARY KEY(\"ID\" COLLATE binary))", 1, {1}},
      {"CREATE TABLE t(a INTEGER, b INTEGER, PRIMARY KEY(b, a))", -1, {1, 0}},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, a) WITHOUT ROWID", -1, {0}},
      {"CREATE TABLE t(a, b)", -1, {}},
      {"CREATE TABLE t(a INTEGER UNIQUE)", -1, {}},
  };
  for (const Case& c : cases) {
    walscope::TableDef table = walscope::parse_create_table(c.sql);
    ASSERT_TRUE(table.parsed) << c.sql;
    EXPECT_EQ(table.rowid_alias, c.alias) << c.sql;
    EXPECT_EQ(table.primary_key, c.key) << c.sql;
    // The key is recorded twice, as a list on the table and as a flag on the column, and the two
    // must agree. For the key {1, 0} the flag is set on columns 0 and 1 and the order is visible
    // in the list alone.
    for (size_t i = 0; i < table.columns.size(); ++i) {
      bool in_key = std::find(c.key.begin(), c.key.end(), static_cast<int>(i)) != c.key.end();
      EXPECT_EQ(table.columns[i].primary_key, in_key) << c.sql << " column " << i;
    }
  }
}

TEST(CreateTable, WithoutRowidAndStrictInAnyCaseAndSpacing) {
  struct Case {
    const char* tail;
    bool without_rowid;
    bool strict;
  };
  const Case cases[] = {
      {"", false, false},
      {" WITHOUT ROWID", true, false},
      {"without rowid", true, false},
      {"\n\tWiThOuT\n  RoWiD ", true, false},
      {" /* c */ WITHOUT -- c\n ROWID", true, false},
      {" STRICT", false, true},
      {"strict", false, true},
      {" WITHOUT ROWID, STRICT", true, true},
      {"STRICT,WITHOUT ROWID", true, true},
      {" strict ,  without   rowid ;", true, true},
  };
  for (const Case& c : cases) {
    // The fixed part declares a primary key because a WITHOUT ROWID table that has none is not
    // parsed. Some tails start without a space, which puts the option directly after the closing
    // parenthesis. The two options may come in either order but need a comma between them.
    std::string sql = std::string("CREATE TABLE t(a TEXT PRIMARY KEY, b INT)") + c.tail;
    walscope::TableDef table = walscope::parse_create_table(sql);
    ASSERT_TRUE(table.parsed) << sql;
    EXPECT_EQ(table.without_rowid, c.without_rowid) << sql;
    EXPECT_EQ(table.strict, c.strict) << sql;
  }
}

TEST(CreateTable, WithoutRowidRecordPositions) {
  struct Case {
    const char* sql;
    std::vector<int> key;
    // Where the value of a declared column sits in the stored record, or -1 if it is not stored.
    // Without a rowid the key columns come first in key order and the others follow in declared
    // order: with PRIMARY KEY(c, a) the record is c, a, b, so a is at 1, b at 2 and c at 0.
    std::vector<int> record_index;  // per declared column
  };
  // A column named twice in the key is stored once, so (b, b, a) becomes {1, 0}. The fourth case
  // has a rowid and therefore keeps the declared order whatever its key is. In the last case the
  // virtual v takes no position: k comes first at 0, then a at 1 and the stored s at 2.
  const std::vector<Case> cases = {
      {"CREATE TABLE t(a, b, c, PRIMARY KEY(c, a)) WITHOUT ROWID", {2, 0}, {1, 2, 0}},
      {"CREATE TABLE t(a, b PRIMARY KEY, c) WITHOUT ROWID", {1}, {1, 0, 2}},
      {"CREATE TABLE t(a, b, c, PRIMARY KEY(b, b, a)) WITHOUT ROWID", {1, 0}, {1, 0, 2}},
      {"CREATE TABLE t(a, b, c, PRIMARY KEY(c, a))", {2, 0}, {0, 1, 2}},
      {"CREATE TABLE t(a, v AS (a * 2), k PRIMARY KEY, s AS (a) STORED) WITHOUT ROWID",
       {2},
       {1, -1, 0, 2}},
  };
  for (const Case& c : cases) {
    walscope::TableDef table = walscope::parse_create_table(c.sql);
    ASSERT_TRUE(table.parsed) << c.sql;
    EXPECT_EQ(table.primary_key, c.key) << c.sql;
    std::vector<int> positions;
    for (const walscope::ColumnDef& col : table.columns) positions.push_back(col.record_index);
    EXPECT_EQ(positions, c.record_index) << c.sql;
  }
}

// ---------------------------------------------------------------- defaults

struct Expected {
  ValueKind kind;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

Expected null_is() {
  return {ValueKind::null, 0, 0, ""};
}
Expected integer_is(int64_t v) {
  return {ValueKind::integer, v, 0, ""};
}
Expected real_is(double v) {
  return {ValueKind::real, 0, v, ""};
}
Expected text_is(std::string v) {
  return {ValueKind::text, 0, 0, std::move(v)};
}
Expected blob_is(std::string v) {
  return {ValueKind::blob, 0, 0, std::move(v)};
}

// Compares the kind and then just the payload that belongs to it; the other fields of the value
// are not looked at, and for null the kind is all there is. Reals are compared exactly, which
// suits the values used here, and 0.0 counts as equal to -0.0.
void expect_value(const walscope::RowValue& v, const Expected& e, const std::string& what) {
  EXPECT_EQ(v.kind, e.kind) << what;
  if (e.kind == ValueKind::integer) {
    EXPECT_EQ(v.integer, e.integer) << what;
  } else if (e.kind == ValueKind::real) {
    EXPECT_EQ(v.real, e.real) << what;
  } else if (e.kind == ValueKind::text || e.kind == ValueKind::blob) {
    EXPECT_EQ(v.bytes, e.bytes) << what;
  }
}

TEST(CreateTable, LiteralDefaultsTakeTheColumnsAffinity) {
  struct Case {
    const char* column;
    Expected value;
  };
  // The default is converted as a stored value would be. With integer affinity ' 7 ' becomes 7,
  // but '7x' is not wholly a number and stays text. A real without a fraction becomes an integer,
  // 2.0 to 2, and 2.5 stays real. '9223372036854775808' is one above the largest int64_t and so
  // becomes real. For a text column numbers are formatted, which turns 1e20 into 1.0e+20.
  const std::vector<Case> cases = {
      {"a INTEGER DEFAULT 5", integer_is(5)},
      {"a INTEGER DEFAULT '7'", integer_is(7)},
      {"a INTEGER DEFAULT ' 7 '", integer_is(7)},
      {"a INTEGER DEFAULT '7x'", text_is("7x")},
      {"a INTEGER DEFAULT '0x10'", text_is("0x10")},
      {"a INTEGER DEFAULT 2.0", integer_is(2)},
      {"a INTEGER DEFAULT 2.5", real_is(2.5)},
      {"a NUMERIC DEFAULT '500.0'", integer_is(500)},
      {"a NUMERIC DEFAULT '1.5'", real_is(1.5)},
      {"a NUMERIC DEFAULT '1e3'", integer_is(1000)},
      {"a NUMERIC DEFAULT '9223372036854775808'", real_is(9223372036854775808.0)},
      {"a REAL DEFAULT 1", real_is(1.0)},
      {"a REAL DEFAULT '3'", real_is(3.0)},
      {"a REAL DEFAULT -0", real_is(0.0)},
      {"a REAL DEFAULT 'abc'", text_is("abc")},
      {"a TEXT DEFAULT 12", text_is("12")},
      {"a TEXT DEFAULT -1.5", text_is("-1.5")},
      {"a TEXT DEFAULT 1e20", text_is("1.0e+20")},
      {"a TEXT DEFAULT 3.0", text_is("3.0")},
      {"a TEXT DEFAULT TRUE", text_is("1")},
      {"a DEFAULT '7'", text_is("7")},
      {"a DEFAULT 7", integer_is(7)},
      {"a DEFAULT +7", integer_is(7)},
      {"a DEFAULT -7", integer_is(-7)},
      {"a DEFAULT -9223372036854775808", integer_is(INT64_MIN)},
      {"a DEFAULT 0x10", integer_is(16)},
      {"a DEFAULT -0x10", integer_is(-16)},
      {"a DEFAULT 0xffffffffffffffff", integer_is(-1)},
      {"a DEFAULT .5", real_is(0.5)},
      {"a DEFAULT TRUE", integer_is(1)},
      {"a DEFAULT false", integer_is(0)},
      {"a REAL DEFAULT TRUE", real_is(1.0)},
      {"a DEFAULT NULL", null_is()},
      {"a INTEGER DEFAULT X'0102'", blob_is(std::string("\x01\x02"))},
      {"a TEXT DEFAULT 'it''s'", text_is("it's")},
      {"a DEFAULT (1)", integer_is(1)},
      {"a DEFAULT ((-2))", integer_is(-2)},
      {"a DEFAULT ('x')", text_is("x")},
  };
  for (const Case& c : cases) {
    std::string sql = std::string("CREATE TABLE t(") + c.column + ")";
    walscope::TableDef table = walscope::parse_create_table(sql);
    ASSERT_TRUE(table.parsed) << sql;
    const walscope::ColumnDef& col = table.columns[0];
    EXPECT_TRUE(col.has_default) << sql;
    // The two flags are separate facts: has_default says a DEFAULT clause was read,
    // default_is_literal that default_value can be used as the value. Parentheses and signs around
    // a number keep it a literal, as in ((-2)).
    EXPECT_TRUE(col.default_is_literal) << sql;
    expect_value(col.default_value, c.value, sql);
  }
}

TEST(CreateTable, DefaultsThatAreNotLiterals) {
  // These clauses need evaluation or cannot be read as a constant: a current time, an operator, a
  // function call, a bare or double quoted name, a sign before a string, and a hexadecimal number
  // of more than 64 bits. The statement must still parse, and column b shows that reading resumes
  // at the right comma.
  for (const char* column :
       {"a DEFAULT CURRENT_TIMESTAMP", "a DEFAULT current_date", "a DEFAULT (1 + 1)",
        "a DEFAULT (abs(-3))", "a DEFAULT bare", "a DEFAULT -'5'", "a DEFAULT \"quoted\"",
        "a DEFAULT 0x1ffffffffffffffff"}) {
    std::string sql = std::string("CREATE TABLE t(") + column + ", b)";
    walscope::TableDef table = walscope::parse_create_table(sql);
    ASSERT_TRUE(table.parsed) << sql;
    EXPECT_TRUE(table.columns[0].has_default) << sql;
    EXPECT_FALSE(table.columns[0].default_is_literal) << sql;
    EXPECT_EQ(names_of(table), (std::vector<std::string>{"a", "b"})) << sql;
  }
  // A column with no DEFAULT at all differs from one whose DEFAULT is not a literal, although
  // build_row gives null for both when the record ends early.
  walscope::TableDef none = walscope::parse_create_table("CREATE TABLE t(a)");
  EXPECT_FALSE(none.columns[0].has_default);
}

// A REFERENCES clause's SET DEFAULT is no DEFAULT of the column.
TEST(CreateTable, ForeignKeyActionIsNotADefault) {
  walscope::TableDef table = walscope::parse_create_table(
      "CREATE TABLE t(a REFERENCES u ON DELETE SET DEFAULT ON UPDATE NO ACTION, b)");
  ASSERT_TRUE(table.parsed);
  EXPECT_FALSE(table.columns[0].has_default);
}

// ---------------------------------------------------------------- generated

TEST(CreateTable, GeneratedColumns) {
  struct Case {
    const char* column;
    bool generated;
    bool is_virtual;
  };
  const Case cases[] = {
      {"g GENERATED ALWAYS AS (a + 1) VIRTUAL", true, true},
      {"g GENERATED ALWAYS AS (a + 1)", true, true},
      {"g AS (a * (a + 1))", true, true},
      {"g INT AS (a) VIRTUAL", true, true},
      {"g generated always as (a) stored", true, false},
      {"g TEXT AS (upper(a)) STORED NOT NULL", true, false},
      {"g INT", false, false},
  };
  for (const Case& c : cases) {
    std::string sql = std::string("CREATE TABLE t(a, ") + c.column + ", b)";
    walscope::TableDef table = walscope::parse_create_table(sql);
    ASSERT_TRUE(table.parsed) << sql;
    ASSERT_EQ(table.columns.size(), 3u) << sql;
    EXPECT_EQ(table.columns[1].generated, c.generated) << sql;
    EXPECT_EQ(table.columns[1].is_virtual, c.is_virtual) << sql;
    // A virtual column is not stored, so it gets -1 and the column behind it moves up by one: b is
    // at 1 after a virtual g and at 2 after a stored one. Leaving out both VIRTUAL and STORED
    // means virtual.
    EXPECT_EQ(table.columns[1].record_index, c.is_virtual ? -1 : 1) << sql;
    EXPECT_EQ(table.columns[2].record_index, c.is_virtual ? 1 : 2) << sql;
    EXPECT_EQ(table.stored_columns, c.is_virtual ? 2u : 3u) << sql;
  }
}

// ---------------------------------------------------------------- unreadable

TEST(CreateTable, FormsWithoutReadableColumns) {
  // The columns of this form come from a query, so they cannot be read from the text. A virtual
  // table's arguments belong to its module and are not taken as columns, yet its name and
  // is_virtual are filled in. A false parsed therefore does not mean that nothing was learned.
  walscope::TableDef as_select = walscope::parse_create_table("CREATE TABLE t AS SELECT 1 AS a");
  EXPECT_FALSE(as_select.parsed);
  EXPECT_TRUE(as_select.columns.empty());
  walscope::TableDef virtual_table =
      walscope::parse_create_table("CREATE VIRTUAL TABLE v USING fts(a, b)");
  EXPECT_FALSE(virtual_table.parsed);
  EXPECT_TRUE(virtual_table.is_virtual);
  EXPECT_EQ(virtual_table.name, "v");
  EXPECT_TRUE(virtual_table.columns.empty());
}

TEST(CreateTable, DamagedTextsAreNotParsed) {
  // The list holds std::string and not char pointers because the last text contains a zero byte.
  // Its length, 19, is given explicitly; otherwise the string would end at that byte and test a
  // plain truncation. Other entries cover duplicate names, which are compared without regard to
  // case, a second primary key, a column after a table constraint, and text after the final
  // semicolon.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "-- only a comment",
      "CREATE",
      "CREATE TABLE",
      "CREATE TABLE t",
      "CREATE TABLE t(",
      "CREATE TABLE t()",
      "CREATE TABLE t(a",
      "CREATE TABLE t(a,",
      "CREATE TABLE t(a, b",
      "CREATE TABLE t(a DECIMAL(10, 2)",
      "CREATE TABLE t(a CHECK(a > (b + 1))",
      "CREATE TABLE t(a CHECK(a > (b + 1)",
      "CREATE TABLE t(a)) ",
      "CREATE TABLE t(a) extra",
      "CREATE TABLE t(a) WITHOUT",
      "CREATE TABLE t(a) WITHOUT ROWID",  // no primary key
      "CREATE TABLE t(a) ROWID",
      "CREATE TABLE t(a) STRICT,",
      "CREATE TABLE t(a) WITHOUT ROWID STRICT",
      "CREATE TABLE t(a 'unterminated)",
      "CREATE TABLE t(\"a)",
      "CREATE TABLE t([a)",
      "CREATE TABLE t(a, a)",
      "CREATE TABLE t(a, A)",
      "CREATE TABLE t(a PRIMARY KEY, b PRIMARY KEY)",
      "CREATE TABLE t(a PRIMARY KEY, b, PRIMARY KEY(b))",
      "CREATE TABLE t(a, PRIMARY KEY(missing))",
      "CREATE TABLE t(a, PRIMARY KEY(a + 1))",
      "CREATE TABLE t(a, PRIMARY KEY(a), b)",
      "CREATE TABLE t(a DEFAULT)",
      "CREATE TABLE t(a DEFAULT ,b)",
      "CREATE TABLE t(a NOT)",
      "CREATE TABLE t(a GENERATED AS (1))",
      "CREATE TABLE t(a AS 1)",
      "CREATE TABLE t(a ^ b)",
      "CREATE TABLE t(a \x01)",
      "CREATE VIEW v AS SELECT 1",
      "CREATE INDEX i ON t(a)",
      "DROP TABLE t",
      "CREATE TABLE t(a) /* fine */ ; more",
      std::string("CREATE TABLE t(a\0b)", 19),
  };
  for (const std::string& text : texts) {
    walscope::TableDef table = walscope::parse_create_table(text);
    EXPECT_FALSE(table.parsed) << text;
    // A failure found late, such as the second primary key, must not leave the columns read so far
    // behind. The result has no columns and no alias, so nothing can work with half a table.
    EXPECT_TRUE(table.columns.empty()) << text;
    EXPECT_EQ(table.rowid_alias, -1) << text;
  }
}

TEST(CreateTable, EveryTruncationIsReadSafely) {
  const std::string sql =
      "CREATE TABLE IF NOT EXISTS \"s\".[t] (id INTEGER PRIMARY KEY, \"a\"\"b\" DECIMAL(10,2) "
      "DEFAULT -1.5 CHECK(id > (1 + 2)), c TEXT DEFAULT 'x''y', g AS (id * 2) STORED, "
      "-- comment\n /* block */ UNIQUE(c), FOREIGN KEY(c) REFERENCES u(v)) STRICT";
  ASSERT_TRUE(walscope::parse_create_table(sql).parsed);
  // The last parenthesis closes the column list, as only STRICT follows it. Its position divides
  // the prefixes that cannot be complete from those that may be.
  size_t close = sql.rfind(')');
  for (size_t n = 0; n < sql.size(); ++n) {
    walscope::TableDef table = walscope::parse_create_table(sql.substr(0, n));
    // A prefix of length n ends before index n, so with n equal to close the closing parenthesis
    // is still absent and the text must be rejected. Longer prefixes contain the whole list and
    // perhaps a part of STRICT; those are run without an expectation about the result.
    if (n <= close) {
      EXPECT_FALSE(table.parsed) << n;
    }
  }
}

TEST(CreateTable, RandomBytesAreReadSafely) {
  // The fixed seed makes a failing round repeatable. The numbers are taken straight from the
  // generator with % because the standard fixes the output of mt19937 but leaves that of the
  // distribution classes to the library.
  std::mt19937 random(18);
  const std::string alphabet =
      "CREATE TABLE WITHOUT ROWID STRICT ()[]\"'`,.-/*+ \nxX0123abc\x80\xff";
  for (int round = 0; round < 4000; ++round) {
    std::string text = "CREATE TABLE t(";
    size_t length = random() % 64;
    for (size_t i = 0; i < length; ++i) {
      // Odd rounds use arbitrary bytes, zero bytes and invalid UTF-8 included. Even rounds draw
      // from characters that occur in SQL, which gets deeper into the parser, since quotes,
      // comments and parentheses then open and close more often.
      text.push_back(round % 2 ? static_cast<char>(random() & 0xff)
                               : alphabet[random() % alphabet.size()]);
    }
    walscope::TableDef table = walscope::parse_create_table(text);
    walscope::IndexDef index = walscope::parse_create_index(text);
    if (!table.parsed) {
      EXPECT_TRUE(table.columns.empty());
    }
    // The text begins with CREATE TABLE t( in each round, so no random tail can turn it into an
    // index statement.
    EXPECT_FALSE(index.parsed);
    walscope::fuzz_sql_schema(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

// ---------------------------------------------------------------- indexes

TEST(CreateIndex, ColumnsTableAndForms) {
  struct Case {
    const char* sql;
    const char* name;
    const char* table;
    bool unique;
    bool partial;
    // For a plain column this is its name without quotes. For an expression it is the source text
    // with a trailing COLLATE or sort order removed, so lower(a) COLLATE nocase gives lower(a).
    // The expressions list runs parallel to it, one flag for each entry.
    std::vector<std::string> columns;
    std::vector<bool> expressions;
  };
  const std::vector<Case> cases = {
      {"CREATE INDEX i ON t(a)", "i", "t", false, false, {"a"}, {false}},
      {"create unique index if not exists main.\"i x\" on [t y] (a COLLATE nocase DESC, "
       "\"b\"\"c\" ASC, `d`)",
       "i x",
       "t y",
       true,
       false,
       {"a", "b\"c", "d"},
       {false, false, false}},
      {"CREATE INDEX i ON t(lower(a) COLLATE nocase, a + (b * 2) DESC)",
       "i",
       "t",
       false,
       false,
       {"lower(a)", "a + (b * 2)"},
       {true, true}},
      {"CREATE INDEX i ON t(  a  /* c */ ,b) WHERE a > 0 AND (b IS NOT NULL)",
       "i",
       "t",
       false,
       true,
       {"a", "b"},
       {false, false}},
      {"CREATE INDEX i ON t('s')", "i", "t", false, false, {"s"}, {false}},
      {"CREATE INDEX i ON t(a, b);", "i", "t", false, false, {"a", "b"}, {false, false}},
  };
  for (const Case& c : cases) {
    walscope::IndexDef index = walscope::parse_create_index(c.sql);
    ASSERT_TRUE(index.parsed) << c.sql;
    EXPECT_EQ(index.name, c.name) << c.sql;
    EXPECT_EQ(index.table, c.table) << c.sql;
    EXPECT_EQ(index.unique, c.unique) << c.sql;
    EXPECT_EQ(index.partial, c.partial) << c.sql;
    std::vector<std::string> names;
    std::vector<bool> expressions;
    for (const walscope::IndexedColumn& col : index.columns) {
      names.push_back(col.name);
      expressions.push_back(col.is_expression);
    }
    EXPECT_EQ(names, c.columns) << c.sql;
    EXPECT_EQ(expressions, c.expressions) << c.sql;
  }
}

TEST(CreateIndex, DamagedTextsAreNotParsed) {
  // As with tables, a rejected statement must leave no columns behind. That includes texts that
  // fail after a column was already read, such as a trailing comma, a WHERE with nothing after it
  // or an unknown word at the end.
  for (const char* sql :
       {"", "CREATE INDEX", "CREATE INDEX i", "CREATE INDEX i ON", "CREATE INDEX i ON t",
        "CREATE INDEX i ON t(", "CREATE INDEX i ON t()", "CREATE INDEX i ON t(a,)",
        "CREATE INDEX i ON t(a", "CREATE INDEX i ON t(a) WHERE", "CREATE INDEX i ON t(a) junk",
        "CREATE INDEX i ON t(a 'x)", "CREATE TABLE t(a)", "CREATE UNIQUE TABLE t(a)"}) {
    walscope::IndexDef index = walscope::parse_create_index(sql);
    EXPECT_FALSE(index.parsed) << sql;
    EXPECT_TRUE(index.columns.empty()) << sql;
  }
}

// ---------------------------------------------------------------- records

// Record values over strings this holder keeps alive.
struct Record {
  // A deque, because push_back at its end does not move the strings already in it and the entries
  // in values refer to their bytes. In a vector, growth could move the strings and leave those
  // references dangling. A copied Record would still refer to the storage of the one it was copied
  // from.
  std::deque<std::string> storage;
  std::vector<walscope::RecordValue> values;

  // Relies on a default constructed RecordValue being null. Like the other adders it returns the
  // record itself, so a row can be written as one chain, even on a temporary, in the order in
  // which the values are stored.
  Record& null() {
    values.emplace_back();
    return *this;
  }
  Record& integer(int64_t v) {
    walscope::RecordValue r;
    r.kind = ValueKind::integer;
    r.serial_type = 1;
    r.integer = v;
    values.push_back(r);
    return *this;
  }
  Record& real(double v) {
    walscope::RecordValue r;
    r.kind = ValueKind::real;
    r.serial_type = 7;
    r.real = v;
    values.push_back(r);
    return *this;
  }
  Record& bytes(ValueKind kind, std::string v) {
    storage.push_back(std::move(v));
    walscope::RecordValue r;
    r.kind = kind;
    // Refers to the stored string and not to the parameter v, which has been moved from and ends
    // with this call.
    r.bytes = storage.back();
    // The record format puts the length into the type: 13 + 2n for text and 12 + 2n for blobs. The
    // text hi gets 17 and an empty blob 12. The size is read from r.bytes, which therefore has to
    // be set first.
    r.serial_type = (kind == ValueKind::text ? 13 : 12) + 2 * static_cast<int64_t>(r.bytes.size());
    values.push_back(r);
    return *this;
  }
  Record& text(std::string v) { return bytes(ValueKind::text, std::move(v)); }
  Record& blob(std::string v) { return bytes(ValueKind::blob, std::move(v)); }
};

// Parses the statement and builds one row for it. Callers pass a temporary Record and read the row
// after that record is gone, so the returned values must not depend on its strings. A CREATE TABLE
// ... AS SELECT is allowed to stay unparsed; any other text that fails is reported, and the row is
// built all the same.
std::vector<walscope::RowValue> row_of(const char* sql, const Record& record, int64_t rowid,
                                       TextEncoding encoding = TextEncoding::utf8) {
  walscope::TableDef table = walscope::parse_create_table(sql);
  EXPECT_TRUE(table.parsed || std::string(sql).find("AS SELECT") != std::string::npos) << sql;
  std::vector<walscope::RowValue> row;
  walscope::build_row(table, record.values, rowid, encoding, row);
  return row;
}

TEST(BuildRow, AliasColumnHoldsTheRowid) {
  // The record holds null in the place of the alias column, and the row takes 42 from the rowid
  // argument instead. The null still occupies its position, so b is read from the third value.
  std::vector<walscope::RowValue> row = row_of("CREATE TABLE t(a TEXT, id INTEGER PRIMARY KEY, b)",
                                               Record().text("x").null().integer(3), 42);
  ASSERT_EQ(row.size(), 3u);
  expect_value(row[0], text_is("x"), "a");
  expect_value(row[1], integer_is(42), "id");
  expect_value(row[2], integer_is(3), "b");
  // No alias: the stored value stands, the rowid is not a column.
  row = row_of("CREATE TABLE t(id INT PRIMARY KEY, b)", Record().integer(7).integer(3), 42);
  expect_value(row[0], integer_is(7), "INT key");
}

TEST(BuildRow, WithoutRowidRecordsReorderToDeclaredOrder) {
  const char* sql = "CREATE TABLE t(a TEXT, b INT, c REAL, PRIMARY KEY(c, a)) WITHOUT ROWID";
  // Record: c, a, then b.
  Record record;
  // The values stand in stored order, key first: 5 belongs to c, k to a and 9 to b. Reading them
  // in declared order would put 5 into a.
  record.integer(5).text("k").integer(9);
  std::vector<walscope::RowValue> row = row_of(sql, record, 99);
  ASSERT_EQ(row.size(), 3u);
  expect_value(row[0], text_is("k"), "a");
  expect_value(row[1], integer_is(9), "b");
  expect_value(row[2], real_is(5.0), "c read as real");
  walscope::TableDef table = walscope::parse_create_table(sql);
  std::vector<walscope::RowValue> key;
  // Works on the finished row in declared order and picks the key columns in key order, here c and
  // then a. It therefore has to follow build_row, and the key shows the converted 5.0 instead of
  // the stored integer.
  walscope::row_key(table, row, key);
  ASSERT_EQ(key.size(), 2u);
  expect_value(key[0], real_is(5.0), "key c");
  expect_value(key[1], text_is("k"), "key a");
  // A rowid table has no key of values.
  walscope::TableDef rowid_table = walscope::parse_create_table("CREATE TABLE t(a PRIMARY KEY)");
  // The key vector still holds the two values from the call above, so this also shows that the
  // output is cleared and not merely left alone.
  walscope::row_key(rowid_table, row, key);
  EXPECT_TRUE(key.empty());
}

TEST(BuildRow, MissingTrailingColumnsTakeLiteralDefaults) {
  const char* sql =
      "CREATE TABLE t(a, b INTEGER DEFAULT '7', c REAL DEFAULT 1, d TEXT DEFAULT 'hi', "
      "e DEFAULT CURRENT_TIME, f, g DEFAULT NULL, h BLOB DEFAULT x'00ff')";
  // The record has one value for eight columns, as happens for rows written before columns were
  // added to the table. The seven others are filled from their declarations.
  std::vector<walscope::RowValue> row = row_of(sql, Record().integer(1), 1);
  ASSERT_EQ(row.size(), 8u);
  expect_value(row[0], integer_is(1), "a");
  EXPECT_FALSE(row[0].is_default);
  expect_value(row[1], integer_is(7), "b");
  expect_value(row[2], real_is(1.0), "c");
  expect_value(row[3], text_is("hi"), "d");
  expect_value(row[4], null_is(), "e");
  expect_value(row[5], null_is(), "f");
  expect_value(row[6], null_is(), "g");
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string at once.
  expect_value(row[7], blob_is(std::string("\x00\xff", 2)), "h");
  // The flag means that a literal default was used, not merely that the value was absent. Column g
  // has DEFAULT NULL and is flagged; e has a default that is not a literal and f has none, so both
  // are null without the flag.
  const bool is_default[] = {false, true, true, true, false, false, true, true};
  for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(row[i].is_default, is_default[i]) << i;
  // A default gets the serial type a stored value of its size would have: hi is two bytes of text,
  // hence 17.
  EXPECT_EQ(row[3].serial_type, 13 + 2 * 2);
  // A value the record holds is never a default.
  row = row_of(sql, Record().integer(1).integer(2), 1);
  expect_value(row[1], integer_is(2), "stored b");
  EXPECT_FALSE(row[1].is_default);
}

TEST(BuildRow, TextDefaultsInTheDatabasesEncoding) {
  const char* sql = "CREATE TABLE t(a, d TEXT DEFAULT '\xc3\xa9\xf0\x9f\x98\x80')";
  struct Case {
    TextEncoding encoding;
    std::string bytes;
  };
  // The default is text of two characters, U+00E9 and U+1F600. In UTF-16 the second needs the
  // surrogates D83D and DE00, so both UTF-16 forms have six bytes and differ only in the byte
  // order within a unit. Stored text arrives in the database's encoding, and defaults must match
  // it to be decoded in the same way.
  const Case cases[] = {
      {TextEncoding::utf8, "\xc3\xa9\xf0\x9f\x98\x80"},
      {TextEncoding::utf16le, std::string("\xe9\x00\x3d\xd8\x00\xde", 6)},
      {TextEncoding::utf16be, std::string("\x00\xe9\xd8\x3d\xde\x00", 6)},
  };
  for (const Case& c : cases) {
    std::vector<walscope::RowValue> row = row_of(sql, Record().null(), 1, c.encoding);
    expect_value(row[1], text_is(c.bytes),
                 "encoding " + std::to_string(static_cast<int>(c.encoding)));
    EXPECT_TRUE(row[1].is_default);
  }
}

TEST(BuildRow, RealColumnsReadIntegersAsReals) {
  std::vector<walscope::RowValue> row =
      row_of("CREATE TABLE t(r REAL, d DOUBLE, i INTEGER, n NUMERIC, x)",
             Record().integer(0).integer(-3).integer(4).integer(5).integer(6), 1);
  expect_value(row[0], real_is(0.0), "r");
  // SQLite stores a real without a fraction as an integer to save room, so the reader has to turn
  // it back. The serial type changes with the value, to 7, the type of a 64-bit float. NUMERIC
  // columns keep their integers.
  EXPECT_EQ(row[0].serial_type, 7);
  expect_value(row[1], real_is(-3.0), "d");
  expect_value(row[2], integer_is(4), "i");
  expect_value(row[3], integer_is(5), "n");
  expect_value(row[4], integer_is(6), "x");
  // Text in a REAL column stays as stored.
  row = row_of("CREATE TABLE t(r REAL)", Record().text("1"), 1);
  expect_value(row[0], text_is("1"), "text in REAL");
}

TEST(BuildRow, VirtualGeneratedColumnsTakeNoRecordValue) {
  // Three values serve four columns: 1 goes to a, 2 to the stored s and 3 to b. Taking a value for
  // v would shift all that follow.
  std::vector<walscope::RowValue> row =
      row_of("CREATE TABLE t(a, v AS (a + 1), s INT AS (a * 2) STORED, b)",
             Record().integer(1).integer(2).integer(3), 1);
  ASSERT_EQ(row.size(), 4u);
  expect_value(row[0], integer_is(1), "a");
  expect_value(row[1], null_is(), "v");
  EXPECT_TRUE(row[1].generated);
  expect_value(row[2], integer_is(2), "s");
  // In a row this flag marks a value that is not in the record. The stored column s is declared as
  // generated too, but its value was read, so the flag stays false here.
  EXPECT_FALSE(row[2].generated);
  expect_value(row[3], integer_is(3), "b");
}

TEST(BuildRow, ExtraValuesAreIgnoredAndUnparsedTablesArePositional) {
  std::vector<walscope::RowValue> row =
      row_of("CREATE TABLE t(a)", Record().integer(1).integer(2), 1);
  EXPECT_EQ(row.size(), 1u);
  walscope::TableDef unknown = walscope::parse_create_table("CREATE TABLE t AS SELECT 1");
  Record record;
  record.null().real(2.5).text("z");
  // The vector still has one element from the row above. Without a parsed table the row takes its
  // size and order from the record, so it grows to three.
  walscope::build_row(unknown, record.values, 5, TextEncoding::utf8, row);
  ASSERT_EQ(row.size(), 3u);
  expect_value(row[0], null_is(), "c1");
  expect_value(row[1], real_is(2.5), "c2");
  expect_value(row[2], text_is("z"), "c3");
  EXPECT_EQ(walscope::column_names(unknown, 3), (std::vector<std::string>{"c1", "c2", "c3"}));
  walscope::TableDef known = walscope::parse_create_table("CREATE TABLE t(x, [y z])");
  // For a parsed table the declared names win over the requested count: both come back although
  // one was asked for. The count matters for unparsed tables, where it decides how many of the
  // names c1, c2 and so on are made.
  EXPECT_EQ(walscope::column_names(known, 1), (std::vector<std::string>{"x", "y z"}));
}

// Elements are reused: a text value's room stays, and flags from a previous
// row do not leak into the next.
TEST(BuildRow, ReusedRowsStartClean) {
  walscope::TableDef table =
      walscope::parse_create_table("CREATE TABLE t(a, b DEFAULT 4, v AS (1))");
  std::vector<walscope::RowValue> row;
  walscope::build_row(table, Record().text("x").values, 1, TextEncoding::utf8, row);
  EXPECT_TRUE(row[1].is_default);
  // The same vector is passed in again on purpose. In the first row b came from its default and
  // was flagged; now the record holds 5, so the flag has to be reset. The generated flag of v has
  // to be set again as well.
  walscope::build_row(table, Record().text("y").integer(5).values, 2, TextEncoding::utf8, row);
  expect_value(row[0], text_is("y"), "a");
  expect_value(row[1], integer_is(5), "b");
  EXPECT_FALSE(row[1].is_default);
  EXPECT_TRUE(row[2].generated);
}

TEST(IndexEntries, NamesFollowTheTableKind) {
  walscope::TableDef rowid_table = walscope::parse_create_table("CREATE TABLE t(a, b REAL, c)");
  walscope::TableDef keyed =
      walscope::parse_create_table("CREATE TABLE w(a, b REAL, c, PRIMARY KEY(c, a)) WITHOUT ROWID");
  walscope::TableDef unknown = walscope::parse_create_table("CREATE TABLE t AS SELECT 1");
  walscope::IndexDef on_b = walscope::parse_create_index("CREATE INDEX i ON t(b)");
  walscope::IndexDef on_a_b = walscope::parse_create_index("CREATE INDEX i ON w(A, b)");
  walscope::IndexDef on_expr = walscope::parse_create_index("CREATE INDEX i ON t(b + 1)");
  walscope::IndexDef null_sql = walscope::parse_create_index("");
  struct Case {
    const walscope::IndexDef* index;
    const walscope::TableDef* table;
    size_t count;
    std::vector<std::string> names;
  };
  // An index entry holds the indexed columns and then what locates the row: the rowid, or the key
  // columns the index does not hold yet. On w(A, b), A already covers the key column a regardless
  // of case, so only c is added, and the spelling of the index is kept. Positions that cannot be
  // named get c and their number, and a small count cuts the list.
  const std::vector<Case> cases = {
      {&on_b, &rowid_table, 2, {"b", "rowid"}},
      {&on_b, &keyed, 3, {"b", "c", "a"}},
      {&on_a_b, &keyed, 3, {"A", "b", "c"}},
      {&on_expr, &rowid_table, 2, {"b + 1", "rowid"}},
      {&on_b, &unknown, 2, {"b", "c2"}},
      {&null_sql, &rowid_table, 3, {"c1", "c2", "c3"}},
      {&on_b, &rowid_table, 3, {"b", "rowid", "c3"}},
      {&on_b, &rowid_table, 1, {"b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walscope::index_entry_names(*c.index, *c.table, c.count), c.names)
        << c.index->table << " " << c.count;
  }
}

// A key column the index holds under another collation is appended again.
TEST(IndexEntries, KeyColumnsComparedWithTheirCollations) {
  walscope::TableDef plain =
      walscope::parse_create_table("CREATE TABLE w(a TEXT, b, PRIMARY KEY(a)) WITHOUT ROWID");
  walscope::TableDef nocase_column = walscope::parse_create_table(
      "CREATE TABLE w(a TEXT COLLATE NOCASE PRIMARY KEY, b) WITHOUT ROWID");
  // Here the collation belongs to the key alone and the column itself stays binary. An index on
  // plain a is then binary too and differs from the key, whereas with nocase_column the index
  // inherits NOCASE from the column and matches.
  walscope::TableDef nocase_key = walscope::parse_create_table(
      "CREATE TABLE w(a TEXT, b, PRIMARY KEY(a COLLATE nocase)) WITHOUT ROWID");
  struct Case {
    const walscope::TableDef* table;
    const char* index_sql;
    std::vector<std::string> names;
  };
  // The name a appearing twice means that the entry stores the column once for the index and once
  // for the key. Leaving out COLLATE is the same as binary for the plain table, collation names
  // are compared without regard to case, and DESC plays no part in the match.
  const std::vector<Case> cases = {
      {&plain, "CREATE INDEX i ON w(a)", {"a"}},
      {&plain, "CREATE INDEX i ON w(a COLLATE binary)", {"a"}},
      {&plain, "CREATE INDEX i ON w(a COLLATE nocase)", {"a", "a"}},
      {&plain, "CREATE INDEX i ON w(b)", {"b", "a"}},
      {&nocase_column, "CREATE INDEX i ON w(a)", {"a"}},
      {&nocase_column, "CREATE INDEX i ON w(a COLLATE BINARY)", {"a", "a"}},
      {&nocase_key, "CREATE INDEX i ON w(a)", {"a", "a"}},
      {&nocase_key, "CREATE INDEX i ON w(a COLLATE NoCase DESC)", {"a"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.table->parsed);
    walscope::IndexDef index = walscope::parse_create_index(c.index_sql);
    ASSERT_TRUE(index.parsed) << c.index_sql;
    EXPECT_EQ(walscope::index_entry_names(index, *c.table, c.names.size()), c.names) << c.index_sql;
  }
  walscope::IndexDef index = walscope::parse_create_index("CREATE INDEX i ON w(a COLLATE \"x y\")");
  ASSERT_EQ(index.columns.size(), 1u);
  // The collation is kept as written, without its quotes and with its case unchanged. That is why
  // the comparison has to ignore case and cannot count on a normalized name.
  EXPECT_EQ(index.columns[0].collation, "x y");
  EXPECT_EQ(nocase_column.columns[0].collation, "NOCASE");
  EXPECT_EQ(nocase_key.columns[0].key_collation, "nocase");
}

TEST(IndexEntries, RealColumnsReadIntegersAsReals) {
  walscope::TableDef keyed = walscope::parse_create_table(
      "CREATE TABLE w(a, b REAL, c REAL, PRIMARY KEY(c, a)) WITHOUT ROWID");
  walscope::IndexDef index = walscope::parse_create_index("CREATE INDEX i ON w(b, b * 1)");
  std::vector<walscope::RowValue> entry;
  // The entry is b, the expression b * 1, and then the key columns c and a. Integers become reals
  // for the columns b and c, which are declared REAL. The expression is no column, so its 2 stays
  // an integer although it is computed from b.
  walscope::build_index_entry(index, keyed,
                              Record().integer(1).integer(2).integer(3).integer(4).values, entry);
  ASSERT_EQ(entry.size(), 4u);
  expect_value(entry[0], real_is(1.0), "b");
  expect_value(entry[1], integer_is(2), "expression");
  expect_value(entry[2], real_is(3.0), "c");
  expect_value(entry[3], integer_is(4), "a");
}

// ---------------------------------------------------------------- schema rows

std::string utf16(const std::string& ascii, bool little) {
  std::string out;
  for (char c : ascii) {
    out.push_back(little ? c : '\0');
    out.push_back(little ? '\0' : c);
  }
  return out;
}

TEST(SchemaObject, FromRecordsInEveryEncoding) {
  for (TextEncoding encoding : {TextEncoding::utf8, TextEncoding::utf16le, TextEncoding::utf16be}) {
    SCOPED_TRACE(static_cast<int>(encoding));
    auto text = [&](const std::string& s) {
      return encoding == TextEncoding::utf8 ? s : utf16(s, encoding == TextEncoding::utf16le);
    };
    Record record;
    // The values follow the columns of SQLite's schema table: type, name, table name, root page
    // and SQL. Whatever the encoding of the record, the object holds UTF-8, so the expectations
    // are the same for all three passes.
    record.text(text("table"))
        .text(text("t"))
        .text(text("t"))
        .integer(2)
        .text(text("CREATE TABLE t(a)"));
    walscope::SchemaObject object = walscope::schema_object_from_record(record.values, encoding);
    EXPECT_EQ(object.type, "table");
    EXPECT_EQ(object.name, "t");
    EXPECT_EQ(object.table, "t");
    EXPECT_EQ(object.root_page, 2);
    EXPECT_EQ(object.sql, "CREATE TABLE t(a)");
    EXPECT_FALSE(object.sql_null);
    EXPECT_TRUE(object.well_formed);
  }
}

TEST(SchemaObject, AutoIndexesAndDamagedRecords) {
  Record auto_index;
  // Indexes that SQLite creates for UNIQUE or PRIMARY KEY have no statement, so a null SQL value
  // is normal and the object remains well formed. sql_null tells this apart from an empty text.
  auto_index.text("index").text("auto_t_1").text("t").integer(3).null();
  walscope::SchemaObject object =
      walscope::schema_object_from_record(auto_index.values, TextEncoding::utf8);
  EXPECT_TRUE(object.sql_null);
  EXPECT_EQ(object.sql, "");
  EXPECT_TRUE(object.well_formed);

  Record short_record;
  // A record with too few values still gives an object: the integer 12 is read as the name 12,
  // absent texts are empty, the root page is 0 and the SQL counts as null. Only well_formed
  // reports the damage.
  short_record.text("view").integer(12);
  object = walscope::schema_object_from_record(short_record.values, TextEncoding::utf8);
  EXPECT_EQ(object.type, "view");
  EXPECT_EQ(object.name, "12");
  EXPECT_EQ(object.table, "");
  EXPECT_EQ(object.root_page, 0);
  EXPECT_TRUE(object.sql_null);
  EXPECT_FALSE(object.well_formed);

  Record ill_typed;
  // A blob is accepted as text for the type, but a root page that is not an integer becomes 0. The
  // byte FF is not valid UTF-8 and becomes U+FFFD. The literal is split because a hexadecimal
  // escape takes as many digits as follow, and the letter a would count as one.
  ill_typed.blob("table").text("t").real(2.0).text("x").text(
      "\xff"
      "a");
  object = walscope::schema_object_from_record(ill_typed.values, TextEncoding::utf8);
  EXPECT_EQ(object.type, "table");
  EXPECT_EQ(object.root_page, 0);
  EXPECT_EQ(object.sql,
            "\xef\xbf\xbd"
            "a");
  EXPECT_FALSE(object.well_formed);

  object = walscope::schema_object_from_record({}, TextEncoding::utf16le);
  EXPECT_TRUE(object.sql_null);
  EXPECT_FALSE(object.well_formed);
}

// ---------------------------------------------------------------- helpers

TEST(Affinity, TextAsNumber) {
  struct Case {
    const char* text;
    bool number;
    bool is_integer;
    int64_t integer;
    double real;
  };
  // The whole text must be a number, with spaces allowed at both ends. A point or an exponent
  // makes the result real even when the value is whole, as in 5. or 1E+2; turning such a value
  // into an integer is left to the affinity. Integers outside int64_t become real, and 1e400
  // overflows to infinity but still counts as a number.
  const Case cases[] = {
      {"0", true, true, 0, 0},
      {" -12 ", true, true, -12, 0},
      {"+5", true, true, 5, 0},
      {"9223372036854775807", true, true, INT64_MAX, 0},
      {"-9223372036854775808", true, true, INT64_MIN, 0},
      {"9223372036854775808", true, false, 0, 9223372036854775808.0},
      {"1.5", true, false, 0, 1.5},
      {"5.", true, false, 0, 5.0},
      {".25", true, false, 0, 0.25},
      {"-2e3", true, false, 0, -2000.0},
      {"1E+2", true, false, 0, 100.0},
      {"1e400", true, false, 0, HUGE_VAL},
      {"", false, false, 0, 0},
      {" ", false, false, 0, 0},
      {".", false, false, 0, 0},
      {"-", false, false, 0, 0},
      {"1e", false, false, 0, 0},
      {"0x10", false, false, 0, 0},
      {"1 2", false, false, 0, 0},
      {"abc", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    bool is_integer = false;
    int64_t integer = 0;
    double real = 0;
    EXPECT_EQ(walscope::text_as_number(c.text, is_integer, integer, real), c.number) << c.text;
    // The output arguments are examined only after success; for texts that are no number this test
    // makes no claim about their contents.
    if (!c.number) continue;
    EXPECT_EQ(is_integer, c.is_integer) << c.text;
    if (c.is_integer) {
      EXPECT_EQ(integer, c.integer) << c.text;
    } else {
      EXPECT_EQ(real, c.real) << c.text;
    }
  }
}

TEST(Affinity, RealText) {
  struct Case {
    double value;
    const char* text;
  };
  // The text must always show that the value is real, so whole numbers get .0, also in front of an
  // exponent: 1e20 is 1.0e+20. The exponent has a sign and at least two digits. Infinities have
  // names and no digits.
  const Case cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e20, "1.0e+20"},
      {1.25e-7, "1.25e-07"},
      {123456789012345.0, "123456789012345.0"},
      {HUGE_VAL, "Inf"},
      {-HUGE_VAL, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(walscope::real_text(c.value), c.text) << c.value;
}

TEST(TextEncoding, RoundTripsAndReplacements) {
  const std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  for (TextEncoding encoding : {TextEncoding::utf8, TextEncoding::utf16le, TextEncoding::utf16be}) {
    std::string stored = walscope::utf8_to_text(utf8, encoding);
    EXPECT_EQ(walscope::text_to_utf8(stored, encoding), utf8) << static_cast<int>(encoding);
  }
  // The sample has characters of one, two, three and four bytes in UTF-8. The first three take one
  // UTF-16 unit each and the last takes a surrogate pair, which makes five units or ten bytes.
  EXPECT_EQ(walscope::utf8_to_text(utf8, TextEncoding::utf16le).size(), 2u * 5);
  EXPECT_EQ(walscope::text_to_utf8(std::string("\x00\xd8", 2), TextEncoding::utf16le),
            "\xef\xbf\xbd\xef\xbf\xbd");
  // The byte 80 can only continue a character and none has begun, so it is replaced by U+FFFD
  // while the a before it is kept.
  EXPECT_EQ(walscope::text_to_utf8("a\x80", TextEncoding::utf8), "a\xef\xbf\xbd");
}

}  // namespace
