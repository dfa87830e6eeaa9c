/*
 * Runs the whole check over one snapshot in a fixed order: the page walk first, since later steps
 * read its page roles, owners and missing pages, then the schema texts, the index plans, the
 * trees, the comparison of rows with index entries, and page usage. The steps share one Run, whose
 * sink counts each finding and holds it until finish sorts them into the result. Reading a table's
 * tree feeds its plans' from_rows and reading an index's tree feeds from_entries, so the two are
 * compared only after the last tree. A step that returns false ends the run, and out.findings then
 * stays empty.
 */
#include "analysis/integrity/integrity.h"

#include <algorithm>

#include "analysis/integrity/index.h"
#include "analysis/integrity/tree.h"
#include "analysis/integrity/usage.h"
#include "decode/schema/sql_tokens.h"
#include "decode/tree/btree_walk.h"

namespace walscope {
namespace {

// Findings kept to be put in order: a database damaged throughout (a root
// pointer lost orphans every page below it) is counted, not held whole.
constexpr size_t kMostFindings = 20000;

// The state the steps share. check_integrity fills it by position, so a field added in the middle
// shifts the initializers after it. The sink's closure refers to the Run itself, so a Run must not
// be copied or moved once the sink is set.
struct Run {
  const Snapshot& snapshot;
  const DatabaseSchema& schema;
  IntegrityResult& out;
  std::vector<IntegrityFinding> page_findings;
  std::vector<IntegrityFinding> row_findings;
  IntegritySink sink;
  DatabaseWalk walk;
  std::vector<IndexPlan> plans;
  std::vector<uint8_t> incomplete;  // per schema entry: its tree's entries are not all known
  std::vector<RowValue> row;
  std::vector<std::string> owners;  // the walk's owners' names
};

// One finding per page number. The schema's list comes before the walk's, so a page in both is
// reported with the parent the schema's list gives; parent 0 means no page is known to name it.
void note_missing(Run& r) {
  std::vector<MissingPage> all = r.schema.missing;
  all.insert(all.end(), r.walk.missing.begin(), r.walk.missing.end());
  std::vector<uint32_t> said;
  for (const MissingPage& m : all) {
    if (std::find(said.begin(), said.end(), m.page) != said.end()) continue;
    said.push_back(m.page);
    std::string from = m.parent != 0 ? " (named by page " + std::to_string(m.parent) + ")" : "";
    r.sink(page_finding(IntegrityKind::missing_page, m.page, -1,
                        "the snapshot has no bytes for page " + std::to_string(m.page) + from +
                            ": the checks that need it are skipped"));
  }
}

// Says each kind of unchecked part once, however many tables have it. Tables that did not parse
// are passed over, as the flags read here come from the parsed text.
void note_unchecked_parts(Run& r) {
  bool check = false, virtual_column = false;
  for (const SchemaEntry& e : r.schema.entries) {
    if (e.kind != ObjectKind::table || !e.table.parsed) continue;
    check |= e.table.has_check;
    for (const ColumnDef& c : e.table.columns) virtual_column |= c.is_virtual;
  }
  if (virtual_column)
    r.out.notes.push_back(
        "virtual generated columns are not stored: their NOT NULL and the indexes on them are "
        "not checked");
  if (check) r.out.notes.push_back("CHECK constraints are not evaluated");
}

// The pointer leads into r.plans and is kept by the entry callback in tree_check, so the vector
// must not grow while trees are being read. Null means the index has no plan, and its entries are
// then not collected.
IndexPlan* plan_of(Run& r, size_t entry) {
  for (IndexPlan& p : r.plans) {
    if (p.entry == static_cast<int>(entry)) return &p;
  }
  return nullptr;
}

// The schema entry decides when it can. Only for TreeKind::any is the answer taken from the role
// the walk gave the root page, which is why the walk must come first; a root with any role but a
// table page's counts as not a rowid tree.
bool rowid_tree(const Run& r, const SchemaEntry& e) {
  TreeKind kind = entry_tree_kind(e);
  if (kind != TreeKind::any) return kind == TreeKind::table;
  PageRole role = walk_page_role(r.walk, static_cast<uint32_t>(e.object.root_page));
  return role == PageRole::table_leaf || role == PageRole::table_interior;
}

void set_order(TreeCheck& check, const TreeOrder& order) {
  check.order = order.order;
  check.order_count = order.count;
  check.unique_count = order.unique;
  check.order_checked = order.checked;
}

// What the tree of entry `i` is checked for, and where its entries go.
TreeCheck tree_check(Run& r, size_t i) {
  const SchemaEntry& e = r.schema.entries[i];
  TreeCheck check;
  check.root = static_cast<uint32_t>(e.object.root_page);
  check.owner = root_owner(i);
  check.name = e.object.name;
  check.owners = &r.owners;
  check.table = rowid_tree(r, e);
  // Off unless set_order turns it on below: a rowid table, or an index without a plan, has no
  // column order to compare by.
  check.order_checked = false;
  // Makes a uniqueness finding a row finding, placed under its table. For index entry 5 on table
  // entry 2 it sets table_order 2 and index_order 5; for table entry 2 itself it sets 2 and -1. An
  // index whose table is unknown keeps table_order -1 and an empty table name.
  check.on_unique = [&r, &e, i](IntegrityFinding&& f) {
    int table = e.kind == ObjectKind::index ? e.table_entry : static_cast<int>(i);
    f.row = true;
    f.table_order = table;
    f.index_order = e.kind == ObjectKind::index ? static_cast<int>(i) : -1;
    f.table = table >= 0 ? r.schema.entries[static_cast<size_t>(table)].object.name : "";
    if (e.kind == ObjectKind::index) f.index = e.object.name;
    r.sink(std::move(f));
  };
  TextEncoding encoding = r.snapshot.encoding;
  if (e.kind == ObjectKind::table && e.table.parsed) {
    // The key order is given only when the root really holds a key tree; on a rowid tree the
    // entries are not laid out by that key.
    if (e.table.without_rowid && !check.table)
      set_order(check, key_tree_order(e.table, r.snapshot.header.schema_format));
    // One pass over the table serves all of its indexes: take_row checks the row's columns and
    // adds its entry to each of the table's plans. r.row is handed over for every row, so nothing
    // may rely on it between rows.
    check.on_entry = [&r, &e, i, encoding](uint32_t page, int cell, int64_t rowid,
                                           const std::vector<RecordValue>& values) {
      RowPlace place{page, cell, rowid};
      take_row(e.table, static_cast<int>(i), values, place, encoding, r.plans, r.row, r.sink);
    };
  } else if (IndexPlan* plan = plan_of(r, i)) {
    set_order(check, index_tree_order(*plan));
    check.on_entry = [plan, encoding](uint32_t, int, int64_t,
                                      const std::vector<RecordValue>& values) {
      take_index_entry(values, encoding, *plan);
    };
  }
  return check;
}

// Reads the schema tree at page 1, then every entry's tree, all marking the same `seen` array of
// one byte per walk slot. Each tree's incomplete flag is stored by entry index for cross_check; an
// entry without a tree keeps 0.
bool check_trees(Run& r) {
  std::vector<uint8_t> seen(r.walk.slot_pages, 0);
  r.incomplete.assign(r.schema.entries.size(), 0);
  TreeCheck schema_tree;
  schema_tree.root = 1;
  schema_tree.owner = kSchemaOwner;
  schema_tree.name = "schema";
  schema_tree.owners = &r.owners;
  TreeOutcome outcome;
  if (!check_tree(r.snapshot, r.walk, seen, schema_tree, r.sink, outcome)) return false;
  for (size_t i = 0; i < r.schema.entries.size(); ++i) {
    if (!entry_has_tree(r.schema.entries[i])) continue;
    TreeCheck check = tree_check(r, i);
    if (!check_tree(r.snapshot, r.walk, seen, check, r.sink, outcome)) return false;
    r.incomplete[i] = outcome.incomplete;
  }
  return true;
}

// The sums do not depend on the order of reading, so rows taken in table order can be compared
// with entries taken in key order.
bool same_sums(const EntrySums& a, const EntrySums& b) {
  return a.count == b.count && a.sum == b.sum && a.mix == b.mix;
}

// An index whose entries are only counted holds one for each row.
void check_count(Run& r, const IndexPlan& plan) {
  const std::string& name = r.schema.entries[static_cast<size_t>(plan.entry)].object.name;
  const std::string& table = r.schema.entries[static_cast<size_t>(plan.table)].object.name;
  int64_t entries = plan.from_entries.count, rows = plan.from_rows.count;
  if (entries == rows) return;
  // With 10 rows, 9 entries give index_missing_entry and 11 give index_extra_entry. Only the
  // totals are known here, so the finding names no row.
  IntegrityFinding f = row_finding(
      entries < rows ? IntegrityKind::index_missing_entry : IntegrityKind::index_extra_entry, table,
      plan.table,
      "index " + name + " holds " + std::to_string(entries) + " entries for the " +
          std::to_string(rows) + " rows of " + table);
  f.index = name;
  f.index_order = plan.entry;
  r.sink(std::move(f));
}

// Tests what could make a comparison meaningless before comparing. A missing page on either side,
// or a row value that is not known, would make the sums differ with no fault in the index, so such
// a plan gets a note in place of findings. Only differing sums cost the second pass of
// name_differences, whose failure is the only way to return false.
bool cross_check(Run& r) {
  for (const IndexPlan& plan : r.plans) {
    if (!plan.cross_checked && !plan.counted_only) continue;
    const std::string& name = r.schema.entries[static_cast<size_t>(plan.entry)].object.name;
    if (r.incomplete[static_cast<size_t>(plan.entry)] ||
        r.incomplete[static_cast<size_t>(plan.table)]) {
      r.out.notes.push_back("index " + name +
                            " is not checked against its table: pages of theirs are missing");
      continue;
    }
    if (plan.rows_unknown) {
      r.out.notes.push_back("index " + name +
                            " is not checked against its table: a column's default is not known");
      continue;
    }
    if (plan.counted_only) {
      check_count(r, plan);
      continue;
    }
    if (same_sums(plan.from_rows, plan.from_entries)) continue;
    if (!name_differences(r.snapshot, r.schema, plan, r.sink)) return false;
  }
  return true;
}

// A finding about the page as a whole has cell -1 and so comes before those of its cells; page 0,
// no page, comes first of all.
bool page_order(const IntegrityFinding& a, const IntegrityFinding& b) {
  return a.page != b.page ? a.page < b.page : a.cell < b.cell;
}

// The table's own rows have index_order -1 and so precede its indexes. Findings of the same table
// and index compare equal and are left to the stable sort, which keeps them as found.
bool row_order(const IntegrityFinding& a, const IntegrityFinding& b) {
  return a.table_order != b.table_order ? a.table_order < b.table_order
                                        : a.index_order < b.index_order;
}

// Every finding is counted; only so many are held.
void keep(Run& r, IntegrityFinding&& f) {
  // Counted before the limit is tested, so `problems` stays exact when findings are dropped. The
  // limit covers both lists together: with 20000 held, the next finding raises `unlisted` and is
  // not stored, whichever list it belongs to.
  r.out.problems += f.kind != IntegrityKind::missing_page;
  if (r.page_findings.size() + r.row_findings.size() >= kMostFindings) {
    ++r.out.unlisted;
    return;
  }
  (f.row ? r.row_findings : r.page_findings).push_back(std::move(f));
}

// The page walk. Its findings name the page's first user, known only once
// the walk is done: they are taken afterwards, and kept in `findings`.
bool walk(Run& r, std::vector<TreeFinding>& findings) {
  FindingSink sink = [&findings](const TreeFinding& f) { findings.push_back(f); };
  if (!walk_database(r.snapshot, walk_roots(r.schema), sink, r.walk)) return false;
  // The names must be in place before the loop below, which hands them to take_walk_finding for
  // each finding.
  r.owners = walk_owner_names(r.schema);
  for (const TreeFinding& f : findings) take_walk_finding(f, r.walk, r.owners, r.sink);
  return true;
}

// Pages the walk reached and refused for their kind, in order.
std::vector<uint32_t> refused_pages(const std::vector<TreeFinding>& findings) {
  std::vector<uint32_t> refused;
  for (const TreeFinding& f : findings) {
    if (f.kind == FindingKind::wrong_kind) refused.push_back(f.page);
  }
  std::sort(refused.begin(), refused.end());
  return refused;
}

// A table or index whose text does not parse, or names another object: the
// engine cannot load such a schema and calls the database damaged.
void check_schema_text(const DatabaseSchema& schema, const IntegritySink& sink) {
  for (const SchemaEntry& e : schema.entries) {
    // An entry without SQL has no text to judge, as with the indexes the engine makes for
    // constraints.
    if (e.object.sql_null || !e.object.well_formed) continue;
    bool table = e.kind == ObjectKind::table;
    if (!table && e.kind != ObjectKind::index) continue;
    if (table && e.table.is_virtual) continue;
    bool parsed = table ? e.table.parsed : e.index.parsed;
    const std::string& named = table ? e.table.name : e.index.name;
    std::string what = e.object.type + " " + e.object.name;
    std::string problem;
    // The name is compared only when the text parsed, since otherwise there is no reliable name to
    // compare. At most one problem is said per entry.
    if (!parsed) {
      problem = "the text of " + what + " does not parse";
    } else if (!same_name(named, e.object.name)) {
      problem = "the text of " + what;
      problem += " creates ";
      problem += named;
    }
    if (problem.empty()) continue;
    // Put on page 1, the root of the schema tree, with no cell: the page that holds the entry's
    // row is not looked up.
    IntegrityFinding f = page_finding(IntegrityKind::schema_malformed, 1, -1, std::move(problem));
    f.tree = "schema";
    sink(std::move(f));
  }
}

// Page findings go first, then row findings, each list sorted by its own order. It must run after
// the last step that can report, because the note on unlisted findings quotes the final count.
void finish(Run& r) {
  std::stable_sort(r.page_findings.begin(), r.page_findings.end(), page_order);
  std::stable_sort(r.row_findings.begin(), r.row_findings.end(), row_order);
  IntegrityResult& out = r.out;
  out.findings = std::move(r.page_findings);
  for (IntegrityFinding& f : r.row_findings) out.findings.push_back(std::move(f));
  out.missing = r.walk.file.missing;
  if (out.unlisted > 0)
    out.notes.push_back(std::to_string(out.unlisted) + " more findings are counted but not listed");
}

}  // namespace

// The names are found by position, so they must follow the order of IntegrityKind: key_order is
// value 10 and gives the eleventh name. A kind added to the enum needs its name at the same place;
// a value past the end gives "unknown".
const char* integrity_kind_name(IntegrityKind kind) {
  static constexpr const char* kNames[] = {
      "unused-page",      "page-used-twice",   "page-out-of-range",   "missing-page",
      "wrong-page-kind",  "depth-differs",     "cell-out-of-page",    "cell-overlap",
      "freeblock-chain",  "fragment-count",    "key-order",           "record-malformed",
      "overflow-length",  "overflow-loop",     "freelist-count",      "freelist-trunk",
      "pointer-map",      "header-page-count", "index-missing-entry", "index-extra-entry",
      "not-unique",       "not-null",          "strict-type",         "largest-root-page",
      "schema-malformed",
  };
  auto i = static_cast<size_t>(kind);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "unknown";
}

bool check_integrity(const Snapshot& snapshot, const DatabaseSchema& schema, IntegrityResult& out) {
  // Clears whatever an earlier check left in `out`, so counts and notes start from nothing.
  out = IntegrityResult();
  out.pages = snapshot.db_pages;
  out.commit_frame = snapshot.commit;
  Run r{snapshot, schema, out, {}, {}, {}, {}, {}, {}, {}, {}};
  r.sink = [&r](IntegrityFinding&& f) { keep(r, std::move(f)); };
  std::vector<TreeFinding> walk_findings;
  if (!walk(r, walk_findings)) return false;
  check_schema_text(schema, r.sink);
  note_missing(r);
  r.plans = plan_indexes(schema, snapshot.header.schema_format, out.notes);
  note_unchecked_parts(r);
  if (!check_trees(r) || !cross_check(r)) return false;
  // Takes the pages the walk refused, so it needs the walk's own findings as well as its page
  // roles.
  if (!check_page_usage(snapshot, schema, r.walk, refused_pages(walk_findings), r.sink))
    return false;
  finish(r);
  return true;
}

}  // namespace walscope
