// JSON Lines: one object a line, assembled in a reusable buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace walscope {

struct JsonLine {
  std::string text;
  bool first = true;  // no member written yet at the current level
};

// Starts {"type":"<type>"
void json_begin(JsonLine& line, std::string_view type);
void json_key(JsonLine& line, std::string_view key);
void json_int(JsonLine& line, std::string_view key, int64_t value);
void json_bool(JsonLine& line, std::string_view key, bool value);
void json_null(JsonLine& line, std::string_view key);
// A string value; bytes that are not UTF-8 become U+FFFD.
void json_string(JsonLine& line, std::string_view key, std::string_view value);
// Nested objects and arrays: an empty key for members of an array.
void json_open(JsonLine& line, std::string_view key, char bracket);
void json_close(JsonLine& line, char bracket);
// Closes the object and writes the line to standard output.
void json_end(JsonLine& line);

// `value` as a JSON string, quotes included, appended to `out`.
void append_json_string(std::string& out, std::string_view value);

}  // namespace walscope
