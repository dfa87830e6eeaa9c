// JSON Lines: one object a line, assembled in a reusable buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/text.h"

namespace walscope {

struct JsonLine {
  std::string text;
  bool first = true;  // no member written yet at the current level
};

// Starts {"type":"<type>". Types and keys are the program's own names and
// are written as they are.
void json_begin(JsonLine& line, std::string_view type);
void json_key(JsonLine& line, std::string_view key);
void json_int(JsonLine& line, std::string_view key, int64_t value);
void json_bool(JsonLine& line, std::string_view key, bool value);
void json_null(JsonLine& line, std::string_view key);
// `value` when present, else null.
void json_int_or_null(JsonLine& line, std::string_view key, bool present, int64_t value);
// A string value; bytes that are not UTF-8 become U+FFFD.
void json_string(JsonLine& line, std::string_view key, std::string_view value);
// Nested objects and arrays: an empty key for members of an array.
void json_open(JsonLine& line, std::string_view key, char bracket);
void json_close(JsonLine& line, char bracket);
// Closes the object and writes the line to standard output.
void json_end(JsonLine& line);

// `value` as a JSON string, quotes included, appended to `out`; bytes that
// are not UTF-8 become U+FFFD, one for each.
void append_json_string(std::string& out, std::string_view value);
// The same, written in place; it takes at most json_string_bound bytes.
char* put_json_string(char* out, std::string_view value);
// The characters alone, without the quotes, for a string written in pieces.
char* put_json_chars(char* out, std::string_view value);
constexpr size_t json_string_bound(size_t size) {
  return 6 * size + 2;
}
// Whether every byte of `value` belongs to a well-formed UTF-8 sequence.
bool is_utf8(std::string_view value);

// ,"key":value, for lines assembled in place where a report prints one per
// frame of what may be a multi-gigabyte log.
inline char* put_json_member(char* out, std::string_view key, int64_t value) {
  *out++ = ',';
  *out++ = '"';
  out = put_text(out, key);
  out = put_text(out, "\":");
  return put_decimal(out, value);
}

}  // namespace walscope
