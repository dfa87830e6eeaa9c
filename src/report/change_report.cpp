/*
 * Prints what two searches over the log find: the changes each transaction made, and the versions
 * of single rows. report_changes gives find_changes a ChangeSink whose callbacks print each item
 * as it arrives, while one ChangePrinter carries the format, the last transaction line and the CSV
 * header's columns between them. report_row_history instead collects the events of a whole batch
 * of keys in one search and prints one key per call, so its calls must follow the order of the
 * keys. Both print what could be read first and turn damage met on the way into Outcome::findings.
 */
#include "report/change_report.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/history/changes.h"
#include "analysis/history/history.h"
#include "decode/schema/table_row.h"
#include "decode/state/end_state.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"
#include "report/csv.h"
#include "report/table_report.h"
#include "report/value_text.h"

namespace walscope {
namespace {

// Takes one of two routes. A value that fits in place is formatted straight into the output
// buffer: value_bound sets the room reserved, and only the bytes between the start and the pointer
// put_value_literal returns are committed. Any other value is left to print_value_literal.
void print_literal(const RowValue& value, TextEncoding encoding) {
  RecordValue v = record_view(value);
  if (!value_fits_in_place(v)) return print_value_literal(v, encoding);
  char* start = out_reserve(value_bound(v));
  out_commit(static_cast<size_t>(put_value_literal(start, v, encoding) - start));
}

void print_literals(const std::vector<RowValue>& values, TextEncoding encoding) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_text(", ");
    print_literal(values[i], encoding);
  }
}

// "rowid 5" or "key (\"alice\", 2)".
void print_identity_text(bool keyed, int64_t rowid, const std::vector<RowValue>& key,
                         TextEncoding encoding) {
  if (!keyed) {
    out_format("rowid %lld", static_cast<long long>(rowid));
    return;
  }
  out_text("key (");
  print_literals(key, encoding);
  out_text(")");
}

// ---- changes

struct ChangePrinter {
  ReportFormat format = ReportFormat::text;
  const char* program = "walscope";
  bool header_done = false;  // the text line of the current transaction
  // Means something only once header_done is set; transaction_line compares the next range with
  // it.
  TransactionRange shown_range;
  // Both counts stay 0 until print_csv_header sets them, so the header must come before the first
  // row. Each row is then filled up to these counts and keeps in line with the header.
  size_t csv_columns = 0;
  size_t csv_key_columns = 0;
  std::vector<std::string> csv_names;  // the header's columns, in the state --end leaves
};

void print_range_text(const TransactionRange& r) {
  if (r.uncommitted) {
    out_format("uncommitted, frames %d..%d\n", r.first_frame, r.last_frame);
  } else {
    out_format("commit %d, frames %d..%d\n", r.commit_frame, r.first_frame, r.last_frame);
  }
}

// Called before each text line of a change, it prints the transaction's own line only when the
// range differs from the last one shown. Three changes in frames 5..7 thus share one heading, and
// a transaction with nothing to show gets none. First and last frame together identify the
// transaction.
void transaction_line(ChangePrinter& p, const TransactionRange& r) {
  if (p.header_done && p.shown_range.first_frame == r.first_frame &&
      p.shown_range.last_frame == r.last_frame)
    return;
  p.header_done = true;
  p.shown_range = r;
  print_range_text(r);
}

// Also serves as the condition of or_null in the JSON tables: commit_frame holds a frame to report
// only when this is true.
bool committed(const TransactionRange& r) {
  return !r.uncommitted;
}

// A value damage cut short (a record that does not fit its payload, an
// overflow chain that ends early): the row is shown as far as it reads,
// and the word ends with status 2 as other damage does.
bool cut_short(const std::vector<RowValue>& row) {
  return std::any_of(row.begin(), row.end(), [](const RowValue& v) { return !v.complete; });
}

// Goes to standard error, so the rows on standard output stay as they are. Noun and verb follow
// the count: 1 gives "1 change holds", 3 gives "3 changes hold".
void print_cut_short(const char* program, const std::string& word, const char* what,
                     int64_t count) {
  err_format("%s: %s: %s %s values damage cut short: shown as far as they read\n", program,
             word.c_str(), (std::to_string(count) + " " + what + (count == 1 ? "" : "s")).c_str(),
             count == 1 ? "holds" : "hold");
}

// The members a change and a schema change start with.
using JRange = JsonOf<TransactionRange>;
// Shared through json_put_range, so change and schema_change objects open with the same members.
// For an uncommitted range commit_frame is written as null and state says why.
constexpr JRange::Field kRangeJsonFields[] = {
    or_null(JRange::integer<&TransactionRange::commit_frame>("commit_frame"), committed),
    JRange::integer<&TransactionRange::first_frame>("first_frame"),
    JRange::string(
        "state",
        [](auto& r) -> std::string_view { return r.uncommitted ? "uncommitted" : "applied"; }),
};

void json_put_range(JsonOut& out, const TransactionRange& r) {
  json_put_fields<TransactionRange>(out, kRangeJsonFields, r);
}

// The row operations are reused for schema objects: insert reads as create, remove as drop, and
// whatever is left as alter.
const char* schema_op_name(ChangeOp op) {
  return op == ChangeOp::insert ? "create" : op == ChangeOp::remove ? "drop" : "alter";
}

// Holds references only, so it must not outlive the call that prints it; it joins the range and
// the change because a JSON line is built from a single object.
struct SchemaChangeLine {
  const TransactionRange& range;
  const SchemaChange& change;
};
using JSchemaChange = JsonOf<SchemaChangeLine>;
// The has_ flags keep "does not apply" apart from "empty". With has_columns false the three column
// members are null; with it true and nothing added, added_columns is an empty array. An old_name
// has no flag, so there an empty string is what gives null.
constexpr JSchemaChange::Field kSchemaChangeJsonFields[] = {
    JSchemaChange::members([](JsonOut& out, auto& l) { json_put_range(out, l.range); }),
    JSchemaChange::string("kind", [](auto& l) -> std::string_view { return l.change.kind; }),
    JSchemaChange::string("name", [](auto& l) -> std::string_view { return l.change.name; }),
    JSchemaChange::string("op",
                          [](auto& l) -> std::string_view { return schema_op_name(l.change.op); }),
    or_null(JSchemaChange::string("old_name",
                                  [](auto& l) -> std::string_view { return l.change.old_name; }),
            [](auto& l) { return !l.change.old_name.empty(); }),
    or_null(JSchemaChange::string("old_sql",
                                  [](auto& l) -> std::string_view { return l.change.old_sql; }),
            [](auto& l) { return l.change.has_old_sql; }),
    or_null(JSchemaChange::string("new_sql",
                                  [](auto& l) -> std::string_view { return l.change.new_sql; }),
            [](auto& l) { return l.change.has_new_sql; }),
    or_null(JSchemaChange::nested(
                "added_columns",
                [](JsonOut& out, auto& l) { json_put_strings(out, l.change.added_columns); }),
            [](auto& l) { return l.change.has_columns; }),
    or_null(JSchemaChange::nested(
                "dropped_columns",
                [](JsonOut& out, auto& l) { json_put_strings(out, l.change.dropped_columns); }),
            [](auto& l) { return l.change.has_columns; }),
    or_null(JSchemaChange::nested("renamed_columns",
                                  [](JsonOut& out, auto& l) {
                                    // Each rename becomes an array of two names, old before new: a
                                    // to b and c to d give [["a","b"],["c","d"]]. The empty key
                                    // starts an array element, which has no name of its own.
                                    json_open(out, '[');
                                    for (const auto& [from, to] : l.change.renamed_columns) {
                                      json_put_key(out, {});
                                      json_put_strings(out, {from, to});
                                    }
                                    json_close(out, ']');
                                  }),
            [](auto& l) { return l.change.has_columns; }),
};
constexpr JsonObject<SchemaChangeLine> kSchemaChangeJson{"schema_change", kSchemaChangeJsonFields};

std::string shown_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + shown(name);
  return out;
}

// "was t; added c, d; dropped e; renamed a to b": what an alter did.
std::string schema_change_notes(const SchemaChange& c) {
  // Only the parts that apply are collected, so the separator falls between them and never at an
  // end. An empty result tells print_schema_change to leave out the parentheses.
  std::vector<std::string> parts;
  if (!c.old_name.empty()) parts.push_back("was " + shown(c.old_name));
  if (!c.added_columns.empty()) parts.push_back("added " + shown_list(c.added_columns));
  if (!c.dropped_columns.empty()) parts.push_back("dropped " + shown_list(c.dropped_columns));
  std::string renamed;
  for (const auto& [from, to] : c.renamed_columns)
    renamed += (renamed.empty() ? "" : ", ") + shown(from) + " to " + shown(to);
  if (!renamed.empty()) parts.push_back("renamed " + renamed);
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

// Each format leaves early except text. CSV prints nothing here, since its columns are those of a
// table's rows and have no place for a schema change.
void print_schema_change(ChangePrinter& p, const TransactionRange& r, const SchemaChange& c) {
  if (p.format == ReportFormat::csv) return;
  if (p.format == ReportFormat::json) return json_line<kSchemaChangeJson>(SchemaChangeLine{r, c});
  transaction_line(p, r);
  std::string line =
      "  schema " + std::string(schema_op_name(c.op)) + " " + shown(c.kind) + " " + shown(c.name);
  std::string notes = schema_change_notes(c);
  if (!notes.empty()) line += " (" + notes + ")";
  // The SQL after the change is preferred; the old one is shown when there is no new one, as when
  // an object was dropped. With neither flag set the line ends after the name and notes.
  const std::string& sql = c.has_new_sql ? c.new_sql : c.old_sql;
  if (c.has_new_sql || c.has_old_sql) line += ": " + shown(sql);
  out_text(line + "\n");
}

// Decides between key and rowid in all three formats, so they agree on how a row is named. A
// WITHOUT ROWID table counts as keyed even when the key came out empty, because its rows have no
// rowid to fall back on.
bool keyed(const RowChange& c) {
  return c.table->table.without_rowid || !c.key.empty();
}

// Valid only during the json_line call that prints it, as it refers to the caller's range and
// change. The encoding travels along because stored text cannot be turned into JSON without it.
struct ChangeLine {
  const TransactionRange& range;
  const RowChange& change;
  TextEncoding encoding;
};
using JChange = JsonOf<ChangeLine>;
// Exactly one of rowid and key is non-null, by keyed(). An insert has null for old, a delete null
// for new, and an update has both plus changed_columns, which is null for the other two
// operations.
constexpr JChange::Field kChangeJsonFields[] = {
    JChange::members([](JsonOut& out, auto& l) { json_put_range(out, l.range); }),
    JChange::string("table",
                    [](auto& l) -> std::string_view { return l.change.table->object.name; }),
    JChange::string("op", [](auto& l) -> std::string_view { return change_op_name(l.change.op); }),
    or_null(JChange::integer("rowid", [](auto& l) -> int64_t { return l.change.rowid; }),
            [](auto& l) { return !keyed(l.change); }),
    or_null(JChange::nested("key", [](JsonOut& out,
                                      auto& l) { json_put_values(out, l.change.key, l.encoding); }),
            [](auto& l) { return keyed(l.change); }),
    or_null(
        JChange::nested("old", [](JsonOut& out,
                                  auto& l) { json_put_values(out, l.change.old_row, l.encoding); }),
        [](auto& l) { return l.change.op != ChangeOp::insert; }),
    or_null(
        JChange::nested("new", [](JsonOut& out,
                                  auto& l) { json_put_values(out, l.change.new_row, l.encoding); }),
        [](auto& l) { return l.change.op != ChangeOp::remove; }),
    or_null(JChange::nested(
                "changed_columns",
                [](JsonOut& out, auto& l) { json_put_strings(out, l.change.changed_columns); }),
            [](auto& l) { return l.change.op == ChangeOp::update; }),
};
constexpr JsonObject<ChangeLine> kChangeJson{"change", kChangeJsonFields};

void print_change_json(const TransactionRange& r, const RowChange& c, TextEncoding encoding) {
  json_line<kChangeJson>(ChangeLine{r, c, encoding});
}

// A row may hold fewer values than its table has columns, so callers pass any index and test for
// null. For a row of two values, index 2 gives nullptr.
const RowValue* value_at(const std::vector<RowValue>& row, size_t i) {
  return i < row.size() ? &row[i] : nullptr;
}

// Lists the changed columns as "name before -> after". When no changed column is named, the line
// ends after the row's identity.
void print_change_text(const RowChange& c, TextEncoding encoding) {
  out_text("  " + shown(c.table->object.name) + " " + change_op_name(c.op) + " ");
  print_identity_text(keyed(c), c.rowid, c.key, encoding);
  const char* between = ": ";
  for (const std::string& name : c.changed_columns) {
    // The column's place is looked up by name in the change's own column list, since old_row and
    // new_row are ordered by that list. A name not found leaves i at the list's size.
    size_t i = 0;
    while (i < c.columns.size() && c.columns[i] != name) ++i;
    out_text(between + shown(name) + " ");
    between = ", ";
    // Stands for the side that has no value at this place, so that both ends of the arrow are
    // always printed.
    static const RowValue kNone;
    const RowValue* before = value_at(c.old_row, i);
    const RowValue* after = value_at(c.new_row, i);
    print_literal(before ? *before : kNone, encoding);
    out_text(" -> ");
    print_literal(after ? *after : kNone, encoding);
  }
  out_text("\n");
}

// Writes exactly `count` fields whatever the row holds. Null `values` makes all of them empty, and
// a short row is filled up with empty ones: two values with a count of 3 give two fields and an
// empty third.
void csv_values(CsvRow& row, const std::vector<RowValue>* values, size_t count,
                TextEncoding encoding) {
  for (size_t i = 0; i < count; ++i) {
    const RowValue* v = values ? value_at(*values, i) : nullptr;
    if (v) {
      csv_value(row, record_view(*v), encoding);
    } else {
      csv_empty(row);
    }
  }
}

// The header's columns of a row, matched by name when the row is of
// another schema version: a column the row lacks is empty.
void csv_row_values(CsvRow& row, const ChangePrinter& p, const RowChange& c,
                    const std::vector<RowValue>* values, TextEncoding encoding) {
  // The direct route is taken when there is no row at all or its columns equal the header's in
  // name and order. Otherwise positions cannot be trusted to match: if the header has a, c and the
  // row has a, b, c, the header's second column takes the row's third value.
  if (!values || c.columns == p.csv_names) return csv_values(row, values, p.csv_columns, encoding);
  for (const std::string& name : p.csv_names) {
    size_t i = 0;
    while (i < c.columns.size() && c.columns[i] != name) ++i;
    if (i < values->size()) {
      csv_value(row, record_view((*values)[i]), encoding);
    } else {
      csv_empty(row);
    }
  }
}

// The order of the fields must match print_csv_header: five fixed ones, the key, then the old and
// new values. Fields that do not apply are written empty instead of being skipped, or the later
// ones would move to the left.
void print_change_csv(const ChangePrinter& p, const TransactionRange& r, const RowChange& c,
                      TextEncoding encoding) {
  CsvRow row;
  if (r.uncommitted) {
    csv_empty(row);
  } else {
    csv_int(row, r.commit_frame);
  }
  csv_int(row, r.first_frame);
  csv_text(row, r.uncommitted ? "uncommitted" : "applied");
  csv_text(row, change_op_name(c.op));
  if (keyed(c)) {
    csv_empty(row);
  } else {
    csv_int(row, c.rowid);
  }
  // The count comes from the header, not from the key, so a table with no key columns in the
  // header adds no field here.
  csv_values(row, &c.key, p.csv_key_columns, encoding);
  // The side an operation lacks is passed as null and still takes up its columns: an insert has
  // empty old fields, a delete empty new ones.
  csv_row_values(row, p, c, c.op == ChangeOp::insert ? nullptr : &c.old_row, encoding);
  csv_row_values(row, p, c, c.op == ChangeOp::remove ? nullptr : &c.new_row, encoding);
  csv_end(row);
}

// Only text needs the transaction line; JSON and CSV repeat the range in each record, so their
// lines can be read alone.
void print_change(ChangePrinter& p, const TransactionRange& r, const RowChange& c,
                  TextEncoding encoding) {
  if (p.format == ReportFormat::json) return print_change_json(r, c, encoding);
  if (p.format == ReportFormat::csv) return print_change_csv(p, r, c, encoding);
  transaction_line(p, r);
  print_change_text(c, encoding);
}

// Names a transaction within a message, for example "commit 7, frames 5..7" or "uncommitted frames
// 8..9". Unlike print_range_text it returns the words and adds no line end.
std::string range_text(const TransactionRange& r) {
  std::string range = r.uncommitted ? "uncommitted frames "
                                    : "commit " + std::to_string(r.commit_frame) + ", frames ";
  return range + std::to_string(r.first_frame) + ".." + std::to_string(r.last_frame);
}

struct UnknownLine {
  const TransactionRange& range;
  const std::vector<uint32_t>& pages;
};
using JUnknown = JsonOf<UnknownLine>;
// A finding of its own kind, so a reader of the JSON can tell rows that were left out from rows
// that did not change.
constexpr JUnknown::Field kUnknownJsonFields[] = {
    JUnknown::string("kind", [](auto&) -> std::string_view { return "unknown-old-state"; }),
    or_null(
        JUnknown::integer("commit_frame", [](auto& l) -> int64_t { return l.range.commit_frame; }),
        [](auto& l) { return committed(l.range); }),
    JUnknown::nested("pages",
                     [](JsonOut& out, auto& l) {
                       json_open(out, '[');
                       for (uint32_t page : l.pages) {
                         json_put_key(out, {});
                         json_put_int(out, page);
                       }
                       json_close(out, ']');
                     }),
};
constexpr JsonObject<UnknownLine> kUnknownJson{"finding", kUnknownJsonFields};

// JSON puts the finding among the other lines on standard output; the other formats send a
// sentence to standard error. Pages 3 and 8 read there as "pages 3, 8", a single one as "page 3".
void print_unknown(const ChangePrinter& p, const TransactionRange& r,
                   const std::vector<uint32_t>& pages) {
  if (p.format == ReportFormat::json) return json_line<kUnknownJson>(UnknownLine{r, pages});
  std::string list;
  for (size_t i = 0; i < pages.size(); ++i) list += (i > 0 ? ", " : "") + std::to_string(pages[i]);
  std::string range = range_text(r);
  err_format(
      "%s: %s: the state before it is unknown for page%s %s: rows there are reported "
      "neither inserted nor deleted\n",
      p.program, range.c_str(), pages.size() == 1 ? "" : "s", list.c_str());
}

struct UnreadableLine {
  const TransactionRange& range;
  const UnreadablePage& page;
};
using JUnreadable = JsonOf<UnreadableLine>;
// The table is null when the page belongs to the schema table, and commit_frame is null for an
// uncommitted range. The text form makes the same distinction through its owner words.
constexpr JUnreadable::Field kUnreadableJsonFields[] = {
    JUnreadable::string("kind", [](auto&) -> std::string_view { return "unreadable"; }),
    JUnreadable::integer("page", [](auto& l) -> int64_t { return l.page.page; }),
    or_null(JUnreadable::string("table", [](auto& l) -> std::string_view { return l.page.table; }),
            [](auto& l) { return !l.page.schema_table; }),
    or_null(JUnreadable::integer("commit_frame",
                                 [](auto& l) -> int64_t { return l.range.commit_frame; }),
            [](auto& l) { return committed(l.range); }),
    JUnreadable::string("detail", [](auto& l) -> std::string_view { return l.page.detail; }),
};
constexpr JsonObject<UnreadableLine> kUnreadableJson{"finding", kUnreadableJsonFields};

// Damage is no deletion: what could not be read is said, and left unknown.
// (CSV keeps standard output for its rows: the text goes to standard error.)
void print_unreadable(const char* program, ReportFormat format, const TransactionRange& r,
                      const UnreadablePage& u) {
  if (format == ReportFormat::json) return json_line<kUnreadableJson>(UnreadableLine{r, u});
  std::string owner = u.schema_table ? "the schema table" : "table " + shown(u.table);
  err_format(
      "%s: %s: page %u of %s cannot be read (%s): what it holds is unknown there, and no "
      "change is inferred from it\n",
      program, range_text(r).c_str(), u.page, owner.c_str(), u.detail.c_str());
}

// The CSV header: the table's columns in the state --end leaves, else
// where the table was last (or in the database file).
void print_csv_header(const TableDef& def, ChangePrinter& p) {
  std::vector<std::string> names = column_names(def, def.columns.size());
  CsvRow row;
  for (const char* name : {"commit_frame", "first_frame", "state", "op", "rowid"})
    csv_text(row, name);
  // Key columns stand between rowid and the old values, in the order of the primary key. A WITHOUT
  // ROWID table with columns a, b and key a gets 5 + 1 + 2 + 2 = 10 columns: the fixed five, a,
  // old.a, old.b, new.a and new.b.
  if (def.without_rowid) {
    for (int k : def.primary_key) csv_text(row, def.columns[static_cast<size_t>(k)].name);
    p.csv_key_columns = def.primary_key.size();
  }
  for (const std::string& name : names) csv_text(row, "old." + name);
  for (const std::string& name : names) csv_text(row, "new." + name);
  csv_end(row);
  // Kept for the rows that follow: the count for rows of the same columns, the names for matching
  // rows of another schema version.
  p.csv_columns = names.size();
  p.csv_names = names;
}

// Like shown_list, but an empty list reads "none", which keeps the message about an unknown table
// a whole sentence.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + shown(name);
  return out.empty() ? "none" : out;
}

}  // namespace

// Results are printed while the search runs, so a fatal outcome can come after part of the output.
// Of the outcomes, fatal goes before failed, and failed before findings.
Outcome report_changes(Inputs& inputs, const char* program, const char* table) {
  ChangePrinter printer;
  printer.format = report_format(inputs.options);
  printer.program = program;
  ChangeOptions options;
  options.end = inputs.options.end_frame;
  options.table = table;
  ChangeSink sink;
  sink.schema = [&](const TransactionRange& r, const SchemaChange& c) {
    print_schema_change(printer, r, c);
  };
  int64_t cut = 0;
  // The encoding is read from the sink at each call, not when the callback is made. Cut values
  // count toward the status only in committed transactions; an uncommitted change is printed all
  // the same but not counted.
  sink.row = [&](const TransactionRange& r, const RowChange& c) {
    if (committed(r) && (cut_short(c.old_row) || cut_short(c.new_row))) ++cut;
    print_change(printer, r, c, sink.encoding);
  };
  sink.unknown = [&](const TransactionRange& r, const std::vector<uint32_t>& pages) {
    print_unknown(printer, r, pages);
  };
  // Set by any unreadable page, in whichever format it is reported, and looked at only after the
  // search ends.
  bool damaged = false;
  sink.unreadable = [&](const TransactionRange& r, const UnreadablePage& u) {
    damaged = true;
    print_unreadable(program, printer.format, r, u);
  };
  // Filled with the known tables' names when the table asked for is not among them; the message
  // below lists them.
  std::vector<std::string> tables;
  // Only a single table has a fixed set of columns, so the header is tied to changes=TABLE. The
  // other formats leave the check of the name to find_changes.
  bool header_pending = printer.format == ReportFormat::csv && table;
  if (header_pending) {
    // The table is checked first, so an unknown name prints no header.
    TableDef def;
    ChangeResult checked = check_change_table(inputs, options, tables, def);
    if (checked == ChangeResult::failed) return Outcome::fatal;
    if (checked == ChangeResult::ok) print_csv_header(def, printer);
  }
  // Names already in the list mean that the check before the header found no such table, so the
  // search is skipped and the common message below is used.
  ChangeResult result =
      tables.empty() ? find_changes(inputs, options, sink, tables) : ChangeResult::unknown_table;
  if (result == ChangeResult::failed) return Outcome::fatal;
  if (result == ChangeResult::unknown_table) {
    err_format("%s: changes=%s: no table of that name; the tables are: %s\n", program, table,
               joined(tables).c_str());
    return Outcome::failed;
  }
  if (cut > 0) {
    print_cut_short(program, table ? std::string("changes=") + table : "changes", "change", cut);
  }
  return damaged || cut > 0 ? Outcome::findings : Outcome::ok;
}

// ---- history

struct VersionLine {
  const HistoryTarget& target;
  const RowVersion& version;
};
using JVersion = JsonOf<VersionLine>;
// Frame 0 stands for a version read from the database file and becomes null, as does a commit
// frame of 0. A deleted version has null values, which differs from a row whose array is empty.
constexpr JVersion::Field kVersionJsonFields[] = {
    JVersion::string("table", [](auto& l) -> std::string_view { return l.target.table; }),
    or_null(JVersion::integer("rowid", [](auto& l) -> int64_t { return l.target.rowid; }),
            [](auto& l) { return l.target.by_rowid; }),
    or_null(JVersion::nested("key",
                             [](JsonOut& out, auto& l) {
                               json_put_values(out, l.target.key, l.target.encoding);
                             }),
            [](auto& l) { return !l.target.by_rowid; }),
    or_null(JVersion::integer("frame", [](auto& l) -> int64_t { return l.version.frame; }),
            [](auto& l) { return l.version.frame != 0; }),
    or_null(JVersion::integer("commit_frame",
                              [](auto& l) -> int64_t { return l.version.commit_frame; }),
            [](auto& l) { return l.version.commit_frame != 0; }),
    JVersion::string("state", [](auto& l) -> std::string_view { return l.version.state; }),
    or_null(JVersion::string(
                "op", [](auto& l) -> std::string_view { return change_op_name(l.version.op); }),
            [](auto& l) { return l.version.has_op; }),
    or_null(JVersion::nested("values",
                             [](JsonOut& out, auto& l) {
                               json_put_values(out, l.version.values, l.version.encoding);
                             }),
            [](auto& l) { return !l.version.deleted; }),
};
constexpr JsonObject<VersionLine> kVersionJson{"row_version", kVersionJsonFields};

void print_version_json(const HistoryTarget& t, const RowVersion& v) {
  json_line<kVersionJson>(VersionLine{t, v});
}

// The order of the tests matters. All three frame 0 cases are the database file, and "newer" is
// tested first so that it wins over a commit frame. After them, a version with a commit frame
// shows it, and one without shows its state in its place.
void print_version_text(const RowVersion& v) {
  if (v.frame == 0 && strcmp(v.state, "newer") == 0) {
    out_text("  database file (newer than the state shown): ");
  } else if (v.frame == 0 && v.commit_frame != 0) {
    out_format("  database file (as of commit %d): ", v.commit_frame);
  } else if (v.frame == 0) {
    out_text("  database file: ");
  } else if (v.commit_frame != 0) {
    out_format("  frame %d (commit %d) %s", v.frame, v.commit_frame,
               v.has_op ? change_op_name(v.op) : "");
    // A deletion has no values to follow, so its line ends here.
    out_text(v.deleted ? "\n" : ": ");
  } else {
    out_format("  frame %d %s: ", v.frame, v.state);
  }
  if (v.deleted) return;
  print_literals(v.values, v.encoding);
  out_text("\n");
}

// Every word's history found at once; keys that do not parse wait for their
// turn to say so.
bool find_batch(Inputs& inputs, HistoryBatch& batch) {
  batch.done = true;
  // Sized once, before any callback is made: the callbacks keep pointers into these elements, and
  // growing the vector later would leave them dangling.
  batch.found.assign(batch.keys.size(), FoundHistory());
  std::vector<HistoryRequest> requests;
  // Leads from a request back to its key, since malformed keys get no request. With keys 0, 1 and
  // 2 and the middle one malformed it holds 0, 2, so the second request fills found[2].
  std::vector<size_t> of_request;
  for (size_t i = 0; i < batch.keys.size(); ++i) {
    HistoryRequest r;
    // The reason for a failed parse is kept in the key's own entry, whose parsed flag stays false;
    // the remaining keys are still searched.
    if (!parse_history_query(batch.keys[i].c_str(), r.query, batch.found[i].request.error))
      continue;
    batch.found[i].parsed = true;
    requests.push_back(std::move(r));
    of_request.push_back(i);
  }
  for (size_t k = 0; k < requests.size(); ++k) {
    std::vector<HistoryEvent>* events = &batch.found[of_request[k]].events;
    // Versions and unreadable pages go into one list, so their order of arrival is kept. The
    // version and the page are copied, because printing happens after the search is over.
    requests[k].version = [events](const RowVersion& v) {
      events->emplace_back();
      events->back().version = v;
    };
    requests[k].unreadable = [events](const TransactionRange& r, const UnreadablePage& u) {
      events->emplace_back();
      events->back().finding = true;
      events->back().range = r;
      events->back().page = u;
    };
  }
  if (!find_histories(inputs, inputs.options.end_frame, requests)) return false;
  for (size_t k = 0; k < requests.size(); ++k) {
    FoundHistory& f = batch.found[of_request[k]];
    // The move takes the request's result, target and error along with it. The callbacks are
    // cleared because they point into the batch and have no further use once the search is done.
    f.request = std::move(requests[k]);
    f.request.version = nullptr;
    f.request.unreadable = nullptr;
  }
  return true;
}

void print_history_head(const HistoryTarget& target, const char* after) {
  out_text(shown(target.table) + " ");
  print_identity_text(!target.by_rowid, target.rowid, target.key, target.encoding);
  out_text(after);
}

// Prints one key's events in order and works out its status. A malformed key and a failed request
// end alike: the stored error is printed and nothing else.
Outcome print_found_history(const char* program, const char* key, ReportFormat format,
                            const FoundHistory& f) {
  if (!f.parsed || f.request.result != HistoryResult::ok) {
    err_format("%s: history=%s: %s\n", program, key, f.request.error.c_str());
    return Outcome::failed;
  }
  const HistoryTarget& target = f.request.target;
  bool headed = false, damaged = false;
  int64_t cut = 0;
  for (const HistoryEvent& e : f.events) {
    // Only versions in the "applied" state count as cut short; values from other states are
    // printed as far as they read without changing the status.
    if (!e.finding && std::strcmp(e.version.state, "applied") == 0 && cut_short(e.version.values))
      ++cut;
    if (e.finding) {
      damaged = true;
      print_unreadable(program, format, e.range, e.page);
    } else if (format == ReportFormat::json) {
      print_version_json(target, e.version);
    } else {
      // The heading waits for the first version, so findings that come earlier do not bring it
      // out.
      if (!headed) print_history_head(target, "\n");
      headed = true;
      print_version_text(e.version);
    }
  }
  // Finding no version is an answer, not a failure: the outcome stays ok unless damage was met.
  // JSON prints no line for it.
  if (!headed && format == ReportFormat::text) print_history_head(target, ": no version found\n");
  if (cut > 0) print_cut_short(program, std::string("history=") + key, "version", cut);
  return damaged || cut > 0 ? Outcome::findings : Outcome::ok;
}

Outcome report_row_history(Inputs& inputs, const char* program, const char* key,
                           HistoryBatch* batch) {
  HistoryBatch single;
  // The batch is used only when its next key is the one asked for. Otherwise, or with no batch, a
  // local batch of this one key takes its place and the caller's is left untouched.
  if (!batch || batch->next >= batch->keys.size() || batch->keys[batch->next] != key) {
    single.keys.push_back(key);
    batch = &single;
  }
  // The first call for a batch searches for all its keys; later calls find `done` set and only
  // print. Moving `next` on is what lets the following call match its key.
  if (!batch->done && !find_batch(inputs, *batch)) return Outcome::fatal;
  const FoundHistory& f = batch->found[batch->next++];
  return print_found_history(program, key, report_format(inputs.options), f);
}

}  // namespace walscope
