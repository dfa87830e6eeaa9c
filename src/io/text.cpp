#include "io/text.h"

#include <charconv>

namespace walscope {

char* put_decimal(char* out, int64_t value, int width) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  int length = static_cast<int>(end - digits);
  for (int i = length; i < width; ++i) *out++ = ' ';
  return put_text(out, std::string_view(digits, static_cast<size_t>(length)));
}

size_t utf8_decode(const uint8_t* p, size_t left, uint32_t& code) {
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

}  // namespace walscope
