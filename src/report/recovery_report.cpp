#include "report/recovery_report.h"

#include <algorithm>
#include <string>
#include <vector>

#include "decode/recovery.h"
#include "io/json.h"
#include "io/output.h"
#include "io/settings.h"
#include "io/text.h"

namespace walscope {
namespace {

constexpr const char* kFrameColumns = "  Frame       Page    DB size  State        Reason\n";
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
void print_frame_json(const FrameRecord& r) {
  char* start = out_reserve(320);
  char* p = put_text(start, "{\"type\":\"frame\",\"frame\":");
  p = put_decimal(p, r.frame);
  p = put_json_member(p, "page", r.page);
  p = put_json_member(p, "db_size", r.db_size);
  p = put_json_member(p, "salt1", r.salt1);
  p = put_json_member(p, "salt2", r.salt2);
  p = put_json_member(p, "checksum1", r.checksum1);
  p = put_json_member(p, "checksum2", r.checksum2);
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

void print_frame(const FrameRecord& r) {
  if (json_output) {
    print_frame_json(r);
  } else {
    print_frame_text(r);
  }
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

void print_recovery_summary(const RecoverySummary& s) {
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

bool begin(RecoveryScan& scan) {
  scan.helper_thread = true;  // the recovery words may read on two threads
  return recovery_begin(scan, last_frame_looked_at());
}

void print_transaction(JsonLine& line, const Transaction& t) {
  if (json_output) {
    json_begin(line, "transaction");
    json_int(line, "first_frame", t.first_frame);
    json_int(line, "last_frame", t.last_frame);
    json_int(line, "db_size", t.db_size);
    json_int(line, "pages", t.pages);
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
bool for_each_transaction(RecoveryScan& scan, TransactionCutter& cutter, Each each) {
  FrameRecord record;
  Transaction done;
  while (recovery_next(scan, record) && !out_failed()) {
    if (transaction_add(cutter, record, done)) each(done);
  }
  if (transaction_finish(cutter, done)) each(done);
  return !cutter.pages.failed;
}

struct RewrittenPage {
  uint32_t page;
  uint32_t frames;
};

// The ten pages carried by most frames in 1..M, fewest page numbers first on ties.
std::vector<RewrittenPage> most_rewritten(const PageTable& table) {
  constexpr size_t kShown = 10;
  auto before = [](const RewrittenPage& a, const RewrittenPage& b) {
    return a.frames != b.frames ? a.frames > b.frames : a.page < b.page;
  };
  std::vector<RewrittenPage> top;
  for (uint64_t i = 0; i < table.capacity; ++i) {
    const PageEntry& e = table.slots[i];
    if (e.count == 0) continue;
    RewrittenPage candidate{e.page, e.count};
    if (top.size() == kShown && !before(candidate, top.back())) continue;
    top.insert(std::upper_bound(top.begin(), top.end(), candidate, before), candidate);
    if (top.size() > kShown) top.pop_back();
  }
  return top;
}

struct Stats {
  int64_t transactions[kTransactionStates] = {};
  int64_t unused_bytes = 0;
  int64_t db_bytes = 0;
};

void print_stats_json(const RecoverySummary& s, const Stats& st,
                      const std::vector<RewrittenPage>& top) {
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
  for (const RewrittenPage& p : top) {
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

void print_stats_text(const RecoverySummary& s, const Stats& st,
                      const std::vector<RewrittenPage>& top) {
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
  if (top.empty()) out_text(" none");
  out_text("\n");
  for (const RewrittenPage& p : top)
    out_format("  page %u: %s\n", p.page, plural(p.frames, "frame").c_str());
  out_format("Bytes recovery does not use: %lld\n", static_cast<long long>(st.unused_bytes));
  if (s.applied_frames > 0) {
    out_format("Database size after recovery: %s, %s\n", plural(s.db_size, "page").c_str(),
               plural(st.db_bytes, "byte").c_str());
  } else {
    out_text("Database size after recovery: unchanged, no commit applied\n");
  }
}

std::vector<std::string> check_findings(const RecoverySummary& s) {
  std::vector<std::string> findings;
  if (s.header != HeaderVerdict::ok)
    findings.push_back(std::string("header does not count: ") + header_verdict_name(s.header));
  int64_t invalid = s.states[static_cast<int>(FrameState::invalid)];
  int64_t uncommitted = s.states[static_cast<int>(FrameState::uncommitted)];
  if (invalid > 0) findings.push_back(plural(invalid, "invalid frame"));
  if (uncommitted > 0) findings.push_back(plural(uncommitted, "uncommitted frame"));
  if (s.trailing_bytes > 0) findings.push_back(plural(s.trailing_bytes, "trailing byte"));
  return findings;
}

}  // namespace

bool report_frames() {
  RecoveryScan scan;
  if (!begin(scan)) return false;
  if (!json_output) out_text(kFrameColumns);
  FrameRecord record;
  while (recovery_next(scan, record) && !out_failed()) print_frame(record);
  print_recovery_summary(scan.summary);
  return true;
}

bool report_page(uint32_t page) {
  RecoveryScan scan;
  if (!begin(scan)) return false;
  if (!json_output) out_text(kFrameColumns);
  JsonLine line;
  FrameRecord record;
  while (recovery_next(scan, record) && !out_failed()) {
    if (record.page == page) print_frame(record);
  }
  int reader = reader_frame(scan, page);
  if (json_output) {
    json_begin(line, "page");
    json_int(line, "page", page);
    json_int_or_null(line, "reader_frame", reader > 0, reader);
    json_end(line);
  } else if (reader > 0) {
    out_format("Reader takes page %u from frame %d\n", page, reader);
  } else {
    out_format("Reader takes page %u from the database file\n", page);
  }
  return true;
}

bool report_commits() {
  RecoveryScan scan;
  if (!begin(scan)) return false;
  if (!json_output) out_text(kTransactionColumns);
  JsonLine line;
  TransactionCutter cutter;
  return for_each_transaction(scan, cutter,
                              [&](const Transaction& t) { print_transaction(line, t); });
}

bool report_stats() {
  RecoveryScan scan;
  if (!begin(scan)) return false;
  Stats st;
  TransactionCutter cutter;
  if (!for_each_transaction(scan, cutter, [&](const Transaction& t) {
        ++st.transactions[static_cast<int>(t.state)];
      }))
    return false;
  const RecoverySummary& s = scan.summary;
  int64_t frame_bytes = int64_t{page_size} + 24;
  int64_t current = s.states[static_cast<int>(FrameState::current)];
  st.unused_bytes = (s.frames - current) * frame_bytes + s.trailing_bytes;
  st.db_bytes = int64_t{s.db_size} * page_size;
  std::vector<RewrittenPage> top = most_rewritten(scan.pages);
  if (json_output) {
    print_stats_json(s, st, top);
  } else {
    print_stats_text(s, st, top);
  }
  return true;
}

bool report_check(bool& clean) {
  RecoveryScan scan;
  if (!begin(scan)) return false;
  FrameRecord record;
  while (recovery_next(scan, record)) {
  }
  std::vector<std::string> findings = check_findings(scan.summary);
  clean = findings.empty();
  if (json_output) {
    JsonLine line;
    json_begin(line, "check");
    json_bool(line, "clean", clean);
    json_open(line, "findings", '[');
    for (const std::string& f : findings) json_string(line, "", f);
    json_close(line, ']');
    json_end(line);
    return true;
  }
  std::string text = clean ? "check: clean" : "check: not clean: ";
  for (size_t i = 0; i < findings.size(); ++i) text += (i ? ", " : "") + findings[i];
  out_text(text + "\n");
  return true;
}

}  // namespace walscope
