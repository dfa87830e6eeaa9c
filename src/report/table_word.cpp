/*
 * Holds the steps that the table words share: loading the snapshot and schema, walking the trees,
 * and reporting what went wrong. All of them work on one Context, whose result gathers the outcome
 * while printing goes on. open_view comes first, and walk_for_word calls it before its own walk.
 * When either returns false, the message or the outcome is already recorded and the caller only
 * has to return. Missing pages and empty databases go to standard error in every format, while
 * findings become JSON lines when JSON is asked for.
 */
#include "report/table_word.h"

#include "decode/state/end_state.h"
#include "io/json.h"
#include "io/output.h"
#include "report/csv.h"
#include "report/table_report.h"

namespace walscope {

// Replaces ok and findings only, so a fatal outcome is never lowered to failed.
void note_failure(Context& c) {
  if (c.result == Outcome::ok || c.result == Outcome::findings) c.result = Outcome::failed;
}

// Moves only from ok, which makes the order of calls irrelevant: damage followed by a missing page
// ends as failed, and so does the reverse.
void note_damage(Context& c) {
  if (c.damage_is_findings && c.result == Outcome::ok) c.result = Outcome::findings;
}

std::string json_text(std::string_view utf8) {
  std::string out;
  append_json_string(out, utf8);
  return out;
}

// ---- findings and missing pages

namespace {

using JFinding = JsonOf<TreeFinding>;
// A parent of 0 means that no page led here; it is written as null, not as page number 0.
constexpr JFinding::Field kFindingJsonFields[] = {
    JFinding::string("kind", [](auto& f) -> std::string_view { return finding_kind_name(f.kind); }),
    JFinding::integer<&TreeFinding::page>("page"),
    or_null(JFinding::integer<&TreeFinding::parent>("parent"),
            [](auto& f) { return f.parent != 0; }),
    JFinding::string<&TreeFinding::detail>("detail"),
};
constexpr JsonObject<TreeFinding> kFindingJson{"tree_finding", kFindingJsonFields};

}  // namespace

// Damage that keeps part of a tree from being read ends the word with status
// 2; a freelist count that differs from the freelist skips nothing.
void print_finding(Context& c, const TreeFinding& f) {
  if (f.kind != FindingKind::freelist_count) note_damage(c);
  if (report_format(c.inputs.options) == ReportFormat::json) return json_line<kFindingJson>(f);
  // The parent part is left out when there is none: with parent 3 the line reads "at page 7 (from
  // page 3)", without one just "at page 7".
  std::string from = f.parent != 0 ? " (from page " + std::to_string(f.parent) + ")" : "";
  err_format("%s: %s: tree finding: %s at page %u%s: %s\n", c.program, c.word,
             finding_kind_name(f.kind), f.page, from.c_str(), f.detail.c_str());
}

// What damage kept rows= from reading: the page, the tree, the state.
namespace {

// Borrows the finding and the table name, so it must not outlive the call that builds it; only
// detail is its own.
struct Unreadable {
  const TreeFinding& finding;
  std::string_view table;
  int commit_frame;  // 0: the database file alone
  std::string detail;
};
using JUnreadable = JsonOf<Unreadable>;
constexpr JUnreadable::Field kUnreadableJsonFields[] = {
    JUnreadable::string("kind", [](auto&) -> std::string_view { return "unreadable"; }),
    JUnreadable::integer("page", [](auto& u) -> int64_t { return u.finding.page; }),
    JUnreadable::string("table", [](auto& u) -> std::string_view { return u.table; }),
    or_null(JUnreadable::integer("commit_frame", [](auto& u) -> int64_t { return u.commit_frame; }),
            [](auto& u) { return u.commit_frame > 0; }),
    JUnreadable::string("detail", [](auto& u) -> std::string_view { return u.detail; }),
};
constexpr JsonObject<Unreadable> kUnreadableJson{"finding", kUnreadableJsonFields};

}  // namespace

std::string cells_text(int64_t n) {
  return std::to_string(n) + (n == 1 ? " cell" : " cells");
}

// Adds the finding's cells to the running total before choosing a format, so the total is the same
// for all of them. c.result is not touched here. With 3 unread cells the detail starts "3 cells
// could not be read: ".
void print_unreadable(Context& c, const TreeFinding& f, std::string_view table) {
  c.unread_cells += f.unread_cells;
  Unreadable u{f, table, c.snapshot.commit,
               cells_text(f.unread_cells) + " could not be read: " + f.detail};
  if (report_format(c.inputs.options) == ReportFormat::json) return json_line<kUnreadableJson>(u);
  // A commit of 0 stands for the database file alone, so the message names the file and not a
  // frame; the JSON field is null for the same case.
  std::string state = u.commit_frame > 0 ? "as of commit frame " + std::to_string(u.commit_frame)
                                         : "in the database file";
  err_format("%s: %s: unreadable: page %u of %s %s: %s\n", c.program, c.word, f.page,
             shown(table).c_str(), state.c_str(), u.detail.c_str());
}

// Goes to standard error even for JSON and CSV. The reason depends on whether a database file was
// given, since without one only the log's frames could have held the page.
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
  // The schema is read through the snapshot, so the snapshot must be filled first; the || skips
  // the second step when the first fails. Either failure is fatal.
  if (!view_snapshot(c.inputs, c.snapshot) || !read_schema(c.snapshot, c.schema)) {
    c.result = Outcome::fatal;
    return false;
  }
  // Nothing to read is failed, not fatal: the word ends here with a message.
  if (c.snapshot.db_pages == 0) {
    err_format("%s: %s: the database has no pages to read: the log has no valid commit%s\n",
               c.program, c.word,
               c.snapshot.db ? " and the database file is empty" : " and no --db was given");
    note_failure(c);
    return false;
  }
  // walk_for_word passes false because its own walk covers the schema tree as well and reports
  // what it finds; printing here too would repeat it.
  if (!show_schema_trouble) return true;
  for (const TreeFinding& f : c.schema.findings) print_finding(c, f);
  for (const MissingPage& m : c.schema.missing)
    print_missing(c, m, "the schema objects below it are not shown");
  return true;
}

// The sink holds c by reference and is used only during this call. Missing pages are collected in
// w and printed afterwards. They set the outcome to failed but still return true, so the caller
// prints the statistics of what could be read.
bool walk_for_word(Context& c, DatabaseWalk& w) {
  if (!open_view(c, false)) return false;
  FindingSink sink = [&c](const TreeFinding& f) { print_finding(c, f); };
  if (!walk_database(c.snapshot, walk_roots(c.schema), sink, w)) {
    c.result = Outcome::fatal;
    return false;
  }
  for (const MissingPage& m : w.missing) print_missing(c, m, "what lies below it is unknown");
  return true;
}

}  // namespace walscope
