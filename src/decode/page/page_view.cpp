#include "decode/page/page_view.h"

namespace walscope {

uint32_t image_be32(const PageView& view, int64_t pos) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | image_byte(view, pos + i);
  return value;
}

int image_be16(const PageView& view, int64_t pos) {
  return (image_byte(view, pos) << 8) | image_byte(view, pos + 1);
}

void read_page_header(PageView& view) {
  view.type = image_byte(view, 0);
  bool interior = view.type == kIndexInterior || view.type == kTableInterior;
  view.header_size = interior ? kInteriorHeaderSize : kLeafHeaderSize;
  view.cell_count = image_be16(view, 3);
}

}  // namespace walscope
