/*
 * Writes CSV one field at a time to the shared output, with CsvRow remembering only whether a
 * comma is due. Each field must pass through separate() exactly once, even when empty, and csv_end
 * closes the row and readies the same CsvRow for the next.
 */
#include "report/csv.h"

#include <algorithm>
#include <string>

#include "decode/record/text_encoding.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"
#include "report/value_text.h"

namespace walscope {
namespace {

void separate(CsvRow& row) {
  if (!row.first) out_text(",");
  row.first = false;
}

// One pass over the text: whether it must be quoted, and whether it is
// plain ASCII (else it is checked for UTF-8).
struct TextShape {
  bool quote = false;
  bool ascii = true;
};

// Empty text asks for quotes, which keeps it apart from the bare empty field csv_empty leaves for
// a missing value.
TextShape shape_of(std::string_view text) {
  TextShape shape;
  shape.quote = text.empty();
  for (char ch : text) {
    auto c = static_cast<uint8_t>(ch);
    shape.ascii &= c < 0x80;
    shape.quote |= c == ',' || c == '"' || c == '\r' || c == '\n';
  }
  return shape;
}

bool needs_quotes(std::string_view text) {
  return shape_of(text).quote;
}

// The text with each quote doubled, in one piece per quote.
void put_quoted_body(std::string_view text) {
  // Each piece runs up to and including a quote, and a second quote follows it: a"b goes out as
  // a", then ", then b.
  for (size_t at = 0; at < text.size();) {
    size_t quote = text.find('"', at);
    size_t end = quote == std::string_view::npos ? text.size() : quote + 1;
    out_text(text.substr(at, end - at));
    if (quote != std::string_view::npos) out_text("\"");
    at = end;
  }
}

void put_field(std::string_view utf8) {
  if (!needs_quotes(utf8)) return out_text(utf8);
  out_text("\"");
  put_quoted_body(utf8);
  out_text("\"");
}

void put_hex_bytes(std::string_view bytes) {
  constexpr size_t kPiece = 4096;
  // Working in pieces bounds each reservation to 8192 characters however long the blob is; 10000
  // bytes take pieces of 4096, 4096 and 1808.
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    size_t n = std::min(kPiece, bytes.size() - at);
    char* start = out_reserve(2 * n);
    char* p = start;
    for (size_t i = 0; i < n; ++i) p = put_hex(p, static_cast<uint8_t>(bytes[at + i]), 2);
    out_commit(static_cast<size_t>(p - start));
  }
}

}  // namespace

void csv_text(CsvRow& row, std::string_view utf8) {
  separate(row);
  TextShape shape = shape_of(utf8);
  // Plain ASCII skips the UTF-8 check. Converted text goes through put_field, which looks for
  // quotes anew.
  if (!shape.ascii && !is_utf8(utf8)) return put_field(text_to_utf8(utf8, TextEncoding::utf8));
  if (!shape.quote) return out_text(utf8);
  out_text("\"");
  put_quoted_body(utf8);
  out_text("\"");
}

void csv_int(CsvRow& row, int64_t value) {
  separate(row);
  // The longest value, -9223372036854775808, takes 20 characters.
  char* start = out_reserve(24);
  out_commit(static_cast<size_t>(put_decimal(start, value) - start));
}

void csv_empty(CsvRow& row) {
  separate(row);
}

// Numbers that damage cut short leave an empty field, while text and blobs are written as far as
// they read.
void csv_value(CsvRow& row, const RecordValue& v, TextEncoding encoding) {
  switch (v.kind) {
    case ValueKind::integer:
      if (!v.complete) return csv_empty(row);
      return csv_int(row, v.integer);
    case ValueKind::real: {
      separate(row);
      if (!v.complete) return;
      char* start = out_reserve(40);
      out_commit(static_cast<size_t>(put_real_point(start, v.real) - start));
      return;
    }
    case ValueKind::text:
      // UTF-8 as stored goes straight out; other text is converted first.
      if (encoding == TextEncoding::utf8) return csv_text(row, v.bytes);
      separate(row);
      return put_field(text_to_utf8(v.bytes, encoding));
    case ValueKind::blob:
      separate(row);
      return put_hex_bytes(v.bytes);
    default:
      return csv_empty(row);
  }
}

void csv_end(CsvRow& row) {
  out_text("\r\n");
  row.first = true;
}

}  // namespace walscope
