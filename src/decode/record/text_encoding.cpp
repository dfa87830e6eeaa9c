#include "decode/record/text_encoding.h"

#include <vector>

#include "decode/record/values.h"
#include "io/text.h"

namespace walscope {
namespace {

constexpr uint32_t kReplacement = 0xfffd;

void append_unit(std::string& out, uint32_t unit, bool little) {
  char high = static_cast<char>(unit >> 8);
  char low = static_cast<char>(unit & 0xff);
  out.push_back(little ? low : high);
  out.push_back(little ? high : low);
}

}  // namespace

void append_utf8(std::string& out, uint32_t code) {
  char bytes[4];
  out.append(bytes, static_cast<size_t>(put_utf8(bytes, code) - bytes));
}

std::string text_to_utf8(std::string_view bytes, TextEncoding encoding) {
  std::vector<uint32_t> codes;
  decode_text(bytes, encoding, codes);
  std::string out;
  out.reserve(bytes.size());
  for (uint32_t code : codes) append_utf8(out, (code & kUndecodable) ? kReplacement : code);
  return out;
}

std::string utf8_to_text(std::string_view utf8, TextEncoding encoding) {
  if (!is_utf16(encoding)) return std::string(utf8);
  std::vector<uint32_t> codes;
  decode_text(utf8, TextEncoding::utf8, codes);
  std::string out;
  out.reserve(utf8.size() * 2);
  bool little = encoding == TextEncoding::utf16le;
  for (uint32_t code : codes) {
    if (code & kUndecodable) code = kReplacement;
    if (code < 0x10000) {
      append_unit(out, code, little);
    } else {
      code -= 0x10000;
      append_unit(out, 0xd800 + (code >> 10), little);
      append_unit(out, 0xdc00 + (code & 0x3ff), little);
    }
  }
  return out;
}

}  // namespace walscope
