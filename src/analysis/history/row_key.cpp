/*
 * Encodes key values as byte strings that can be compared and joined. A leading tag byte orders
 * the kinds, and the bytes after it order values within a kind. Each encoding shows where it ends
 * (numbers have a fixed length, text and blobs a terminator), so a key of several values is their
 * plain concatenation and compares value by value. The collated variants first fold text by its
 * column's collation, then use the same encoding.
 */
#include "analysis/history/row_key.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace walscope {
namespace {

void put_be64(std::string& out, uint64_t v) {
  // Most significant byte first, so byte order is numeric order.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

bool real_is_integer(double real, int64_t& as_integer) {
  // Checked before the cast, which is undefined out of range. The negated form also turns NaN
  // away, and 2^63 is excluded because int64_t ends one below it.
  if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) return false;
  auto i = static_cast<int64_t>(real);
  if (static_cast<double>(i) != real) return false;
  as_integer = i;
  return true;
}

// Numbers in an order that bytes keep: the sign bit flipped for positive
// values, every bit for negative ones.
void put_ordered_double(std::string& out, double real) {
  uint64_t bits;
  memcpy(&bits, &real, sizeof bits);
  // 1.0 goes from 0x3FF0... to 0xBFF0..., and -1.0 from 0xBFF0... to 0x400F..., so -1.0 sorts
  // first. Inverting all bits also puts larger negative magnitudes lower.
  bits = (bits >> 63) ? ~bits : bits ^ (uint64_t{1} << 63);
  put_be64(out, bits);
}

// Text and blobs in byte order: a zero byte escaped, two zeros to end.
void put_ordered_bytes(std::string& out, std::string_view bytes) {
  // "a" becomes 61 00 00 and "a" with a zero byte 61 00 01 00 00: the shorter sorts first, and
  // data cannot look like the terminator.
  for (char ch : bytes) {
    out.push_back(ch);
    if (ch == '\0') out.push_back('\1');
  }
  out.append(2, '\0');
}

}  // namespace

// One value of a key as bytes that are equal exactly when the values are
// (an integer and the real of the same value give the same bytes) and that
// sort as the binary collation does: nulls, numbers, text, blobs.
void append_key_value(std::string& out, ValueKind kind, int64_t integer, double real,
                      std::string_view bytes) {
  int64_t as_integer = 0;
  switch (kind) {
    case ValueKind::integer:
      out.push_back('\2');
      // The double places integers among reals; the exact integer after it separates those that
      // round to one double, as 2^53 and 2^53 + 1 do. Its sign bit is flipped so that negatives
      // sort first.
      put_ordered_double(out, static_cast<double>(integer));
      put_be64(out, static_cast<uint64_t>(integer) ^ (uint64_t{1} << 63));
      return;
    case ValueKind::real:
      // 5.0 is written as integer 5, and -0.0 as integer 0.
      if (real_is_integer(real, as_integer))
        return append_key_value(out, ValueKind::integer, as_integer, 0, {});
      out.push_back('\2');
      put_ordered_double(out, real);
      // Filler that keeps numbers at 17 bytes with the tag.
      put_be64(out, 0);
      return;
    case ValueKind::text:
    case ValueKind::blob:
      out.push_back(kind == ValueKind::text ? '\3' : '\4');
      put_ordered_bytes(out, bytes);
      return;
    default:
      out.push_back('\1');
      return;
  }
}

Collation key_collation(const TableDef& def, size_t position) {
  if (!def.parsed || position >= def.primary_key.size()) return Collation::binary;
  return collation_named(def.columns[static_cast<size_t>(def.primary_key[position])].key_collation);
}

// Folding applies to text under nocase or rtrim; blobs and numbers ignore the collation.
void append_collated_key_value(std::string& out, Collation collation, TextEncoding encoding,
                               ValueKind kind, int64_t integer, double real,
                               std::string_view bytes) {
  bool folded = collation == Collation::nocase || collation == Collation::rtrim;
  if (kind == ValueKind::text && folded)
    return append_key_value(out, kind, integer, real, collation_key(bytes, collation, encoding));
  append_key_value(out, kind, integer, real, bytes);
}

// `key` must be in primary key order, since position i picks the collation.
std::string collated_key_of(const TableDef& def, const std::vector<RowValue>& key,
                            TextEncoding encoding) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const RowValue& v = key[i];
    append_collated_key_value(out, key_collation(def, i), encoding, v.kind, v.integer, v.real,
                              v.bytes);
  }
  return out;
}

// Without a parsed definition or a known primary key, all the values count as key. A record
// shorter than its key gives its own length.
size_t key_length(const TableDef& def, size_t value_count) {
  if (!def.parsed || def.primary_key.empty()) return value_count;
  return std::min(def.primary_key.size(), value_count);
}

// Stricter than key_values_equal: integer 1 and real 1.0 differ here.
bool values_equal(const RowValue& a, const RowValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::integer:
      return a.integer == b.integer;
    case ValueKind::real:
      // The bit test makes a NaN equal to itself; the plain one makes 0.0 equal to -0.0.
      return std::bit_cast<uint64_t>(a.real) == std::bit_cast<uint64_t>(b.real) || a.real == b.real;
    case ValueKind::text:
    case ValueKind::blob:
      return a.bytes == b.bytes && a.complete == b.complete;
    default:
      return a.serial_type == b.serial_type;
  }
}

bool key_values_equal(const RowValue& a, const RowValue& b) {
  std::string x, y;
  append_key_value(x, a.kind, a.integer, a.real, a.bytes);
  append_key_value(y, b.kind, b.integer, b.real, b.bytes);
  return x == y;
}

// Binary throughout, so the result must not be compared with collated_key_of's for columns whose
// collation folds text.
std::string key_of(const std::vector<RowValue>& key) {
  std::string out;
  for (const RowValue& v : key) append_key_value(out, v.kind, v.integer, v.real, v.bytes);
  return out;
}

}  // namespace walscope
