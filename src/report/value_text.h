// A record's values as the "v" lines show them and as JSON value objects,
// written in place: cells are printed by the thousand.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "decode/record/row_value.h"
#include "decode/record/values.h"
#include "io/database_header.h"
#include "io/json.h"
#include "io/text.h"  // put_real

namespace walscope {

// Bytes that either form of a value can take.
constexpr size_t value_bound(const RecordValue& value) {
  return 96 + 8 * value.bytes.size();
}

// "null", "integer 5", "real 3.5", "text \"...\"", "blob cafe", "reserved";
// control characters are escaped as \uNNNN and bytes that decode to
// nothing as \xNN.
char* put_value_text(char* out, const RecordValue& value, TextEncoding encoding);

// {"type":"integer","value":5} and the rest.
char* put_json_value(char* out, const RecordValue& value, TextEncoding encoding);

// The same through the output buffer (text), or written to `out` (JSON), a
// piece at a time for text and blobs too long to format whole: memory never
// grows with a value's size.
void print_value_text(const RecordValue& value, TextEncoding encoding);
void json_put_value(JsonOut& out, const RecordValue& value, TextEncoding encoding);
// The same with `members` (",\"default\":true") before the closing brace,
// and reals in the point form: the table words' values.
void json_put_value_marked(JsonOut& out, const RecordValue& value, TextEncoding encoding,
                           std::string_view members);

// A record's values as a JSON array of value objects, a nested field.
void json_put_record_values(JsonOut& out, const std::vector<RecordValue>& values,
                            TextEncoding encoding);
// A row's values as a JSON array of value objects, marked where a value is a
// default, a virtual generated column, or (`missing`, one flag a value) lost
// from a carved record: the form every row report uses.
void json_put_values(JsonOut& out, const std::vector<RowValue>& values, TextEncoding encoding,
                     const std::vector<bool>* missing = nullptr);

// As a literal in a row of the table words: NULL, 5, 1.5, "text" (escaped
// as the "v" lines escape it), x'cafe'; the print form in pieces when long.
char* put_value_literal(char* out, const RecordValue& value, TextEncoding encoding);
void print_value_literal(const RecordValue& value, TextEncoding encoding);
// Whether the put_ forms take the value whole (else print_ writes pieces).
constexpr bool value_fits_in_place(const RecordValue& value) {
  return value_bound(value) <= 8 * 4096 + 96;
}

// The same with ".0" after an integral value ("3.0"), so it reads back as a
// real: the form of the table words.
char* put_real_point(char* out, double value);

}  // namespace walscope
