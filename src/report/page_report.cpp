#include "report/page_report.h"

#include <charconv>
#include <string>
#include <vector>

#include "decode/cell.h"
#include "decode/page_source.h"
#include "decode/page_view.h"
#include "decode/record.h"
#include "decode/values.h"
#include "io/field_line.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/settings.h"
#include "io/text.h"
#include "report/cell_text.h"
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

void read_options(PageView& view, const char* letters) {
  for (const char* p = letters; *p; ++p) {
    if (*p == 'c') view.show_content = true;
    if (*p == 'm') view.show_map = true;
    if (*p == 'v') view.show_values = true;
  }
}

void print_page_header(const PageView& view) {
  // Copied through the bounded reader: a page too small for its header shows zeros.
  uint8_t header[kInteriorHeaderSize];
  for (int i = 0; i < kInteriorHeaderSize; ++i) header[i] = image_byte(view, i);
  print_field(header, 0, 1, false, page_type_name(view.type));
  print_field(header, 1, 2, false, "Offset to first freeblock");
  print_field(header, 3, 2, false, "Number of cells on this page");
  print_field(header, 5, 2, false, "Offset to cell content area");
  print_field(header, 7, 1, false, "Fragmented byte count");
  if (view.header_size == kInteriorHeaderSize) print_field(header, 8, 4, false, "Right child");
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

// What one report keeps across its cells. The cell decoded last is kept: a
// damaged pointer array often names one offset for thousands of cells (all
// zeros past the page), and everything about it is the same.
struct Report {
  PageView view;
  PageMap map;
  PageSource source;
  uint32_t page = 0;  // the database page the frame carries
  int encoding = 0;   // 0 until a text value needs it
  int usable = 0;     // 0 until a reader's payload limits are needed
  int last_offset = -1;
  CellLayout layout;
  std::vector<SummaryItem> summary;
  Payload payload;
  std::vector<RecordValue> values;
  bool has_values = false;
  std::string values_out;        // the decoded cell's values, formatted
  bool values_streamed = false;  // too big to keep: written afresh for each repeat
  bool values_kept = false;      // values_out holds them
  JsonLine line;
};

bool wants_values(const Report& r) {
  bool asked = r.view.show_values || (json_output && r.view.show_content);
  return asked && r.view.type != kTableInterior;
}

int usable_size(Report& r) {
  if (r.usable == 0) r.usable = page_source_usable_size(r.source);
  return r.usable;
}

int text_encoding(Report& r) {
  if (r.encoding != 0) return r.encoding;
  r.encoding = text_encoding_option;
  if (r.encoding == 0) r.encoding = page_source_text_encoding(r.source);
  if (r.encoding == 0) {
    // Guessing in silence would print UTF-16 text as UTF-8 garbage.
    err_format(
        "%s: the text encoding is unknown: page 1 is in neither the log nor %s; UTF-8 is "
        "assumed (give --encoding=...)\n",
        program_name, db_fd >= 0 ? "the database file" : "a database file");
    r.encoding = 1;
  }
  return r.encoding;
}

// The chain lines' fixed part: the incomplete line with its longest cure.
constexpr size_t kChainLinesBound = 256;

size_t values_bound(const Report& r) {
  size_t bound = kChainLinesBound + 48 * r.payload.chain.size();
  for (const RecordValue& v : r.values) bound += value_bound(v);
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
char* put_missing_page(char* p, uint32_t page) {
  if (page == 0) return p;
  p = put_text(p, "; page ");
  p = put_number(p, page);
  if (db_fd >= 0) return put_text(p, " is missing from the database file");
  return put_text(p, " is in neither the log nor a database file (give --db=PATH)");
}

// Where the payload came from, and how much of it was found.
char* put_chain_lines(char* p, const Report& r) {
  for (size_t i = 0; i < r.payload.chain.size(); ++i) {
    const OverflowPage& page = r.payload.chain[i];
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
  if (!r.payload.chain.empty()) *p++ = '\n';
  if (!r.payload.complete) {
    p = put_text(p, "    payload incomplete: ");
    p = put_number(p, static_cast<int64_t>(r.payload.bytes.size()));
    p = put_text(p, " of ");
    p = put_number(p, r.layout.payload_size);
    p = put_text(p, " bytes found");
    p = put_missing_page(p, r.payload.missing_page);
    *p++ = '\n';
  }
  return p;
}

// "    value %d (type %lld): %s\n" per value, then the chain lines.
char* put_value_lines(char* p, const Report& r) {
  for (size_t i = 0; i < r.values.size(); ++i) {
    p = put_value_prefix(p, i, r.values[i]);
    p = put_value_text(p, r.values[i], r.encoding);
    *p++ = '\n';
  }
  return put_chain_lines(p, r);
}

char* put_optional(char* p, std::string_view key, bool present, int64_t value) {
  p = put_text(p, key);
  return present ? put_number(p, value) : put_text(p, "null");
}

// ],"payload_complete":...,"overflow":[...]
char* put_values_json_tail(char* p, const Report& r) {
  p = put_text(
      p, r.payload.complete ? R"(],"payload_complete":true)" : R"(],"payload_complete":false)");
  for (size_t i = 0; i < r.payload.chain.size(); ++i) {
    const OverflowPage& page = r.payload.chain[i];
    p = put_text(p, i == 0 ? R"(,"overflow":[{"page":)" : R"(,{"page":)");
    p = put_number(p, page.page);
    p = put_optional(p, R"(,"frame":)", page.frame != 0, page.frame);
    *p++ = '}';
  }
  if (!r.payload.chain.empty()) *p++ = ']';
  return p;
}

// ,"values":[...],"payload_complete":...,"overflow":[...]
char* put_values_json(char* p, const Report& r) {
  p = put_text(p, R"(,"values":[)");
  for (size_t i = 0; i < r.values.size(); ++i) {
    if (i > 0) *p++ = ',';
    p = put_json_value(p, r.values[i], r.encoding);
  }
  return put_values_json_tail(p, r);
}

// Values of a cell too big to keep formatted: written through the output
// buffer each time, long texts and blobs in pieces.
void print_values_streamed(const Report& r) {
  if (json_output) out_text(R"(,"values":[)");
  for (size_t i = 0; i < r.values.size(); ++i) {
    const RecordValue& v = r.values[i];
    if (json_output) {
      if (i > 0) out_text(",");
      print_json_value(v, r.encoding);
      continue;
    }
    char* start = out_reserve(96);
    out_commit(static_cast<size_t>(put_value_prefix(start, i, v) - start));
    print_value_text(v, r.encoding);
    out_text("\n");
  }
  char* start = out_reserve(kChainLinesBound + 48 * r.payload.chain.size());
  char* end = json_output ? put_values_json_tail(start, r) : put_chain_lines(start, r);
  out_commit(static_cast<size_t>(end - start));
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
  char* end = json_output ? put_values_json(start, r) : put_value_lines(start, r);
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

void print_cell_json(Report& r, int cell_offset, int index) {
  const CellLayout& c = r.layout;
  char* start = out_reserve(160);
  char* p = put_text(start, R"({"type":"cell","index":)");
  p = put_number(p, index);
  p = put_text(p, R"(,"offset":)");
  p = put_number(p, cell_offset);
  p = put_optional(p, R"(,"lx":)", c.has_left_child, static_cast<uint32_t>(c.left_child));
  p = put_optional(p, R"(,"n":)", c.has_payload, c.payload_size);
  p = put_optional(p, R"(,"r":)", c.has_rowid, c.rowid);
  p = put_optional(p, R"(,"ov":)", c.has_overflow, static_cast<uint32_t>(c.overflow_page));
  out_commit(static_cast<size_t>(p - start));
  if (r.has_values) print_values(r);
  out_text("}\n");
}

// Decodes the cell at the stored offset unless it was the last one decoded.
bool decode_at(Report& r, int cell_offset) {
  if (cell_offset == r.last_offset) return true;
  r.last_offset = cell_offset;
  r.layout = decode_cell(r.view, cell_offset - r.view.skip);
  if (!json_output) {
    format_cell_items(r.layout);
    if (r.view.show_content && r.view.type != kTableInterior) {
      summarise_record(r.view, r.layout, kSummaryLimit, r.summary);
      format_summary(r.summary);
    }
  }
  r.has_values = wants_values(r);
  // The cell lines keep the whole page; values and JSON follow a reader,
  // whose payload limits come from the usable size.
  if (r.has_values || json_output)
    r.layout = decode_cell_usable(r.view, cell_offset - r.view.skip, usable_size(r));
  if (!r.has_values) return true;
  if (!gather_payload(r.view, r.layout, r.source, r.payload, usable_size(r))) return false;
  decode_record(r.payload, r.values);
  for (const RecordValue& v : r.values) {
    if (v.kind == ValueKind::text) {
      text_encoding(r);
      break;
    }
  }
  forget_values(r);
  return true;
}

bool report_cell(Report& r, int i) {
  int cell_offset = image_be16(r.view, r.view.header_size + 2 * int64_t{i});
  if (!decode_at(r, cell_offset)) return false;
  if (r.view.show_map) mark_cell(r.map, cell_offset, i, r.layout);
  if (json_output) {
    print_cell_json(r, cell_offset, i);
  } else {
    print_cell_line(cell_offset, i);
    if (r.has_values) print_values(r);
  }
  return true;
}

void print_page_json(Report& r, int k) {
  const PageView& view = r.view;
  JsonLine& line = r.line;
  json_begin(line, "btree_page");
  json_int(line, "frame", k);
  json_int(line, "page", r.page);
  json_int(line, "page_type", view.type);
  json_string(line, "page_type_name", page_type_name(view.type));
  json_int(line, "first_freeblock", image_be16(view, 1));
  json_int(line, "cells", view.cell_count);
  json_int(line, "content_start", image_be16(view, 5));
  json_int(line, "fragmented", image_byte(view, 7));
  json_int_or_null(line, "right_child", view.header_size == kInteriorHeaderSize,
                   image_be32(view, 8));
  json_end(line);
}

// Database page 1 begins with the 100-byte file header, wherever the log
// carries it; a page smaller than that is all prefix.
int prefix_bytes(uint32_t page) {
  if (page != 1) return 0;
  return page_size < kFileHeaderPrefix ? page_size : kFileHeaderPrefix;
}

}  // namespace

bool decode_btree_page(int k, const char* letters, Inputs* inputs) {
  Report r;
  PageView& view = r.view;
  Block number = read_block(frame_offset(k) + kFramePageNumber, 4);
  if (!number.ok) return false;
  r.page = load_be32(number.data());
  view.skip = prefix_bytes(r.page);
  view.image = read_block(frame_offset(k) + kFrameHeaderSize + view.skip, page_size - view.skip);
  if (!view.image.ok) return false;
  read_page_header(view);
  read_options(view, letters);
  page_source_init(r.source, k, inputs);
  if (json_output) {
    print_page_json(r, k);
  } else {
    out_format("Decode of btree page %d:\n", k);
    print_page_header(view);
    if (view.cell_count > 0) out_text(" key: lx=left-child n=payload-size r=rowid\n");
  }
  if (view.show_map && !create_page_map(r.map, view, page_size)) return false;
  for (int i = 0; i < view.cell_count && !out_failed(); ++i) {
    if (!report_cell(r, i)) return false;
  }
  if (view.show_map) print_page_map(r.map);
  return true;
}

}  // namespace walscope
