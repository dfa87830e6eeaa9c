// The b-tree page report alone on arbitrary page bytes. Input: two bytes of
// page size (0 means 65536), one byte choosing database page 1 (bit 0) and
// frame 2 rather than 1 (bit 1), one byte of option bits (letters c, m, v,
// and JSON), then the page image.
#include <cstring>
#include <string>
#include <vector>

#include "cli/start.h"
#include "io/output.h"
#include "report/page_report.h"
#include "scratch_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int page_bytes = (data[0] << 8) | data[1];
  if (page_bytes == 0) page_bytes = 65536;
  uint8_t page_number = (data[2] & 1) ? 1 : 2;
  int frame = (data[2] & 2) ? 2 : 1;
  const char* letter_sets[] = {"", "c", "m", "cm", "v", "cv", "mv", "cmv"};
  const char* letters = letter_sets[data[3] & 7];
  bool json = (data[3] & 8) != 0;

  // Header, then zero frames up to the chosen one, which holds the page bytes.
  size_t frame_bytes = static_cast<size_t>(page_bytes) + 24;
  std::vector<uint8_t> log(32 + frame_bytes * frame, 0);
  size_t image_at = 32 + frame_bytes * (frame - 1) + 24;
  size_t image_size = std::min(size - 4, static_cast<size_t>(page_bytes));
  memcpy(log.data() + image_at, data + 4, image_size);
  // Huge cell counts only make runs slow, not different: with "v" each cell
  // can print up to a page of values. Read from the page as padded, since a
  // short input leaves the count's low byte zero, not absent.
  for (size_t header : {size_t{0}, size_t{100}}) {
    if (header + 4 >= static_cast<size_t>(page_bytes)) continue;
    const uint8_t* at = log.data() + image_at + header;
    int64_t cells = (at[3] << 8) | at[4];
    if (cells > 2048 || cells * page_bytes > (4 << 20)) return -1;
  }
  log[image_at - 24 + 3] = page_number;
  // The page size where the header keeps it, as three bytes.
  for (int i = 1; i < 4; ++i) log[8 + i] = static_cast<uint8_t>(page_bytes >> (24 - 8 * i));
  if (!write_scratch_log(log.data(), log.size())) return 0;

  walscope::set_output_discard(true);
  walscope::reset_output();
  walscope::StartRequest request;
  request.log_path = scratch_log_path().c_str();
  request.options.json = json;
  walscope::Inputs inputs;
  bool ok = true;
  walscope::StartResult started = walscope::open_inputs(request, inputs);
  // Read through the open descriptor from here on: a run that ends in a
  // crash or is killed leaves no file behind.
  remove_scratch_log();
  if (started == walscope::StartResult::ready)
    ok = walscope::decode_btree_page(inputs, frame, letters);
  walscope::close_inputs(inputs);
  if (!ok) __builtin_trap();
  return 0;
}
