// rows=NAME: a table's rows (an index's entries) in b-tree order, as text,
// JSON Lines or CSV.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/integrity/record.h"
#include "decode/schema/database_schema.h"
#include "decode/schema/table_row.h"
#include "decode/state/end_state.h"
#include "decode/tree/btree_walk.h"
#include "decode/tree/cursor.h"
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

// ---- rows

struct RowPrinter {
  ReportFormat format = ReportFormat::text;
  TextEncoding encoding = TextEncoding::utf8;
  bool rowid = false;  // a rowid table: each row has one
  bool keyed = false;  // a WITHOUT ROWID table: the key goes with each row
  // CSV: a rowid table without a rowid alias has a first column `rowid`, so
  // that its rows join with the changes and carving CSVs by it.
  bool csv_rowid = false;
  std::string json_table;  // the table's name as a JSON string
  std::vector<std::string> names;
  // Filled by print_rows_header for text only, in bytes of the name as displayed.
  std::vector<size_t> widths;  // text: each column's header width
  // The header waits for the first entry, because its shape and names depend on the cursor's tree
  // kind and on how many values the record has.
  bool header_done = false;
};

// Sets the flag before the early returns, so JSON, which prints no header, counts as done too.
// Text shows a rowid column for any rowid table, CSV only when csv_rowid is set.
void print_rows_header(RowPrinter& p) {
  p.header_done = true;
  if (p.format == ReportFormat::json) return;
  if (p.format == ReportFormat::csv) {
    CsvRow row;
    if (p.csv_rowid) csv_text(row, "rowid");
    for (const std::string& name : p.names) csv_text(row, name);
    csv_end(row);
    return;
  }
  std::string line;
  if (p.rowid) line += "rowid";
  for (size_t i = 0; i < p.names.size(); ++i) {
    // The same two-space gap that print_row_text puts between values.
    if (p.rowid || i > 0) line += "  ";
    std::string name = shown(p.names[i]);
    p.widths.push_back(name.size());
    line += name;
  }
  out_text(line + "\n");
}

// Borrows the printer and both lists for the length of one json_line call.
struct RowLine {
  const RowPrinter& printer;
  int64_t rowid;
  const std::vector<RowValue>& key;
  const std::vector<RowValue>& values;
};
using JRow = JsonOf<RowLine>;
// `table` is written raw because json_table was turned into a JSON string once, before the walk;
// escaping it again would spoil it. rowid is null where the tree has none, and key is null except
// for WITHOUT ROWID tables.
constexpr JRow::Field kRowJsonFields[] = {
    JRow::raw("table", [](auto& l) -> std::string_view { return l.printer.json_table; }),
    or_null(JRow::integer<&RowLine::rowid>("rowid"), [](auto& l) { return l.printer.rowid; }),
    or_null(JRow::nested("key", [](JsonOut& out,
                                   auto& l) { json_put_values(out, l.key, l.printer.encoding); }),
            [](auto& l) { return l.printer.keyed; }),
    JRow::nested("values",
                 [](JsonOut& out, auto& l) { json_put_values(out, l.values, l.printer.encoding); }),
};
constexpr JsonObject<RowLine> kRowJson{"row", kRowJsonFields};

void print_row_json(const RowPrinter& p, int64_t rowid, const std::vector<RowValue>& key,
                    const std::vector<RowValue>& values) {
  json_line<kRowJson>(RowLine{p, rowid, key, values});
}

void print_row_text(const RowPrinter& p, int64_t rowid, const std::vector<RowValue>& values) {
  if (p.rowid) {
    // Width 5 is the length of the "rowid" heading. The longest int64 takes 20 characters, so 32
    // bytes are enough.
    char* start = out_reserve(32);
    out_commit(static_cast<size_t>(put_decimal(start, rowid, 5) - start));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (p.rowid || i > 0) out_text("  ");
    RecordValue v = record_view(values[i]);
    // The last value is not padded, which avoids trailing spaces, and neither is a value beyond
    // the header's columns, which a later record can have. With widths 4 and 6, a row of 7 and 8
    // pads the 7 to four characters and leaves the 8 as it is.
    size_t width = i < p.widths.size() && i + 1 < values.size() ? p.widths[i] : 0;
    // A value too large to build in the buffer is written out directly and gets no padding.
    if (!value_fits_in_place(v)) {
      print_value_literal(v, p.encoding);
      continue;
    }
    // The bound covers the longest form of the literal and `width` the padding, so neither step
    // can run past the reserved space.
    char* start = out_reserve(value_bound(v) + width);
    char* end = put_value_literal(start, v, p.encoding);
    while (static_cast<size_t>(end - start) < width) *end++ = ' ';
    out_commit(static_cast<size_t>(end - start));
  }
  out_text("\n");
}

void print_row_csv(const RowPrinter& p, int64_t rowid, const std::vector<RowValue>& values) {
  CsvRow row;
  // The same flag decides the header's first column, so the row and the header keep equal leading
  // columns.
  if (p.csv_rowid) csv_int(row, rowid);
  for (const RowValue& v : values) csv_value(row, record_view(v), p.encoding);
  csv_end(row);
}

// Lists the tables that have a b-tree, for the error message; views, triggers, indexes and virtual
// tables are left out.
std::string table_names(const DatabaseSchema& schema) {
  std::string out;
  for (const SchemaEntry& e : schema.entries) {
    if (e.kind != ObjectKind::table || !entry_has_tree(e)) continue;
    out += (out.empty() ? "" : ", ") + shown(e.object.name);
  }
  return out.empty() ? "none" : out;
}

// The entry rows= names, or -1 (said so).
int rows_entry(Context& c, const char* name) {
  int i = find_entry(c.schema, name);
  if (i >= 0 && entry_has_tree(c.schema.entries[static_cast<size_t>(i)])) return i;
  const char* what = "no table or index of that name";
  // The name was found but has no tree. Views and triggers are named as such, and what remains is
  // taken to be a virtual table.
  if (i >= 0) {
    ObjectKind kind = c.schema.entries[static_cast<size_t>(i)].kind;
    what = kind == ObjectKind::view      ? "a view has no rows"
           : kind == ObjectKind::trigger ? "a trigger has no rows"
                                         : "it has no b-tree of its own (a virtual table)";
  }
  err_format("%s: rows=%s: %s; the tables are: %s\n", c.program, name, what,
             table_names(c.schema).c_str());
  note_failure(c);
  return -1;
}

// `table` may point at this struct's own `none`, so a copy would still point into the original.
// The two lists are refilled for one entry after another.
struct RowSource {
  const SchemaEntry* entry = nullptr;
  const TableDef* table = nullptr;  // the table, or the indexed table (perhaps unparsed)
  TableDef none;
  std::vector<RowValue> values;
  std::vector<RowValue> key;
};

// For an index `key` stays empty. For a WITHOUT ROWID table row_key reads s.values, so build_row
// has to run first.
void build_entry(RowSource& s, const BtreeCursor& cursor, TextEncoding encoding) {
  if (s.entry->kind == ObjectKind::index) {
    build_index_entry(s.entry->index, *s.table, cursor.values, s.values);
    return;
  }
  build_row(*s.table, cursor.values, cursor.rowid, encoding, s.values);
  if (s.table->without_rowid) row_key(*s.table, s.values, s.key);
}

// value_count is that of the first entry, or 0 when there was none; the names then stay fixed for
// the whole output.
void set_names(RowPrinter& p, const RowSource& s, size_t value_count) {
  if (s.entry->kind == ObjectKind::index) {
    p.names = index_entry_names(s.entry->index, *s.table, value_count);
  } else {
    p.names = column_names(*s.table, value_count);
  }
}

// In CSV a rowid alias already shows the rowid: t(id INTEGER PRIMARY KEY, x) gets the columns
// id,x, while t(x) gets rowid,x.
void set_shape(RowPrinter& p, const RowSource& s, TreeKind kind) {
  p.rowid = kind == TreeKind::table;
  p.csv_rowid = p.rowid && s.entry->kind == ObjectKind::table && s.table->rowid_alias < 0;
}

void print_entry(RowPrinter& p, const RowSource& s, int64_t rowid) {
  if (p.format == ReportFormat::json) return print_row_json(p, rowid, s.key, s.values);
  if (p.format == ReportFormat::csv) return print_row_csv(p, rowid, s.values);
  print_row_text(p, rowid, s.values);
}

// What keeps an entry's values from being read whole, or empty: an overflow
// chain that ends early (a page the snapshot lacks, or a chain meeting an
// earlier one, is said apart) or a record that does not fit its payload.
// The entry is shown as far as it reads; the damage ends the word with 2.
std::string entry_damage(const BtreeCursor& cursor) {
  if (!entry_cut_short(cursor)) return {};
  // The broken chain is named first; record_problem is asked only about a payload that arrived
  // whole.
  if (!cursor.payload.complete)
    return "its overflow chain ends after " + std::to_string(cursor.payload.bytes.size()) +
           " payload bytes, before the payload does";
  return record_problem(cursor.payload.bytes);
}

void print_entry_damage(Context& c, const BtreeCursor& cursor) {
  std::string problem = entry_damage(cursor);
  if (problem.empty()) return;
  TreeFinding f;
  f.kind = FindingKind::damaged_record;
  f.page = cursor.entry_page;
  // Reads, for example, "rowid 7: its overflow chain ends after 120 payload bytes, before the
  // payload does; its values are not all read". Entries of other trees have no rowid to name.
  f.detail = (cursor.kind == TreeKind::table ? "rowid " + std::to_string(cursor.rowid)
                                             : std::string("an entry")) +
             ": " + problem + "; its values are not all read";
  print_finding(c, f);
}

void report_rows(Context& c, const char* name) {
  if (!open_view(c, true)) return;
  int i = rows_entry(c, name);
  if (i < 0) return;
  RowSource s;
  // The entry and table pointers lead into c.schema.entries, which must not change while the walk
  // runs.
  s.entry = &c.schema.entries[static_cast<size_t>(i)];
  s.table = &s.entry->table;
  // An index is read with the definition of its table. When no table entry is known, the empty
  // definition stands in, so s.table is never null.
  if (s.entry->kind == ObjectKind::index)
    s.table = s.entry->table_entry >= 0
                  ? &c.schema.entries[static_cast<size_t>(s.entry->table_entry)].table
                  : &s.none;
  BtreeCursor cursor;
  cursor_open(cursor, c.snapshot, static_cast<uint32_t>(s.entry->object.root_page),
              entry_tree_kind(*s.entry));
  RowPrinter p;
  p.format = report_format(c.inputs.options);
  p.encoding = c.snapshot.encoding;
  p.json_table = json_text(s.entry->object.name);
  for (;;) {
    // A missing page or a finding is reported and the walk goes on with what can still be reached;
    // only a failed step ends it as fatal.
    CursorStep step = cursor_step(cursor);
    if (step == CursorStep::end) break;
    if (step == CursorStep::failed) {
      c.result = Outcome::fatal;
      return;
    }
    if (step == CursorStep::missing) {
      print_missing(c, cursor.missing, "the rows below it are not shown");
      continue;
    }
    if (step == CursorStep::finding) {
      print_finding(c, cursor.finding);
      print_unreadable(c, cursor.finding, s.entry->object.name);
      continue;
    }
    // The row is still printed after this message and the next, as far as its values could be
    // read.
    if (cursor.overflow_missing != 0)
      print_missing(c, {cursor.overflow_missing, cursor.entry_page},
                    "the row's values past it are not shown");
    print_entry_damage(c, cursor);
    build_entry(s, cursor, p.encoding);
    if (!p.header_done) {
      set_shape(p, s, cursor.kind);
      // Set only here, because a table without entries prints no row that could carry a key.
      p.keyed = s.entry->kind == ObjectKind::table && s.table->parsed && s.table->without_rowid;
      set_names(p, s, cursor.values.size());
      print_rows_header(p);
    }
    print_entry(p, s, cursor.rowid);
    if (out_failed()) return;
  }
  // No entry was read, so the names come from the definition alone, and text and CSV still get
  // their header line.
  if (!p.header_done) {
    set_shape(p, s, cursor.kind);
    set_names(p, s, 0);
    print_rows_header(p);
  }
  if (c.unread_cells > 0)
    err_format(
        "%s: %s: %s could not be read because of damage; the rows shown are not all the "
        "tree holds\n",
        c.program, c.word, cells_text(c.unread_cells).c_str());
}

}  // namespace

Outcome report_rows(Inputs& inputs, const char* program, const char* name) {
  // Has to live until run_table_word returns, since only its character pointer is passed on.
  std::string word = std::string("rows=") + name;
  return run_table_word(inputs, program, word.c_str(), [name](Context& c) {
    // Set before the walk starts, so that damage met on the way counts as findings in the outcome.
    c.damage_is_findings = true;
    report_rows(c, name);
  });
}

}  // namespace walscope
