#include "report/recovery_report.h"

#include <algorithm>
#include <string>
#include <vector>

#include "decode/inputs.h"
#include "decode/recovery.h"
#include "decode/recovery_findings.h"
#include "decode/recovery_view.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/settings.h"
#include "io/text.h"

namespace walscope {
namespace {

constexpr const char* kFrameColumns =
    "  Frame       Page    DB size      Salt-1  State        Reason\n";
constexpr const char* kTransactionColumns = "  First     Last    DB size    Pages  State\n";

std::string plural(int64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

char* put_padded(char* p, std::string_view text, size_t width) {
  p = put_text(p, text);
  for (size_t i = text.size(); i < width; ++i) *p++ = ' ';
  return p;
}

void print_frame_text(const FrameRecord& r) {
  char* start = out_reserve(96);
  char* p = put_decimal(start, r.frame, 7);
  *p++ = ' ';
  p = put_decimal(p, r.page, 10);
  *p++ = ' ';
  p = put_decimal(p, r.db_size, 10);
  p = put_text(p, "  0x");
  p = put_hex(p, r.salt1, 8);
  p = put_text(p, "  ");
  const char* reason = reason_name(r.reason);
  if (reason) {
    p = put_padded(p, state_name(r.state), 11);
    p = put_text(p, "  ");
    p = put_text(p, reason);
  } else {
    p = put_text(p, state_name(r.state));
  }
  *p++ = '\n';
  out_commit(static_cast<size_t>(p - start));
}

// Assembled in place like the text rows: one line per frame of what may be a
// multi-gigabyte log. The names are fixed and the values numbers, so nothing
// needs escaping.
void print_frame_json(const FrameRecord& r, const FrameIndex& index) {
  char* start = out_reserve(352);
  char* p = put_text(start, "{\"type\":\"frame\",\"frame\":");
  p = put_decimal(p, r.frame);
  p = put_json_member(p, "page", r.page);
  p = put_json_member(p, "db_size", r.db_size);
  p = put_json_member(p, "salt1", r.salt1);
  p = put_json_member(p, "salt2", r.salt2);
  p = put_json_member(p, "checksum1", r.checksum1);
  p = put_json_member(p, "checksum2", r.checksum2);
  if (r.salt1 == index.salt1) {
    p = put_json_member(p, "checkpoint_seq", index.checkpoint_seq);
  } else {
    p = put_text(p, ",\"checkpoint_seq\":null");
  }
  p = put_text(p, ",\"state\":\"");
  p = put_text(p, state_name(r.state));
  const char* reason = reason_name(r.reason);
  p = put_text(p, reason ? "\",\"reason\":\"" : "\",\"reason\":null}\n");
  if (reason) {
    p = put_text(p, reason);
    p = put_text(p, "\"}\n");
  }
  out_commit(static_cast<size_t>(p - start));
}

// The column line, then frames 1..N carrying `page` (0: all), printed as
// they come. The columns wait for the first frame, so that a scan that
// cannot begin (memory) prints nothing.
bool print_frames(Inputs& inputs, uint32_t page, RecoveryView& view) {
  bool columns = json_output;
  auto print_columns = [&columns] {
    if (!columns) out_text(kFrameColumns);
    columns = true;
  };
  auto print = [&](const FrameRecord& r) {
    if (out_failed()) return false;
    print_columns();
    if (json_output) {
      print_frame_json(r, inputs.index);
    } else {
      print_frame_text(r);
    }
    return true;
  };
  // Only JSON prints salt-2 and the checksums, which the index does not keep.
  if (!view_frames(inputs, last_frame_looked_at(inputs.log), page, json_output, print, view))
    return false;
  print_columns();
  return true;
}

void json_states(JsonLine& line, const RecoverySummary& s) {
  json_open(line, "states", '{');
  for (int i = 0; i < kFrameStates; ++i) json_int(line, state_name(FrameState(i)), s.states[i]);
  json_close(line, '}');
}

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
void print_recovery_summary(const RecoverySummary& s, int newer = 0) {
  if (json_output) {
    JsonLine line;
    json_begin(line, "recovery");
    json_string(line, "header", header_verdict_name(s.header));
    json_int(line, "applied_frames", s.applied_frames);
    json_int(line, "transactions", s.applied_transactions);
    json_int(line, "pages", s.pages);
    json_int_or_null(line, "db_size", s.applied_frames > 0, s.db_size);
    json_states(line, s);
    json_int(line, "trailing_bytes", s.trailing_bytes);
    if (end_frame >= 0) json_int_or_null(line, "database_newer_than", newer > 0, newer);
    json_end(line);
    return;
  }
  out_format("Header: %s\n", header_text(s).c_str());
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
  const FrameIndex* index = need_frame_index(inputs);
  return index && recovery_view(*index, last_frame_looked_at(inputs.log), view);
}

void print_transaction(JsonLine& line, const Transaction& t, const FrameIndex& index) {
  if (json_output) {
    json_begin(line, "transaction");
    json_int(line, "first_frame", t.first_frame);
    json_int(line, "last_frame", t.last_frame);
    json_int(line, "db_size", t.db_size);
    json_int(line, "pages", t.pages);
    json_int(line, "salt1", t.salt1);
    json_int_or_null(line, "checkpoint_seq", t.salt1 == index.salt1, index.checkpoint_seq);
    json_string(line, "state", transaction_state_name(t.state));
    json_end(line);
    return;
  }
  char* start = out_reserve(96);
  char* p = put_decimal(start, t.first_frame, 7);
  *p++ = ' ';
  p = put_decimal(p, t.last_frame, 8);
  *p++ = ' ';
  p = put_decimal(p, t.db_size, 10);
  *p++ = ' ';
  p = put_decimal(p, t.pages, 8);
  p = put_text(p, "  ");
  p = put_text(p, transaction_state_name(t.state));
  *p++ = '\n';
  out_commit(static_cast<size_t>(p - start));
}

// Every frame through the transaction cutter, each finished transaction to `each`.
template <typename Each>
bool for_each_transaction(const RecoveryView& view, TransactionCutter& cutter, Each each) {
  Transaction done;
  for (int k = 1; k <= view.summary.frames && !out_failed(); ++k) {
    if (transaction_add(cutter, view_frame(view, k), done)) each(done);
  }
  if (transaction_finish(cutter, done)) each(done);
  return !cutter.pages.failed;
}

void print_stats_json(const RecoverySummary& s, const RecoveryStats& st) {
  JsonLine line;
  json_begin(line, "stats");
  json_int(line, "frames", s.frames);
  json_int(line, "applied_frames", s.applied_frames);
  json_int(line, "transactions", s.applied_transactions);
  json_int(line, "pages", s.pages);
  json_states(line, s);
  json_open(line, "transaction_states", '{');
  for (int i = 0; i < kTransactionStates; ++i)
    json_int(line, transaction_state_name(TransactionState(i)), st.transactions[i]);
  json_close(line, '}');
  json_open(line, "most_rewritten", '[');
  for (const RewrittenPage& p : st.most_rewritten) {
    json_open(line, "", '{');
    json_int(line, "page", p.page);
    json_int(line, "frames", p.frames);
    json_close(line, '}');
  }
  json_close(line, ']');
  json_int(line, "unused_bytes", st.unused_bytes);
  if (s.applied_frames > 0) {
    json_int(line, "db_size", s.db_size);
    json_int(line, "db_bytes", st.db_bytes);
  } else {
    json_null(line, "db_size");
    json_null(line, "db_bytes");
  }
  json_end(line);
}

void print_stats_text(const RecoverySummary& s, const RecoveryStats& st) {
  out_format("Frames: %d (%s)\n", s.frames, states_text(s).c_str());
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

void print_check(const std::vector<Finding>& findings) {
  bool clean = findings.empty();
  if (json_output) {
    JsonLine line;
    json_begin(line, "check");
    json_bool(line, "clean", clean);
    json_open(line, "findings", '[');
    for (const Finding& f : findings) {
      json_open(line, "", '{');
      json_string(line, "kind", check_finding_name(f.kind));
      if (f.kind == CheckFindingKind::header)
        json_string(line, "reason", header_verdict_name(f.header));
      json_int(line, "count", f.count);
      if (f.first == 0) {
        json_null(line, "frames");
      } else {
        json_open(line, "frames", '[');
        json_int(line, "", f.first);
        json_int(line, "", f.last);
        json_close(line, ']');
      }
      json_close(line, '}');
    }
    json_close(line, ']');
    json_end(line);
    return;
  }
  std::string text = clean ? "check: clean" : "check: not clean: ";
  for (size_t i = 0; i < findings.size(); ++i) text += (i ? ", " : "") + finding_text(findings[i]);
  out_text(text + "\n");
}

}  // namespace

void warn_database_newer(int frame, int end) {
  err_format("%s: the database file already holds frame %d: the state at %d is not exact\n",
             program_name, frame, end);
}

bool report_frames(Inputs& inputs) {
  RecoveryView view;
  if (!print_frames(inputs, 0, view)) return false;
  int newer = database_newer_than_end(inputs, end_frame);
  if (newer < 0) return false;
  if (newer > 0) warn_database_newer(newer, end_frame);
  print_recovery_summary(view.summary, newer);
  return true;
}

bool report_page(Inputs& inputs, uint32_t page) {
  RecoveryView view;
  if (!print_frames(inputs, page, view)) return false;
  JsonLine line;
  int reader = view_reader_frame(view, page);
  bool beyond = view_past_end(view, page);
  if (json_output) {
    json_begin(line, "page");
    json_int(line, "page", page);
    json_int_or_null(line, "reader_frame", reader > 0, reader);
    if (beyond) json_bool(line, "past_end", true);
    json_end(line);
  } else if (beyond) {
    out_format("page %u lies past the end of the database (%s)\n", page,
               plural(view.summary.db_size, "page").c_str());
  } else if (reader > 0) {
    out_format("Reader takes page %u from frame %d\n", page, reader);
  } else {
    out_format("Reader takes page %u from the database file\n", page);
  }
  return true;
}

bool report_commits(Inputs& inputs) {
  RecoveryView view;
  if (!open_view(inputs, view)) return false;
  if (!json_output) out_text(kTransactionColumns);
  JsonLine line;
  TransactionCutter cutter;
  const FrameIndex& index = *view.index;
  return for_each_transaction(view, cutter,
                              [&](const Transaction& t) { print_transaction(line, t, index); });
}

bool report_stats(Inputs& inputs) {
  RecoveryView view;
  if (!open_view(inputs, view)) return false;
  RecoveryStats stats;
  if (!compute_stats(view, stats)) return false;
  if (json_output) {
    print_stats_json(view.summary, stats);
  } else {
    print_stats_text(view.summary, stats);
  }
  return true;
}

bool report_check(Inputs& inputs, bool& clean) {
  std::vector<Finding> findings;
  if (!find_check_findings(inputs, findings)) return false;
  clean = findings.empty();
  print_check(findings);
  return true;
}

}  // namespace walscope
