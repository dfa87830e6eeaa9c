#include "io/json.h"

#include <charconv>
#include <cstring>

#include "io/output.h"
#include "io/text.h"

namespace walscope {

bool is_utf8(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  uint32_t code;
  for (size_t left = value.size(); left > 0;) {
    // ASCII, by far the most common, needs no decoding.
    size_t n = *p < 0x80 ? 1 : utf8_decode(p, left, code);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

char* put_json_string(char* out, std::string_view value) {
  *out++ = '"';
  out = put_json_chars(out, value);
  *out++ = '"';
  return out;
}

char* put_json_chars(char* out, std::string_view value) {
  // Most strings are plain ASCII that needs no escaping: copied in one go.
  size_t plain = 0;
  while (plain < value.size()) {
    auto c = static_cast<unsigned char>(value[plain]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
    ++plain;
  }
  out = put_text(out, value.substr(0, plain));
  value.remove_prefix(plain);
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  size_t left = value.size();
  uint32_t code;
  while (left > 0) {
    unsigned char c = *p;
    size_t n = utf8_decode(p, left, code);
    if (n == 0) {
      out = put_text(out, "\xef\xbf\xbd");  // U+FFFD
      n = 1;
    } else if (c == '"' || c == '\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kShort[] = "btn.fr";
      *out++ = '\\';
      if (c >= '\b' && c <= '\r' && c != '\v') {
        *out++ = kShort[c - '\b'];
      } else {
        out = put_text(out, "u00");
        out = put_hex(out, c, 2);
      }
    } else {
      out = put_text(out, std::string_view(reinterpret_cast<const char*>(p), n));
    }
    p += n;
    left -= n;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view value) {
  size_t at = out.size();
  out.resize(at + json_string_bound(value.size()));
  char* end = put_json_string(out.data() + at, value);
  out.resize(static_cast<size_t>(end - out.data()));
}

void json_begin(JsonLine& line, std::string_view type) {
  line.text.assign("{\"type\":\"");
  line.text += type;
  line.text += '"';
  line.first = false;
}

// Keys are the program's own names, never data: they need no escaping.
void json_key(JsonLine& line, std::string_view key) {
  if (!line.first) line.text += ',';
  line.first = false;
  if (key.empty()) return;
  size_t at = line.text.size();
  line.text.resize(at + key.size() + 3);
  char* p = line.text.data() + at;
  *p++ = '"';
  memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = '"';
  *p = ':';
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

void json_int_or_null(JsonLine& line, std::string_view key, bool present, int64_t value) {
  if (present) {
    json_int(line, key, value);
  } else {
    json_null(line, key);
  }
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
