/*
 * Plain tests and a lookup over schema entries, holding no state of their own.
 */
#include "analysis/history/tree_entries.h"

namespace walscope {

bool is_table_with_tree(const SchemaEntry& e) {
  return e.kind == ObjectKind::table && entry_has_tree(e);
}

uint32_t root_of(const SchemaEntry& e) {
  return static_cast<uint32_t>(e.object.root_page);
}

const SchemaEntry* entry_by_rowid(const DatabaseSchema& schema, int64_t rowid) {
  for (const SchemaEntry& e : schema.entries) {
    // The pointer leads into `schema.entries`, so it is good only while that vector stays
    // unchanged.
    if (e.rowid == rowid) return &e;
  }
  return nullptr;
}

bool schema_whole(const DatabaseSchema& schema) {
  return schema.missing.empty() && schema.findings.empty();
}

}  // namespace walscope
