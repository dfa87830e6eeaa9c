/*
 * Reads the schema table of a snapshot into entries and answers questions about them. read_schema
 * steps a cursor over the b-tree at page 1, turns each usable row into an entry with its CREATE
 * text parsed, and collects missing pages, findings and the pages read along the way. Indexes are
 * tied to their tables after the last row, when all entries are in place. walk_roots,
 * entry_tree_kind and entry_has_tree then tell a page walk where trees start and what they hold,
 * and find_entry looks an object up by name.
 */
#include "decode/schema/database_schema.h"

#include <algorithm>
#include <cstdint>

#include "decode/tree/cursor.h"

namespace walscope {
namespace {

ObjectKind kind_of(const std::string& type) {
  if (type == "table") return ObjectKind::table;
  if (type == "index") return ObjectKind::index;
  if (type == "view") return ObjectKind::view;
  if (type == "trigger") return ObjectKind::trigger;
  return ObjectKind::other;
}

void parse_entry(SchemaEntry& entry) {
  entry.kind = kind_of(entry.object.type);
  // Without SQL there is nothing to parse, so the entry keeps its default definition, as an index
  // made for a constraint does.
  if (entry.kind == ObjectKind::table && !entry.object.sql_null)
    entry.table = parse_create_table(entry.object.sql);
  if (entry.kind == ObjectKind::index && !entry.object.sql_null)
    entry.index = parse_create_index(entry.object.sql);
}

// Each index's table: the table entry its tbl_name names.
void link_indexes(DatabaseSchema& schema) {
  for (SchemaEntry& entry : schema.entries) {
    if (entry.kind != ObjectKind::index) continue;
    for (size_t i = 0; i < schema.entries.size(); ++i) {
      const SchemaEntry& t = schema.entries[i];
      if (t.kind == ObjectKind::table && same_name(t.object.name, entry.object.table)) {
        // A position in entries, not a pointer: entries must not be removed or reordered once
        // linked. An index whose table was not read keeps -1.
        entry.table_entry = static_cast<int>(i);
        break;
      }
    }
  }
}

// The path to the entry and its overflow chain.
void note_entry_pages(const BtreeCursor& cursor, std::vector<uint32_t>& pages) {
  // depth is the index of the deepest level in use, hence the inclusive bound; levels may hold
  // more than that.
  for (size_t i = 0; i <= cursor.depth && i < cursor.levels.size(); ++i) {
    uint32_t page = cursor.levels[i].page;
    // Drops immediate repeats to keep the list short; read_schema removes the rest, since
    // neighbouring rows share the same upper pages.
    if (pages.empty() || pages.back() != page) pages.push_back(page);
  }
  for (const OverflowPage& o : cursor.payload.chain) pages.push_back(o.page);
}

// A schema row damage cut short is damage to the schema; the object is kept
// when its kind and name were read (its text may still parse), else it is
// unknown and left out. True when kept.
bool note_cut_short(const BtreeCursor& cursor, const SchemaObject& object, DatabaseSchema& out) {
  // Both kind and name are needed: a row with type "table" and an empty name counts as unknown.
  bool kept = kind_of(object.type) != ObjectKind::other && !object.name.empty();
  TreeFinding f = make_finding(
      FindingKind::damaged_record, cursor.entry_page, 0,
      "rowid " + std::to_string(cursor.rowid) + ": the schema row's values are cut short; " +
          (kept ? "the object is read as far as they go" : "the object it holds is unknown"));
  // A kept object counts no unread cell, a lost one counts one.
  f.unread_cells = kept ? 0 : 1;
  out.findings.push_back(std::move(f));
  return kept;
}

}  // namespace

bool read_schema(const Snapshot& snapshot, DatabaseSchema& out) {
  // Clears what an earlier read left, so the same object can be filled again.
  out = DatabaseSchema();
  BtreeCursor cursor;
  cursor_open(cursor, snapshot, 1, TreeKind::table);
  for (;;) {
    CursorStep step = cursor_step(cursor);
    if (step == CursorStep::end) break;
    // Stops at once, leaving out partly filled: indexes are not linked and pages not sorted.
    if (step == CursorStep::failed) return false;
    if (step == CursorStep::missing) {
      // Neither a missing page nor a finding ends the walk; the next step goes on with what can
      // still be read.
      out.missing.push_back(cursor.missing);
    } else if (step == CursorStep::finding) {
      out.findings.push_back(cursor.finding);
    } else {
      // A row whose overflow chain breaks off is noted here and still decoded below from the
      // values at hand.
      if (cursor.overflow_missing != 0)
        out.missing.push_back({cursor.overflow_missing, cursor.entry_page});
      SchemaObject object = schema_object_from_record(cursor.values, snapshot.encoding);
      // note_cut_short is called for its finding as well as its answer, so a row that is kept is
      // reported too.
      if (entry_cut_short(cursor) && !note_cut_short(cursor, object, out)) continue;
      out.entries.emplace_back();
      out.entries.back().object = std::move(object);
      out.entries.back().rowid = cursor.rowid;
      parse_entry(out.entries.back());
      note_entry_pages(cursor, out.pages);
    }
  }
  link_indexes(out);
  std::sort(out.pages.begin(), out.pages.end());
  // unique drops neighbours alone, so the sort has to come first.
  out.pages.erase(std::unique(out.pages.begin(), out.pages.end()), out.pages.end());
  return true;
}

const char* object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::table:
      return "table";
    case ObjectKind::index:
      return "index";
    case ObjectKind::view:
      return "view";
    case ObjectKind::trigger:
      return "trigger";
    case ObjectKind::other:
      break;
  }
  return "other";
}

TreeKind entry_tree_kind(const SchemaEntry& entry) {
  // Tested before the parsed flag, because an index entry never has its table definition filled
  // in.
  if (entry.kind == ObjectKind::index) return TreeKind::index;
  if (!entry.table.parsed) return TreeKind::any;
  // A WITHOUT ROWID table keeps its rows in an index b-tree, keyed by the primary key.
  return entry.table.without_rowid ? TreeKind::index : TreeKind::table;
}

bool entry_has_tree(const SchemaEntry& entry) {
  bool kind = entry.kind == ObjectKind::table || entry.kind == ObjectKind::index;
  // Virtual tables have root page 0 and so no tree. The upper bound makes the 32-bit cast in
  // walk_roots lossless.
  return kind && entry.object.root_page > 0 && entry.object.root_page <= UINT32_MAX;
}

std::vector<WalkRoot> walk_roots(const DatabaseSchema& schema) {
  std::vector<WalkRoot> roots;
  for (const SchemaEntry& entry : schema.entries) {
    WalkRoot root;
    if (entry_has_tree(entry)) {
      root.page = static_cast<uint32_t>(entry.object.root_page);
      root.kind = entry_tree_kind(entry);
    }
    // Pushed for entries without a tree too, so that roots[i] belongs to entries[i].
    roots.push_back(root);
  }
  return roots;
}

int find_entry(const DatabaseSchema& schema, std::string_view name) {
  for (size_t i = 0; i < schema.entries.size(); ++i) {
    // An exact match wins over any other spelling, so it gets a full pass of its own first.
    if (schema.entries[i].object.name == name) return static_cast<int>(i);
  }
  int found = -1;
  for (size_t i = 0; i < schema.entries.size(); ++i) {
    if (!same_name(schema.entries[i].object.name, name)) continue;
    // A second match makes the name ambiguous: with "Log" and "LOG" present, "log" gives -1 while
    // "LOG" was found above.
    if (found >= 0) return -1;
    found = static_cast<int>(i);
  }
  return found;
}

}  // namespace walscope
