/*
 * Prints the records found by a carve run as text, CSV or JSON lines, and turns the damage met on
 * the way into the run's outcome. report_carve opens the session, resolves the optional table
 * name, reports damage and writes any CSV header before it starts the run. The run then hands its
 * findings to a sink, which picks one printer for each of them. The printers share one Printer,
 * which points at the session, so both must outlive the run. The JSON field tables read through
 * short-lived line structs that hold only references.
 */
#include "report/carve_report.h"

#include <cstring>
#include <string>
#include <string_view>

#include "analysis/carving/carve_run.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"
#include "report/csv.h"
#include "report/value_text.h"

namespace walscope {
namespace {

// What stays the same from one finding to the next. The session is borrowed, not owned.
struct Printer {
  const CarveSession* session = nullptr;
  TextEncoding encoding = TextEncoding::utf8;
  // Whether rows carry the `live` cell; it must agree with the header already printed.
  bool csv_live = false;
  // Kept already quoted and escaped, so that a table's name is converted once and not for every
  // record. The index is the same as in the session's `tables`.
  std::vector<std::string> json_names;  // per table, as a JSON string
};

// Null when there is no state to show: frame 0 or below, which stands for a page of the database
// file, or a number past the index. Callers must test for null before making a string of the
// result.
const char* state_of(const CarveSession& s, int frame) {
  if (frame <= 0 || frame > s.snapshot.index->frame_count) return nullptr;
  return state_name(frame_info(*s.snapshot.index, frame).state);
}

struct LocationLine {
  const CarveLocation& location;
  const CarveSession& session;
};
using JLocation = JsonOf<LocationLine>;
// The state getter would build a string_view from a null pointer where there is no state, so its
// condition has to ask state_of the same question first.
constexpr JLocation::Field kLocationJsonFields[] = {
    or_null(JLocation::integer("frame", [](auto& l) -> int64_t { return l.location.frame; }),
            [](auto& l) { return l.location.frame > 0; }),
    JLocation::integer("page", [](auto& l) -> int64_t { return l.location.page; }),
    JLocation::integer("offset", [](auto& l) -> int64_t { return l.location.offset; }),
    or_null(JLocation::string(
                "state",
                [](auto& l) -> std::string_view { return state_of(l.session, l.location.frame); }),
            [](auto& l) { return state_of(l.session, l.location.frame) != nullptr; }),
};

struct CarvedLine {
  const Printer& printer;
  const CarveFinding& finding;
};

// The table test must come first: a finding of no known table has a negative index, which the cast
// would turn into a huge one.
bool keyed(const CarvedLine& l) {
  const CarveFinding& f = l.finding;
  return f.table >= 0 && l.printer.session->tables[static_cast<size_t>(f.table)].def.without_rowid;
}

using JCarved = JsonOf<CarvedLine>;
// Getters behind or_null count on their condition: `table` indexes json_names, so it holds only
// for a table of 0 or more. The name is written raw because json_names has it quoted already.
constexpr JCarved::Field kCarvedJsonFields[] = {
    or_null(JCarved::raw("table",
                         [](auto& l) -> std::string_view {
                           return l.printer.json_names[static_cast<size_t>(l.finding.table)];
                         }),
            [](auto& l) { return l.finding.table >= 0; }),
    or_null(JCarved::integer("rowid", [](auto& l) -> int64_t { return l.finding.rowid; }),
            [](auto& l) { return l.finding.has_rowid; }),
    or_null(JCarved::nested("key",
                            [](JsonOut& out, auto& l) {
                              json_put_values(out, l.finding.key, l.printer.encoding);
                            }),
            keyed),
    JCarved::nested("values",
                    [](JsonOut& out, auto& l) {
                      // The missing flags go along so that a value the record did not reach can be
                      // told from one that was read.
                      json_put_values(out, l.finding.values, l.printer.encoding,
                                      &l.finding.missing);
                    }),
    JCarved::boolean("complete", [](auto& l) { return l.finding.complete; }),
    // Only where a damaged tree leaves it open: other records are deleted rows.
    or_omit(JCarved::string("live", [](auto&) -> std::string_view { return "unknown"; }),
            [](auto& l) { return l.finding.live_unknown; }),
    JCarved::string("area",
                    [](auto& l) -> std::string_view { return carve_area_name(l.finding.area); }),
    JCarved::nested(
        "locations",
        [](JsonOut& out, auto& l) {
          json_open(out, '[');
          for (const CarveLocation& location : l.finding.locations) {
            json_put_key(out, {});
            json_put_object<LocationLine>(out, kLocationJsonFields, {location, *l.printer.session});
          }
          json_close(out, ']');
        }),
};
constexpr JsonObject<CarvedLine> kCarvedJson{"carved", kCarvedJsonFields};

void print_json(const Printer& p, const CarveFinding& f) {
  json_line<kCarvedJson>(CarvedLine{p, f});
}

// Page 5, offset 300 gives "frame 12 page 5 offset 300" and then the state in brackets for frame
// 12, or "db page 5 offset 300" for frame 0.
std::string where_text(const CarveSession& s, const CarveLocation& l) {
  std::string out = l.frame > 0 ? "frame " + std::to_string(l.frame) + " page " : "db page ";
  out += std::to_string(l.page) + " offset " + std::to_string(l.offset);
  if (const char* state = state_of(s, l.frame)) out += std::string(" (") + state + ")";
  return out;
}

// table  rowid  area  where  values: the table "?" and the rowid "-" when
// unknown, a value the record did not reach "?".
void print_text(const Printer& p, const CarveFinding& f) {
  std::string line =
      f.table >= 0 ? shown(p.session->tables[static_cast<size_t>(f.table)].name) : "?";
  line += "  ";
  line += f.has_rowid ? std::to_string(f.rowid) : "-";
  line += "  ";
  line += carve_area_name(f.area);
  line += "  ";
  // Needs at least one location. Only the first is spelled out; with three, " and 2 more" follows.
  line += where_text(*p.session, f.locations.front());
  if (f.locations.size() > 1) line += " and " + std::to_string(f.locations.size() - 1) + " more";
  line += "  ";
  out_text(line);
  for (size_t i = 0; i < f.values.size(); ++i) {
    if (i > 0) out_text(", ");
    // `missing` runs parallel to `values`, so it must have an entry for each of them.
    if (f.missing[i]) {
      out_text("?");
      continue;
    }
    print_value_literal(record_view(f.values[i]), p.encoding);
  }
  out_text(f.complete ? "" : "  (incomplete)");
  out_text(f.live_unknown ? "  (live unknown)\n" : "\n");
}

// A table whose live tree the snapshot could not read whole: its CSV ends
// with a column `live`, "unknown" or "deleted"; other tables' CSVs are as
// they always were.
bool csv_live_column(const CarveSession& s, int table) {
  // Damage with table -1 is to the schema table and leaves every table in doubt, so it adds the
  // column whichever table was asked for.
  for (const CarveDamage& d : s.damage)
    if (d.table == -1 || d.table == table) return true;
  return false;
}

// The names after the table's own columns must keep the order in which print_csv writes its cells;
// a column added here needs its cell there.
void print_csv_header(const CarveSession& s, int table) {
  CsvRow row;
  for (const ColumnDef& c : s.tables[static_cast<size_t>(table)].def.columns) csv_text(row, c.name);
  for (const char* name : {"rowid", "complete", "area", "frame", "page", "offset", "state"})
    csv_text(row, name);
  if (csv_live_column(s, table)) csv_text(row, "live");
  csv_end(row);
}

// Unknown cells are written empty rather than skipped, since a skipped one would shift the cells
// after it under the wrong names. Like the text form it needs one location, but it does not tell
// how many more there are.
void print_csv(const Printer& p, const CarveFinding& f) {
  CsvRow row;
  for (size_t i = 0; i < f.values.size(); ++i) {
    if (f.missing[i]) {
      csv_empty(row);
    } else {
      csv_value(row, record_view(f.values[i]), p.encoding);
    }
  }
  if (f.has_rowid) {
    csv_int(row, f.rowid);
  } else {
    csv_empty(row);
  }
  csv_text(row, f.complete ? "true" : "false");
  csv_text(row, carve_area_name(f.area));
  const CarveLocation& l = f.locations.front();
  if (l.frame > 0) {
    csv_int(row, l.frame);
  } else {
    csv_empty(row);
  }
  csv_int(row, l.page);
  csv_int(row, l.offset);
  if (const char* state = state_of(*p.session, l.frame)) {
    csv_text(row, state);
  } else {
    csv_empty(row);
  }
  if (p.csv_live) csv_text(row, f.live_unknown ? "unknown" : "deleted");
  csv_end(row);
}

struct DamageLine {
  const CarveSession& session;
  const CarveDamage& damage;
};
using JDamage = JsonOf<DamageLine>;
// `table` is null for damage to the schema table, whose index is -1, and `commit_frame` is null
// when the snapshot's commit is 0.
constexpr JDamage::Field kDamageJsonFields[] = {
    JDamage::string("kind", [](auto&) -> std::string_view { return "unreadable"; }),
    JDamage::integer("page", [](auto& l) -> int64_t { return l.damage.page; }),
    or_null(JDamage::string("table",
                            [](auto& l) -> std::string_view {
                              return l.session.tables[static_cast<size_t>(l.damage.table)].name;
                            }),
            [](auto& l) { return l.damage.table >= 0; }),
    or_null(JDamage::integer("commit_frame",
                             [](auto& l) -> int64_t { return l.session.snapshot.commit; }),
            [](auto& l) { return l.session.snapshot.commit > 0; }),
    JDamage::string("detail", [](auto& l) -> std::string_view { return l.damage.detail; }),
};
constexpr JsonObject<DamageLine> kDamageJson{"finding", kDamageJsonFields};

// What the snapshot could not read, before any record: JSON lines, or
// lines on standard error naming the page and what its loss leaves open.
void print_damage(const CarveSession& s, const char* program, const char* word, const char* table,
                  bool json) {
  for (const CarveDamage& d : s.damage) {
    if (json) {
      json_line<kDamageJson>(DamageLine{s, d});
      continue;
    }
    // Named strings, because the c_str() pointers passed below must stay valid through the call.
    std::string tree = d.table >= 0 ? "table " + shown(s.tables[static_cast<size_t>(d.table)].name)
                                    : std::string("the schema table");
    std::string which = d.table >= 0 ? "its records" : "every record";
    err_format(
        "%s: %s%s: page %u of %s could not be read (%s): %s there are reported live unknown\n",
        program, word, table ? table : "", d.page, tree.c_str(), d.detail.c_str(), which.c_str());
  }
}

// Judged by damage alone, not by how many records were carved. One missing entry outweighs the
// rest: two damaged pages give findings, but failed if either is marked missing.
Outcome carve_result(const CarveSession& s) {
  bool missing = false;
  for (const CarveDamage& d : s.damage) missing = missing || d.missing;
  if (missing) return Outcome::failed;
  return s.damage.empty() ? Outcome::ok : Outcome::findings;
}

// For the message about an unknown name: "a, b" for two tables, "none" if the snapshot has none.
// Tables known to the session but not in the snapshot are left out.
std::string snapshot_table_names(const CarveSession& s) {
  std::string out;
  for (const CarveTable& t : s.tables) {
    if (t.in_snapshot) out += (out.empty() ? "" : ", ") + shown(t.name);
  }
  return out.empty() ? "none" : out;
}

}  // namespace

Outcome report_carve(Inputs& inputs, const char* program, const char* table) {
  CarveSession session;
  if (!carve_open(inputs, session)) return Outcome::fatal;
  // -1 stands for no single table; carve_run gets it as it is.
  int only = -1;
  if (table) {
    only = carve_find_table(session, table);
    if (only < 0) {
      err_format("%s: carve=%s: no table of that name; the tables are: %s\n", program, table,
                 snapshot_table_names(session).c_str());
      return Outcome::failed;
    }
  }
  Printer p;
  p.session = &session;
  p.encoding = session.snapshot.encoding;
  // CSV has one header, made of one table's columns, so it needs a named table. Without one the
  // option has no effect here and records come out as JSON or text.
  bool csv = inputs.options.csv && only >= 0;
  bool json = inputs.options.json;
  print_damage(session, program, table ? "carve=" : "carve", table, json);
  if (csv) print_csv_header(session, only);
  p.csv_live = csv && csv_live_column(session, only);
  // Holds `p` by reference, so the sink must not be called after this function returns.
  CarveSink sink = [&p, csv, json](const CarveFinding& f) {
    // Once output has failed, later findings are dropped here, but the run itself is not stopped.
    if (out_failed()) return;
    // Filled on demand and compared by size on each finding, so names are added for tables that
    // joined the session since the last one. This must come before print_json, which indexes the
    // list.
    if (p.json_names.size() < p.session->tables.size()) {
      for (size_t i = p.json_names.size(); i < p.session->tables.size(); ++i) {
        std::string name;
        append_json_string(name, p.session->tables[i].name);
        p.json_names.push_back(name);
      }
    }
    if (csv) return print_csv(p, f);
    if (json) return print_json(p, f);
    print_text(p, f);
  };
  if (!carve_run(session, only, sink)) return Outcome::fatal;
  // Taken after the run, so it sees the damage list as the run left it.
  return carve_result(session);
}

}  // namespace walscope
