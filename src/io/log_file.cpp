/*
 * Turns a log's first bytes and its size into the numbers used to find its frames; log_geometry
 * settles the page size first, because the frame count is derived from it.
 */
#include "io/log_file.h"

#include <climits>
#include <cstring>

namespace walscope {

int64_t frame_offset(int page_size, int64_t k) {
  // Widened to 64 bits before the product, which would overflow an int in a large log. Frame 1
  // starts right after the log header.
  return kLogHeaderSize + (k - 1) * (int64_t{page_size} + kFrameHeaderSize);
}

int64_t frame_offset(const LogFile& log, int64_t k) {
  return frame_offset(log.page_size, k);
}

int page_size_from_header(const uint8_t bytes[4]) {
  int size = (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  return size == 0 ? kDefaultPageSize : size;
}

int frame_count_for_size(int64_t file_size, int frame_page_size) {
  // A file too short for the header would otherwise give a negative dividend, and with small pages
  // a negative count.
  if (file_size < kLogHeaderSize) return 0;
  // A tiny page size on a huge file would wrap a 32-bit count.
  int64_t count = (file_size - kLogHeaderSize) / (int64_t{frame_page_size} + kFrameHeaderSize);
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

bool magic_swaps_words(const uint8_t magic[4]) {
  return memcmp(magic, kNativeMagic, 4) != 0;
}

LogFile log_geometry(int fd, int64_t size, const uint8_t header[kLogHeaderSize]) {
  LogFile log;
  log.fd = fd;
  log.size = size;
  log.page_size = page_size_from_header(header + kHeaderPageSize);
  log.frame_count = frame_count_for_size(size, log.page_size);
  log.swapped = magic_swaps_words(header + kHeaderMagic);
  return log;
}

int last_frame_looked_at(const LogFile& log, int end_frame) {
  return end_frame >= 0 ? end_frame : log.frame_count;
}

}  // namespace walscope
