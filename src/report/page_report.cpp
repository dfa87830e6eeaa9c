#include "report/page_report.h"

#include <charconv>
#include <string>
#include <vector>

#include "decode/log/inputs.h"
#include "decode/tree/btree_page.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"
#include "report/cell_text.h"
#include "report/field_line.h"
#include "report/page_map.h"
#include "report/value_text.h"

namespace walscope {
namespace {

const char* page_type_name(uint8_t type) {
  switch (type) {
    case kIndexInterior:
      return "index interior node";
    case kTableInterior:
      return "table interior node";
    case kIndexLeaf:
      return "index leaf";
    case kTableLeaf:
      return "table leaf";
    default:
      return "unknown";
  }
}

// What the letters after "Nb" ask the report to show.
struct Shown {
  bool content = false;  // "c": a summary of each record
  bool map = false;      // "m": the page's layout
  bool values = false;   // "v": each record's values in full
};

Shown read_letters(const char* letters) {
  Shown shown;
  for (const char* p = letters; *p; ++p) {
    if (*p == 'c') shown.content = true;
    if (*p == 'm') shown.map = true;
    if (*p == 'v') shown.values = true;
  }
  return shown;
}

void print_page_header(const BtreePage& page) {
  const uint8_t* header = page.header;
  print_field(header, 0, 1, false, page_type_name(page.view.type));
  print_field(header, 1, 2, false, "Offset to first freeblock");
  print_field(header, 3, 2, false, "Number of cells on this page");
  print_field(header, 5, 2, false, "Offset to cell content area");
  print_field(header, 7, 1, false, "Fragmented byte count");
  if (page.has_right_child) print_field(header, 8, 4, false, "Right child");
}

// " %03x: cell[%d] %s\n", assembled without a formatted print: pages can
// hold tens of thousands of cells.
void print_cell_line(int cell_offset, int index) {
  char* start = out_reserve(48 + cell_text.length);
  char* p = put_text(start, " ");
  p = put_hex_min(p, static_cast<uint32_t>(cell_offset), 3);
  p = put_text(p, ": cell[");
  p = put_decimal(p, index);
  p = put_text(p, "] ");
  p = put_text(p, std::string_view(cell_text.bytes, cell_text.length));
  *p++ = '\n';
  out_commit(static_cast<size_t>(p - start));
}

// What one report keeps across its cells; the cursor keeps the cell decoded
// last, and its formatted text is kept with it.
struct Report {
  BtreePage page;
  PageMap map;
  PageSource source;
  CellRequest request;
  CellCursor cell;
  Shown shown;
  TextEncoding encoding = TextEncoding::unknown;  // until a text value needs it
  bool json = false;
  bool has_values = false;
  std::string values_out;        // the decoded cell's values, formatted
  bool values_streamed = false;  // too big to keep: written afresh for each repeat
  bool values_kept = false;      // values_out holds them
};

bool wants_values(const Report& r) {
  bool asked = r.shown.values || (r.json && r.shown.content);
  return asked && r.page.view.type != kTableInterior;
}

bool has_database(const Report& r) {
  return r.source.inputs->db.fd >= 0;
}

TextEncoding text_encoding(Report& r) {
  if (r.encoding != TextEncoding::unknown) return r.encoding;
  const RunOptions& options = r.source.inputs->options;
  r.encoding = page_source_text_encoding(r.source, options.encoding);
  if (r.encoding == TextEncoding::unknown) {
    // Guessing in silence would print UTF-16 text as UTF-8 garbage.
    err_format(
        "%s: the text encoding is unknown: page 1 is in neither the log nor %s; UTF-8 is "
        "assumed (give --encoding=...)\n",
        options.program, has_database(r) ? "the database file" : "a database file");
    r.encoding = TextEncoding::utf8;
  }
  return r.encoding;
}

// The chain lines' fixed part: the incomplete line with its longest cure.
constexpr size_t kChainLinesBound = 256;

size_t values_bound(const Report& r) {
  size_t bound = kChainLinesBound + 48 * r.cell.payload.chain.size();
  for (const RecordValue& v : r.cell.values) bound += value_bound(v);
  return bound;
}

char* put_number(char* p, int64_t value) {
  return std::to_chars(p, p + 24, value).ptr;
}

char* put_value_prefix(char* p, size_t index, const RecordValue& v) {
  p = put_text(p, "    value ");
  p = put_number(p, static_cast<int64_t>(index));
  p = put_text(p, " (type ");
  p = put_number(p, v.serial_type);
  return put_text(p, "): ");
}

// The page that ended the gathering, and where it might be found.
char* put_missing_page(char* p, uint32_t page, bool has_database) {
  if (page == 0) return p;
  p = put_text(p, "; page ");
  p = put_number(p, page);
  if (has_database) return put_text(p, " is missing from the database file");
  return put_text(p, " is in neither the log nor a database file (give --db=PATH)");
}

// Where the payload came from, and how much of it was found.
char* put_chain_lines(char* p, const Report& r) {
  for (size_t i = 0; i < r.cell.payload.chain.size(); ++i) {
    const OverflowPage& page = r.cell.payload.chain[i];
    p = put_text(p, i == 0 ? "    overflow pages: " : ", ");
    p = put_number(p, page.page);
    if (page.frame) {
      p = put_text(p, " (frame ");
      p = put_number(p, page.frame);
      *p++ = ')';
    } else {
      p = put_text(p, " (database file)");
    }
  }
  if (!r.cell.payload.chain.empty()) *p++ = '\n';
  if (!r.cell.payload.complete) {
    p = put_text(p, "    payload incomplete: ");
    p = put_number(p, static_cast<int64_t>(r.cell.payload.bytes.size()));
    p = put_text(p, " of ");
    p = put_number(p, r.cell.layout.payload_size);
    p = put_text(p, " bytes found");
    p = put_missing_page(p, r.cell.payload.missing_page, has_database(r));
    *p++ = '\n';
  }
  return p;
}

// "    value %d (type %lld): %s\n" per value, then the chain lines.
char* put_value_lines(char* p, const Report& r) {
  for (size_t i = 0; i < r.cell.values.size(); ++i) {
    p = put_value_prefix(p, i, r.cell.values[i]);
    p = put_value_text(p, r.cell.values[i], r.encoding);
    *p++ = '\n';
  }
  return put_chain_lines(p, r);
}

// Values of a cell too big to keep formatted: written through the output
// buffer each time, long texts and blobs in pieces.
void print_values_streamed(const Report& r) {
  for (size_t i = 0; i < r.cell.values.size(); ++i) {
    const RecordValue& v = r.cell.values[i];
    char* start = out_reserve(96);
    out_commit(static_cast<size_t>(put_value_prefix(start, i, v) - start));
    print_value_text(v, r.encoding);
    out_text("\n");
  }
  char* start = out_reserve(kChainLinesBound + 48 * r.cell.payload.chain.size());
  out_commit(static_cast<size_t>(put_chain_lines(start, r) - start));
}

// The values of the cell just decoded, as text lines or as the JSON cell's
// members, are formatted the first time they are printed and kept: a damaged
// page can name the same cell thousands of times, and each repeat only
// copies them. Values too big to keep so are written afresh each time.
constexpr size_t kKeptValues = 1 << 20;
constexpr size_t kInPlace = 32 << 10;

void forget_values(Report& r) {
  r.values_streamed = values_bound(r) > kKeptValues;
  r.values_kept = false;
}

void print_values(Report& r) {
  if (r.values_streamed) return print_values_streamed(r);
  if (r.values_kept) return out_text(r.values_out);
  size_t bound = values_bound(r);
  bool in_place = bound <= kInPlace;
  if (!in_place) r.values_out.resize(bound);
  char* start = in_place ? out_reserve(bound) : r.values_out.data();
  char* end = put_value_lines(start, r);
  size_t length = static_cast<size_t>(end - start);
  if (in_place) {
    r.values_out.assign(start, length);
    out_commit(length);
  } else {
    r.values_out.resize(length);
    out_text(r.values_out);
  }
  r.values_kept = true;
}

using JOverflow = JsonOf<OverflowPage>;
constexpr JOverflow::Field kOverflowJsonFields[] = {
    JOverflow::integer<&OverflowPage::page>("page"),
    or_null(JOverflow::integer<&OverflowPage::frame>("frame"),
            [](auto& o) { return o.frame != 0; }),
};

// "values":[...],"payload_complete":...,"overflow":[...]
using JValues = JsonOf<Report>;
constexpr JValues::Field kValuesJsonFields[] = {
    JValues::nested(
        "values",
        [](JsonOut& out, auto& r) { json_put_record_values(out, r.cell.values, r.encoding); }),
    JValues::boolean("payload_complete", [](auto& r) { return r.cell.payload.complete; }),
    or_omit(JValues::nested("overflow",
                            [](JsonOut& out, auto& r) {
                              json_put_array<OverflowPage>(out, kOverflowJsonFields,
                                                           r.cell.payload.chain);
                            }),
            [](auto& r) { return !r.cell.payload.chain.empty(); }),
};

// "values":[...] and the rest, formatted the first time in place and kept;
// too big to keep, written afresh each time.
void put_values_json(JsonOut& out, Report& r) {
  if (r.values_streamed) return json_put_members<kValuesJsonFields>(out, r);
  if (r.values_kept) return json_put_raw_members(out, r.values_out);
  size_t bound = values_bound(r);
  if (bound <= kInPlace) {
    json_put_members_kept(out, bound, r.values_out,
                          [&](JsonOut& o) { json_put_members<kValuesJsonFields>(o, r); });
  } else {
    JsonOut kept;
    r.values_out.clear();
    kept.into = &r.values_out;
    json_put_members<kValuesJsonFields>(kept, r);
    json_release(kept);
    json_put_raw_members(out, r.values_out);
  }
  r.values_kept = !r.values_out.empty();
}

// The report, whose kept values the cell's line copies.
struct CellLine {
  Report& report;
};

bool names_earlier_cell(const CellLine& l) {
  return l.report.has_values && l.report.cell.same_as >= 0;
}

bool has_own_values(const CellLine& l) {
  return l.report.has_values && l.report.cell.same_as < 0;
}

using JCell = JsonOf<CellLine>;
constexpr JCell::Field kCellJsonFields[] = {
    JCell::integer("index", [](auto& l) -> int64_t { return l.report.cell.index; }),
    JCell::integer("offset", [](auto& l) -> int64_t { return l.report.cell.offset; }),
    or_null(JCell::integer("lx",
                           [](auto& l) -> int64_t {
                             return static_cast<uint32_t>(l.report.cell.layout.left_child);
                           }),
            [](auto& l) { return l.report.cell.layout.has_left_child; }),
    or_null(
        JCell::integer("n", [](auto& l) -> int64_t { return l.report.cell.layout.payload_size; }),
        [](auto& l) { return l.report.cell.layout.has_payload; }),
    or_null(JCell::integer("r", [](auto& l) -> int64_t { return l.report.cell.layout.rowid; }),
            [](auto& l) { return l.report.cell.layout.has_rowid; }),
    or_null(JCell::integer("ov",
                           [](auto& l) -> int64_t {
                             return static_cast<uint32_t>(l.report.cell.layout.overflow_page);
                           }),
            [](auto& l) { return l.report.cell.layout.has_overflow; }),
    // A cell at an earlier cell's offset names that cell instead.
    or_omit(
        JCell::integer("same_cell_as", [](auto& l) -> int64_t { return l.report.cell.same_as; }),
        names_earlier_cell),
    // Formatted once for a cell named many times, and copied.
    or_omit(JCell::members([](JsonOut& out, auto& l) { put_values_json(out, l.report); }),
            has_own_values),
};
constexpr JsonObject<CellLine> kCellJson{"cell", kCellJsonFields};

// The cell's line text and its values' text are made afresh only for a
// cell decoded anew.
void format_fresh_cell(Report& r) {
  const CellCursor& c = r.cell;
  if (!r.json) {
    format_cell_items(c.items);
    if (r.request.summary) format_summary(c.summary);
  }
  if (!r.has_values || c.same_as >= 0) return;
  if (c.has_text) text_encoding(r);
  forget_values(r);
}

void print_same_cell(const CellCursor& c) {
  char* start = out_reserve(48);
  char* p = put_text(start, "    same cell as cell[");
  p = put_number(p, c.same_as);
  p = put_text(p, "]\n");
  out_commit(static_cast<size_t>(p - start));
}

void report_cell(Report& r) {
  const CellCursor& c = r.cell;
  if (c.fresh) format_fresh_cell(r);
  // The map shows the page as the cell lines do, whole-page limits and all.
  if (r.shown.map) mark_cell(r.map, c.offset, c.index, c.items);
  if (r.json) {
    json_line<kCellJson>(CellLine{r});
  } else {
    print_cell_line(c.offset, c.index);
    if (r.has_values && c.same_as >= 0) {
      print_same_cell(c);
    } else if (r.has_values) {
      print_values(r);
    }
  }
}

struct PageLine {
  int frame;
  const BtreePage& page;
};
using JPage = JsonOf<PageLine>;
constexpr JPage::Field kPageJsonFields[] = {
    JPage::integer<&PageLine::frame>("frame"),
    JPage::integer("page", [](auto& l) -> int64_t { return l.page.page; }),
    JPage::integer("page_type", [](auto& l) -> int64_t { return l.page.view.type; }),
    JPage::string("page_type_name",
                  [](auto& l) -> std::string_view { return page_type_name(l.page.view.type); }),
    JPage::integer("first_freeblock", [](auto& l) -> int64_t { return l.page.first_freeblock; }),
    JPage::integer("cells", [](auto& l) -> int64_t { return l.page.view.cell_count; }),
    JPage::integer("content_start", [](auto& l) -> int64_t { return l.page.content_start; }),
    JPage::integer("fragmented", [](auto& l) -> int64_t { return l.page.fragmented; }),
    or_null(JPage::integer("right_child", [](auto& l) -> int64_t { return l.page.right_child; }),
            [](auto& l) { return l.page.has_right_child; }),
    or_omit(JPage::integer("cells_past_page",
                           [](auto& l) -> int64_t { return l.page.cells_past_page; }),
            [](auto& l) { return l.page.cells_past_page > 0; }),
};
constexpr JsonObject<PageLine> kPageJson{"btree_page", kPageJsonFields};

void print_page_json(const Report& r, int k) {
  json_line<kPageJson>(PageLine{k, r.page});
}

void set_request(Report& r) {
  const PageView& view = r.page.view;
  r.has_values = wants_values(r);
  r.request.summary = !r.json && r.shown.content && view.type != kTableInterior;
  r.request.summary_limit = kSummaryLimit;
  r.request.reader_layout = r.json;
  r.request.values = r.has_values;
  r.request.source = &r.source;
}

}  // namespace

bool decode_btree_page(Inputs& inputs, int k, const char* letters) {
  Report r;
  r.json = inputs.options.json;
  if (!read_btree_page(inputs.log, k, r.page)) return false;
  PageView& view = r.page.view;
  r.shown = read_letters(letters);
  page_source_init(r.source, k, inputs);
  set_request(r);
  if (r.json) {
    print_page_json(r, k);
  } else {
    out_format("Decode of btree page %d:\n", k);
    print_page_header(r.page);
    if (view.cell_count > 0) out_text(" key: lx=left-child n=payload-size r=rowid\n");
  }
  if (r.shown.map && !create_page_map(r.map, view, inputs.log.page_size)) return false;
  while (!out_failed()) {
    CellStep step = next_cell(r.page, r.request, r.cell);
    if (step == CellStep::end) break;
    if (step == CellStep::failed) return false;
    report_cell(r);
  }
  if (r.page.cells_past_page > 0 && !r.json && !out_failed())
    out_format(" %d more cells the header claims have no pointer slot in the page: not decoded\n",
               r.page.cells_past_page);
  if (r.shown.map) print_page_map(r.map, r.json);
  return true;
}

}  // namespace walscope
