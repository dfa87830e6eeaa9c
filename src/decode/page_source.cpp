#include "decode/page_source.h"

#include "decode/recovery.h"
#include "io/database_file.h"
#include "io/format.h"
#include "io/settings.h"

namespace walscope {
namespace {

// The salt-1 of frame k, read from its header.
uint32_t salt1_of(int k) {
  Block header = read_block(frame_offset(k), kFrameHeaderSize);
  return header.ok ? load_be32(header.data() + kFrameSalt1) : 0;
}

// Frames 1.. up to the end of the decoded frame's transaction, keeping for
// each page the last frame of the decoded frame's salt-1 that carries it.
bool find_candidates(PageSource& source) {
  source.scanned = true;
  int k = source.frame;
  if (k < 1 || k > frame_count) return true;  // no frame of the log is a candidate
  uint32_t salt1 = salt1_of(k);
  RecoveryScan scan;
  if (!recovery_begin(scan, frame_count)) return false;
  TransactionCutter cutter;
  FrameRecord record;
  Transaction done;
  while (recovery_next(scan, record)) {
    // A finished transaction that holds k ends the candidates before this frame.
    if (transaction_add(cutter, record, done) && done.last_frame >= k) break;
    if (record.salt1 == salt1) page_table_add(source.candidates, record.page, record.frame);
  }
  return !source.candidates.failed && !cutter.pages.failed;
}

}  // namespace

void page_source_init(PageSource& source, int frame) {
  source = PageSource();
  source.frame = frame;
}

bool page_source_read(PageSource& source, uint32_t page, SourcedPage& out) {
  out = SourcedPage();
  if (!source.scanned && !find_candidates(source)) return false;
  if (page == 0) return true;
  if (const PageEntry* entry = page_table_find(source.candidates, page)) {
    out.frame = static_cast<int>(entry->last_frame);
    out.image = read_block(frame_offset(out.frame) + kFrameHeaderSize, page_size);
    out.found = out.image.ok;
    return out.image.ok;
  }
  int64_t offset = (int64_t{page} - 1) * page_size;
  if (!db_supplies_pages || offset + page_size > db_size) return true;
  out.image = zero_block(page_size);
  if (!out.image.ok) return false;
  out.found = read_database(out.image.data(), static_cast<size_t>(page_size), offset);
  return true;
}

int page_source_text_encoding(PageSource& source) {
  SourcedPage first;
  if (!page_source_read(source, 1, first)) return 1;
  if (!first.found) return 0;
  if (page_size < kDbHeaderTextEncoding + 4) return 1;
  uint32_t encoding = load_be32(first.image.data() + kDbHeaderTextEncoding);
  return encoding >= 1 && encoding <= 3 ? static_cast<int>(encoding) : 1;
}

}  // namespace walscope
