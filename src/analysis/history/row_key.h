// Key values as bytes whose order is the binary collation's, so that rows
// of any table compare and sort by one string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decode/record/row_value.h"
#include "decode/schema/collation.h"
#include "decode/schema/sql_schema.h"

namespace walscope {

// One value of a key as bytes that are equal exactly when the values are
// (an integer and the real of the same value give the same bytes) and that
// sort as the binary collation does: nulls, numbers, text, blobs.
void append_key_value(std::string& out, ValueKind kind, int64_t integer, double real,
                      std::string_view bytes);

// The key's values one after the other.
std::string key_of(const std::vector<RowValue>& key);

// The collation of the key's value at `position` (binary past the key).
Collation key_collation(const TableDef& def, size_t position);

// As append_key_value, text first put as `collation` compares it: keys
// equal under their collations give equal bytes.
void append_collated_key_value(std::string& out, Collation collation, TextEncoding encoding,
                               ValueKind kind, int64_t integer, double real,
                               std::string_view bytes);

// The key's values one after the other, each under its column's collation.
std::string collated_key_of(const TableDef& def, const std::vector<RowValue>& key,
                            TextEncoding encoding);

// How many of a record's leading values form the table's key.
size_t key_length(const TableDef& def, size_t value_count);

// Values equal as the table's key compares them: an integer equal to the
// same real, text and blobs by their bytes.
bool key_values_equal(const RowValue& a, const RowValue& b);

// Values that read back the same: same kind, same value, same completeness.
bool values_equal(const RowValue& a, const RowValue& b);

}  // namespace walscope
