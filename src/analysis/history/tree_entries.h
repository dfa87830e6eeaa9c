// Schema entries as the trees they own.
#pragma once

#include <cstdint>

#include "decode/schema/database_schema.h"

namespace walscope {

bool is_table_with_tree(const SchemaEntry& e);

uint32_t root_of(const SchemaEntry& e);

const SchemaEntry* entry_by_rowid(const DatabaseSchema& schema, int64_t rowid);

// Every row of the schema table was read: what the schema lacks is not there.
bool schema_whole(const DatabaseSchema& schema);

}  // namespace walscope
