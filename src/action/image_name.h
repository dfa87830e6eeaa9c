// The name of a saved frame image, built without the C library's formatting
// so that the signal handler can build it too.
#pragma once

#include <cstdint>

namespace walscope {

// "frame-%010d-page-%010u.page": zero-padded, so names sort by frame.
constexpr int kImageNameSize = 37;  // without the terminating zero

inline char* put_padded(char* out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

inline char* put_literal(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// Writes the name and a terminating zero; `out` has room for kImageNameSize + 1.
inline char* put_image_name(char* out, int frame, uint32_t page) {
  out = put_literal(out, "frame-");
  out = put_padded(out, static_cast<uint64_t>(frame), 10);
  out = put_literal(out, "-page-");
  out = put_padded(out, page, 10);
  out = put_literal(out, ".page");
  *out = '\0';
  return out;
}

}  // namespace walscope
