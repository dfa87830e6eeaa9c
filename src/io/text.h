// Assembling output text in place, for lines printed once per frame or cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace walscope {

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline char* put_text(char* out, std::string_view text) {
  if (!text.empty()) memcpy(out, text.data(), text.size());  // an empty view may have no pointer
  return out + text.size();
}

// Exactly `digits` lower-case hex digits ("%08x" for 8).
inline char* put_hex(char* out, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[i] = kHexDigits[value & 15];
  return out + digits;
}

// At least `min_digits` hex digits ("%03x", "%llx").
inline char* put_hex_min(char* out, uint64_t value, int min_digits) {
  int digits = 1;
  while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
  return put_hex(out, value, digits > min_digits ? digits : min_digits);
}

// Code point `code` as UTF-8 (1 to 4 bytes).
inline char* put_utf8(char* out, uint32_t code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xc0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (code & 0x3f));
  } else {
    *out++ = static_cast<char>(0xf0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (code & 0x3f));
  }
  return out;
}

// Bytes of the UTF-8 sequence a lead byte starts (1 to 4), or 0 for a byte
// that starts none.
inline size_t utf8_sequence_length(uint8_t lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
}

// The well-formed UTF-8 sequence at `p` (shortest form, a scalar value):
// its length, with the code point in `code`; 0 if there is none.
inline size_t utf8_decode(const uint8_t* p, size_t left, uint32_t& code) {
  size_t n = utf8_sequence_length(p[0]);
  if (n == 0 || n > left) return 0;
  code = n == 1 ? p[0] : p[0] & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3f);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

// NaN, Infinity and -Infinity by name; null for a finite value.
const char* real_name(double value);
// The shortest text that reads back to the same double, with ".0" where it
// would read as an integer; NaN, Infinity and -Infinity by name. At most 40
// bytes.
char* put_real(char* out, double value);

// Signed decimal right-aligned in at least `width` columns ("%*lld").
char* put_decimal(char* out, int64_t value, int width = 0);

// Text as a text report shows it: control characters as \xNN, so a name
// can never break a line.
std::string shown(std::string_view utf8);

}  // namespace walscope
