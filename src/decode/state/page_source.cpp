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

namespace {

// Page 1 decoded the first time the usable size or the encoding is wanted:
// a candidate frame's image, else the database file's header as decoded
// when the file opened. A read that fails keeps nothing, so the next that
// wants page 1 reads it again (and reports its own failure). False when
// the log could not be read or memory ran out (reported).
bool load_page_one(PageSource& source) {
  PageOne& one = source.page_one;
  if (one.decoded) return true;
  SourcedPage first;
  if (!page_source_read(source, 1, first)) return false;
  int size = page_bytes(source);
  one.decoded = true;
  one.found = first.found;
  one.usable_size = size;
  if (!first.found) return true;
  if (first.frame == 0) {
    // The file's page 1 is read still, so that one it cannot give whole is
    // not found; the file supplies pages of this size, so has a header.
    const DatabaseHeader& header = source.inputs->db.header;
    one.usable_size = usable_size_of(header, size);
    one.encoding_field = header.text_encoding;
    return true;
  }
  const uint8_t* bytes = first.image.data();
  auto length = static_cast<size_t>(first.image.size);
  one.usable_size = usable_size_of(decode_database_header(bytes, length), size);
  one.encoding_field = text_encoding_field(bytes, length);
  return true;
}

}  // namespace

int page_source_usable_size(PageSource& source) {
  if (!load_page_one(source)) return page_bytes(source);
  return source.page_one.usable_size;
}

TextEncoding page_source_text_encoding(PageSource& source, TextEncoding option) {
  // With --encoding given, page 1 is not read for it.
  if (option != TextEncoding::unknown) return option;
  if (!load_page_one(source)) return TextEncoding::utf8;
  const PageOne& one = source.page_one;
  return effective_text_encoding(option, one.found, one.encoding_field);
}

}  // namespace walscope
