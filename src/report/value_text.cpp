/*
 * Writes record values as labelled text, as literals and as JSON objects. The put functions write
 * at a pointer into room the caller has reserved and return the new end; the print and json_put
 * functions reserve that room and call them. A value that passes fits is written in one go, while
 * larger text and blobs are cut by piece_end and written through put_in_pieces, with quotes and
 * closing members added around the pieces. Decoded text goes through one shared scratch vector, so
 * these functions must not run on two threads at once.
 */
#include "report/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "io/json.h"
#include "io/output.h"
#include "io/text.h"

namespace walscope {
namespace {

char* put_bytes_hex(char* out, std::string_view bytes) {
  for (char c : bytes) out = put_hex(out, static_cast<uint8_t>(c), 2);
  return out;
}

// Covers the control characters on both sides of ASCII's printable range: 0x1f, 0x7f and 0x85 are
// controls, 0x20 and 0xa0 are not.
bool is_control(uint32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

// Printable ASCII other than the quote and the backslash: shown as it is.
// Whether any byte of the word is below 0x20, 0x7f or above, a quote or a
// backslash: eight bytes at a time, as texts are printed by the megabyte.
bool word_needs_escaping(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  // Subtracting 1 from a zero byte borrows and sets its high bit, and ~v drops bytes whose high
  // bit was already set. A borrow can mark a byte above the zero one too, but only when there is a
  // zero, so the yes or no is exact.
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // The same borrow with 0x20: 0x1f - 0x20 leaves 0xff with the high bit set, while 0x20 - 0x20
  // leaves 0. Bytes from 0x80 up are masked out here and caught by the test of w & kHighs.
  uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  // The XOR turns the byte looked for into zero, so one zero test serves for 0x7f, the quote and
  // the backslash.
  return (below_space | (w & kHighs) | has_zero(w ^ (kOnes * 0x7f)) | has_zero(w ^ (kOnes * '"')) |
          has_zero(w ^ (kOnes * '\\'))) != 0;
}

bool plain_ascii(std::string_view bytes) {
  size_t i = 0;
  // An 11-byte text takes one round here and leaves three bytes to the loop below.
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    // Copied because the text may start at any address. The byte order of the machine does not
    // matter, since only the presence of a byte is asked.
    memcpy(&w, bytes.data() + i, 8);
    if (word_needs_escaping(w)) return false;
  }
  for (; i < bytes.size(); ++i) {
    char c = bytes[i];
    // Works whether char is signed or not: a byte from 0x80 up is either negative, so below 0x20,
    // or above 0x7e.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The contents last only until the next text is decoded, so a caller must finish with them before
// it writes another value.
std::vector<uint32_t>& scratch_codes() {
  static std::vector<uint32_t> codes;  // kept for its room across values
  return codes;
}

// The characters of a text, escaped, without quotes: at most 6 bytes per
// stored byte (\u00NN for a one-byte control character).
char* put_escaped_chars(char* out, std::string_view bytes, TextEncoding encoding) {
  // Most text is plain ASCII in UTF-8: no decoding needed to show it.
  if (encoding == TextEncoding::utf8 && plain_ascii(bytes)) return put_text(out, bytes);
  std::vector<uint32_t>& codes = scratch_codes();
  decode_text(bytes, encoding, codes);
  for (uint32_t code : codes) {
    if (code & kUndecodable) {
      out = put_text(out, "\\x");
      out = put_hex(out, code & 0xff, 2);
    } else if (is_control(code)) {
      out = put_text(out, "\\u");
      out = put_hex(out, code, 4);
    } else if (code == '"' || code == '\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(code);
    } else {
      out = put_utf8(out, code);
    }
  }
  return out;
}

// As JSON characters: undecodable bytes become U+FFFD, and `undecodable`
// says so.
char* put_json_text_chars(char* out, std::string_view bytes, TextEncoding encoding,
                          bool& undecodable) {
  // The flag is only ever raised, never cleared, so one variable can gather the answer over
  // several pieces; the caller must start it at false.
  if (encoding == TextEncoding::utf8) {
    // The JSON writer maps each byte that is not UTF-8 to U+FFFD itself.
    undecodable |= !is_utf8(bytes);
    return put_json_chars(out, bytes);
  }
  std::vector<uint32_t>& codes = scratch_codes();
  decode_text(bytes, encoding, codes);
  // UTF-8 needs at most four bytes per character, so the buffer cannot run over; only the part up
  // to end is passed on for JSON escaping.
  std::string utf8(4 * codes.size(), '\0');
  char* end = utf8.data();
  for (uint32_t code : codes) {
    undecodable |= (code & kUndecodable) != 0;
    end = put_utf8(end, (code & kUndecodable) ? 0xfffd : code);
  }
  return put_json_chars(out, std::string_view(utf8.data(), static_cast<size_t>(end - utf8.data())));
}

char* put_escaped_text(char* out, std::string_view bytes, TextEncoding encoding) {
  *out++ = '"';
  out = put_escaped_chars(out, bytes, encoding);
  *out++ = '"';
  return out;
}

// Writes the quoted text and, if some bytes could not be decoded, a "hex" member with all the
// stored bytes, because U+FFFD alone would lose them. The output can thus be more than one member,
// so it fits only where an object's member value is expected.
char* put_json_text(char* out, std::string_view bytes, TextEncoding encoding) {
  bool undecodable = false;
  *out++ = '"';
  out = put_json_text_chars(out, bytes, encoding, undecodable);
  *out++ = '"';
  if (undecodable) {
    out = put_text(out, R"(,"hex":")");
    out = put_bytes_hex(out, bytes);
    *out++ = '"';
  }
  return out;
}

char* put_number(char* out, int64_t value) {
  // The longest int64_t takes 20 characters, so the 24 given always suffice and the error code
  // needs no check.
  return std::to_chars(out, out + 24, value).ptr;
}

}  // namespace

// An incomplete number shows its label but no value, while text and blobs show the bytes they
// have; both then end with the mark.
char* put_value_text(char* out, const RecordValue& v, TextEncoding encoding) {
  switch (v.kind) {
    case ValueKind::null:
      out = put_text(out, "null");
      break;
    case ValueKind::integer:
      out = put_text(out, "integer ");
      if (v.complete) out = put_number(out, v.integer);
      break;
    case ValueKind::real:
      out = put_text(out, "real ");
      if (v.complete) out = put_real(out, v.real);
      break;
    case ValueKind::text:
      out = put_text(out, "text ");
      out = put_escaped_text(out, v.bytes, encoding);
      break;
    case ValueKind::blob:
      out = put_text(out, "blob ");
      out = put_bytes_hex(out, v.bytes);
      break;
    case ValueKind::reserved:
      out = put_text(out, "reserved");
      break;
  }
  if (!v.complete) out = put_text(out, " (incomplete)");
  return out;
}

char* put_real_point(char* out, double value) {
  char* start = out;
  out = put_real(out, value);
  // Looks for anything besides digits and a minus sign. A result of 5 becomes 5.0 so that it does
  // not read as an integer; one with a point, an exponent or letters is left alone.
  for (char* p = start; p < out; ++p) {
    if (*p != '-' && (*p < '0' || *p > '9')) return out;
  }
  return put_text(out, ".0");
}

char* put_value_literal(char* out, const RecordValue& v, TextEncoding encoding) {
  switch (v.kind) {
    case ValueKind::null:
      out = put_text(out, "NULL");
      break;
    case ValueKind::integer:
      if (v.complete) out = put_number(out, v.integer);
      break;
    case ValueKind::real:
      if (v.complete) out = put_real_point(out, v.real);
      break;
    case ValueKind::text:
      out = put_escaped_text(out, v.bytes, encoding);
      break;
    case ValueKind::blob:
      out = put_text(out, "x'");
      out = put_bytes_hex(out, v.bytes);
      *out++ = '\'';
      break;
    case ValueKind::reserved:
      out = put_text(out, "reserved");
      break;
  }
  // An incomplete integer or real has written nothing yet, so its mark needs no space before it.
  // The comparison depends on the order of ValueKind.
  if (!v.complete)
    out = put_text(out, v.kind <= ValueKind::real ? "(incomplete)" : " (incomplete)");
  return out;
}

// The object stays open until the last line, so that "complete":false can still join it whichever
// case ran.
char* put_json_value(char* out, const RecordValue& v, TextEncoding encoding) {
  switch (v.kind) {
    case ValueKind::null:
      out = put_text(out, R"({"type":"null")");
      break;
    case ValueKind::integer:
      out = put_text(out, R"({"type":"integer","value":)");
      out = v.complete ? put_number(out, v.integer) : put_text(out, "null");
      break;
    case ValueKind::real:
      out = put_text(out, R"({"type":"real","value":)");
      // Completeness is checked before v.real is used. JSON has no number for infinity or NaN, so
      // a value that real_name can name is written as null, with the name in "text".
      if (!v.complete) {
        out = put_text(out, "null");
      } else if (const char* name = real_name(v.real)) {
        out = put_text(out, R"(null,"text":")");
        out = put_text(out, name);
        *out++ = '"';
      } else {
        out = put_real(out, v.real);
      }
      break;
    case ValueKind::text:
      out = put_text(out, R"({"type":"text","value":)");
      out = put_json_text(out, v.bytes, encoding);
      break;
    case ValueKind::blob:
      out = put_text(out, R"({"type":"blob","hex":")");
      out = put_bytes_hex(out, v.bytes);
      *out++ = '"';
      break;
    case ValueKind::reserved:
      out = put_text(out, R"({"type":"reserved","serial_type":)");
      out = put_number(out, v.serial_type);
      break;
  }
  if (!v.complete) out = put_text(out, R"(,"complete":false)");
  *out++ = '}';
  return out;
}

namespace {

constexpr size_t kPiece = 4096;  // stored bytes a piece; at most 8 times that written

// The end of the piece from `from`: never inside a character, so each piece
// decodes as the whole would.
size_t piece_end(std::string_view bytes, size_t from, TextEncoding encoding) {
  size_t end = std::min(bytes.size(), from + kPiece);
  // The last piece takes all that is left, even if the text stops in the middle of a character.
  if (end == bytes.size()) return end;
  if (is_utf16(encoding)) {
    size_t high = end - 2;  // from + kPiece keeps pieces to whole units
    // The high byte of the unit tells a surrogate; it is the second byte in little-endian text and
    // the first in big-endian.
    uint32_t unit = encoding == TextEncoding::utf16le ? static_cast<uint8_t>(bytes[high + 1])
                                                      : static_cast<uint8_t>(bytes[high]);
    return unit >= 0xd8 && unit <= 0xdb ? high : end;  // a high surrogate waits for its pair
  }
  // Steps back over up to three continuation bytes, the most a UTF-8 character can have, so that
  // lead - 1 is the byte that should start the last character.
  size_t lead = end;
  for (int i = 0; i < 3 && lead > from && (static_cast<uint8_t>(bytes[lead - 1]) & 0xc0) == 0x80;
       ++i)
    --lead;
  if (lead == from) return end;
  auto c = static_cast<uint8_t>(bytes[lead - 1]);
  // At least 1, so a byte that starts no valid sequence counts as a character of its own.
  size_t length = std::max<size_t>(utf8_sequence_length(c), 1);
  // Cuts before the last character only if it runs past the end. With an end of 4096 and a
  // three-byte character starting at 4095, 4095 + 3 exceeds 4096 and the piece ends at 4095;
  // starting at 4093 it just fits and the end stays.
  return lead - 1 + length > end ? lead - 1 : end;
}

// Written through `out`, a piece at a time.
template <typename Piece>
void put_in_pieces(JsonOut& out, std::string_view bytes, TextEncoding encoding, Piece piece) {
  // A piece is shortened by a few bytes at most, so each round moves forward. Room is asked for
  // anew each time, which bounds it by the piece and not by the value.
  for (size_t at = 0; at < bytes.size();) {
    size_t end = piece_end(bytes, at, encoding);
    out.at = piece(json_room(out, 8 * kPiece + 16), bytes.substr(at, end - at));
    at = end;
  }
}

template <typename Piece>
void print_in_pieces(std::string_view bytes, TextEncoding encoding, Piece piece) {
  JsonOut out;
  put_in_pieces(out, bytes, encoding, piece);
  json_release(out);
}

void put_hex_pieces(JsonOut& out, std::string_view bytes) {
  // Each byte becomes two digits on its own, so it does not matter where a blob is cut.
  put_in_pieces(out, bytes, TextEncoding::unknown, put_bytes_hex);
}

void print_hex(std::string_view bytes) {
  print_in_pieces(bytes, TextEncoding::unknown, put_bytes_hex);
}

// Small values go in place; text and blobs of more than a piece are written
// piece by piece, so memory never grows with a value's size.
bool fits(const RecordValue& v) {
  // Stops the build if kPiece changes, because the bound in value_fits_in_place has to change with
  // it.
  static_assert(8 * kPiece + 96 == 8 * 4096 + 96, "value_fits_in_place uses the same bound");
  return value_fits_in_place(v);
}

}  // namespace

void print_value_text(const RecordValue& v, TextEncoding encoding) {
  if (fits(v)) {
    // Reserves the most the value can take and commits only what was written.
    char* start = out_reserve(value_bound(v));
    out_commit(static_cast<size_t>(put_value_text(start, v, encoding) - start));
    return;
  }
  // Only text and blobs can be too large for fits, so whatever is not a blob here is text.
  if (v.kind == ValueKind::blob) {
    out_text("blob ");
    print_hex(v.bytes);
  } else {
    out_text("text \"");
    print_in_pieces(v.bytes, encoding, [&](char* out, std::string_view piece) {
      return put_escaped_chars(out, piece, encoding);
    });
    out_text("\"");
  }
  if (!v.complete) out_text(" (incomplete)");
}

// Unlike json_put_value_marked, this adds no ".0" to a whole real that fits.
void json_put_value(JsonOut& out, const RecordValue& v, TextEncoding encoding) {
  if (fits(v)) {
    out.at = put_json_value(json_room(out, value_bound(v)), v, encoding);
    return;
  }
  json_put_value_marked(out, v, encoding, {});
}

void json_put_value_marked(JsonOut& out, const RecordValue& v, TextEncoding encoding,
                           std::string_view members) {
  // Complete reals that JSON can express are written here and not by put_json_value, so that a
  // whole value keeps its ".0". The named ones, such as infinity, take the general path below.
  if (v.kind == ValueKind::real && v.complete && !real_name(v.real)) {
    char* end = put_text(json_room(out, 64 + members.size()), R"({"type":"real","value":)");
    end = put_real_point(end, v.real);
    end = put_text(end, members);
    *end++ = '}';
    out.at = end;
    return;
  }
  if (fits(v)) {
    char* end = put_json_value(json_room(out, value_bound(v) + members.size()), v, encoding);
    if (!members.empty()) {
      // Starts one byte back, so {"type":"null"} with ,"missing":true becomes
      // {"type":"null","missing":true}. The members must therefore bring their own leading comma.
      end = put_text(end - 1, members);  // over the closing brace
      *end++ = '}';
    }
    out.at = end;
    return;
  }
  if (v.kind == ValueKind::blob) {
    json_put_raw(out, R"({"type":"blob","hex":")");
    put_hex_pieces(out, v.bytes);
    json_put_raw(out, "\"");
  } else {
    // Declared outside the pieces because one bad byte in any of them calls for the hex of the
    // whole value, which can only follow once the text is closed.
    bool undecodable = false;
    json_put_raw(out, R"({"type":"text","value":")");
    put_in_pieces(out, v.bytes, encoding, [&](char* p, std::string_view piece) {
      return put_json_text_chars(p, piece, encoding, undecodable);
    });
    json_put_raw(out, "\"");
    if (undecodable) {
      json_put_raw(out, R"(,"hex":")");
      put_hex_pieces(out, v.bytes);
      json_put_raw(out, "\"");
    }
  }
  if (!v.complete) json_put_raw(out, R"(,"complete":false)");
  json_put_raw(out, members);
  json_put_raw(out, "}");
}

// Follows put_value_literal for large values too: the quotes, the x prefix and the mark are
// written around the pieces here, so a change to the form must be made in both.
void print_value_literal(const RecordValue& v, TextEncoding encoding) {
  if (fits(v)) {
    char* start = out_reserve(value_bound(v));
    out_commit(static_cast<size_t>(put_value_literal(start, v, encoding) - start));
    return;
  }
  bool text = v.kind == ValueKind::text;
  out_text(text ? "\"" : "x'");
  if (text) {
    print_in_pieces(v.bytes, encoding, [&](char* out, std::string_view piece) {
      return put_escaped_chars(out, piece, encoding);
    });
  } else {
    print_hex(v.bytes);
  }
  out_text(text ? "\"" : "'");
  if (!v.complete) out_text(" (incomplete)");
}

void json_put_record_values(JsonOut& out, const std::vector<RecordValue>& values,
                            TextEncoding encoding) {
  json_open(out, '[');
  for (const RecordValue& v : values) {
    json_put_key(out, {});
    json_put_value(out, v, encoding);
  }
  json_close(out, ']');
}

void json_put_values(JsonOut& out, const std::vector<RowValue>& values, TextEncoding encoding,
                     const std::vector<bool>* missing) {
  json_open(out, '[');
  for (size_t i = 0; i < values.size(); ++i) {
    const RowValue& v = values[i];
    // The list may be null or shorter than the values; a position it does not cover counts as
    // present.
    bool lost = missing && i < missing->size() && (*missing)[i];
    // A value gets one mark at most, and a missing one wins: if it is also generated or a default,
    // only "missing" is written.
    std::string_view marks = lost           ? std::string_view(",\"missing\":true")
                             : v.generated  ? std::string_view(",\"generated\":true")
                             : v.is_default ? std::string_view(",\"default\":true")
                                            : std::string_view();
    json_put_key(out, {});
    json_put_value_marked(out, record_view(v), encoding, marks);
  }
  json_close(out, ']');
}

}  // namespace walscope
