// The schema of a snapshot: the schema table's rows read from the b-tree at
// page 1, each object's CREATE text parsed, and the roots the page walk
// starts from.
#pragma once

#include <string_view>
#include <vector>

#include "decode/schema/schema_object.h"
#include "decode/schema/sql_schema.h"
#include "decode/state/snapshot.h"
#include "decode/tree/btree_walk.h"

namespace walscope {

enum class ObjectKind : uint8_t { table, index, view, trigger, other };

struct SchemaEntry {
  SchemaObject object;
  int64_t rowid = 0;  // its row in the schema table: the same object across snapshots
  ObjectKind kind = ObjectKind::other;
  TableDef table;        // tables: parsed = false where the text cannot be read
  IndexDef index;        // indexes
  int table_entry = -1;  // indexes: the entry of the table indexed, -1 if none
};

struct DatabaseSchema {
  std::vector<SchemaEntry> entries;  // in schema-table order
  std::vector<MissingPage> missing;  // schema pages the snapshot lacks
  std::vector<TreeFinding> findings;
  // The pages its rows were read from (b-tree and overflow pages), sorted:
  // a state that writes none of them has the same schema.
  std::vector<uint32_t> pages;
};

// Reads every row of the schema table; what a missing page hides is
// skipped and noted. False when memory ran out (reported).
bool read_schema(const Snapshot& snapshot, DatabaseSchema& out);

const char* object_kind_name(ObjectKind kind);

// What the entry's b-tree holds: rows for a rowid table, entries for an
// index or a WITHOUT ROWID table, `any` where the text was not readable.
TreeKind entry_tree_kind(const SchemaEntry& entry);

// Whether the entry has a b-tree: a table or index with a root page.
bool entry_has_tree(const SchemaEntry& entry);

// One root per entry, page 0 for entries without a b-tree.
std::vector<WalkRoot> walk_roots(const DatabaseSchema& schema);

// The entry named `name`: the exact name, else the one name equal to it
// with ASCII letters compared without case; -1 if none or several.
int find_entry(const DatabaseSchema& schema, std::string_view name);

}  // namespace walscope
