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

}  // namespace walscope
