#include "io/json.h"

#include <charconv>

#include "io/output.h"
#include "io/text.h"

namespace walscope {
namespace {

void separate(JsonLine& line) {
  if (!line.first) line.text += ',';
  line.first = false;
}

// Length of the UTF-8 sequence at `p`, or 0 if it is not well formed.
size_t utf8_length(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  uint32_t code = n == 1 ? c : c & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) code = (code << 6) | (p[i] & 0x3f);
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  size_t left = value.size();
  while (left > 0) {
    unsigned char c = *p;
    size_t n = utf8_length(p, left);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      n = 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kShort[] = "btn.fr";
      if (c >= '\b' && c <= '\r' && c != '\v') {
        out += '\\';
        out += kShort[c - '\b'];
      } else {
        char hex[7] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15], 0};
        out += hex;
      }
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
    left -= n;
  }
  out += '"';
}

void json_begin(JsonLine& line, std::string_view type) {
  line.text.assign("{\"type\":");
  append_json_string(line.text, type);
  line.first = false;
}

void json_key(JsonLine& line, std::string_view key) {
  separate(line);
  if (key.empty()) return;
  append_json_string(line.text, key);
  line.text += ':';
}

void json_int(JsonLine& line, std::string_view key, int64_t value) {
  json_key(line, key);
  char digits[24];
  line.text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void json_bool(JsonLine& line, std::string_view key, bool value) {
  json_key(line, key);
  line.text += value ? "true" : "false";
}

void json_null(JsonLine& line, std::string_view key) {
  json_key(line, key);
  line.text += "null";
}

void json_string(JsonLine& line, std::string_view key, std::string_view value) {
  json_key(line, key);
  append_json_string(line.text, value);
}

void json_open(JsonLine& line, std::string_view key, char bracket) {
  json_key(line, key);
  line.text += bracket;
  line.first = true;
}

void json_close(JsonLine& line, char bracket) {
  line.text += bracket;
  line.first = false;
}

void json_end(JsonLine& line) {
  line.text += "}\n";
  out_text(line.text);
}

}  // namespace walscope
