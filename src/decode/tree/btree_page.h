// A frame's page decoded as a b-tree page, and its cells one at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/page/cell.h"
#include "decode/page/page_view.h"
#include "decode/page/record.h"
#include "decode/record/values.h"
#include "decode/state/page_source.h"

namespace walscope {

struct BtreePage {
  PageView view;
  uint32_t page = 0;  // the database page the frame carries
  // The header's bytes through the bounded reader: a page too small for
  // its header shows zeros.
  uint8_t header[kInteriorHeaderSize] = {};
  int first_freeblock = 0;
  int content_start = 0;
  int fragmented = 0;
  bool has_right_child = false;
  uint32_t right_child = 0;
  // Cells the header counts whose pointer slot lies past the page: not
  // decoded (the format leaves them undefined), so what a page that is no
  // b-tree page claims never runs past what its own slots can name.
  int cells_past_page = 0;
};

// Frame k's page: its number, the image past the file header on database
// page 1, and the b-tree header. False when memory ran out (reported).
bool read_btree_page(const LogFile& log, int k, BtreePage& page);

// What each cell needs decoded beyond its items.
struct CellRequest {
  bool summary = false;        // the "c" summary, limits from the whole page
  size_t summary_limit = 0;    // at most this many summary values
  bool reader_layout = false;  // a reader's limits (the usable size) for layout
  bool values = false;         // the payload gathered and every value decoded
  PageSource* source = nullptr;
};

// The current cell. The cell decoded last is kept: a damaged pointer array
// often names one offset for thousands of cells (all zeros past the page),
// and everything about it is the same, so `fresh` is false and nothing is
// decoded again. Memory is bounded by one cell's payload.
struct CellCursor {
  int index = -1;
  int offset = 0;      // the stored offset (from the page's start)
  bool fresh = false;  // decoded for this cell, not kept from the one before
  CellLayout items;    // whole-page limits, as the cell line shows them
  CellLayout layout;   // a reader's limits when asked, else the same as `items`
  std::vector<SummaryItem> summary;
  Payload payload;
  std::vector<RecordValue> values;
  bool has_text = false;  // a text value among `values`
  int usable = 0;         // 0 until a reader's limits are needed
  int last_offset = -1;
  // With values: the earlier cell of the page at the same offset, or -1;
  // its values are not gathered again, so that a page naming one cell many
  // times cannot multiply what its cells hold.
  int same_as = -1;
  // The page's offsets met so far, a bit each; only a page where one comes
  // again (damage) gets the table of which cell came first at each.
  std::vector<uint64_t> offsets_seen;
  std::vector<int> first_at_offset;  // offset -> the first cell there, or -1
};

enum class CellStep { cell, end, failed };

// Moves to the next cell of the pointer array (its slots within the page); `failed` when memory ran
// out (reported).
CellStep next_cell(const BtreePage& page, const CellRequest& request, CellCursor& cursor);

}  // namespace walscope
