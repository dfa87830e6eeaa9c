/*
 * Cuts SQL text into tokens that view the caller's string, and compares names without ASCII case.
 * The tokenizing loop first skips blanks and comments, then takes one token and moves on by its
 * length. The scanning helpers report malformed input as length 0, which becomes one illegal token
 * covering the rest of the text, so every round moves forward and any input ends. Removing the
 * quotes is a separate, later step on a single token.
 */
#include "decode/schema/sql_tokens.h"

#include <cstring>

namespace walscope {
namespace {

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_name_start(char c) {
  // Bytes from 0x80 up count as letters, which keeps UTF-8 names whole; the cast matters because
  // char may be signed.
  auto u = static_cast<uint8_t>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
bool is_name_char(char c) {
  return is_name_start(c) || is_ascii_digit(c) || c == '$';
}
bool is_operator(char c) {
  // strchr also matches the terminating zero of its list, so a NUL byte has to be ruled out first.
  return c != '\0' && strchr("(),;.+-*/%&|~<>=!?:@$#", c) != nullptr;
}

// Bytes of the quoted token at `at` through its closing quote; 0 when it is
// never closed. A doubled closing quote stands for one, except in [names].
size_t quoted_length(std::string_view s, size_t at, char close) {
  bool doubling = close != ']';
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] != close) continue;
    // For 'it''s' the quote at offset 3 is followed by another, so both are passed over and the
    // one at offset 6 closes: length 7.
    if (doubling && i + 1 < s.size() && s[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1 - at;
  }
  return 0;
}

size_t digits_from(std::string_view s, size_t i) {
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  return i;
}

// Bytes of the number at `at`; 0 when letters run straight into it (12ab).
size_t number_length(std::string_view s, size_t at) {
  size_t i = at;
  // Without a hex digit after it, 0x falls to the decimal branch, which stops at the x and is then
  // refused as letters touching a number.
  if (s[i] == '0' && i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
      is_hex_digit(s[i + 2])) {
    i += 2;
    while (i < s.size() && is_hex_digit(s[i])) ++i;
  } else {
    i = digits_from(s, i);
    if (i < s.size() && s[i] == '.') i = digits_from(s, i + 1);
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      size_t e = i + 1;
      if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
      // The exponent is taken only when a digit follows. In 1e+ the position stays on the e, and
      // the check below returns 0.
      if (e < s.size() && is_ascii_digit(s[e])) i = digits_from(s, e);
    }
  }
  if (i < s.size() && is_name_char(s[i])) return 0;
  return i - at;
}

bool is_blob_body(std::string_view quoted) {
  // Needs a closed literal, so at least two quotes are there to strip. An empty body passes.
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  if (body.size() % 2 != 0) return false;
  for (char c : body) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Where the comment or spaces at `i` end; `i` itself when none start there.
size_t skip_blank(std::string_view s, size_t i) {
  if (is_sql_space(s[i])) return i + 1;
  if (s[i] == '-' && i + 1 < s.size() && s[i + 1] == '-') {
    size_t end = s.find('\n', i + 2);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;  // open to the end
  }
  return i;
}

// The token at `i` (not blank); `length` 0 marks a token that never ends.
SqlToken next_token(std::string_view s, size_t i) {
  char c = s[i];
  auto token = [&](SqlTokenKind kind, size_t length) {
    if (length == 0) return SqlToken{SqlTokenKind::illegal, s.substr(i)};
    return SqlToken{kind, s.substr(i, length)};
  };
  if (c == '\'') return token(SqlTokenKind::string, quoted_length(s, i, '\''));
  if (c == '"' || c == '`') return token(SqlTokenKind::quoted_name, quoted_length(s, i, c));
  if (c == '[') return token(SqlTokenKind::quoted_name, quoted_length(s, i, ']'));
  // Must come before the name test, since x also starts a name. For X'0a' the quoted part is 4
  // bytes and the token 5, the prefix included.
  if ((c == 'x' || c == 'X') && i + 1 < s.size() && s[i + 1] == '\'') {
    size_t length = quoted_length(s, i + 1, '\'');
    if (length == 0 || !is_blob_body(s.substr(i + 1, length))) return token(SqlTokenKind::blob, 0);
    return token(SqlTokenKind::blob, length + 1);
  }
  if (is_ascii_digit(c) || (c == '.' && i + 1 < s.size() && is_ascii_digit(s[i + 1])))
    return token(SqlTokenKind::number, number_length(s, i));
  if (is_name_start(c)) {
    size_t end = i;
    while (end < s.size() && is_name_char(s[end])) ++end;
    return token(SqlTokenKind::word, end - i);
  }
  if (is_operator(c)) return token(SqlTokenKind::punct, 1);
  // A stray byte costs just itself; tokenizing resumes right after it, unlike after an unclosed
  // quote.
  return token(SqlTokenKind::illegal, 1);
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::vector<SqlToken> tokenize_sql(std::string_view sql) {
  std::vector<SqlToken> tokens;
  size_t i = 0;
  while (i < sql.size()) {
    size_t after = skip_blank(sql, i);
    if (after != i) {
      i = after;
      continue;
    }
    tokens.push_back(next_token(sql, i));
    // The token is never empty, as even an illegal one holds at least one byte, so the loop cannot
    // stall.
    i += tokens.back().text.size();
  }
  return tokens;
}

std::string token_value(const SqlToken& token) {
  std::string_view text = token.text;
  bool quoted = token.kind == SqlTokenKind::string || token.kind == SqlTokenKind::quoted_name;
  // The size test also keeps the subtraction in reserve from wrapping round.
  if (!quoted || text.size() < 2) return std::string(text);
  char close = text[0] == '[' ? ']' : text[0];
  std::string value;
  value.reserve(text.size() - 2);
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    value.push_back(text[i]);
    // In "a""b" the first inner quote is copied and the second skipped, giving a"b.
    if (close != ']' && text[i] == close) ++i;  // the doubled quote
  }
  return value;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool contains_word(std::string_view text, std::string_view word) {
  // Adding on the left avoids an unsigned wrap when the word is longer than the text. An empty
  // word is always found.
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (same_name(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

bool is_sql_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace walscope
