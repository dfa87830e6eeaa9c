/*
 * Maps a collation name to its kind and turns text into a key, so that texts equal under NOCASE or
 * RTRIM get equal keys.
 */
#include "decode/schema/collation.h"

#include "decode/record/text_encoding.h"
#include "decode/schema/sql_tokens.h"

namespace walscope {

Collation collation_named(std::string_view name) {
  if (name.empty() || same_name(name, "BINARY")) return Collation::binary;
  if (same_name(name, "NOCASE")) return Collation::nocase;
  if (same_name(name, "RTRIM")) return Collation::rtrim;
  return Collation::other;
}

std::string collation_key(std::string_view bytes, Collation collation, TextEncoding encoding) {
  // UTF-16 is decoded first so the loops below can work on single bytes; in UTF-8, bytes of
  // non-ASCII characters never match 'A' to 'Z' or a space.
  std::string text = is_utf16(encoding) ? text_to_utf8(bytes, encoding) : std::string(bytes);
  if (collation == Collation::nocase) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else if (collation == Collation::rtrim) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  return text;
}

}  // namespace walscope
