// pages: every page's role, owner and origin, as text, JSON Lines or CSV.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "decode/schema/database_schema.h"
#include "decode/schema/table_row.h"
#include "decode/state/end_state.h"
#include "decode/tree/btree_walk.h"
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

// The three vectors run parallel to schema.entries: the entry for an owner is at owner -
// root_owner(0). They are built once so that a tree of many pages does not have its name escaped
// again for each.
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

// A frame above 0 means the page's content comes from the log.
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
  // The origin is looked up only for pages that are not missing. The frame is reset unless the
  // origin is a frame, so the printers can test frame > 0 alone.
  if (line.role != PageRole::missing &&
      snapshot_origin(c.snapshot, page, line.frame) != PageOrigin::frame)
    line.frame = 0;
  return line;
}

// Returns nullptr for a page without an owner. This relies on kNoOwner being below root_owner(0);
// otherwise it would index past the names.
const char* owner_kind(const OwnerNames& names, uint32_t owner) {
  if (owner == kSchemaOwner) return "schema";
  return owner >= root_owner(0) ? names.kinds[owner - root_owner(0)] : nullptr;
}

struct OwnerLine {
  const OwnerNames& names;
  const PageLine& line;
};
using JOwner = JsonOf<OwnerLine>;
// A schema page has an owner_kind of "schema" but a null owner, since it belongs to no entry in
// the names.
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

// The order of cells must match the header row in report_pages, and an absent value still takes an
// empty cell to keep the columns in step. The name comes from the schema itself because the copies
// in OwnerNames are already prepared for JSON and text.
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

// Widths of the two right-aligned number columns, never below their headings' lengths, 4 and 5.
struct PageWidths {
  size_t page;
  size_t frame;
};

void print_page_text(const OwnerNames& names, const PageLine& l, const PageWidths& w) {
  const char* kind = owner_kind(names, l.owner);
  bool named = l.owner >= root_owner(0);
  std::string_view owner = named ? std::string_view(names.text[l.owner - root_owner(0)]) : "";
  // The 96 bytes are for the fixed columns; the owner's name can be of any length, so its size is
  // added.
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
    // Puts '-' in the column's last place: a width of 5 gives four spaces and the dash. The
    // subtraction needs a width of at least 1, which the minimum of 5 ensures.
    p = put_padded(p, "", w.frame - 1);
    *p++ = '-';
  }
  // The name comes last and is unpadded, so a long one cannot push other columns out of line.
  if (!owner.empty()) {
    p = put_text(p, "  ");
    p = put_text(p, owner);
  }
  *p++ = '\n';
  out_commit(static_cast<size_t>(p - start));
}

// 1,048,576 pages: a longer missing tail is summed up in one message.
constexpr uint32_t kMostTailListed = 1u << 20;

// Walks the trees once, then prints one line per page in page order, looking up each page's role
// and owner in the finished walk.
void report_pages(Context& c) {
  DatabaseWalk w;
  if (!walk_for_word(c, w)) return;
  OwnerNames names = owner_names(c.schema);
  ReportFormat format = report_format(c.inputs.options);
  // A negative frame count is raised to 0 before the cast, which would otherwise turn it into a
  // huge number and widen the column.
  PageWidths widths{
      std::max<size_t>(4, digits(w.db_pages)),
      std::max<size_t>(5, digits(static_cast<uint64_t>(std::max(c.inputs.log.frame_count, 0))))};
  if (format == ReportFormat::text) {
    std::string header;
    // Pads the heading to the column's width: with a page count of six digits, "Page" gets two
    // leading spaces. The literal gaps that follow match the widths 14 and 6 in print_page_text.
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
  // With db_pages 3000000000 and slot_pages 10, only pages 1 to 10 are listed and the message
  // names 11 to 3000000000. With db_pages 500 the tail is short, so all 500 are listed.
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
    // When listed is UINT32_MAX, the increment would wrap page to 0 and the loop condition would
    // hold forever.
    if (page == UINT32_MAX) break;
  }
}

}  // namespace

Outcome report_pages(Inputs& inputs, const char* program) {
  return run_table_word(inputs, program, "pages", [](Context& c) { report_pages(c); });
}

}  // namespace walscope
