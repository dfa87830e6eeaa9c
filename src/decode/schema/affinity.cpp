/*
 * Converts one value between integer, real and text as a column's affinity asks, and reads and
 * writes numbers as text. apply_affinity picks the conversion: text goes through numeric_from_text
 * to text_as_number, while a real bound for an integer column goes through real_as_integer.
 * Results are stored by set_integer, set_real or set_text, which change the kind, reset the fields
 * of the old kind and bring the serial type into line, so a RowValue never mixes two kinds. A
 * value that does not convert stays as it was.
 */
#include "decode/schema/affinity.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "decode/schema/sql_tokens.h"

namespace walscope {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_sql_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_sql_space(text.back())) text.remove_suffix(1);
  return text;
}

// Digits as a signed 64-bit integer; false when they do not fit.
bool digits_as_integer(std::string_view digits, bool negative, int64_t& value) {
  uint64_t magnitude = 0;
  for (char c : digits) {
    auto d = static_cast<uint64_t>(c - '0');
    // Tests magnitude * 10 + d against UINT64_MAX without computing it, as the product could wrap.
    // With magnitude 1844674407370955161, a next digit of 5 passes and a 6 is refused.
    if (magnitude > (UINT64_MAX - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  // The negative side reaches one further: 9223372036854775808 fits with a minus sign and not
  // without.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  // Negated while unsigned, because 2^63 has no positive int64_t to negate.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// A real that is exactly an integer in range, as that integer.
bool real_as_integer(double real, int64_t& integer) {
  // Must come before the cast, which is undefined for a real out of range. Both bounds are exact
  // doubles; 2^63 itself is excluded as it does not fit. The negated test also turns NaN away.
  if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) return false;
  if (std::floor(real) != real) return false;
  integer = static_cast<int64_t>(real);
  return true;
}

void set_integer(RowValue& v, int64_t integer) {
  v.kind = ValueKind::integer;
  v.integer = integer;
  v.real = 0;
  v.bytes.clear();
  // Comes last, since the serial type is worked out from the kind and integer just stored.
  v.serial_type = serial_type_of(v);
}

void set_real(RowValue& v, double real) {
  v.kind = ValueKind::real;
  v.real = real;
  v.integer = 0;
  v.bytes.clear();
  v.serial_type = 7;
}

void set_text(RowValue& v, std::string text) {
  v.kind = ValueKind::text;
  v.bytes = std::move(text);
  v.integer = 0;
  v.real = 0;
  v.serial_type = serial_type_of(v);
}

// Numeric text as its number, for integer and numeric columns: an integer
// when it is one, else a real that becomes an integer when it is integral.
void numeric_from_text(RowValue& v, bool to_real) {
  bool is_integer = false;
  int64_t integer = 0;
  double real = 0;
  // Text that is no number, such as 'abc', stays text even in a numeric column.
  if (!text_as_number(v.bytes, is_integer, integer, real)) return;
  if (to_real) {
    set_real(v, is_integer ? static_cast<double>(integer) : real);
  } else if (is_integer || real_as_integer(real, integer)) {
    set_integer(v, integer);
  } else {
    set_real(v, real);
  }
}

}  // namespace

bool text_as_number(std::string_view text, bool& is_integer, int64_t& integer, double& real) {
  text = trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits_start = i;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  size_t integer_digits = i - digits_start;
  size_t fraction_digits = 0;
  bool point = i < text.size() && text[i] == '.';
  if (point) {
    size_t fraction_start = ++i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    fraction_digits = i - fraction_start;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while "", "-"
  // and "." do not.
  if (integer_digits + fraction_digits == 0) return false;
  bool exponent = i < text.size() && (text[i] == 'e' || text[i] == 'E');
  bool tiny = false;  // a negative exponent: out of range means towards zero
  if (exponent) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) tiny = text[i++] == '-';
    size_t exponent_start = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    // An 'e' must be followed by digits, so "1e" and "1e+" are not numbers.
    if (i == exponent_start) return false;
  }
  // The whole trimmed text must be used up: "12abc" stops at 'a' and "0x1f" at 'x', and both fail.
  if (i != text.size()) return false;
  // Digits too large for 64 bits are not an error: is_integer becomes false and the text is read
  // again below as a real.
  is_integer = !point && !exponent &&
               digits_as_integer(text.substr(digits_start, integer_digits), negative, integer);
  if (is_integer) return true;
  // from_chars takes no '+', and reads the C form whatever the locale.
  std::string_view body = text.substr(text[0] == '+' ? 1 : 0);
  auto result = std::from_chars(body.data(), body.data() + body.size(), real);
  // from_chars leaves its output untouched when out of range, so the value is set here: "1e999"
  // gives infinity, "-1e-999" gives negative zero.
  if (result.ec == std::errc::result_out_of_range) {
    real = tiny ? 0.0 : HUGE_VAL;
    if (negative) real = -real;
  } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
    return false;
  }
  return true;
}

std::string real_text(double value) {
  // Infinity and NaN leave before the formatting below, which would add ".0" to their printed
  // names.
  if (std::isinf(value)) return value < 0 ? "-Inf" : "Inf";
  if (std::isnan(value)) return "NaN";
  char buffer[40];
  int n = snprintf(buffer, sizeof buffer, "%.15g", value);
  std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  if (text.find('.') != std::string::npos) return text;
  size_t e = text.find('e');
  // The point goes before an exponent, else at the end: "5" becomes "5.0" and "1e+20" becomes
  // "1.0e+20".
  text.insert(e == std::string::npos ? text.size() : e, ".0");
  return text;
}

int64_t serial_type_of(const RowValue& v) {
  switch (v.kind) {
    case ValueKind::null:
      return 0;
    case ValueKind::real:
      return 7;
    case ValueKind::text:
      // Text lengths map to odd types and blob lengths to even ones: three bytes give 19 as text
      // and 18 as a blob.
      return 13 + 2 * static_cast<int64_t>(v.bytes.size());
    case ValueKind::blob:
      return 12 + 2 * static_cast<int64_t>(v.bytes.size());
    case ValueKind::reserved:
      // A reserved type cannot be derived from a value, so the stored one is kept.
      return v.serial_type;
    case ValueKind::integer:
      break;
  }
  // 0 and 1 have types of their own that need no body bytes, so they are tested before the sizes.
  if (v.integer == 0) return 8;
  if (v.integer == 1) return 9;
  static constexpr int64_t kLimits[] = {INT64_C(0x7f), INT64_C(0x7fff), INT64_C(0x7fffff),
                                        INT64_C(0x7fffffff), INT64_C(0x7fffffffffff)};
  for (int type = 1; type <= 5; ++type) {
    int64_t limit = kLimits[type - 1];
    // The smallest type that holds the value wins. Each range has one more negative value: -128 is
    // type 1, 128 is type 2. Type 5 is 48 bits wide, and what exceeds it is type 6.
    if (v.integer >= -limit - 1 && v.integer <= limit) return type;
  }
  return 6;
}

void integer_as_real(RowValue& v) {
  // An integer not marked complete is left alone, as its number is not fully known.
  if (v.kind != ValueKind::integer || !v.complete) return;
  set_real(v, static_cast<double>(v.integer));
}

void apply_affinity(RowValue& v, Affinity affinity) {
  switch (affinity) {
    case Affinity::blob:
      return;
    case Affinity::text:
      if (v.kind == ValueKind::integer) set_text(v, std::to_string(v.integer));
      // Runs after the integer case without undoing it, because set_text has already made the kind
      // text.
      if (v.kind == ValueKind::real) set_text(v, real_text(v.real));
      return;
    case Affinity::real:
      if (v.kind == ValueKind::text) numeric_from_text(v, true);
      // Catches values that came in as integers; converted text is already real here, and text
      // that is no number passes through.
      integer_as_real(v);
      return;
    case Affinity::integer:
    case Affinity::numeric:
      if (v.kind == ValueKind::text) {
        numeric_from_text(v, false);
      } else if (v.kind == ValueKind::real) {
        int64_t integer = 0;
        // 3.0 becomes 3, while 3.5 and reals beyond 64 bits stay real.
        if (real_as_integer(v.real, integer)) set_integer(v, integer);
      }
      return;
  }
}

}  // namespace walscope
