// Columns matched across two definitions of a table, as ALTER TABLE leaves
// them: each case states the lists by hand from the two CREATE texts.
#include "decode/schema/schema_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "decode/schema/sql_schema.h"
#include "decode/schema/table_row.h"

namespace {

using walscope::ColumnDiff;
using walscope::diff_columns;
using walscope::parse_create_table;
using Names = std::vector<std::string>;
using Renames = std::vector<std::pair<std::string, std::string>>;

TEST(SchemaDiff, ColumnsAddedDroppedAndRenamed) {
  struct Case {
    const char* before;
    const char* after;
    Names added;
    Names dropped;
    Renames renamed;
    std::vector<int> old_of_new;
  } cases[] = {
      {"CREATE TABLE t(a INTEGER, b TEXT)",
       "CREATE TABLE t(a INTEGER, b TEXT, c INT DEFAULT 7)",
       {"c"},
       {},
       {},
       {0, 1, -1}},
      {"CREATE TABLE t(a INTEGER, b TEXT, c REAL)",
       "CREATE TABLE t(a INTEGER, c REAL)",
       {},
       {"b"},
       {},
       {0, 2}},
      // A new name where an old column stood, defined alike: a rename.
      {"CREATE TABLE t(a INTEGER, b TEXT, c REAL)",
       "CREATE TABLE t(a INTEGER, bb TEXT, c REAL)",
       {},
       {},
       {{"b", "bb"}},
       {0, 1, 2}},
      // Defined otherwise: the old one dropped, the new one added.
      {"CREATE TABLE t(a INTEGER, b TEXT, c REAL)",
       "CREATE TABLE t(a INTEGER, bb BLOB, c REAL)",
       {"bb"},
       {"b"},
       {},
       {0, -1, 2}},
      // The last column renamed, another added after it.
      {"CREATE TABLE t(a INTEGER, b TEXT)",
       "CREATE TABLE t(a INTEGER, z TEXT, w INTEGER)",
       {"w"},
       {},
       {{"b", "z"}},
       {0, 1, -1}},
      // Names compare without case, as the engine compares them.
      {"CREATE TABLE t(A INTEGER, b TEXT)",
       "CREATE TABLE t(a INTEGER, b TEXT)",
       {},
       {},
       {{"A", "a"}},
       {0, 1}},
      {"CREATE TABLE t(a, b)", "CREATE TABLE u(a, b)", {}, {}, {}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
    ColumnDiff diff = diff_columns(parse_create_table(c.before), parse_create_table(c.after));
    EXPECT_TRUE(diff.known);
    EXPECT_EQ(diff.added, c.added);
    EXPECT_EQ(diff.dropped, c.dropped);
    EXPECT_EQ(diff.renamed, c.renamed);
    EXPECT_EQ(diff.old_of_new, c.old_of_new);
  }
  // A text that cannot be read leaves the columns unknown.
  EXPECT_FALSE(diff_columns(parse_create_table("CREATE TABLE t(a"),
                            parse_create_table("CREATE TABLE t(a, b)"))
                   .known);
}

TEST(SchemaDiff, AnOldRowReadsInTheNewColumnsWithDefaultsMarked) {
  walscope::TableDef before = parse_create_table("CREATE TABLE t(id INTEGER PRIMARY KEY, x, y)");
  walscope::TableDef after =
      parse_create_table("CREATE TABLE t(id INTEGER PRIMARY KEY, y, z INTEGER DEFAULT 5)");
  ColumnDiff diff = diff_columns(before, after);
  std::vector<walscope::RowValue> old_row(3);
  old_row[0].kind = walscope::ValueKind::integer;
  old_row[0].integer = 4;
  old_row[1].kind = walscope::ValueKind::integer;
  old_row[1].integer = 10;  // x, dropped
  old_row[2].kind = walscope::ValueKind::integer;
  old_row[2].integer = 20;  // y
  std::vector<walscope::RowValue> row =
      walscope::old_row_in_new_columns(diff, after, old_row, 4, walscope::TextEncoding::utf8);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0].integer, 4);
  EXPECT_EQ(row[1].integer, 20);
  EXPECT_EQ(row[2].kind, walscope::ValueKind::integer);
  EXPECT_EQ(row[2].integer, 5);
  EXPECT_TRUE(row[2].is_default);
  EXPECT_FALSE(row[1].is_default);
}

}  // namespace
