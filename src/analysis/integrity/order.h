// The order of an index b-tree's entries: values by type first (null,
// numbers, text, blob), numbers by value whatever their storage, text by
// the column's collation, each column ascending or descending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decode/page/record.h"
#include "io/database_header.h"

namespace walscope {

// BINARY compares the stored bytes; NOCASE (ASCII letters folded) and
// RTRIM (trailing spaces ignored) the text as UTF-8.
enum class Collation : uint8_t { binary, nocase, rtrim, other };

// From a COLLATE name, letters in any case; empty is binary.
Collation collation_named(std::string_view name);

// Text as a collation compares it: the bytes for BINARY, else UTF-8 with
// ASCII letters folded (NOCASE) or trailing spaces cut (RTRIM).
std::string collation_key(std::string_view bytes, Collation collation, TextEncoding encoding);

struct KeyColumn {
  Collation collation = Collation::binary;
  bool desc = false;
};

// <0, 0, >0 as `a` sorts before, with or after `b`.
int compare_values(const RecordValue& a, const RecordValue& b, Collation collation,
                   TextEncoding encoding);

// The first `count` values (fewer when an entry is shorter) in turn; values
// past `columns` compare as BINARY ascending.
int compare_entries(const std::vector<RecordValue>& a, const std::vector<RecordValue>& b,
                    const std::vector<KeyColumn>& columns, size_t count, TextEncoding encoding);

}  // namespace walscope
