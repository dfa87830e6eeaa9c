// A cell's record in full: its payload gathered from the page and its
// overflow chain, and every value decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/page/cell.h"
#include "decode/page/page_table.h"
#include "decode/page/record.h"
#include "decode/state/page_source.h"
#include "io/database_header.h"

namespace walscope {

// Where the payload past the local part came from.
struct OverflowPage {
  uint32_t page = 0;
  int frame = 0;  // 0: the database file
};

struct Payload {
  std::string bytes;
  bool complete = false;  // all payload_size bytes, from a sound chain
  std::vector<OverflowPage> chain;
  uint32_t missing_page = 0;  // the overflow page found nowhere, or 0
  uint32_t tail_link = 0;     // the link where the chain was left: 0 after a sound chain's end
  PageSet visited;            // the chain's pages, to see a loop at once however long it is
};

// The local part, then each overflow page's content (all but its first 4
// bytes, which name the next page) until the payload size is reached. A
// missing page, page number 0, a loop or a chain longer than the payload
// ends the gathering and leaves the payload incomplete. Memory grows only
// with what the chain supplies. False when memory ran out (reported).
// Each overflow page carries `usable_size` - 4 bytes (0: the page size).
bool gather_payload(const PageView& view, const CellLayout& layout, PageSource& source,
                    Payload& payload, int usable_size = 0);

// Reads overflow page `page` for a chain: its image and the frame it came
// from (0: the database file); `found` false when no input holds it. False
// when memory ran out (reported).
using OverflowPageReader =
    std::function<bool(uint32_t page, Block& image, bool& found, int& frame)>;

// The chain from `next` appended to `payload` (`content` bytes a page after
// its 4-byte link) until it holds `wanted` bytes; page 0, a page past
// `last_page`, a loop or a page no input holds leaves it incomplete.
// `next` is left at the link after the last page read. False when memory
// ran out (reported).
bool follow_overflow_chain(uint32_t& next, uint64_t wanted, int64_t content, uint32_t last_page,
                           const OverflowPageReader& read, Payload& payload);

// The values the record header names, as far as the payload holds them;
// their bytes point into the payload, which must outlive them.
void decode_record(const Payload& payload, std::vector<RecordValue>& values);
// Text as code points: each from the text encoding (unknown reads as UTF-8),
// or kUndecodable | byte for a byte that decodes to nothing.
constexpr uint32_t kUndecodable = 0x80000000u;
void decode_text(std::string_view bytes, TextEncoding encoding, std::vector<uint32_t>& code_points);

}  // namespace walscope
