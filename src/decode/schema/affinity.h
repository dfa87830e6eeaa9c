// How a column's affinity shapes a value: the conversions the engine makes
// when a value enters a column, used for literal defaults, and the REAL
// column's integer-stored values read back as reals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "decode/record/row_value.h"

namespace walscope {

// The value as a column of this affinity holds it. Text must be UTF-8.
// integer, numeric: text that reads as a number becomes one; a real that is
// an integer becomes an integer. real: numbers and numeric text become reals.
// text: numbers become their text. blob: nothing changes.
void apply_affinity(RowValue& value, Affinity affinity);

// An integer read as a real (REAL columns store integral reals as integers).
void integer_as_real(RowValue& value);

// Text read as a number: spaces around it, a sign, digits, a point, an
// exponent. False when it is not one (hexadecimal included).
bool text_as_number(std::string_view text, bool& is_integer, int64_t& integer, double& real);

// A real in the engine's text form: 15 significant digits, always a point
// ("1.0", "1.0e+20"), "Inf" and "-Inf".
std::string real_text(double value);

// The serial type that stores this value (its kind, size and length).
int64_t serial_type_of(const RowValue& value);

}  // namespace walscope
