// The tokens of the schema's SQL texts: names, strings, numbers, blobs and
// punctuation, comments and spaces left out; and SQL's way of comparing
// names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace walscope {

enum class SqlTokenKind : uint8_t {
  word,         // a bare identifier or keyword
  quoted_name,  // "name", [name] or `name`
  string,       // 'text' (also an identifier where a name is expected)
  number,       // 12, 1.5, .5e3, 0x1f
  blob,         // X'0a0b'
  punct,        // one character: ( ) , ; . + - * and the other operators
  illegal,      // an unterminated quote, a malformed literal or a stray byte
};

struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::illegal;
  std::string_view text;  // the source text of the token, quotes included
};

// Every token of `sql`, comments and spaces left out. Tokens view `sql`.
std::vector<SqlToken> tokenize_sql(std::string_view sql);

// Whether two names are one in SQL: ASCII letters compared without case,
// every other byte as it is.
bool same_name(std::string_view a, std::string_view b);

// A name token's value: quotes removed, a doubled quote read as one.
// Other tokens: their text.
std::string token_value(const SqlToken& token);

// The blanks between SQL tokens (space, tab, newline, carriage return,
// form feed), and the decimal digits.
bool is_sql_space(char c);
bool is_ascii_digit(char c);

// The ASCII letter in lower case; every other byte as it is.
char ascii_lower(char c);

// Whether `word` appears anywhere in `text`, ASCII letters without case.
bool contains_word(std::string_view text, std::string_view word);

}  // namespace walscope
