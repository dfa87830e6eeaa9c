/*
 * Checks one snapshot's integrity and prints the result: a line per finding, then one verdict
 * line, as text or JSON Lines. The JSON forms come from the two field tables, the text forms from
 * the print functions, and both read the same IntegrityResult. That result is complete before the
 * first finding is printed, so a fatal outcome is returned before any of these lines. The verdict
 * and the returned outcome both rest on two counts, problems and missing pages.
 */
#include "report/integrity_report.h"

#include <string>

#include "analysis/integrity/integrity.h"
#include "decode/schema/database_schema.h"
#include "decode/state/end_state.h"
#include "io/json.h"
#include "io/output.h"

namespace walscope {
namespace {

using JFinding = JsonOf<IntegrityFinding>;
// A value that does not apply is passed through or_null, not left out. Page 0 means no page, but
// cell 0 is a real cell, so its test is >= 0. Rowid needs its own flag because 0 and negative
// numbers are valid rowids. The key is written raw: it already holds JSON text.
constexpr JFinding::Field kFindingFields[] = {
    JFinding::string("kind",
                     [](auto& f) -> std::string_view { return integrity_kind_name(f.kind); }),
    or_null(JFinding::integer<&IntegrityFinding::page>("page"),
            [](auto& f) { return f.page != 0; }),
    or_null(JFinding::integer<&IntegrityFinding::cell>("cell"),
            [](auto& f) { return f.cell >= 0; }),
    or_null(JFinding::string<&IntegrityFinding::tree>("tree"),
            [](auto& f) { return !f.tree.empty(); }),
    or_null(JFinding::string<&IntegrityFinding::table>("table"),
            [](auto& f) { return !f.table.empty(); }),
    or_null(JFinding::integer<&IntegrityFinding::rowid>("rowid"),
            [](auto& f) { return f.has_rowid; }),
    or_null(JFinding::raw("key", [](auto& f) -> std::string_view { return f.key; }),
            [](auto& f) { return !f.key.empty(); }),
    or_null(JFinding::string<&IntegrityFinding::index>("index"),
            [](auto& f) { return !f.index.empty(); }),
    JFinding::string<&IntegrityFinding::detail>("detail"),
};
constexpr JsonObject<IntegrityFinding> kFindingJson{"integrity_finding", kFindingFields};

using JVerdict = JsonOf<IntegrityResult>;
// With pages missing, "clean" is null whatever the problem count, since an incomplete check cannot
// settle it: 0 problems and 2 missing gives null, 3 problems and 0 missing gives false.
constexpr JVerdict::Field kVerdictFields[] = {
    or_null(JVerdict::boolean("clean", [](auto& r) { return r.problems == 0; }),
            [](auto& r) { return r.missing == 0; }),
    JVerdict::integer<&IntegrityResult::problems>("problems"),
    JVerdict::integer<&IntegrityResult::pages>("pages"),
    JVerdict::integer<&IntegrityResult::missing>("missing"),
    or_null(JVerdict::integer<&IntegrityResult::commit_frame>("commit_frame"),
            [](auto& r) { return r.commit_frame > 0; }),
};
constexpr JsonObject<IntegrityResult> kVerdictJson{"integrity", kVerdictFields};

// "page 5 cell 0", "table t rowid 7", "table kv key [\"a\"]", or nothing.
std::string finding_place(const IntegrityFinding& f) {
  std::string place;
  if (f.page != 0) {
    place = "page " + std::to_string(f.page);
    if (f.cell >= 0) place += " cell " + std::to_string(f.cell);
  }
  // A row finding that also has a page gets both places, as in "page 5 cell 0, table t rowid 7".
  if (f.row && !f.table.empty()) {
    if (!place.empty()) place += ", ";
    place += "table " + f.table;
    if (f.has_rowid) place += " rowid " + std::to_string(f.rowid);
    if (!f.key.empty()) place += " key " + f.key;
  }
  return place;
}

// Gives "place: kind: detail"; a finding without a place starts at its kind, with no stray colon.
void print_finding_text(const IntegrityFinding& f) {
  std::string line = finding_place(f);
  if (!line.empty()) line += ": ";
  line += integrity_kind_name(f.kind);
  line += ": ";
  line += f.detail;
  // Row findings name their table and index in the line already.
  if (!f.row && !f.tree.empty()) line += " (tree " + f.tree + ")";
  line += '\n';
  out_text(line);
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Missing pages with no problem found read as "not known", so that a partial check is never
// reported as clean.
void print_verdict_text(const IntegrityResult& r) {
  std::string problems = plural(r.problems, "problem", "problems");
  std::string missing = plural(r.missing, "page missing", "pages missing");
  if (r.missing > 0 && r.problems > 0) {
    out_text("integrity: " + problems + ", " + missing + "\n");
  } else if (r.missing > 0) {
    out_text("integrity: not known: " + missing + "\n");
  } else if (r.problems > 0) {
    out_text("integrity: " + problems + "\n");
  } else {
    out_text("integrity: clean\n");
  }
}

}  // namespace

Outcome report_integrity(Inputs& inputs, const char* program) {
  Snapshot snapshot;
  DatabaseSchema schema;
  // The schema is read from the snapshot, so the snapshot has to be filled first; the || keeps
  // that order and stops at the first failure.
  if (!view_snapshot(inputs, snapshot) || !read_schema(snapshot, schema)) return Outcome::fatal;
  // Without pages there is nothing to judge, so this returns before the check and prints no
  // verdict line, in JSON as well.
  if (snapshot.db_pages == 0) {
    err_format("%s: integrity: the database has no pages to read: the log has no valid commit%s\n",
               program, snapshot.db ? " and the database file is empty" : " and no --db was given");
    return Outcome::failed;
  }
  IntegrityResult result;
  if (!check_integrity(snapshot, schema, result)) return Outcome::fatal;
  bool json = inputs.options.json;
  for (const IntegrityFinding& f : result.findings) {
    if (json) {
      json_line<kFindingJson>(f);
    } else {
      print_finding_text(f);
    }
  }
  if (json) {
    json_line<kVerdictJson>(result);
  } else {
    print_verdict_text(result);
  }
  // Notes go to standard error, which keeps the JSON Lines on standard output parseable.
  for (const std::string& note : result.notes)
    err_format("%s: integrity: %s\n", program, note.c_str());
  // Missing pages outrank problems: 3 problems with 1 page missing returns failed, not findings,
  // though the findings have been printed.
  if (result.missing > 0) return Outcome::failed;
  return result.problems > 0 ? Outcome::findings : Outcome::ok;
}

}  // namespace walscope
