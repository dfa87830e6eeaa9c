/*
 * Decodes a b-tree cell by walking one position forward through its optional parts: child pointer,
 * payload size, rowid, then payload. The page type decides which parts exist, and payload size and
 * usable bytes decide how much stays local.
 */
#include "decode/cell.h"

#include "io/settings.h"

namespace walscope {

Varint read_varint(const PageView& view, int64_t pos) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t byte = image_byte(view, pos + i);
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return {static_cast<int64_t>(value), i + 1};
  }
  // Eight bytes gave 7 bits each; the ninth gives all 8, filling 64.
  value = (value << 8) | image_byte(view, pos + 8);
  return {static_cast<int64_t>(value), 9};
}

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
  // With 4096 bytes and payload 5000 on a table leaf, the minimum is 489 and the spill 4511 % 4092
  // = 419, so 908 stay and 4092 exactly fill one overflow page.
  int64_t local = min_local + static_cast<int64_t>(spill);
  return local > max_local ? min_local : local;
}

CellLayout decode_cell(const PageView& view, int64_t cell_pos) {
  return decode_cell_usable(view, cell_pos, page_size);
}

CellLayout decode_cell_usable(const PageView& view, int64_t cell_pos, int usable) {
  CellLayout layout;
  int64_t pos = cell_pos;
  uint8_t t = view.type;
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
    layout.local_size = local_payload_size(size.value, usable, t == kTableLeaf);
  }
  // Clearing bit 0x08 turns a leaf type into its interior type, so both table types match.
  if ((t & ~0x08) == kTableInterior) {
    Varint rowid = read_varint(view, pos);
    pos += rowid.length;
    layout.prefix_bytes += rowid.length;
    layout.has_rowid = true;
    layout.rowid = rowid.value;
  }
  layout.payload_start = pos;
  if (layout.local_size < layout.payload_size) {
    layout.has_overflow = true;
    layout.overflow_page = static_cast<int32_t>(image_be32(view, pos + layout.local_size));
    // The pointer follows the local payload but is counted here, so prefix_bytes + local_size
    // spans the cell's parts.
    layout.prefix_bytes += 4;
  }
  return layout;
}

}  // namespace walscope
