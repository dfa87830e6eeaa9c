/*
 * Routes each follow event to one printer. Frames and commits go to print_frame_line and
 * print_commit_line, and the remaining kinds become either one log_event JSON object or one
 * sentence of text.
 */
#include "report/follow_report.h"

#include "io/json.h"
#include "io/output.h"

namespace walscope {
namespace {

using JEvent = JsonOf<FollowEvent>;
// A log_event keeps the same keys whatever its kind: the checkpoint sequence is null while the
// header is not known, and a negative size means there is none to show, so it is null too.
constexpr JEvent::Field kEventJsonFields[] = {
    JEvent::word("event", [](auto& e) -> std::string_view { return follow_event_name(e.kind); }),
    or_null(JEvent::integer<&FollowEvent::checkpoint_seq>("checkpoint_seq"),
            [](auto& e) { return e.header_known; }),
    or_null(JEvent::integer<&FollowEvent::size>("size"), [](auto& e) { return e.size >= 0; }),
};
constexpr JsonObject<FollowEvent> kEventJson{"log_event", kEventJsonFields};

void print_event_text(const FollowEvent& e, const char* path) {
  switch (e.kind) {
    case FollowEventKind::restarted:
      out_format("log restarted: checkpoint sequence %u\n", e.checkpoint_seq);
      break;
    case FollowEventKind::truncated:
      out_format("log truncated to %lld bytes\n", static_cast<long long>(e.size));
      break;
    case FollowEventKind::replaced:
      out_format("log replaced: %s is another file now; follow ends\n", path);
      break;
    case FollowEventKind::removed:
      out_format("log removed: %s is gone; follow ends\n", path);
      break;
    // print_follow_event has returned for these two before calling here; naming them lets the
    // switch do without a default.
    case FollowEventKind::frame:
    case FollowEventKind::commit:
      break;
  }
}

}  // namespace

void print_follow_event(const FollowEvent& e, bool frame_lines, InDb in_db, const char* path,
                        bool json) {
  switch (e.kind) {
    case FollowEventKind::frame:
      // The index was read at start-up: no frame that came since is known
      // to be in the database file.
      if (frame_lines)
        print_frame_line(e.record, e.header_salt1, e.checkpoint_seq,
                         in_db == InDb::none ? InDb::none : InDb::no, json);
      // Returns even when frame_lines is false, so an unlisted frame does not reach the event
      // printing below.
      return;
    case FollowEventKind::commit:
      // Commit lines do not depend on frame_lines.
      return print_commit_line(e.first_frame, e.commit_frame, e.db_size, json);
    default:
      break;
  }
  // Only the log's own events get this far; path appears in the text form alone.
  if (json) return json_line<kEventJson>(e);
  print_event_text(e, path);
}

}  // namespace walscope
