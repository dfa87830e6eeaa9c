#include "decode/page/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using walscope::RecordSpan;
using walscope::RecordValue;
using walscope::ValueKind;

// Takes ints so that 0xff can be listed without a cast; push_back keeps zero bytes, where a C
// string would end.
std::string bytes_of(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::vector<RecordValue> decode(const RecordSpan& span) {
  std::vector<RecordValue> values;
  walscope::decode_record_values(span, values);
  return values;
}

TEST(SerialTypeTable, GivesKindAndBodySize) {
  // From 12 up, an even type is a blob of (type - 12) / 2 bytes and an odd one a text of (type -
  // 13) / 2. INT64_MAX is odd, and integer division makes (INT64_MAX - 12) / 2 the same number.
  struct {
    int64_t type;
    ValueKind kind;
    int64_t size;
  } cases[] = {
      {0, ValueKind::null, 0},
      {1, ValueKind::integer, 1},
      {2, ValueKind::integer, 2},
      {3, ValueKind::integer, 3},
      {4, ValueKind::integer, 4},
      {5, ValueKind::integer, 6},
      {6, ValueKind::integer, 8},
      {7, ValueKind::real, 8},
      {8, ValueKind::integer, 0},
      {9, ValueKind::integer, 0},
      {10, ValueKind::reserved, 0},
      {11, ValueKind::reserved, 0},
      {12, ValueKind::blob, 0},
      {13, ValueKind::text, 0},
      {14, ValueKind::blob, 1},
      {15, ValueKind::text, 1},
      {-1, ValueKind::reserved, 0},
      {INT64_MIN, ValueKind::reserved, 0},
      {INT64_MAX, ValueKind::text, (INT64_MAX - 12) / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    walscope::SerialType t = walscope::serial_type_info(c.type);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.body_size, c.size);
    EXPECT_EQ(walscope::serial_type_body_size(c.type), c.size);
  }
}

TEST(RecordDecoder, RecordsWhereEachValueStartsAndWhatWasFound) {
  // Header of 4 bytes: an integer of 1 byte, a 2-byte text, a 1-byte blob.
  std::string record = bytes_of({4, 1, 17, 14, 0x2a, 'h', 'i', 0x55});
  struct {
    size_t cut;
    int64_t found[3];
    bool complete[3];
    const char* text;
  } cases[] = {
      {8, {1, 2, 1}, {true, true, true}, "hi"},
      {7, {1, 2, 0}, {true, true, false}, "hi"},
      {6, {1, 1, 0}, {true, false, false}, "h"},
      {5, {1, 0, 0}, {true, false, false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    std::vector<RecordValue> v = decode({std::string_view(record).substr(0, c.cut)});
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].kind, ValueKind::integer);
    EXPECT_EQ(v[0].integer, 42);
    EXPECT_EQ(v[1].kind, ValueKind::text);
    EXPECT_EQ(v[1].bytes, c.text);
    EXPECT_EQ(v[2].kind, ValueKind::blob);
    // The header fixes the starts, 4, 4 + 1 and 5 + 2, so a cut body changes found and complete
    // but not these.
    int64_t starts[3] = {4, 5, 7};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(v[i].start, starts[i]);
      EXPECT_EQ(v[i].found, c.found[i]);
      EXPECT_EQ(v[i].complete, c.complete[i]);
    }
  }
}

TEST(RecordDecoder, ZeroFillReadsPartNumbersAndTypesPastTheBytes) {
  // Header 3: a 2-byte integer, a 1-byte integer; one body byte found.
  std::string record = bytes_of({3, 2, 1, 0x01});
  std::vector<RecordValue> plain = decode({record});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].integer, 0);  // never guessed
  EXPECT_FALSE(plain[0].complete);
  EXPECT_EQ(plain[0].found, 1);
  RecordSpan filled{record, 0, true, INT64_MAX, 10};
  std::vector<RecordValue> zeros = decode(filled);
  ASSERT_EQ(zeros.size(), 2u);
  // The byte found is the high one: 0x01 followed by a filled 0x00. Filling supplies a number but
  // does not make the value complete.
  EXPECT_EQ(zeros[0].integer, 0x0100);
  EXPECT_FALSE(zeros[0].complete);
  EXPECT_EQ(zeros[1].start, 5);
  EXPECT_EQ(zeros[1].found, 0);
  // A header that names more types than were found: without zero fill they
  // stop at the end; with it they read as nulls up to the limit.
  std::string long_header = bytes_of({20, 1});
  EXPECT_EQ(decode({long_header}).size(), 1u);
  std::vector<RecordValue> nulls = decode({long_header, 0, true, INT64_MAX, 5});
  ASSERT_EQ(nulls.size(), 5u);
  EXPECT_EQ(nulls[4].kind, ValueKind::null);
}

TEST(RecordDecoder, OriginAndStartBound) {
  // Two bytes before the record; values start at 2 + 3 = 5 and 6.
  std::string bytes = bytes_of({0xee, 0xee, 3, 1, 1, 7, 8});
  struct {
    int64_t bound;
    size_t values;
  } cases[] = {{4, 0}, {5, 1}, {6, 2}, {INT64_MAX, 2}};
  // A value is kept when its start is at or below the bound: 5 admits the first value, 6 the
  // second too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    std::vector<RecordValue> v = decode({bytes, 2, false, c.bound});
    ASSERT_EQ(v.size(), c.values);
    if (c.values > 0) {
      EXPECT_EQ(v[0].integer, 7);
    }
    if (c.values > 1) {
      EXPECT_EQ(v[1].start, 6);
    }
  }
  // Huge positions saturate instead of wrapping.
  std::string huge = bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x81, 0, 6});
  // Eight 0xff bytes and 0x7f make a nine-byte varint whose last byte gives all eight bits: -129.
  EXPECT_TRUE(decode({huge}).empty());  // header size reads as negative
  // Header size and a serial type both INT64_MAX (nine-byte varints).
  std::string max = bytes_of({0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  std::vector<RecordValue> far = decode({max + max + bytes_of({6})});
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[0].kind, ValueKind::text);
  EXPECT_EQ(far[0].start, INT64_MAX);
  // The first value already starts at INT64_MAX, so adding its size must stay there.
  EXPECT_EQ(far[1].start, INT64_MAX);
  EXPECT_EQ(far[1].found, 0);
}

}  // namespace
