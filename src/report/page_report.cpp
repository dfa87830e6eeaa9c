#include "report/page_report.h"

#include "report/cell_text.h"
#include "decode/cell.h"
#include "report/page_map.h"
#include "decode/page_view.h"
#include "decode/record.h"
#include "io/field_line.h"
#include "io/output.h"
#include "io/text.h"
#include "io/format.h"
#include "io/settings.h"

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

// The cell decoded last: a damaged pointer array often names one offset for
// thousands of cells (all zeros past the page), and its text is the same.
struct LastCell {
  int offset = -1;
  CellLayout layout;
  std::vector<SummaryItem> summary;  // kept for its room
};

void report_cell(const PageView& view, PageMap& map, LastCell& last, int i) {
  int cell_offset = image_be16(view, view.header_size + 2 * int64_t{i});
  if (cell_offset != last.offset) {
    last.layout = decode_cell(view, cell_offset - view.skip);
    format_cell_items(last.layout);
    if (view.show_content && view.type != kTableInterior) {
      summarise_record(view, last.layout, kSummaryLimit, last.summary);
      format_summary(last.summary);
    }
    last.offset = cell_offset;
  }
  if (view.show_map) mark_cell(map, cell_offset, i, last.layout);
  print_cell_line(cell_offset, i);
}

// Database page 1 begins with the 100-byte file header, wherever the log
// carries it; a page smaller than that is all prefix.
int prefix_bytes(int k) {
  Block number = read_block(frame_offset(k) + kFramePageNumber, 4);
  if (!number.ok) return -1;
  if (load_be32(number.data()) != 1) return 0;
  return page_size < kFileHeaderPrefix ? page_size : kFileHeaderPrefix;
}

}  // namespace

bool decode_btree_page(int k, const char* letters) {
  PageView view;
  view.skip = prefix_bytes(k);
  if (view.skip < 0) return false;
  view.image = read_block(frame_offset(k) + kFrameHeaderSize + view.skip, page_size - view.skip);
  if (!view.image.ok) return false;
  read_page_header(view);
  read_options(view, letters);
  out_format("Decode of btree page %d:\n", k);
  print_page_header(view);
  if (view.cell_count > 0) out_text(" key: lx=left-child n=payload-size r=rowid\n");
  PageMap map;
  if (view.show_map && !create_page_map(map, view, page_size)) return false;
  LastCell last;
  for (int i = 0; i < view.cell_count && !out_failed(); ++i) report_cell(view, map, last, i);
  if (view.show_map) print_page_map(map);
  return true;
}

}  // namespace walscope
