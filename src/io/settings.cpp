#include "io/settings.h"

#include <climits>

#include "io/format.h"

namespace walscope {

int log_fd = -1;
int page_size = kDefaultPageSize;
int frame_count = 0;
int64_t log_size = 0;

bool json_output = false;
bool csv_output = false;
int end_frame = -1;
const char* db_path = nullptr;
int db_fd = -1;
int64_t db_size = 0;

int64_t frame_offset(int64_t k) {
  return kLogHeaderSize + (k - 1) * (int64_t{page_size} + kFrameHeaderSize);
}

int page_size_from_header(const uint8_t bytes[4]) {
  int size = (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  return size == 0 ? kDefaultPageSize : size;
}

int frame_count_for_size(int64_t file_size, int frame_page_size) {
  if (file_size < kLogHeaderSize) return 0;
  // A tiny page size on a huge file would wrap a 32-bit count.
  int64_t count = (file_size - kLogHeaderSize) / (int64_t{frame_page_size} + kFrameHeaderSize);
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

int last_frame_looked_at() {
  return end_frame >= 0 ? end_frame : frame_count;
}

}  // namespace walscope
