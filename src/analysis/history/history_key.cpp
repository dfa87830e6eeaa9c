/*
 * Splits one TABLE:KEY argument into a table name and either a rowid or a list of key values. The
 * rowid reading comes first, from the last ':'; when that text is not a 64-bit integer, what
 * follows the first ":[" is read as a JSON array. The JSON readers share one cursor and each moves
 * it past what it took. A false from any of them ends the parse, so none restores the cursor, and
 * the query may then be left partly filled.
 */
#include "analysis/history/history_key.h"

#include <cstring>
#include <string_view>

#include "decode/record/text_encoding.h"

namespace walscope {

namespace {

// The whole text must be an optional sign and digits. `out` is written only on success, so a
// caller's earlier value survives a failed try.
bool parse_int64(std::string_view text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  // The negative range reaches one further than the positive, so the limit depends on the sign.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, so `value` cannot pass the limit. For 9223372036854775808 without
    // a sign, value is 922337203685477580 at the last digit and (limit - 8) / 10 is
    // 922337203685477579, so it is refused; with '-' the limit is one higher and it passes.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Negated while unsigned: 2^63 has no positive int64_t to negate.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

struct JsonReader {
  std::string_view text;
  size_t at = 0;
};

void skip_spaces(JsonReader& r) {
  while (r.at < r.text.size() && (r.text[r.at] == ' ' || r.text[r.at] == '\t' ||
                                  r.text[r.at] == '\n' || r.text[r.at] == '\r'))
    ++r.at;
}

bool read_hex4(JsonReader& r, uint32_t& out) {
  if (r.at + 4 > r.text.size()) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    char ch = r.text[r.at++];
    int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                         : -1;
    if (digit < 0) return false;
    out = out * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

bool read_escape(JsonReader& r, std::string& out) {
  if (r.at >= r.text.size()) return false;
  char ch = r.text[r.at++];
  static constexpr char kFrom[] = "\"\\/bfnrt";
  static constexpr char kTo[] = "\"\\/\b\f\n\r\t";
  // strchr also finds the string's terminator, so a zero byte would count as a known escape
  // without the second test. The two arrays pair up by position.
  if (const char* hit = strchr(kFrom, ch); hit && ch != '\0') {
    out.push_back(kTo[hit - kFrom]);
    return true;
  }
  uint32_t unit = 0;
  if (ch != 'u' || !read_hex4(r, unit)) return false;
  if (unit >= 0xD800 && unit < 0xDC00) {
    uint32_t low = 0;
    if (r.at + 2 > r.text.size() || r.text[r.at] != '\\' || r.text[r.at + 1] != 'u') return false;
    r.at += 2;
    if (!read_hex4(r, low) || low < 0xDC00 || low >= 0xE000) return false;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  } else if (unit >= 0xDC00 && unit < 0xE000) {
    return false;
  }
  append_utf8(out, unit);
  return true;
}

bool read_json_string(JsonReader& r, RowValue& value) {
  ++r.at;  // the opening quote
  value.kind = ValueKind::text;
  for (;;) {
    if (r.at >= r.text.size()) return false;
    char ch = r.text[r.at++];
    if (ch == '"') return true;
    // Compared unsigned: where char is signed, the bytes of multi-byte UTF-8 are negative and
    // would be refused as control characters.
    if (static_cast<uint8_t>(ch) < 0x20) return false;
    if (ch != '\\') {
      value.bytes.push_back(ch);
    } else if (!read_escape(r, value.bytes)) {
      return false;
    }
  }
}

// Takes the longest run of number characters, then judges it whole. Integers beyond 64 bits,
// fractions and exponents become reals.
bool read_json_number(JsonReader& r, RowValue& value) {
  size_t start = r.at;
  while (r.at < r.text.size() && strchr("+-0123456789.eE", r.text[r.at]) && r.text[r.at] != '\0')
    ++r.at;
  std::string number(r.text.substr(start, r.at - start));
  if (number.empty()) return false;
  if (parse_int64(number, value.integer)) {
    value.kind = ValueKind::integer;
    return true;
  }
  char* end = nullptr;
  value.real = strtod(number.c_str(), &end);
  value.kind = ValueKind::real;
  // strtod stops at the first character it cannot use, so "1-2" ends after "1" and is refused
  // here.
  return end == number.c_str() + number.size();
}

// Matches a prefix only: in "nullx" the 'x' is left for parse_json_key, which accepts just ',' or
// ']' after a value. The booleans become the integers 1 and 0.
bool read_json_word(JsonReader& r, RowValue& value) {
  std::string_view rest = r.text.substr(r.at);
  for (const char* word : {"null", "true", "false"}) {
    size_t n = strlen(word);
    if (rest.substr(0, n) != word) continue;
    r.at += n;
    value.kind = word[0] == 'n' ? ValueKind::null : ValueKind::integer;
    value.integer = word[0] == 't' ? 1 : 0;
    return true;
  }
  return false;
}

bool read_json_value(JsonReader& r, RowValue& value) {
  value = RowValue();
  skip_spaces(r);
  if (r.at >= r.text.size()) return false;
  char ch = r.text[r.at];
  if (ch == '"') return read_json_string(r, value);
  if (ch == '-' || (ch >= '0' && ch <= '9')) return read_json_number(r, value);
  return read_json_word(r, value);
}

// [v, v, ...] and nothing after it: strings, numbers, null, true, false.
bool parse_json_key(std::string_view text, std::vector<RowValue>& key) {
  // Starts past the '[' that the caller's search for ":[" has already found.
  JsonReader r{text, 1};
  skip_spaces(r);
  // An empty array parses, leaving `key` empty; parse_history_query refuses it. "[1,]" fails in
  // read_json_value, which finds no value at ']'.
  if (r.at < text.size() && text[r.at] == ']') {
    ++r.at;
  } else {
    for (;;) {
      key.emplace_back();
      if (!read_json_value(r, key.back())) return false;
      skip_spaces(r);
      if (r.at >= text.size()) return false;
      char ch = text[r.at++];
      if (ch == ']') break;
      if (ch != ',') return false;
    }
  }
  skip_spaces(r);
  return r.at == text.size();
}

}  // namespace

bool parse_history_query(const char* text, HistoryQuery& query, std::string& error) {
  query = HistoryQuery();
  std::string_view all(text);
  // The last ':' lets a table name hold colons: "a:b:7" is rowid 7 of "a:b". A JSON key such as
  // t:["a:1"] is not mistaken for a rowid, since 1"] is no integer.
  size_t last = all.rfind(':');
  if (last != std::string_view::npos && last > 0 &&
      parse_int64(all.substr(last + 1), query.rowid)) {
    query.by_rowid = true;
    query.table = std::string(all.substr(0, last));
    return true;
  }
  // The first ":[" is taken because strings inside the key may hold the same two characters.
  size_t first = all.find(":[");
  if (first == std::string_view::npos || first == 0) {
    error = "expected TABLE:ROWID, or TABLE:[KEY,...] for a table without rowid";
    return false;
  }
  query.table = std::string(all.substr(0, first));
  if (!parse_json_key(all.substr(first + 1), query.key) || query.key.empty()) {
    error = "the key after ':' is not a JSON array of values";
    return false;
  }
  return true;
}

}  // namespace walscope
