// Where the copy of a database page comes from when one frame's page refers
// to another (overflow pages, the file header on page 1): the frames of the
// decoded frame's own transaction and every earlier frame of its generation,
// the highest-numbered one carrying the page winning, else the database file.
#pragma once

#include <cstdint>

#include "decode/page/page_table.h"
#include "io/block_reader.h"
#include "io/database_header.h"

namespace walscope {

struct Inputs;

// What page 1 says of every page: the usable size and the text encoding.
struct PageOne {
  bool decoded = false;
  bool found = false;  // in a candidate frame or the database file
  int usable_size = 0;
  uint32_t encoding_field = 0;  // offset 56 as it is, whether or not the header holds
};

struct PageSource {
  int frame = 0;             // the decoded frame
  Inputs* inputs = nullptr;  // the run's files and frame index
  bool scanned = false;      // candidates worked out (on first use)
  PageTable candidates;      // page -> the winning candidate frame
  PageOne page_one;          // decoded on first need
};

// The candidates come from the run's frame index, built on first need.
void page_source_init(PageSource& source, int frame, Inputs& inputs);

struct SourcedPage {
  Block image;
  bool found = false;
  int frame = 0;  // the frame it came from, or 0 for the database file
};

// Database page `page`; not found when neither a candidate frame nor the
// database file holds it. False when memory ran out (already reported).
bool page_source_read(PageSource& source, uint32_t page, SourcedPage& out);

// The encoding text is read in: `option` (--encoding) when given, else the
// one page 1's file header names (UTF-8 when it names none); unknown when
// page 1 is found nowhere.
TextEncoding page_source_text_encoding(PageSource& source, TextEncoding option);

// The usable size of a page (page size minus the reserved bytes page 1's
// database header names); the page size when no page 1 is found.
int page_source_usable_size(PageSource& source);

}  // namespace walscope
