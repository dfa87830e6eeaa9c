// CSV output of the table words: RFC 4180 fields, CRLF line ends, a header
// row first. Null is an empty field, empty text "", integers as digits,
// reals in the JSON form, blobs as lower-case hex, text as UTF-8.
#pragma once

#include <cstdint>
#include <string_view>

#include "decode/record/values.h"
#include "io/database_header.h"

namespace walscope {

struct CsvRow {
  bool first = true;  // no field written yet
};

// A text field (UTF-8), quoted when it holds a comma, a quote, CR or LF, or
// is empty.
void csv_text(CsvRow& row, std::string_view utf8);
void csv_int(CsvRow& row, int64_t value);
void csv_empty(CsvRow& row);
// A value in the database's text encoding; long text and blobs are written
// in pieces.
void csv_value(CsvRow& row, const RecordValue& value, TextEncoding encoding);
void csv_end(CsvRow& row);

}  // namespace walscope
