// A record's values as the "v" lines show them and as JSON value objects.
#pragma once

#include <string>

#include "decode/values.h"
#include "io/json.h"

namespace walscope {

// "null", "integer 5", "real 3.5", "text \"...\"", "blob cafe", "reserved";
// in text, control characters are escaped as \uNNNN and bytes that decode
// to nothing as \xNN.
void append_value_text(std::string& out, const RecordValue& value, int encoding);

// {"type":"integer","value":5} and the rest, as a member of an open array.
void json_value(JsonLine& line, const RecordValue& value, int encoding);

// The shortest text that reads back to the same double; NaN, Infinity and
// -Infinity by name.
void append_real(std::string& out, double value);

}  // namespace walscope
