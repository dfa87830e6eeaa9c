/*
 * Turns what recovery makes of the log into output: a table of frames, a list of transactions,
 * statistics, one page's reader, or a check verdict, as aligned text or JSON objects. The report
 * functions at the end fill a RecoveryView first, by print_frames, which prints rows while the
 * scan runs, or by open_view, which prints nothing; report_check works from a list of findings
 * instead. Summaries and lookups read the view, so they come after the call that fills it. JSON
 * shapes are constant field tables over small structs that borrow their data by reference.
 * Failures come back as Outcome::fatal, possibly after some rows are out.
 */
#include "report/recovery_report.h"

#include <algorithm>
#include <string>
#include <vector>

#include "action/rebuild.h"
#include "decode/log/inputs.h"
#include "decode/log/recovery.h"
#include "decode/log/recovery_findings.h"
#include "decode/log/recovery_view.h"
#include "decode/state/end_state.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"

namespace walscope {
namespace {

// The headings line up with the widths print_frame_text uses: 7, 10 and 10 with one space between,
// then two spaces, 0x and 8 hex digits, then two spaces and the state padded to 11. A width
// changed there has to change here and in kFrameColumnsInDb.
constexpr const char* kFrameColumns =
    "  Frame       Page    DB size      Salt-1  State        Reason\n";
// Matches print_transaction: widths 7, 8, 10 and 8 with one space between, then two spaces and the
// state.
constexpr const char* kTransactionColumns = "  First     Last    DB size    Pages  State\n";
// With --index: the in-db column after the others, the reason padded to it.
constexpr const char* kFrameColumnsInDb =
    "  Frame       Page    DB size      Salt-1  State        Reason              in-db\n";
// The in-db heading starts 13 characters after State: the state padded to 11 and a gap of two.
constexpr const char* kTransactionColumnsInDb =
    "  First     Last    DB size    Pages  State        in-db\n";
// The in-db heading starts 20 characters after Reason: these 18 and a gap of two. put_padded does
// not cut, so a longer reason would push its `yes` out of the column.
constexpr size_t kReasonWidth = 18;  // earlier-generation

// Frames 1..backfill are in the database file; only frames of the log's
// generation (valid ones) are the ones a checkpoint copied.
InDb frame_in_db(int64_t backfill, const FrameIndex& index, int k) {
  // A negative backfill means there is no figure to go by, and none drops the column and the JSON
  // field. With a backfill of 5, a valid frame 5 gives yes, frame 6 gives no, and a frame 3 that
  // is not valid gives no as well.
  if (backfill < 0) return InDb::none;
  return k <= backfill && frame_is_valid(index, k) ? InDb::yes : InDb::no;
}

// Gives "0 pages", "1 page", "2 pages"; `what` has to be a noun that takes a plain s.
std::string plural(int64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Writes the text and then spaces up to `width`, and returns the new end. Longer text is written
// whole, so the caller must have reserved the larger of the two lengths.
char* put_padded(char* p, std::string_view text, size_t width) {
  p = put_text(p, text);
  for (size_t i = text.size(); i < width; ++i) *p++ = ' ';
  return p;
}

// Builds the line in place in the output buffer. With states of up to 11 characters and reasons of
// up to 18, the longest line is 80 bytes, or 83 with a ten-digit frame number, so the 128 reserved
// are enough. A new column has to be counted against that.
void print_frame_text(const FrameRecord& r, InDb in_db) {
  char* start = out_reserve(128);
  char* p = put_decimal(start, r.frame, 7);
  *p++ = ' ';
  p = put_decimal(p, r.page, 10);
  *p++ = ' ';
  p = put_decimal(p, r.db_size, 10);
  p = put_text(p, "  0x");
  p = put_hex(p, r.salt1, 8);
  p = put_text(p, "  ");
  // Null when the frame's state needs no reason.
  const char* reason = reason_name(r.reason);
  // Padding is written only when something follows it, so lines end without trailing spaces. A yes
  // needs both columns filled out, even with an empty reason, to land under its heading; a plain
  // no is left blank.
  if (in_db == InDb::yes) {
    p = put_padded(p, state_name(r.state), 11);
    p = put_text(p, "  ");
    p = put_padded(p, reason ? reason : "", kReasonWidth);
    p = put_text(p, "  yes");
  } else if (reason) {
    p = put_padded(p, state_name(r.state), 11);
    p = put_text(p, "  ");
    p = put_text(p, reason);
  } else {
    p = put_text(p, state_name(r.state));
  }
  *p++ = '\n';
  // Hands over just the bytes written, not the 128 reserved.
  out_commit(static_cast<size_t>(p - start));
}

// ---- JSON objects

struct CommitLine {
  int first_frame;
  int commit_frame;
  uint32_t db_size;
};
using JCommit = JsonOf<CommitLine>;
constexpr JCommit::Field kCommitJsonFields[] = {
    JCommit::integer<&CommitLine::first_frame>("first_frame"),
    JCommit::integer<&CommitLine::commit_frame>("commit_frame"),
    JCommit::integer<&CommitLine::db_size>("db_size"),
};
constexpr JsonObject<CommitLine> kCommitJson{"commit", kCommitJsonFields};

// Borrows the record: print_frame_line builds this as a temporary inside the call that prints it,
// and it must not be kept longer than that.
struct FrameLine {
  const FrameRecord& record;
  uint32_t header_salt1;  // the log header's
  uint32_t checkpoint_seq;
  InDb in_db = InDb::none;
};
using JFrame = JsonOf<FrameLine>;
// The values sit one level down, inside `record`, where a single member pointer cannot reach, so
// lambdas fetch them. The condition on `reason` is needed because reason_name may return null, and
// a string_view must not be built from a null pointer. `backfilled` is absent without an index
// figure, otherwise true or false.
constexpr JFrame::Field kFrameJsonFields[] = {
    JFrame::integer("frame", [](auto& l) -> int64_t { return l.record.frame; }),
    JFrame::integer("page", [](auto& l) -> int64_t { return l.record.page; }),
    JFrame::integer("db_size", [](auto& l) -> int64_t { return l.record.db_size; }),
    JFrame::integer("salt1", [](auto& l) -> int64_t { return l.record.salt1; }),
    JFrame::integer("salt2", [](auto& l) -> int64_t { return l.record.salt2; }),
    JFrame::integer("checksum1", [](auto& l) -> int64_t { return l.record.checksum1; }),
    JFrame::integer("checksum2", [](auto& l) -> int64_t { return l.record.checksum2; }),
    // The header's sequence number is known only for frames of its salt.
    or_null(JFrame::integer("checkpoint_seq", [](auto& l) -> int64_t { return l.checkpoint_seq; }),
            [](auto& l) { return l.record.salt1 == l.header_salt1; }),
    JFrame::word("state", [](auto& l) -> std::string_view { return state_name(l.record.state); }),
    or_null(JFrame::word("reason",
                         [](auto& l) -> std::string_view { return reason_name(l.record.reason); }),
            [](auto& l) { return reason_name(l.record.reason) != nullptr; }),
    or_omit(JFrame::boolean("backfilled", [](auto& l) { return l.in_db == InDb::yes; }),
            [](auto& l) { return l.in_db != InDb::none; }),
};
constexpr JsonObject<FrameLine> kFrameJson{"frame", kFrameJsonFields};

// Writes one key per state, zero counts included, so the object has the same keys for any log. The
// loop casts its index to FrameState, so the enumerators must run from 0 to kFrameStates - 1
// without gaps; the array's size is part of the parameter type.
void put_frame_states(JsonOut& out, const int64_t (&states)[kFrameStates]) {
  json_open(out, '{');
  for (int i = 0; i < kFrameStates; ++i) {
    json_put_key(out, state_name(FrameState(i)));
    json_put_int(out, states[i]);
  }
  json_close(out, '}');
}

// Works as put_frame_states does, with the same demand on the numbering of TransactionState.
void put_transaction_states(JsonOut& out, const int64_t (&counts)[kTransactionStates]) {
  json_open(out, '{');
  for (int i = 0; i < kTransactionStates; ++i) {
    json_put_key(out, transaction_state_name(TransactionState(i)));
    json_put_int(out, counts[i]);
  }
  json_close(out, '}');
}

// `newer`: under --end, the frame the database file already holds (0: none).
struct SummaryLine {
  const RecoverySummary& summary;
  int newer;
  bool under_end;  // --end was given
};
using JSummary = JsonOf<SummaryLine>;
// db_size is null when no frame was applied, since no commit then gives a size.
// database_newer_than has three outcomes: absent without --end, null under --end with newer 0, and
// the frame number, say 12, with newer 12.
constexpr JSummary::Field kSummaryJsonFields[] = {
    JSummary::string(
        "header",
        [](auto& l) -> std::string_view { return header_verdict_name(l.summary.header); }),
    JSummary::integer("applied_frames",
                      [](auto& l) -> int64_t { return l.summary.applied_frames; }),
    JSummary::integer("transactions",
                      [](auto& l) -> int64_t { return l.summary.applied_transactions; }),
    JSummary::integer("pages", [](auto& l) -> int64_t { return l.summary.pages; }),
    or_null(JSummary::integer("db_size", [](auto& l) -> int64_t { return l.summary.db_size; }),
            [](auto& l) { return l.summary.applied_frames > 0; }),
    JSummary::nested("states",
                     [](JsonOut& out, auto& l) { put_frame_states(out, l.summary.states); }),
    JSummary::integer("trailing_bytes",
                      [](auto& l) -> int64_t { return l.summary.trailing_bytes; }),
    // Only under --end; null when the database file holds no later frame.
    or_omit(or_null(JSummary::integer("database_newer_than",
                                      [](auto& l) -> int64_t { return l.newer; }),
                    [](auto& l) { return l.newer > 0; }),
            [](auto& l) { return l.under_end; }),
};
constexpr JsonObject<SummaryLine> kSummaryJson{"recovery", kSummaryJsonFields};

// The column line, then frames 1..N carrying `page` (0: all), printed as
// they come. The columns wait for the first frame, so that a scan that
// cannot begin (memory) prints nothing.
// How frames prints: the summary after the table, or (the start of a
// follow) a commit line after each valid commit frame, as the frames that
// arrive later get one.
enum class FramesTail : uint8_t { summary, commit_lines };

// Prints the table and fills `view` in the same scan, so callers may read the view only after a
// true return. False means the scan failed, perhaps with rows already printed.
bool print_frames(Inputs& inputs, uint32_t page, RecoveryView& view, bool with_in_db,
                  FramesTail tail = FramesTail::summary) {
  bool json = inputs.options.json;
  // JSON has no heading line, so it counts as printed from the start.
  bool columns = json;
  // The column needs both a caller that wants it and a shared index that is present.
  bool in_db_column = with_in_db && inputs.shared.present;
  // Does its work once. It is called before each row and again after the scan, so a table without
  // rows still gets its heading.
  auto print_columns = [&columns, in_db_column] {
    if (!columns) out_text(in_db_column ? kFrameColumnsInDb : kFrameColumns);
    columns = true;
  };
  // The frame of the latest commit line, 0 before the first. Commits at frames 3 and 7 print as
  // 1..3 and then 4..7.
  int last_commit = 0;
  // Called for the frames the scan hands over. The backfill is looked up in here and not ahead of
  // view_frames because the index may not be filled in until the scan starts. Without the column
  // it is -1, which makes frame_in_db answer none.
  auto print = [&](const FrameRecord& r) {
    // Returning false asks the scan to stop, as further rows could not be written.
    if (out_failed()) return false;
    print_columns();
    // The index's salts are known before the scan hands out its first frame.
    int64_t backfill = in_db_column ? index_backfill_of_run(inputs, inputs.index) : -1;
    print_frame_line(r, inputs.index.salt1, inputs.index.checkpoint_seq,
                     frame_in_db(backfill, inputs.index, r.frame), json);
    // Checks for a valid commit against the index and not by r.db_size, so a commit frame that
    // recovery rejects gets no line and does not move last_commit.
    if (tail == FramesTail::commit_lines && frame_is_commit(inputs.index, r.frame)) {
      print_commit_line(last_commit + 1, r.frame, r.db_size, json);
      last_commit = r.frame;
    }
    return true;
  };
  // Only JSON prints salt-2 and the checksums, which the index does not keep.
  int last = last_frame_looked_at(inputs.log, inputs.options.end_frame);
  if (!view_frames(inputs, last, page, json, print, view)) return false;
  // Reached after a scan that worked; prints the heading if no frame carried the page or the log
  // has none.
  print_columns();
  return true;
}

// Joins "name count" pairs with commas in enum order, zeros included; shared by the summary and
// the statistics.
std::string states_text(const RecoverySummary& s) {
  std::string text;
  for (int i = 0; i < kFrameStates; ++i) {
    if (i > 0) text += ", ";
    text += std::string(state_name(FrameState(i))) + " " + std::to_string(s.states[i]);
  }
  return text;
}

std::string header_text(const RecoverySummary& s) {
  if (s.header == HeaderVerdict::ok) return "ok";
  return std::string("does not count (") + header_verdict_name(s.header) + ")";
}

// `newer`: under --end, the frame the database file already holds (0: none).
void print_recovery_summary(const RunOptions& options, const RecoverySummary& s, int newer) {
  // end_frame is negative without --end, so --end 0 still counts as given. `newer` goes out only
  // in the JSON object; for text, the warning from report_frames carries it.
  if (options.json) {
    return json_line<kSummaryJson>(SummaryLine{s, newer, options.end_frame >= 0});
  }
  out_format("Header: %s\n", header_text(s).c_str());
  // db_size has a meaning only when a commit was applied, so this same test guards the size line
  // further down.
  if (s.applied_frames > 0) {
    out_format("Recovery applies frames 1..%d\n", s.applied_frames);
  } else {
    out_text("Recovery applies no frames\n");
  }
  out_format("Applied transactions: %lld\n", static_cast<long long>(s.applied_transactions));
  out_format("Distinct pages applied: %lld\n", static_cast<long long>(s.pages));
  if (s.applied_frames > 0) {
    out_format("Database size after recovery: %s\n", plural(s.db_size, "page").c_str());
  } else {
    out_text("Database size after recovery: unchanged, no commit applied\n");
  }
  out_format("Frames by state: %s\n", states_text(s).c_str());
  out_format("Trailing bytes: %lld\n", static_cast<long long>(s.trailing_bytes));
}

// The view of frames 1..N, the index built first if need be.
bool open_view(Inputs& inputs, RecoveryView& view) {
  // Null when the index could not be built; the && then keeps it from being dereferenced.
  const FrameIndex* index = need_frame_index(inputs);
  return index &&
         recovery_view(*index, last_frame_looked_at(inputs.log, inputs.options.end_frame), view);
}

struct TransactionLine {
  const Transaction& transaction;
  const FrameIndex& index;
  InDb in_db = InDb::none;
};
using JTransaction = JsonOf<TransactionLine>;
// The sequence number comes from the log header, so a transaction whose salt-1 differs from the
// header's gets null: its own number is not known.
constexpr JTransaction::Field kTransactionJsonFields[] = {
    JTransaction::integer("first_frame",
                          [](auto& l) -> int64_t { return l.transaction.first_frame; }),
    JTransaction::integer("last_frame",
                          [](auto& l) -> int64_t { return l.transaction.last_frame; }),
    JTransaction::integer("db_size", [](auto& l) -> int64_t { return l.transaction.db_size; }),
    JTransaction::integer("pages", [](auto& l) -> int64_t { return l.transaction.pages; }),
    JTransaction::integer("salt1", [](auto& l) -> int64_t { return l.transaction.salt1; }),
    or_null(JTransaction::integer("checkpoint_seq",
                                  [](auto& l) -> int64_t { return l.index.checkpoint_seq; }),
            [](auto& l) { return l.transaction.salt1 == l.index.salt1; }),
    JTransaction::string(
        "state",
        [](auto& l) -> std::string_view { return transaction_state_name(l.transaction.state); }),
    or_omit(JTransaction::boolean("backfilled", [](auto& l) { return l.in_db == InDb::yes; }),
            [](auto& l) { return l.in_db != InDb::none; }),
};
constexpr JsonObject<TransactionLine> kTransactionJson{"transaction", kTransactionJsonFields};

// A transaction is in the database file when its last frame is.
void print_transaction(const Transaction& t, const FrameIndex& index, int64_t backfill, bool json) {
  // Testing the last frame is enough because the backfill covers a run from frame 1. For a
  // transaction of frames 4..7, a backfill of 6 gives no and one of 7 gives yes.
  InDb in_db = frame_in_db(backfill, index, t.last_frame);
  if (json) return json_line<kTransactionJson>(TransactionLine{t, index, in_db});
  // With each field at its width and a yes at the end, a line takes 55 bytes; the rest of the 96
  // is room for longer numbers.
  char* start = out_reserve(96);
  char* p = put_decimal(start, t.first_frame, 7);
  *p++ = ' ';
  p = put_decimal(p, t.last_frame, 8);
  *p++ = ' ';
  p = put_decimal(p, t.db_size, 10);
  *p++ = ' ';
  p = put_decimal(p, t.pages, 8);
  p = put_text(p, "  ");
  // The state is padded only when a yes follows, as in print_frame_text.
  if (in_db == InDb::yes) {
    p = put_padded(p, transaction_state_name(t.state), 11);
    p = put_text(p, "  yes");
  } else {
    p = put_text(p, transaction_state_name(t.state));
  }
  *p++ = '\n';
  out_commit(static_cast<size_t>(p - start));
}

// Every frame through the transaction cutter, each finished transaction to `each`.
template <typename Each>
bool for_each_transaction(const RecoveryView& view, TransactionCutter& cutter, Each each) {
  // Reused for one transaction after another, so `each` must not keep the reference it is given.
  Transaction done;
  // Frames count from 1. The loop also ends early once output has failed.
  for (int k = 1; k <= view.summary.frames && !out_failed(); ++k) {
    // True when this frame completes a transaction, which is then in `done`.
    if (transaction_add(cutter, view_frame(view, k), done)) each(done);
  }
  // The frames may run out with a transaction still open; without this step its frames would be
  // missing from the result.
  if (transaction_finish(cutter, done)) each(done);
  // Looked at once, after the loop, so transactions may already have been passed to `each` when
  // the answer is false.
  return !cutter.pages.failed;
}

using JRewritten = JsonOf<RewrittenPage>;
constexpr JRewritten::Field kRewrittenJsonFields[] = {
    JRewritten::integer<&RewrittenPage::page>("page"),
    JRewritten::integer<&RewrittenPage::frames>("frames"),
};

struct StatsLine {
  const RecoverySummary& summary;
  const RecoveryStats& stats;
};
using JStats = JsonOf<StatsLine>;
// Shared by db_size and db_bytes, so that the two are null together when no commit was applied.
constexpr bool stats_applied(const StatsLine& l) {
  return l.summary.applied_frames > 0;
}
constexpr JStats::Field kStatsJsonFields[] = {
    JStats::integer("frames", [](auto& l) -> int64_t { return l.summary.frames; }),
    JStats::integer("applied_frames", [](auto& l) -> int64_t { return l.summary.applied_frames; }),
    JStats::integer("transactions",
                    [](auto& l) -> int64_t { return l.summary.applied_transactions; }),
    JStats::integer("pages", [](auto& l) -> int64_t { return l.summary.pages; }),
    JStats::nested("states",
                   [](JsonOut& out, auto& l) { put_frame_states(out, l.summary.states); }),
    JStats::nested(
        "transaction_states",
        [](JsonOut& out, auto& l) { put_transaction_states(out, l.stats.transactions); }),
    JStats::nested("most_rewritten",
                   [](JsonOut& out, auto& l) {
                     json_put_array<RewrittenPage>(out, kRewrittenJsonFields,
                                                   l.stats.most_rewritten);
                   }),
    JStats::integer("unused_bytes", [](auto& l) -> int64_t { return l.stats.unused_bytes; }),
    or_null(JStats::integer("db_size", [](auto& l) -> int64_t { return l.summary.db_size; }),
            stats_applied),
    or_null(JStats::integer("db_bytes", [](auto& l) -> int64_t { return l.stats.db_bytes; }),
            stats_applied),
};
constexpr JsonObject<StatsLine> kStatsJson{"stats", kStatsJsonFields};

// The first line reuses states_text, so the statistics and the frames summary word the states
// alike.
void print_stats_text(const RecoverySummary& s, const RecoveryStats& st) {
  out_format("Frames: %d (%s)\n", s.frames, states_text(s).c_str());
  // Adds up all states, so the total agrees with the parts in brackets. It also counts
  // transactions that were not applied, unlike `transactions` in the JSON object, which holds the
  // applied ones.
  int64_t total = 0;
  std::string parts;
  for (int i = 0; i < kTransactionStates; ++i) {
    total += st.transactions[i];
    if (i > 0) parts += ", ";
    parts += std::string(transaction_state_name(TransactionState(i))) + " " +
             std::to_string(st.transactions[i]);
  }
  out_format("Transactions: %lld (%s)\n", static_cast<long long>(total), parts.c_str());
  out_format("Distinct pages applied: %lld\n", static_cast<long long>(s.pages));
  // No newline yet, so that " none" can follow on the same line.
  out_text("Most rewritten pages:");
  if (st.most_rewritten.empty()) out_text(" none");
  out_text("\n");
  for (const RewrittenPage& p : st.most_rewritten)
    out_format("  page %u: %s\n", p.page, plural(p.frames, "frame").c_str());
  out_format("Bytes recovery does not use: %lld\n", static_cast<long long>(st.unused_bytes));
  if (s.applied_frames > 0) {
    out_format("Database size after recovery: %s, %s\n", plural(s.db_size, "page").c_str(),
               plural(st.db_bytes, "byte").c_str());
  } else {
    out_text("Database size after recovery: unchanged, no commit applied\n");
  }
}

// A finding's part of the text line.
std::string finding_text(const Finding& f) {
  // There is no default case, so compilers can warn when a new kind is left out. The empty string
  // after the switch serves values outside the enumerators.
  switch (f.kind) {
    case CheckFindingKind::header:
      return std::string("header does not count: ") + header_verdict_name(f.header);
    case CheckFindingKind::invalid:
      return plural(f.count, "invalid frame");
    case CheckFindingKind::uncommitted:
      return plural(f.count, "uncommitted frame");
    case CheckFindingKind::trailing_bytes:
      return plural(f.count, "trailing byte");
    case CheckFindingKind::too_small:
      return "file of " + plural(f.count, "byte") + " is too short for a log header";
  }
  return "";
}

using JFinding = JsonOf<Finding>;
// `reason` exists only for a header finding, the one kind that reads f.header. Frames count from
// 1, so a first of 0 means the finding has no frame range and gives null; frames 4 to 7 come out
// as [4,7].
constexpr JFinding::Field kFindingJsonFields[] = {
    JFinding::string("kind",
                     [](auto& f) -> std::string_view { return check_finding_name(f.kind); }),
    or_omit(
        JFinding::string("reason",
                         [](auto& f) -> std::string_view { return header_verdict_name(f.header); }),
        [](auto& f) { return f.kind == CheckFindingKind::header; }),
    JFinding::integer<&Finding::count>("count"),
    // [first, last]
    or_null(JFinding::nested("frames",
                             [](JsonOut& out, auto& f) {
                               json_open(out, '[');
                               for (int frame : {f.first, f.last}) {
                                 // Array items have no name, hence the empty key.
                                 json_put_key(out, {});
                                 json_put_int(out, frame);
                               }
                               json_close(out, ']');
                             }),
            [](auto& f) { return f.first != 0; }),
};

using JCheck = JsonOf<std::vector<Finding>>;
// `clean` is derived from the list itself, so it cannot disagree with `findings`.
constexpr JCheck::Field kCheckJsonFields[] = {
    JCheck::boolean("clean", [](auto& findings) { return findings.empty(); }),
    JCheck::nested("findings",
                   [](JsonOut& out, auto& findings) {
                     json_put_array<Finding>(out, kFindingJsonFields, findings);
                   }),
};
constexpr JsonObject<std::vector<Finding>> kCheckJson{"check", kCheckJsonFields};

void print_check(const std::vector<Finding>& findings, bool json) {
  bool clean = findings.empty();
  if (json) return json_line<kCheckJson>(findings);
  std::string text = clean ? "check: clean" : "check: not clean: ";
  // Joins the findings with commas, as in "check: not clean: 3 invalid frames, 1 trailing byte".
  // The brackets around the conditional are needed, since + binds tighter than ?:.
  for (size_t i = 0; i < findings.size(); ++i) text += (i ? ", " : "") + finding_text(findings[i]);
  out_text(text + "\n");
}

// Where a reader takes one page from.
struct PageReader {
  uint32_t page;
  int reader;   // the frame, 0 for the database file
  bool beyond;  // past the end of the database
};
using JPage = JsonOf<PageReader>;
// A page read from frame 7 has reader_frame 7, and one read from the database file has null.
// past_end appears only when it is true, so its absence means the page lies within the database.
constexpr JPage::Field kPageJsonFields[] = {
    JPage::integer<&PageReader::page>("page"),
    or_null(JPage::integer<&PageReader::reader>("reader_frame"),
            [](auto& p) { return p.reader > 0; }),
    or_omit(JPage::boolean<&PageReader::beyond>("past_end"), [](auto& p) { return p.beyond; }),
};
constexpr JsonObject<PageReader> kPageJson{"page", kPageJsonFields};

}  // namespace

// The salt and the sequence number matter only to the JSON object, which compares the salt with
// the frame's own; the text line ignores both.
void print_frame_line(const FrameRecord& r, uint32_t header_salt1, uint32_t checkpoint_seq,
                      InDb in_db, bool json) {
  if (json) return json_line<kFrameJson>(FrameLine{r, header_salt1, checkpoint_seq, in_db});
  print_frame_text(r, in_db);
}

// first_frame has to be the frame after the previous commit, which the caller keeps track of.
// db_size appears only in the JSON object.
void print_commit_line(int first_frame, int commit_frame, uint32_t db_size, bool json) {
  if (json) return json_line<kCommitJson>(CommitLine{first_frame, commit_frame, db_size});
  out_format("commit at frame %d: frames %d..%d applied\n", commit_frame, first_frame,
             commit_frame);
}

// The table goes out first, during the scan, then any warning about a newer database, then the
// summary. Without `summary` it returns right after the table, and the database file is not
// compared either.
Outcome report_frames(Inputs& inputs, bool summary) {
  RecoveryView view;
  FramesTail tail = summary ? FramesTail::summary : FramesTail::commit_lines;
  if (!print_frames(inputs, 0, view, true, tail)) return Outcome::fatal;
  if (!summary) return Outcome::ok;
  // Negative means the comparison failed, 0 that the database file holds no later frame, and a
  // positive value is that frame.
  int newer = database_newer_than_end(inputs);
  const RunOptions& options = inputs.options;
  if (newer < 0) return Outcome::fatal;
  if (newer > 0) warn_database_newer(inputs, newer, options.end_frame);
  print_recovery_summary(options, view.summary, newer);
  return Outcome::ok;
}

// Prints the frames that carry the page, then where a reader gets it. The in-db column is turned
// off here even when an index is present.
Outcome report_page(Inputs& inputs, uint32_t page) {
  RecoveryView view;
  if (!print_frames(inputs, page, view, false)) return Outcome::fatal;
  // Both lookups need the view that print_frames has just filled.
  int reader = view_reader_frame(view, page);
  bool beyond = view_past_end(view, page);
  // Being past the end is tested before the frame, so in text such a page gets no reader line,
  // whatever view_reader_frame returned.
  if (inputs.options.json) {
    json_line<kPageJson>(PageReader{page, reader, beyond});
  } else if (beyond) {
    out_format("page %u lies past the end of the database (%s)\n", page,
               plural(view.summary.db_size, "page").c_str());
  } else if (reader > 0) {
    out_format("Reader takes page %u from frame %d\n", page, reader);
  } else {
    out_format("Reader takes page %u from the database file\n", page);
  }
  return Outcome::ok;
}

Outcome report_commits(Inputs& inputs) {
  RecoveryView view;
  if (!open_view(inputs, view)) return Outcome::fatal;
  bool json = inputs.options.json;
  const FrameIndex& index = *view.index;
  // Asked for after open_view, which builds the index it depends on. A negative value selects the
  // plain heading here and leaves the cells out in print_transaction.
  int64_t backfill = index_backfill_of_run(inputs, index);
  if (!json) out_text(backfill >= 0 ? kTransactionColumnsInDb : kTransactionColumns);
  TransactionCutter cutter;
  // A false result can come after rows were printed; the outcome is then fatal although the table
  // looks finished.
  bool ok = for_each_transaction(
      view, cutter, [&](const Transaction& t) { print_transaction(t, index, backfill, json); });
  return ok ? Outcome::ok : Outcome::fatal;
}

Outcome report_stats(Inputs& inputs) {
  RecoveryView view;
  if (!open_view(inputs, view)) return Outcome::fatal;
  RecoveryStats stats;
  // The figures are all computed before anything is printed, so a failure here leaves no partial
  // report.
  if (!compute_stats(view, stats)) return Outcome::fatal;
  if (inputs.options.json) {
    json_line<kStatsJson>(StatsLine{view.summary, stats});
  } else {
    print_stats_text(view.summary, stats);
  }
  return Outcome::ok;
}

// Ends with Outcome::findings when the list is not empty, so the result tells a log with findings
// apart from a failed run, which is fatal and prints no verdict.
Outcome report_check(Inputs& inputs) {
  std::vector<Finding> findings;
  if (!find_check_findings(inputs, findings)) return Outcome::fatal;
  print_check(findings, inputs.options.json);
  return findings.empty() ? Outcome::ok : Outcome::findings;
}

}  // namespace walscope
