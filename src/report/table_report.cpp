#include "report/table_report.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "decode/btree_walk.h"
#include "decode/database_schema.h"
#include "decode/table_row.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"
#include "report/csv.h"
#include "report/value_text.h"

namespace walscope {

ReportFormat report_format(const RunOptions& options) {
  if (options.csv) return ReportFormat::csv;
  return options.json ? ReportFormat::json : ReportFormat::text;
}

namespace {

struct Context {
  Inputs& inputs;
  const char* program;
  const char* word;
  Snapshot snapshot;
  DatabaseSchema schema;
  Outcome result = Outcome::ok;
};

void note_failure(Context& c) {
  if (c.result == Outcome::ok) c.result = Outcome::failed;
}

std::string json_text(std::string_view utf8) {
  std::string out;
  append_json_string(out, utf8);
  return out;
}

size_t digits(uint64_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

char* put_padded(char* p, std::string_view text, size_t width) {
  p = put_text(p, text);
  for (size_t i = text.size(); i < width; ++i) *p++ = ' ';
  return p;
}

// A line of text columns: each padded to its width, two spaces between,
// numbers right-aligned; the last column is not padded.
struct Column {
  std::string text;
  bool number = false;
};

void print_columns(const std::vector<Column>& columns, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) line += "  ";
    size_t pad = widths[i] > columns[i].text.size() ? widths[i] - columns[i].text.size() : 0;
    if (columns[i].number) line.append(pad, ' ');
    line += columns[i].text;
    if (!columns[i].number && i + 1 < columns.size()) line.append(pad, ' ');
  }
  line += '\n';
  out_text(line);
}

// Rows of columns with a header, each column as wide as its widest cell.
void print_table(const std::vector<std::vector<Column>>& rows) {
  if (rows.empty()) return;
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], row[i].text.size());
  }
  for (const auto& row : rows) print_columns(row, widths);
}

Column text_column(std::string text) {
  return {std::move(text), false};
}

Column number_column(int64_t n) {
  return {std::to_string(n), true};
}

// ---- findings and missing pages

using JFinding = JsonOf<TreeFinding>;
constexpr JFinding::Field kFindingJsonFields[] = {
    JFinding::string("kind", [](auto& f) -> std::string_view { return finding_kind_name(f.kind); }),
    JFinding::integer<&TreeFinding::page>("page"),
    or_null(JFinding::integer<&TreeFinding::parent>("parent"),
            [](auto& f) { return f.parent != 0; }),
    JFinding::string<&TreeFinding::detail>("detail"),
};
constexpr JsonObject<TreeFinding> kFindingJson{"tree_finding", kFindingJsonFields};

void print_finding(Context& c, const TreeFinding& f) {
  if (report_format(c.inputs.options) == ReportFormat::json) return json_line<kFindingJson>(f);
  std::string from = f.parent != 0 ? " (from page " + std::to_string(f.parent) + ")" : "";
  err_format("%s: %s: tree finding: %s at page %u%s: %s\n", c.program, c.word,
             finding_kind_name(f.kind), f.page, from.c_str(), f.detail.c_str());
}

void print_missing(Context& c, const MissingPage& m, const char* lost) {
  std::string from = m.parent != 0 ? " (from page " + std::to_string(m.parent) + ")" : "";
  err_format("%s: %s: page %u%s is missing from the snapshot (%s): %s\n", c.program, c.word, m.page,
             from.c_str(),
             c.snapshot.db ? "neither a frame nor the database file holds it"
                           : "no frame holds it and no --db was given",
             lost);
  note_failure(c);
}

// The snapshot and its schema; false when the run must stop or there is
// nothing to read (said so).
bool open_view(Context& c, bool show_schema_trouble) {
  if (!view_snapshot(c.inputs, c.snapshot) || !read_schema(c.snapshot, c.schema)) {
    c.result = Outcome::fatal;
    return false;
  }
  if (c.snapshot.db_pages == 0) {
    err_format("%s: %s: the database has no pages to read: the log has no valid commit%s\n",
               c.program, c.word,
               c.snapshot.db ? " and the database file is empty" : " and no --db was given");
    note_failure(c);
    return false;
  }
  if (!show_schema_trouble) return true;
  for (const TreeFinding& f : c.schema.findings) print_finding(c, f);
  for (const MissingPage& m : c.schema.missing)
    print_missing(c, m, "the schema objects below it are not shown");
  return true;
}

// ---- schema

std::string join_names(const std::vector<std::string>& names, const char* between) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? between : "") + names[i];
  return out;
}

bool has_columns(const SchemaEntry& e) {
  return e.kind == ObjectKind::table && e.table.parsed;
}

std::vector<std::string> declared_names(const TableDef& table) {
  std::vector<std::string> names;
  for (const ColumnDef& column : table.columns) names.push_back(column.name);
  return names;
}

std::vector<std::string> key_names(const TableDef& table) {
  std::vector<std::string> names;
  for (int i : table.primary_key) {
    if (i >= 0 && static_cast<size_t>(i) < table.columns.size())
      names.push_back(table.columns[static_cast<size_t>(i)].name);
  }
  return names;
}

std::string json_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, names[i]);
  }
  return out + "]";
}

using JSchema = JsonOf<SchemaEntry>;
constexpr JSchema::Field kSchemaJsonFields[] = {
    JSchema::string("kind", [](auto& e) -> std::string_view { return e.object.type; }),
    JSchema::string("name", [](auto& e) -> std::string_view { return e.object.name; }),
    JSchema::string("table", [](auto& e) -> std::string_view { return e.object.table; }),
    JSchema::integer("root_page", [](auto& e) -> int64_t { return e.object.root_page; }),
    or_null(JSchema::string("sql", [](auto& e) -> std::string_view { return e.object.sql; }),
            [](auto& e) { return !e.object.sql_null; }),
    or_null(
        JSchema::nested("columns", [](JsonOut& out,
                                      auto& e) { json_put_strings(out, declared_names(e.table)); }),
        has_columns),
    // "rowid", or the key columns of a WITHOUT ROWID table; null where there
    // is none or it is unknown.
    or_null(JSchema::nested("key",
                            [](JsonOut& out, auto& e) {
                              if (e.table.without_rowid)
                                return json_put_strings(out, key_names(e.table));
                              json_put_string(out, "rowid");
                            }),
            has_columns),
};
constexpr JsonObject<SchemaEntry> kSchemaJson{"schema_object", kSchemaJsonFields};

void print_schema_json(const SchemaEntry& e) {
  json_line<kSchemaJson>(e);
}

void print_schema_csv(const DatabaseSchema& schema) {
  CsvRow row;
  for (const char* name : {"kind", "name", "table", "root_page", "sql", "columns", "key"})
    csv_text(row, name);
  csv_end(row);
  for (const SchemaEntry& e : schema.entries) {
    csv_text(row, e.object.type);
    csv_text(row, e.object.name);
    csv_text(row, e.object.table);
    csv_int(row, e.object.root_page);
    if (e.object.sql_null) {
      csv_empty(row);
    } else {
      csv_text(row, e.object.sql);
    }
    if (has_columns(e)) {
      csv_text(row, json_name_list(declared_names(e.table)));
      csv_text(row, e.table.without_rowid ? json_name_list(key_names(e.table)) : "rowid");
    } else {
      csv_empty(row);
      csv_empty(row);
    }
    csv_end(row);
  }
}

std::string key_text(const SchemaEntry& e) {
  if (!has_columns(e)) return "-";
  if (!e.table.without_rowid) return "rowid";
  std::string text(1, '(');
  text += shown(join_names(key_names(e.table), ", "));
  return text += ')';
}

std::string columns_text(const SchemaEntry& e) {
  if (has_columns(e)) return shown(join_names(declared_names(e.table), ", "));
  return e.kind == ObjectKind::table ? "unknown" : "-";
}

void print_schema_text(const DatabaseSchema& schema) {
  std::vector<std::vector<Column>> rows;
  rows.push_back({text_column("Kind"),
                  text_column("Name"),
                  text_column("Table"),
                  {"Root", true},
                  text_column("Key"),
                  text_column("Columns")});
  for (const SchemaEntry& e : schema.entries) {
    rows.push_back({text_column(shown(e.object.type)), text_column(shown(e.object.name)),
                    text_column(shown(e.object.table)), number_column(e.object.root_page),
                    text_column(key_text(e)), text_column(columns_text(e))});
  }
  print_table(rows);
}

void report_schema(Context& c) {
  if (!open_view(c, true)) return;
  switch (report_format(c.inputs.options)) {
    case ReportFormat::json:
      for (const SchemaEntry& e : c.schema.entries) print_schema_json(e);
      break;
    case ReportFormat::csv:
      print_schema_csv(c.schema);
      break;
    case ReportFormat::text:
      print_schema_text(c.schema);
      break;
  }
}

// ---- the page walk

bool walk(Context& c, DatabaseWalk& w) {
  if (!open_view(c, false)) return false;
  FindingSink sink = [&c](const TreeFinding& f) { print_finding(c, f); };
  if (!walk_database(c.snapshot, walk_roots(c.schema), sink, w)) {
    c.result = Outcome::fatal;
    return false;
  }
  for (const MissingPage& m : w.missing) print_missing(c, m, "what lies below it is unknown");
  return true;
}

struct OwnerNames {
  std::vector<std::string> json;   // JSON strings, quotes included
  std::vector<std::string> text;   // as the text shows them
  std::vector<const char*> kinds;  // "table", "index"
};

OwnerNames owner_names(const DatabaseSchema& schema) {
  OwnerNames names;
  for (const SchemaEntry& e : schema.entries) {
    names.json.push_back(json_text(e.object.name));
    names.text.push_back(shown(e.object.name));
    names.kinds.push_back(e.kind == ObjectKind::index ? "index" : "table");
  }
  return names;
}

struct PageLine {
  uint32_t page = 0;
  PageRole role = PageRole::missing;
  uint32_t owner = kNoOwner;
  int frame = 0;  // 0: the database file, or none
};

PageLine page_line(const Context& c, const DatabaseWalk& w, uint32_t page) {
  PageLine line;
  line.page = page;
  line.role = walk_page_role(w, page);
  line.owner = walk_page_owner(w, page);
  if (line.role != PageRole::missing &&
      snapshot_origin(c.snapshot, page, line.frame) != PageOrigin::frame)
    line.frame = 0;
  return line;
}

const char* owner_kind(const OwnerNames& names, uint32_t owner) {
  if (owner == kSchemaOwner) return "schema";
  return owner >= root_owner(0) ? names.kinds[owner - root_owner(0)] : nullptr;
}

struct OwnerLine {
  const OwnerNames& names;
  const PageLine& line;
};
using JOwner = JsonOf<OwnerLine>;
constexpr JOwner::Field kOwnerJsonFields[] = {
    JOwner::integer("page", [](auto& o) -> int64_t { return o.line.page; }),
    // Escaped once for every page it owns.
    or_null(JOwner::raw("owner",
                        [](auto& o) -> std::string_view {
                          return o.names.json[o.line.owner - root_owner(0)];
                        }),
            [](auto& o) { return o.line.owner >= root_owner(0); }),
    or_null(JOwner::string(
                "owner_kind",
                [](auto& o) -> std::string_view { return owner_kind(o.names, o.line.owner); }),
            [](auto& o) { return owner_kind(o.names, o.line.owner) != nullptr; }),
    JOwner::string("role", [](auto& o) -> std::string_view { return page_role_name(o.line.role); }),
    or_null(JOwner::integer("frame", [](auto& o) -> int64_t { return o.line.frame; }),
            [](auto& o) { return o.line.frame > 0; }),
};
constexpr JsonObject<OwnerLine> kOwnerJson{"page_owner", kOwnerJsonFields};

void print_page_json(const OwnerNames& names, const PageLine& l) {
  json_line<kOwnerJson>(OwnerLine{names, l});
}

void print_page_csv(const OwnerNames& names, const PageLine& l, const DatabaseSchema& schema) {
  CsvRow row;
  csv_int(row, l.page);
  if (l.owner >= root_owner(0)) {
    csv_text(row, schema.entries[l.owner - root_owner(0)].object.name);
  } else {
    csv_empty(row);
  }
  const char* kind = owner_kind(names, l.owner);
  if (kind) {
    csv_text(row, kind);
  } else {
    csv_empty(row);
  }
  csv_text(row, page_role_name(l.role));
  if (l.frame > 0) {
    csv_int(row, l.frame);
  } else {
    csv_empty(row);
  }
  csv_end(row);
}

struct PageWidths {
  size_t page;
  size_t frame;
};

void print_page_text(const OwnerNames& names, const PageLine& l, const PageWidths& w) {
  const char* kind = owner_kind(names, l.owner);
  bool named = l.owner >= root_owner(0);
  std::string_view owner = named ? std::string_view(names.text[l.owner - root_owner(0)]) : "";
  char* start = out_reserve(96 + owner.size());
  char* p = put_decimal(start, l.page, static_cast<int>(w.page));
  p = put_text(p, "  ");
  p = put_padded(p, page_role_name(l.role), 14);
  p = put_text(p, "  ");
  p = put_padded(p, kind ? kind : "-", 6);
  p = put_text(p, "  ");
  if (l.frame > 0) {
    p = put_decimal(p, l.frame, static_cast<int>(w.frame));
  } else {
    p = put_padded(p, "", w.frame - 1);
    *p++ = '-';
  }
  if (!owner.empty()) {
    p = put_text(p, "  ");
    p = put_text(p, owner);
  }
  *p++ = '\n';
  out_commit(static_cast<size_t>(p - start));
}

constexpr uint32_t kMostTailListed = 1u << 20;

void report_pages(Context& c) {
  DatabaseWalk w;
  if (!walk(c, w)) return;
  OwnerNames names = owner_names(c.schema);
  ReportFormat format = report_format(c.inputs.options);
  PageWidths widths{
      std::max<size_t>(4, digits(w.db_pages)),
      std::max<size_t>(5, digits(static_cast<uint64_t>(std::max(c.inputs.log.frame_count, 0))))};
  if (format == ReportFormat::text) {
    std::string header;
    header.append(widths.page - 4, ' ');
    header += "Page  Role            Kind    ";
    header.append(widths.frame - 5, ' ');
    header += "Frame  Owner\n";
    out_text(header);
  } else if (format == ReportFormat::csv) {
    CsvRow row;
    for (const char* name : {"page", "owner", "owner_kind", "role", "frame"}) csv_text(row, name);
    csv_end(row);
  }
  // Pages past everything the log and the file hold are all missing: a
  // damaged size of billions is summed up, not listed.
  uint32_t listed = w.db_pages;
  if (w.db_pages - w.slot_pages > kMostTailListed) {
    listed = w.slot_pages;
    err_format(
        "%s: pages: pages %u to %u are missing (past every page the log and the database "
        "file hold); they are not listed\n",
        c.program, w.slot_pages + 1, w.db_pages);
    note_failure(c);
  }
  for (uint32_t page = 1; page <= listed && !out_failed(); ++page) {
    PageLine line = page_line(c, w, page);
    if (format == ReportFormat::json) {
      print_page_json(names, line);
    } else if (format == ReportFormat::csv) {
      print_page_csv(names, line, c.schema);
    } else {
      print_page_text(names, line, widths);
    }
    if (page == UINT32_MAX) break;
  }
}

// ---- tables

struct StatsLine {
  const SchemaEntry* entry;  // null for the schema table
  const TreeStats* stats;
};

const char* stats_kind(const StatsLine& l) {
  if (!l.entry) return "schema";
  return l.entry->kind == ObjectKind::index ? "index" : "table";
}

int64_t total_pages(const TreeStats& s) {
  return s.leaf_pages + s.interior_pages + s.overflow_pages;
}

using JTree = JsonOf<StatsLine>;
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

constexpr const char* kStatsFields[] = {"pages",          "leaf_pages", "interior_pages",
                                        "overflow_pages", "entries",    "payload_bytes",
                                        "unused_bytes"};
constexpr const char* kFileFields[] = {"in_use",    "freelist",    "pointer_map",
                                       "lock_byte", "unreachable", "missing"};

std::vector<int64_t> stats_numbers(const TreeStats& s) {
  return {total_pages(s), s.leaf_pages,    s.interior_pages, s.overflow_pages,
          s.entries,      s.payload_bytes, s.unused_bytes};
}

std::vector<int64_t> file_numbers(const FileStats& f) {
  return {f.in_use, f.freelist, f.pointer_map, f.lock_byte, f.unreachable, f.missing};
}

// One header for both kinds of row: a table's columns are empty in the
// file's row, and the file's in a table's.
void print_tables_csv(const std::vector<StatsLine>& lines, const FileStats& f) {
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
  for (size_t i = 1; i < std::size(kStatsFields); ++i) csv_empty(row);
  for (int64_t n : file_numbers(f)) csv_int(row, n);
  csv_end(row);
}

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
    std::vector<Column> row{text_column(l.entry ? shown(l.entry->object.name) : "(schema)"),
                            text_column(stats_kind(l))};
    for (int64_t n : stats_numbers(*l.stats)) row.push_back(number_column(n));
    rows.push_back(row);
  }
  print_table(rows);
  rows.clear();
  rows.push_back({{"Pages", true},
                  {"In use", true},
                  {"Freelist", true},
                  {"Pointer map", true},
                  {"Lock byte", true},
                  {"Unreachable", true},
                  {"Missing", true}});
  std::vector<Column> row{number_column(f.pages)};
  for (int64_t n : file_numbers(f)) row.push_back(number_column(n));
  rows.push_back(row);
  out_text("\n");
  print_table(rows);
}

void report_tables(Context& c) {
  DatabaseWalk w;
  if (!walk(c, w)) return;
  std::vector<StatsLine> lines{{nullptr, &w.stats[0]}};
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

// ---- rows

struct RowPrinter {
  ReportFormat format = ReportFormat::text;
  int encoding = 1;
  bool rowid = false;      // a rowid table: each row has one
  bool keyed = false;      // a WITHOUT ROWID table: the key goes with each row
  std::string json_table;  // the table's name as a JSON string
  std::vector<std::string> names;
  std::vector<size_t> widths;  // text: each column's header width
  bool header_done = false;
};

void print_rows_header(RowPrinter& p) {
  p.header_done = true;
  if (p.format == ReportFormat::json) return;
  if (p.format == ReportFormat::csv) {
    CsvRow row;
    for (const std::string& name : p.names) csv_text(row, name);
    csv_end(row);
    return;
  }
  std::string line;
  if (p.rowid) line += "rowid";
  for (size_t i = 0; i < p.names.size(); ++i) {
    if (p.rowid || i > 0) line += "  ";
    std::string name = shown(p.names[i]);
    p.widths.push_back(name.size());
    line += name;
  }
  out_text(line + "\n");
}

}  // namespace

void print_json_values(const std::vector<RowValue>& values, int encoding) {
  out_text("[");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_text(",");
    const RowValue& v = values[i];
    std::string_view marks = v.generated    ? std::string_view(",\"generated\":true")
                             : v.is_default ? std::string_view(",\"default\":true")
                                            : std::string_view();
    print_json_value_marked(record_view(v), encoding, marks);
  }
  out_text("]");
}

void json_put_values(JsonOut& out, const std::vector<RowValue>& values, int encoding) {
  json_release(out);  // the values go through the output writer
  print_json_values(values, encoding);
}

namespace {

struct RowLine {
  const RowPrinter& printer;
  int64_t rowid;
  const std::vector<RowValue>& key;
  const std::vector<RowValue>& values;
};
using JRow = JsonOf<RowLine>;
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
    char* start = out_reserve(32);
    out_commit(static_cast<size_t>(put_decimal(start, rowid, 5) - start));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (p.rowid || i > 0) out_text("  ");
    RecordValue v = record_view(values[i]);
    size_t width = i < p.widths.size() && i + 1 < values.size() ? p.widths[i] : 0;
    if (!value_fits_in_place(v)) {
      print_value_literal(v, p.encoding);
      continue;
    }
    char* start = out_reserve(value_bound(v) + width);
    char* end = put_value_literal(start, v, p.encoding);
    while (static_cast<size_t>(end - start) < width) *end++ = ' ';
    out_commit(static_cast<size_t>(end - start));
  }
  out_text("\n");
}

void print_row_csv(const RowPrinter& p, const std::vector<RowValue>& values) {
  CsvRow row;
  for (const RowValue& v : values) csv_value(row, record_view(v), p.encoding);
  csv_end(row);
}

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

struct RowSource {
  const SchemaEntry* entry = nullptr;
  const TableDef* table = nullptr;  // the table, or the indexed table (perhaps unparsed)
  TableDef none;
  std::vector<RowValue> values;
  std::vector<RowValue> key;
};

void build_entry(RowSource& s, const BtreeCursor& cursor, int encoding) {
  if (s.entry->kind == ObjectKind::index) {
    build_index_entry(s.entry->index, *s.table, cursor.values, s.values);
    return;
  }
  build_row(*s.table, cursor.values, cursor.rowid, encoding, s.values);
  if (s.table->without_rowid) row_key(*s.table, s.values, s.key);
}

void set_names(RowPrinter& p, const RowSource& s, size_t value_count) {
  if (s.entry->kind == ObjectKind::index) {
    p.names = index_entry_names(s.entry->index, *s.table, value_count);
  } else {
    p.names = column_names(*s.table, value_count);
  }
}

void print_entry(RowPrinter& p, const RowSource& s, int64_t rowid) {
  if (p.format == ReportFormat::json) return print_row_json(p, rowid, s.key, s.values);
  if (p.format == ReportFormat::csv) return print_row_csv(p, s.values);
  print_row_text(p, rowid, s.values);
}

void report_rows(Context& c, const char* name) {
  if (!open_view(c, true)) return;
  int i = rows_entry(c, name);
  if (i < 0) return;
  RowSource s;
  s.entry = &c.schema.entries[static_cast<size_t>(i)];
  s.table = &s.entry->table;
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
      continue;
    }
    if (cursor.overflow_missing != 0)
      print_missing(c, {cursor.overflow_missing, cursor.entry_page},
                    "the row's values past it are not shown");
    build_entry(s, cursor, p.encoding);
    if (!p.header_done) {
      p.rowid = cursor.kind == TreeKind::table;
      p.keyed = s.entry->kind == ObjectKind::table && s.table->parsed && s.table->without_rowid;
      set_names(p, s, cursor.values.size());
      print_rows_header(p);
    }
    print_entry(p, s, cursor.rowid);
    if (out_failed()) return;
  }
  if (!p.header_done) {
    p.rowid = cursor.kind == TreeKind::table;
    set_names(p, s, 0);
    print_rows_header(p);
  }
}

}  // namespace

namespace {

// `word` as the command line gave it, for messages.
template <typename Report>
Outcome run_table_word(Inputs& inputs, const char* program, const char* word, Report report) {
  Context c{inputs, program, word, {}, {}, Outcome::ok};
  report(c);
  return c.result;
}

}  // namespace

Outcome report_schema(Inputs& inputs, const char* program) {
  return run_table_word(inputs, program, "schema", [](Context& c) { report_schema(c); });
}

Outcome report_pages(Inputs& inputs, const char* program) {
  return run_table_word(inputs, program, "pages", [](Context& c) { report_pages(c); });
}

Outcome report_tables(Inputs& inputs, const char* program) {
  return run_table_word(inputs, program, "tables", [](Context& c) { report_tables(c); });
}

Outcome report_rows(Inputs& inputs, const char* program, const char* name) {
  std::string word = std::string("rows=") + name;
  return run_table_word(inputs, program, word.c_str(),
                        [name](Context& c) { report_rows(c, name); });
}

}  // namespace walscope
