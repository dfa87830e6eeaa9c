/*
 * Decides which schema stands for each side of a transaction and reports how the two differ.
 * choose_schemas comes first: it fills old_schema and new_schema in the Comparison from the two
 * slots in run.schemas, reading a slot again only where the kept one won't do. compare_schemas and
 * the entry lookups then work on those pointers. When both sides point at the same slot, the
 * schema is unchanged, and compare_schemas relies on that to return at once.
 */
#include <algorithm>
#include <utility>

#include "analysis/history/changes_internal.h"
#include "analysis/history/tree_entries.h"
#include "decode/schema/schema_diff.h"

namespace walscope::changes_internal {

bool read_known_schema(const Snapshot& state, KnownSchema& out) {
  // Cleared before the read, so a slot whose read fails is not taken later for the schema of a
  // commit.
  out.commit = -1;
  if (!read_schema(state, out.schema)) return false;
  out.by_rowid.clear();
  out.by_root.clear();
  for (size_t i = 0; i < out.schema.entries.size(); ++i) {
    const SchemaEntry& e = out.schema.entries[i];
    // The maps hold positions in entries, not pointers; the lookups below turn them into pointers,
    // which hold only until this slot is read again.
    out.by_rowid.emplace(e.rowid, i);
    if (entry_has_tree(e)) out.by_root.emplace(static_cast<uint32_t>(e.object.root_page), i);
  }
  return true;
}

const SchemaEntry* entry_by_root(const KnownSchema* known, uint32_t root) {
  auto at = known->by_root.find(root);
  return at == known->by_root.end() ? nullptr : &known->schema.entries[at->second];
}

const SchemaEntry* entry_by_rowid(const KnownSchema* known, int64_t rowid) {
  auto at = known->by_rowid.find(rowid);
  return at == known->by_rowid.end() ? nullptr : &known->schema.entries[at->second];
}

// The rowid finds the candidate and continues_object confirms it. A rowid now used by a different
// object gives null, so compare_schemas sees one object removed and another added, not an update.
const SchemaEntry* earlier_entry(const Comparison& c, const SchemaEntry& after) {
  const SchemaEntry* before = entry_by_rowid(c.old_schema, after.rowid);
  return before && continues_object(*before, after) ? before : nullptr;
}

const SchemaEntry* later_entry(const Comparison& c, const SchemaEntry& before) {
  const SchemaEntry* after = entry_by_rowid(c.new_schema, before.rowid);
  return after && continues_object(before, *after) ? after : nullptr;
}

namespace {

// At least one side must be non-null. Name and kind come from the later side if there is one, so a
// renamed object appears under its new name, with the former one in old_name.
SchemaChange schema_change(const SchemaEntry* before, const SchemaEntry* after) {
  SchemaChange change;
  const SchemaEntry& e = after ? *after : *before;
  change.kind = e.object.type;
  change.name = e.object.name;
  change.op = !before ? ChangeOp::insert : !after ? ChangeOp::remove : ChangeOp::update;
  if (before && after && before->object.name != after->object.name)
    change.old_name = before->object.name;
  // A null SQL leaves has_old_sql unset, which keeps it distinct from an empty text.
  if (before && !before->object.sql_null) {
    change.has_old_sql = true;
    change.old_sql = before->object.sql;
  }
  if (after && !after->object.sql_null) {
    change.has_new_sql = true;
    change.new_sql = after->object.sql;
  }
  if (before && after && before->kind == ObjectKind::table && after->kind == ObjectKind::table) {
    ColumnDiff diff = diff_columns(before->table, after->table);
    change.has_columns = diff.known;
    change.added_columns = std::move(diff.added);
    change.dropped_columns = std::move(diff.dropped);
    change.renamed_columns = std::move(diff.renamed);
  }
  return change;
}

bool schema_wanted(const Run& run, const SchemaEntry* e) {
  if (run.options->by_schema_rowid) return false;
  const char* table = run.options->table;
  // A null entry passes, so for an added object the after side alone decides.
  return !e || !table || same_name(e->object.name, table) || same_name(e->object.table, table);
}

// The pages must be in ascending order for the binary search.
bool writes_any(const Written& w, const std::vector<uint32_t>& sorted_pages) {
  for (uint32_t page : w.pages) {
    if (std::binary_search(sorted_pages.begin(), sorted_pages.end(), page)) return true;
  }
  return false;
}

bool same_objects(const DatabaseSchema& a, const DatabaseSchema& b) {
  // Only b is tested for being whole here; the caller has already tested a.
  if (a.entries.size() != b.entries.size() || !schema_whole(b)) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const SchemaEntry& x = a.entries[i];
    const SchemaEntry& y = b.entries[i];
    if (x.rowid != y.rowid || x.object.type != y.object.type || x.object.name != y.object.name ||
        x.object.table != y.object.table || x.object.root_page != y.object.root_page ||
        x.object.sql != y.object.sql || x.object.sql_null != y.object.sql_null)
      return false;
  }
  return true;
}
}  // namespace

void compare_schemas(Run& run, const Comparison& c) {
  if (c.old_schema == c.new_schema) return;
  bool old_known = schema_whole(c.old_schema->schema) && !c.old_size_unknown;
  bool new_known = schema_whole(c.new_schema->schema);
  for (const SchemaEntry& after : c.new_schema->schema.entries) {
    const SchemaEntry* before = earlier_entry(c, after);
    // With an old schema not read whole, an entry without a predecessor may merely have been
    // unreadable before, so it is not reported as added.
    if (!before && !old_known) continue;
    // The root page is left out: an object that only moved to another root is no schema change.
    if (before && before->object.type == after.object.type &&
        before->object.name == after.object.name && before->object.table == after.object.table &&
        before->object.sql == after.object.sql && before->object.sql_null == after.object.sql_null)
      continue;
    if (schema_wanted(run, before) && schema_wanted(run, &after))
      run.sink->schema(c.range, schema_change(before, &after));
  }
  // Likewise, an entry absent from a partly read new schema is no proof of removal.
  if (!new_known) return;
  for (const SchemaEntry& before : c.old_schema->schema.entries) {
    if (!later_entry(c, before) && schema_wanted(run, &before))
      run.sink->schema(c.range, schema_change(&before, nullptr));
  }
}

// Appends to out; state is the word put before "the transaction", so "before" ends the detail with
// "in the state before the transaction".
void note_schema_damage(const DatabaseSchema& schema, const char* state,
                        std::vector<UnreadablePage>& out) {
  for (const TreeFinding& f : schema.findings) {
    UnreadablePage u;
    u.page = f.page;
    u.schema_table = true;
    u.detail = std::string(finding_kind_name(f.kind)) + ": " + f.detail + ", in the state " +
               state + " the transaction";
    out.push_back(std::move(u));
  }
}

// The schema of each side: the one the last applied state left, while no
// page is hidden and the transaction writes no page of the schema table (nor
// page 1), else read again. Reuse needs a schema read whole.
bool choose_schemas(Run& run, Comparison& c) {
  bool hiding = !c.unknown.empty() || c.old_state->hide_database_file || c.old_size_unknown;
  KnownSchema& last = run.schemas[run.last_schema];
  KnownSchema& other = run.schemas[1 - run.last_schema];
  // A commit of -1 marks a slot that must be read again.
  bool reuse_old = !hiding && last.commit >= 0 && last.commit == c.old_state->commit;
  if (!reuse_old && !read_known_schema(*c.old_state, last)) return false;
  c.old_schema = &last;
  bool same = !hiding && schema_whole(last.schema) && !contains(c.written.pages, 1) &&
              !writes_any(c.written, last.schema.pages);
  if (same) {
    c.new_schema = &last;
  } else {
    // Read into the other slot, as last still holds the old side for comparison.
    if (!read_known_schema(*c.new_state, other)) return false;
    c.new_schema = &other;
    // Page 1 is written for its header alone too: a schema read again
    // that says the same is the same, kept with its new pages.
    if (!hiding && schema_whole(last.schema) && same_objects(last.schema, other.schema)) {
      // Pointing both sides at last tells later steps that nothing changed, while the swap gives
      // it the page list that the next writes_any check needs.
      last.schema.pages.swap(other.schema.pages);
      c.new_schema = &last;
      same = true;
    }
  }
  // Uncommitted changes don't become the next starting point, so last_schema does not move on to
  // their schema.
  if (c.range.uncommitted) return true;
  // What the next transaction starts from.
  if (!same) run.last_schema = 1 - run.last_schema;
  bool reusable = !hiding && !c.new_state->hide_database_file &&
                  schema_whole(run.schemas[run.last_schema].schema);
  // If slot 0 was last and the schema changed, slot 1 is now last and carries this commit frame;
  // the next call reuses it if its old state has the same commit.
  run.schemas[run.last_schema].commit = reusable ? c.range.commit_frame : -1;
  return true;
}

}  // namespace walscope::changes_internal
