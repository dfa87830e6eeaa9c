// The database builder checked against the file format's arithmetic.
#include "database_builder.h"

#include <gtest/gtest.h>

namespace {

using fixture::Bytes;
using fixture::Database;
using fixture::DatabaseOptions;
using fixture::ObjectKind;
using fixture::ObjectSpec;
using fixture::PageRole;

uint32_t be16(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}
uint32_t be32(const Bytes& b, size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}

ObjectSpec table_of(const std::string& name, int rows, size_t text_size = 20) {
  ObjectSpec t;
  t.name = name;
  t.sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  for (int r = 1; r <= rows; ++r)
    t.rows.push_back(
        {r,
         {fixture::null_value(), fixture::integer_value(r * 7),
          fixture::text_value(std::string(text_size, static_cast<char>('a' + r % 26)))}});
  return t;
}

TEST(DatabaseBuilder, HeaderFieldsFollowTheOptions) {
  DatabaseOptions o;
  o.page_size = 1024;
  o.reserved = 8;
  o.change_counter = 42;
  o.user_version = 7;
  Database db = fixture::build_database(o, {table_of("t", 3)});
  const Bytes& p1 = db.pages[0];
  EXPECT_EQ(be16(p1, 16), 1024u);
  EXPECT_EQ(p1[18], 2);
  EXPECT_EQ(p1[19], 2);
  EXPECT_EQ(p1[20], 8);
  EXPECT_EQ(p1[21], 64);
  EXPECT_EQ(p1[22], 32);
  EXPECT_EQ(p1[23], 32);
  EXPECT_EQ(be32(p1, 24), 42u);
  EXPECT_EQ(be32(p1, 28), db.pages.size());
  EXPECT_EQ(be32(p1, 44), 4u);
  EXPECT_EQ(be32(p1, 56), 1u);
  EXPECT_EQ(be32(p1, 60), 7u);
  EXPECT_EQ(be32(p1, 92), 42u);
  // Page 1 and the root of t: the schema leaf at offset 100 holds one row.
  EXPECT_EQ(db.pages.size(), 2u);
  EXPECT_EQ(p1[100], fixture::kTableLeaf);
  EXPECT_EQ(be16(p1, 103), 1u);
  EXPECT_EQ(fixture::root_page(db, "t"), 2u);
}

}  // namespace
