// tables: pages, entries, payload and unused bytes of each tree, then the
// file's pages by use, as text, JSON Lines or CSV.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "decode/schema/database_schema.h"
#include "decode/schema/table_row.h"
#include "decode/state/end_state.h"
#include "decode/tree/btree_walk.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"
#include "report/csv.h"
#include "report/table_report.h"
#include "report/table_word.h"
#include "report/text_table.h"
#include "report/value_text.h"

namespace walscope {
namespace {

// ---- tables

struct StatsLine {
  // Both pointers are borrowed, this one from the schema's entries and the next from the walk's
  // stats, so neither vector may change while lines are in use.
  const SchemaEntry* entry;  // null for the schema table
  const TreeStats* stats;
};

// The null test must come first, as the schema table has no entry to ask. Whatever is not an index
// counts as "table"; report_tables has already dropped the entries without a tree.
const char* stats_kind(const StatsLine& l) {
  if (!l.entry) return "schema";
  return l.entry->kind == ObjectKind::index ? "index" : "table";
}

// A tree with 10 leaf, 1 interior and 2 overflow pages counts as 13.
int64_t total_pages(const TreeStats& s) {
  return s.leaf_pages + s.interior_pages + s.overflow_pages;
}

using JTree = JsonOf<StatsLine>;
// The name getter dereferences l.entry, so it depends on the or_null test beside it; the schema
// table's line has a null name and is told by its kind, "schema".
constexpr JTree::Field kTreeJsonFields[] = {
    or_null(JTree::string("name", [](auto& l) -> std::string_view { return l.entry->object.name; }),
            [](auto& l) { return l.entry != nullptr; }),
    JTree::string("kind", [](auto& l) -> std::string_view { return stats_kind(l); }),
    JTree::integer("pages", [](auto& l) -> int64_t { return total_pages(*l.stats); }),
    JTree::integer("leaf_pages", [](auto& l) -> int64_t { return l.stats->leaf_pages; }),
    JTree::integer("interior_pages", [](auto& l) -> int64_t { return l.stats->interior_pages; }),
    JTree::integer("overflow_pages", [](auto& l) -> int64_t { return l.stats->overflow_pages; }),
    JTree::integer("entries", [](auto& l) -> int64_t { return l.stats->entries; }),
    JTree::integer("payload_bytes", [](auto& l) -> int64_t { return l.stats->payload_bytes; }),
    JTree::integer("unused_bytes", [](auto& l) -> int64_t { return l.stats->unused_bytes; }),
};
constexpr JsonObject<StatsLine> kTreeJson{"table_stats", kTreeJsonFields};

using JFile = JsonOf<FileStats>;
// Here "pages" is the size of the whole file, whereas in the tree lines it is the pages of one
// tree.
constexpr JFile::Field kFileJsonFields[] = {
    JFile::integer<&FileStats::pages>("pages"),
    JFile::integer<&FileStats::in_use>("in_use"),
    JFile::integer<&FileStats::freelist>("freelist"),
    JFile::integer<&FileStats::pointer_map>("pointer_map"),
    JFile::integer<&FileStats::lock_byte>("lock_byte"),
    JFile::integer<&FileStats::unreachable>("unreachable"),
    JFile::integer<&FileStats::missing>("missing"),
};
constexpr JsonObject<FileStats> kFileJson{"file_stats", kFileJsonFields};

void print_stats_json(const StatsLine& l) {
  json_line<kTreeJson>(l);
}

void print_file_json(const FileStats& f) {
  json_line<kFileJson>(f);
}

// CSV column names, in the order in which stats_numbers returns its values. The two lists are
// matched by position only and must change together, along with the text header in
// print_tables_text.
constexpr const char* kStatsFields[] = {"pages",          "leaf_pages", "interior_pages",
                                        "overflow_pages", "entries",    "payload_bytes",
                                        "unused_bytes"};
// Matches file_numbers position by position. The file's page count is absent because the file's
// row puts it in the "pages" column of the list above.
constexpr const char* kFileFields[] = {"in_use",    "freelist",    "pointer_map",
                                       "lock_byte", "unreachable", "missing"};

// Seven numbers, the total first. The file's CSV row relies on that place, as it writes its own
// page count into the first of these columns.
std::vector<int64_t> stats_numbers(const TreeStats& s) {
  return {total_pages(s), s.leaf_pages,    s.interior_pages, s.overflow_pages,
          s.entries,      s.payload_bytes, s.unused_bytes};
}

// Leaves out f.pages, which both callers write themselves before these six.
std::vector<int64_t> file_numbers(const FileStats& f) {
  return {f.in_use, f.freelist, f.pointer_map, f.lock_byte, f.unreachable, f.missing};
}

// One header for both kinds of row: a table's columns are empty in the
// file's row, and the file's in a table's.
void print_tables_csv(const std::vector<StatsLine>& lines, const FileStats& f) {
  // Each row has 15 cells: name, kind, seven for a tree and six for the file. A tree's row fills
  // the first nine at most and leaves six empty; the file's row fills kind, pages and the last
  // six.
  CsvRow row;
  csv_text(row, "name");
  csv_text(row, "kind");
  for (const char* name : kStatsFields) csv_text(row, name);
  for (const char* name : kFileFields) csv_text(row, name);
  csv_end(row);
  for (const StatsLine& l : lines) {
    if (l.entry) {
      csv_text(row, l.entry->object.name);
    } else {
      // The schema table has no entry and so no name; its kind cell identifies it.
      csv_empty(row);
    }
    csv_text(row, stats_kind(l));
    for (int64_t n : stats_numbers(*l.stats)) csv_int(row, n);
    for (size_t i = 0; i < std::size(kFileFields); ++i) csv_empty(row);
    csv_end(row);
  }
  csv_empty(row);
  csv_text(row, "file");
  csv_int(row, f.pages);
  // Starts at 1 because the page count just written fills the first tree column, so six empty
  // cells follow it.
  for (size_t i = 1; i < std::size(kStatsFields); ++i) csv_empty(row);
  for (int64_t n : file_numbers(f)) csv_int(row, n);
  csv_end(row);
}

// Prints two tables, one line per tree and then one line for the file, because their columns have
// nothing in common to align.
void print_tables_text(const std::vector<StatsLine>& lines, const FileStats& f) {
  std::vector<std::vector<Column>> rows;
  rows.push_back({text_column("Name"),
                  text_column("Kind"),
                  {"Pages", true},
                  {"Leaf", true},
                  {"Interior", true},
                  {"Overflow", true},
                  {"Entries", true},
                  {"Payload", true},
                  {"Unused", true}});
  for (const StatsLine& l : lines) {
    // The parentheses mark "(schema)" as a label and not the name of an object.
    std::vector<Column> row{text_column(l.entry ? shown(l.entry->object.name) : "(schema)"),
                            text_column(stats_kind(l))};
    for (int64_t n : stats_numbers(*l.stats)) row.push_back(number_column(n));
    rows.push_back(row);
  }
  print_table(rows);
  // The widths are measured over the rows passed together, so the tree rows must go before the
  // file's table is built.
  rows.clear();
  rows.push_back({{"Pages", true},
                  {"In use", true},
                  {"Freelist", true},
                  {"Pointer map", true},
                  {"Lock byte", true},
                  {"Unreachable", true},
                  {"Missing", true}});
  // As in the CSV row, the page count comes first and file_numbers supplies the other six, in the
  // header's order.
  std::vector<Column> row{number_column(f.pages)};
  for (int64_t n : file_numbers(f)) row.push_back(number_column(n));
  rows.push_back(row);
  out_text("\n");
  print_table(rows);
}

// Collects a line for each tree before printing, so that the three formats share one selection and
// one order: the schema table first, then the entries as the schema lists them, then the file's
// totals.
void report_tables(Context& c) {
  // Declared ahead of the lines, which point into its stats and so need it alive until printing is
  // over.
  DatabaseWalk w;
  if (!walk_for_word(c, w)) return;
  // Slot 0 of the stats belongs to the schema table, which is why the entries below are shifted by
  // one.
  std::vector<StatsLine> lines{{nullptr, &w.stats[0]}};
  // The stats keep a slot for each entry, with or without a tree, so the index follows i and not
  // the number of lines so far. If entries 0 and 2 have trees and entry 1 has none, the lines use
  // slots 0, 1 and 3.
  for (size_t i = 0; i < c.schema.entries.size(); ++i) {
    if (entry_has_tree(c.schema.entries[i]))
      lines.push_back({&c.schema.entries[i], &w.stats[i + 1]});
  }
  switch (report_format(c.inputs.options)) {
    case ReportFormat::json:
      for (const StatsLine& l : lines) print_stats_json(l);
      print_file_json(w.file);
      break;
    case ReportFormat::csv:
      print_tables_csv(lines, w.file);
      break;
    case ReportFormat::text:
      print_tables_text(lines, w.file);
      break;
  }
}

}  // namespace

// Inside the lambda, the single Context argument selects the overload that prints; this one only
// sets up the run.
Outcome report_tables(Inputs& inputs, const char* program) {
  return run_table_word(inputs, program, "tables", [](Context& c) { report_tables(c); });
}

}  // namespace walscope
