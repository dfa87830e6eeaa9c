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
#include "decode/schema/collation.h"
#include "io/database_header.h"

namespace walscope {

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
