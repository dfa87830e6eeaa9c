/*
 * Works out where the parts of a b-tree cell lie on its page. decode_cell_usable walks the cell
 * from its start, moving past each item the page type calls for, and asks local_payload_size how
 * much payload stays on the page and whether an overflow link follows. decode_cell_in_page adds
 * the bounds a cell must keep, using cell_local_end, and summarise_record passes the payload found
 * to the record decoder.
 */
#include "decode/page/cell.h"

#include <algorithm>

namespace walscope {

Varint read_varint(const PageView& view, int64_t pos) {
  // A negative image size becomes 0; cast directly to size_t it would turn into a huge length.
  std::string_view image(reinterpret_cast<const char*>(view.image.data()),
                         static_cast<size_t>(view.image.size > 0 ? view.image.size : 0));
  return read_varint_in(image, pos, true);
}

// On a table leaf with 4096 usable bytes the maximum is 4061 and the minimum 489. A payload of
// 5000 keeps 489 + (5000 - 489) % 4092 = 908 bytes, leaving exactly 4092 for one overflow page. A
// payload of 4500 would keep 4500, which is over the maximum, so it keeps 489. A negative payload
// normally comes back unchanged, for the caller to reject.
int64_t local_payload_size(int64_t payload, int page_bytes, bool table_leaf) {
  int64_t usable = page_bytes;
  int64_t max_local = table_leaf ? usable - 35 : (usable - 12) * 64 / 255 - 23;
  if (payload <= max_local) return payload;
  int64_t min_local = (usable - 12) * 32 / 255 - 23;
  int64_t divisor = usable - 4;
  // A page size of 4 gives no divisor: keep the minimum on the page.
  if (divisor == 0) return min_local;
  // 128-bit arithmetic: damaged sizes near the 64-bit limits stay exact.
  __int128 spill = (static_cast<__int128>(payload) - min_local) % divisor;
  int64_t local = min_local + static_cast<int64_t>(spill);
  return local > max_local ? min_local : local;
}

CellLayout decode_cell(const PageView& view, int64_t cell_pos) {
  return decode_cell_usable(view, cell_pos, view.page_size);
}

CellLayout decode_cell_usable(const PageView& view, int64_t cell_pos, int usable_size) {
  CellLayout layout;
  int64_t pos = cell_pos;
  uint8_t t = view.type;
  // Interior types have the lower numbers, so this one comparison picks out the pages whose cells
  // begin with a child page number.
  if (t <= kTableInterior) {
    layout.has_left_child = true;
    layout.left_child = static_cast<int32_t>(image_be32(view, pos));
    pos += 4;
    layout.prefix_bytes = 4;
  }
  if (t != kTableInterior) {
    Varint size = read_varint(view, pos);
    pos += size.length;
    layout.prefix_bytes += size.length;
    layout.has_payload = true;
    layout.payload_size = size.value;
    layout.local_size = local_payload_size(size.value, usable_size, t == kTableLeaf);
  }
  // A leaf type is its interior type plus 8, so clearing that bit matches both kinds of table
  // page: 13 and 5 both give 5.
  if ((t & ~0x08) == kTableInterior) {
    Varint rowid = read_varint(view, pos);
    pos += rowid.length;
    layout.prefix_bytes += rowid.length;
    layout.has_rowid = true;
    layout.rowid = rowid.value;
  }
  layout.payload_start = pos;
  // A table interior cell has no payload; both sizes are then still 0, so no overflow link is read
  // for it.
  if (layout.local_size < layout.payload_size) {
    layout.has_overflow = true;
    layout.overflow_page = static_cast<int32_t>(image_be32(view, pos + layout.local_size));
    // The link lies after the local payload but is counted here too. With overflow, the cell's
    // start plus prefix_bytes is therefore not where the payload begins; use payload_start.
    layout.prefix_bytes += 4;
  }
  return layout;
}

// The span covers the whole image, so positions in it are image positions and the record's origin
// is payload_start, not 0.
void summarise_record(const PageView& view, const CellLayout& layout, size_t limit,
                      std::vector<SummaryItem>& items) {
  RecordSpan span;
  span.bytes = {reinterpret_cast<const char*>(view.image.data()),
                static_cast<size_t>(view.image.size > 0 ? view.image.size : 0)};
  span.origin = layout.payload_start;
  span.zero_fill = true;
  // A value is shown when its body starts at or before the end of the local
  // part; its bytes are read from the page from there on.
  span.start_bound = add_saturating(layout.payload_start, layout.local_size);
  span.limit = limit;
  decode_record_values(span, items);
}

// `layout` is already overwritten when a later test fails, so use it only after true.
bool decode_cell_in_page(const PageView& view, int64_t offset, int64_t pointers_end, int usable,
                         CellLayout& layout) {
  if (offset < pointers_end || offset >= usable) return false;
  layout = decode_cell_usable(view, offset, usable);
  // A damaged 64-bit varint can come out negative. cell_local_end would then move backwards and
  // the cell could pass the last test.
  if (layout.has_payload && (layout.payload_size < 0 || layout.local_size < 0)) return false;
  return cell_local_end(layout) <= usable;
}

// The end is exclusive, so a cell may end exactly at the usable size. In the 5000-byte example, a
// payload starting at 3000 ends at 3000 + 908 + 4 = 3912.
int64_t cell_local_end(const CellLayout& layout) {
  int64_t end = layout.payload_start;
  if (layout.has_payload) end += std::min(layout.local_size, layout.payload_size);
  if (layout.has_overflow) end += 4;
  return end;
}

}  // namespace walscope
