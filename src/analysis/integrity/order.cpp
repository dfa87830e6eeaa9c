/*
 * Compares index entries column by column. compare_entries passes each pair of values to
 * compare_values, which ranks their types first and looks at the contents only when the ranks are
 * equal. Nothing is stored between calls, and every result is -1, 0 or 1, so a descending column
 * needs only its sign turned.
 */
#include "analysis/integrity/order.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace walscope {
namespace {

int type_rank(ValueKind kind) {
  switch (kind) {
    case ValueKind::integer:
    case ValueKind::real:
      return 1;
    case ValueKind::text:
      return 2;
    case ValueKind::blob:
      return 3;
    default:
      return 0;
  }
}

int sign_of(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// An integer against a real, exactly: neither is rounded to the other.
int compare_integer_real(int64_t i, double r) {
  if (r != r) return 1;  // NaN is stored as null; here it sorts first
  // Keeps the cast below defined. The upper test is >= 2^63 because the largest int64, 2^63 - 1,
  // has no exact double.
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  auto whole = static_cast<int64_t>(r);
  if (i != whole) return sign_of(i, whole);
  // The whole parts are equal, so the fraction decides: 3 against 3.5 gives -1, and -3 against
  // -3.5 gives 1, as the cast cuts towards zero.
  double truncated = static_cast<double>(whole);
  return r > truncated ? -1 : (r < truncated ? 1 : 0);
}

int compare_numbers(const RecordValue& a, const RecordValue& b) {
  bool ai = a.kind == ValueKind::integer, bi = b.kind == ValueKind::integer;
  if (ai && bi) return sign_of(a.integer, b.integer);
  if (ai) return compare_integer_real(a.integer, b.real);
  if (bi) return -compare_integer_real(b.integer, a.real);
  return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
}

int compare_bytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  // When one is a prefix of the other the shorter sorts first: "ab" before "abc".
  return sign_of(static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size()));
}

int compare_text(const RecordValue& a, const RecordValue& b, Collation collation,
                 TextEncoding encoding) {
  // A collation that is not known is compared by bytes, like BINARY.
  if (collation == Collation::binary || collation == Collation::other)
    return compare_bytes(a.bytes, b.bytes);
  return compare_bytes(collation_key(a.bytes, collation, encoding),
                       collation_key(b.bytes, collation, encoding));
}

}  // namespace

int compare_values(const RecordValue& a, const RecordValue& b, Collation collation,
                   TextEncoding encoding) {
  int ra = type_rank(a.kind), rb = type_rank(b.kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 1:
      return compare_numbers(a, b);
    case 2:
      return compare_text(a, b, collation, encoding);
    case 3:
      return compare_bytes(a.bytes, b.bytes);
    default:
      return 0;
  }
}

int compare_entries(const std::vector<RecordValue>& a, const std::vector<RecordValue>& b,
                    const std::vector<KeyColumn>& columns, size_t count, TextEncoding encoding) {
  // Entries that agree in the first n values compare equal, even when one of them is longer.
  size_t n = std::min({count, a.size(), b.size()});
  for (size_t i = 0; i < n; ++i) {
    KeyColumn column = i < columns.size() ? columns[i] : KeyColumn();
    int c = compare_values(a[i], b[i], column.collation, encoding);
    if (c != 0) return column.desc ? -c : c;
  }
  return 0;
}

}  // namespace walscope
