// A frame's page image seen as a b-tree page.
#pragma once

#include <cstdint>

#include "io/block_reader.h"

namespace walscope {

constexpr int kFileHeaderPrefix = 100;  // bytes before the b-tree header on database page 1
constexpr int kLeafHeaderSize = 8;
constexpr int kInteriorHeaderSize = 12;
constexpr uint8_t kIndexInterior = 2;
constexpr uint8_t kTableInterior = 5;
constexpr uint8_t kIndexLeaf = 10;
constexpr uint8_t kTableLeaf = 13;

struct PageView {
  Block image;        // the page from byte `skip` on
  int skip = 0;       // the file header's bytes on database page 1
  int page_size = 0;  // the whole page's, skipped bytes included
  uint8_t type = 0;
  int header_size = kLeafHeaderSize;
  int cell_count = 0;
};

// Byte `pos` of the image; positions outside it read as zero, so damaged
// offsets and counts can never reach past the buffer.
inline uint8_t image_byte(const PageView& view, int64_t pos) {
  // One unsigned compare covers both ends: negative positions wrap to huge.
  return static_cast<uint64_t>(pos) < static_cast<uint64_t>(view.image.size)
             ? view.image.data()[pos]
             : 0;
}

uint32_t image_be32(const PageView& view, int64_t pos);
int image_be16(const PageView& view, int64_t pos);

// Fills type, header size and cell count from the image's first bytes.
void read_page_header(PageView& view);

}  // namespace walscope
