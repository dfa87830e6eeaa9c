#include "decode/state/page_source.h"

#include <algorithm>

#include "decode/log/frame_index.h"
#include "decode/log/inputs.h"
#include "io/database_file.h"
#include "io/database_header.h"
#include "io/format.h"

namespace walscope {
namespace {

// The transaction that holds frame k: transactions are in frame order.
const Transaction* transaction_of(const FrameIndex& index, int k) {
  const std::vector<Transaction>& all = index.transactions;
  auto after = std::upper_bound(all.begin(), all.end(), k, [](int frame, const Transaction& t) {
    return frame < t.first_frame;
  });
  return after == all.begin() ? nullptr : &*(after - 1);
}

// Frames 1.. up to the end of the decoded frame's transaction, keeping for
// each page the last frame of the decoded frame's salt-1 that carries it.
bool find_candidates(PageSource& source) {
  source.scanned = true;
  int k = source.frame;
  // No frame of the log is a candidate.
  if (k < 1 || k > source.inputs->log.frame_count) return true;
  const FrameIndex* index = need_frame_index(*source.inputs);
  if (!index) return false;
  const Transaction* t = transaction_of(*index, k);
  int last = t ? t->last_frame : k;
  uint32_t salt1 = frame_info(*index, k).salt1;
  for (int f = 1; f <= last; ++f) {
    const FrameInfo& info = frame_info(*index, f);
    if (info.salt1 == salt1) page_table_add(source.candidates, info.page, static_cast<uint32_t>(f));
  }
  return !source.candidates.failed;
}

}  // namespace

void page_source_init(PageSource& source, int frame, Inputs& inputs) {
  source = PageSource();
  source.frame = frame;
  source.inputs = &inputs;
}

namespace {

int page_bytes(const PageSource& source) {
  return source.inputs->log.page_size;
}

}  // namespace

bool page_source_read(PageSource& source, uint32_t page, SourcedPage& out) {
  out = SourcedPage();
  if (!source.scanned && !find_candidates(source)) return false;
  if (page == 0) return true;
  if (const PageEntry* entry = page_table_find(source.candidates, page)) {
    out.frame = static_cast<int>(entry->last_frame);
    out.image = read_frame_image(source.inputs->log, out.frame);
    out.found = out.image.ok;
    return out.image.ok;
  }
  const DatabaseFile* db = database_supplying_pages(*source.inputs);
  int size = page_bytes(source);
  int64_t offset = (int64_t{page} - 1) * size;
  if (!db || offset + size > db->size) return true;
  out.image = zero_block(size);
  if (!out.image.ok) return false;
  out.found = read_database_file(*db, out.image.data(), static_cast<size_t>(size), offset);
  return true;
}

int page_source_usable_size(PageSource& source) {
  int size = page_bytes(source);
  SourcedPage first;
  if (!page_source_read(source, 1, first) || !first.found) return size;
  DatabaseHeader header =
      decode_database_header(first.image.data(), static_cast<size_t>(first.image.size));
  return usable_size_of(header, size);
}

TextEncoding page_source_text_encoding(PageSource& source, TextEncoding option) {
  SourcedPage first;
  // With --encoding given, page 1 is not read for it.
  if (option == TextEncoding::unknown && !page_source_read(source, 1, first))
    return TextEncoding::utf8;
  uint32_t field =
      first.found ? text_encoding_field(first.image.data(), static_cast<size_t>(first.image.size))
                  : 0;
  return effective_text_encoding(option, first.found, field);
}

}  // namespace walscope
