/*
 * Formats numbers and makes strings printable; the put_ functions write at the caller's pointer
 * without a terminator and return the position after their last byte, so calls can be chained.
 */
#include "io/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace walscope {

char* put_decimal(char* out, int64_t value, int width) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  int length = static_cast<int>(end - digits);
  for (int i = length; i < width; ++i) *out++ = ' ';
  return put_text(out, std::string_view(digits, static_cast<size_t>(length)));
}

const char* real_name(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return nullptr;
}

char* put_real(char* out, double value) {
  if (const char* name = real_name(value)) return put_text(out, name);
  char* start = out;
  // Gives "2" for 2.0, which the test below turns into "2.0"; 1e20 comes out as "1e+20" and is
  // left alone.
  out = std::to_chars(out, out + 32, value).ptr;
  // Shortest digits can read back as an integer ("-0", "2"): mark them real.
  if (std::none_of(start, out, [](char c) { return c == '.' || c == 'e'; })) {
    out = put_text(out, ".0");
  }
  return out;
}

std::string shown(std::string_view utf8) {
  std::string out;
  for (char ch : utf8) {
    auto byte = static_cast<uint8_t>(ch);
    if (byte >= 0x20 && byte != 0x7f) {
      out += ch;
      continue;
    }
    // A newline becomes the four characters \x0a. Bytes from 0x80 up were copied above, which
    // keeps UTF-8 sequences whole.
    char hex[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
    out.append(hex, 4);
  }
  return out;
}

}  // namespace walscope
