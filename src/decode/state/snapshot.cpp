#include "decode/state/snapshot.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "io/format.h"

namespace walscope {
namespace {

// The layer's frames: page -> the latest frame of first..last carrying it.
bool add_frames(Snapshot& s, int first, int last) {
  for (int k = first; k <= last; ++k) {
    // An overlay of the open transaction takes its frames past the break.
    if (!frame_is_taken(*s.index, k)) break;
    page_table_add(s.pages, frame_info(*s.index, k).page, static_cast<uint32_t>(k));
    if (s.pages.failed) return false;
  }
  return true;
}

// Page 1's header where the page comes from: the database file's as decoded
// when the file opened, a frame's decoded from its image, none when missing.
// A frame `known` already decoded is not read again. False when the log
// could not be read or memory ran out (reported).
bool page_one_header(const Snapshot& s, PageOrigin origin, int frame, const Snapshot* known,
                     DatabaseHeader& out) {
  out = DatabaseHeader();
  if (origin == PageOrigin::database_file) {
    // The file does not change: a base that read its page 1 lends it.
    if (known && known->header_origin == PageOrigin::database_file) {
      out = known->header;
      return true;
    }
    // Still read: a page 1 the file cannot give whole is missing, header
    // and all, as any other page that fails to read.
    SnapshotPage first;
    if (!snapshot_read(s, 1, first)) return false;
    if (first.origin == PageOrigin::database_file) out = s.db->header;
    return true;
  }
  if (origin != PageOrigin::frame) return true;
  if (known && known->header_origin == PageOrigin::frame && known->header_frame == frame) {
    out = known->header;
    return true;
  }
  Block image = read_frame_image(s.index->log, frame);
  if (!image.ok) return false;
  out = decode_database_header(image.data(), static_cast<size_t>(image.size));
  return true;
}

// Page 1 gives the usable size and the encoding; without it none are
// reserved and text is taken as UTF-8. A frame's page 1 is decoded once a
// state, again only when a later frame carries it; `known` (a base) lends
// its header when page 1 is its page 1.
bool read_header(Snapshot& s, const Snapshot* known = nullptr) {
  int frame = 0;
  PageOrigin origin = snapshot_origin(s, 1, frame);
  // Page 1 read again would read the same (the file does not change).
  bool same_page = s.header_frame >= 0 && origin == s.header_origin && frame == s.header_frame;
  if (same_page) return true;
  DatabaseHeader header;
  if (!page_one_header(s, origin, frame, known, header)) return false;
  s.header = header;
  s.header_origin = origin;
  s.header_frame = frame;
  s.usable_size = s.page_size;
  s.header_assumed = !s.header.found;
  if (s.header.found) {
    // The log's page size is the one pages are read with; a header naming
    // another keeps only its reserve where that still leaves a sane page.
    s.usable_size = usable_size_of(s.header, s.page_size);
  }
  // --encoding stands over what page 1 says, for every state a word reads.
  s.encoding = effective_text_encoding(s.encoding_option, s.header.found, s.header.text_encoding);
  if (s.encoding == TextEncoding::unknown) s.encoding = TextEncoding::utf8;
  return true;
}

bool database_holds(const Snapshot& s, uint32_t page) {
  if (!s.db || s.db->fd < 0 || s.page_size <= 0) return false;
  int64_t offset = (int64_t{page} - 1) * s.page_size;
  return offset + s.page_size <= s.db->size;
}

uint32_t database_alone_pages(const DatabaseFile* db, int page_size) {
  if (!db || db->fd < 0 || page_size <= 0) return 0;
  return database_file_pages(db->header, db->size, page_size);
}

}  // namespace

int pages_read_with(const FrameIndex& index, const DatabaseFile* db) {
  bool from_database = index.frame_count == 0 && db && db->supplies_pages && db->page_size > 0;
  return from_database ? db->page_size : index.log.page_size;
}

bool snapshot_at(const FrameIndex& index, const DatabaseFile* db, int commit,
                 TextEncoding encoding_option, Snapshot& out) {
  out = Snapshot();
  out.index = &index;
  out.db = db;
  out.encoding_option = encoding_option;
  out.page_size = pages_read_with(index, db);
  out.commit = frame_is_commit(index, commit) ? commit : 0;
  if (out.commit > 0) {
    out.db_pages = frame_info(index, out.commit).db_size;
    if (!add_frames(out, 1, out.commit)) return false;
  } else {
    out.db_pages = database_alone_pages(db, out.page_size);
  }
  return read_header(out);
}

bool snapshot_overlay(const Snapshot& base, int first, int last, Snapshot& out) {
  out = Snapshot();
  out.index = base.index;
  out.db = base.db;
  out.encoding_option = base.encoding_option;
  out.page_size = base.page_size;
  out.base = &base;
  out.commit = last;
  out.db_pages = base.db_pages;
  for (int k = last; k >= first && k >= 1; --k) {
    if (frame_is_valid(*base.index, k) && frame_info(*base.index, k).db_size != 0) {
      out.db_pages = frame_info(*base.index, k).db_size;
      break;
    }
  }
  if (!add_frames(out, first, last)) return false;
  return read_header(out, &base);
}

bool snapshot_advance(Snapshot& snapshot, int first, int commit) {
  if (!add_frames(snapshot, first, commit)) return false;
  if (frame_is_commit(*snapshot.index, commit)) {
    snapshot.commit = commit;
    snapshot.db_pages = frame_info(*snapshot.index, commit).db_size;
  }
  return read_header(snapshot);
}

bool snapshot_of_pages(const FrameIndex& index, const DatabaseFile* db, PageTable&& pages,
                       uint32_t db_pages, TextEncoding encoding_option, Snapshot& out) {
  out = Snapshot();
  out.index = &index;
  out.db = db;
  out.encoding_option = encoding_option;
  out.page_size = pages_read_with(index, db);
  out.pages = std::move(pages);
  out.db_pages = db_pages;
  return read_header(out);
}

PageOrigin snapshot_origin(const Snapshot& snapshot, uint32_t page, int& frame) {
  frame = 0;
  if (page == 0 || page > snapshot.db_pages) return PageOrigin::missing;
  if (snapshot.hidden && page_table_find(*snapshot.hidden, page)) return PageOrigin::missing;
  for (const Snapshot* s = &snapshot; s; s = s->base) {
    if (const PageEntry* entry = page_table_find(s->pages, page)) {
      frame = static_cast<int>(entry->last_frame);
      return PageOrigin::frame;
    }
  }
  if (snapshot.hide_database_file &&
      (!snapshot.file_hidden || page_table_find(*snapshot.file_hidden, page)))
    return PageOrigin::missing;
  return database_holds(snapshot, page) ? PageOrigin::database_file : PageOrigin::missing;
}

namespace {

constexpr int64_t kFileChunkBytes = 256 << 10;
constexpr int64_t kDownwardsGap = 4;  // pages skipped between two wanted downwards

// Copies `size` bytes at `offset` from the chunk, reading first a run that
// starts there when the page follows the one wanted before (or a run that
// ends there when it lies just below it), else the page alone; false when
// the chunk does not serve (then a plain read of the page does), with
// `out_of_memory` set (reported) when the chunk could not be had: memory is
// out, whatever a plain read would do.
bool copy_through_chunk(const Snapshot& snapshot, int64_t offset, uint8_t* into, size_t size,
                        bool& out_of_memory) {
  // Overlays read the file through the snapshot they lie on, so a page read
  // again by the next transaction's overlay (page 1 above all) is held.
  const Snapshot* owner = &snapshot;
  while (owner->base) owner = owner->base;
  FileChunk& c = owner->chunk;
  auto page = static_cast<int64_t>(size);
  int64_t end = offset + page;
  bool in_order = offset == c.next;
  // A walk that takes a page's children last to first wants the file's
  // pages downwards, skipping the few that later frames hold.
  int64_t before = c.next - page;
  bool downwards = c.next >= 0 && offset < before && before - offset <= kDownwardsGap * page;
  c.next = end;
  if (c.start < 0 || offset < c.start || end > c.start + c.length) {
    c.run = in_order || downwards ? std::min(kFileChunkBytes, std::max(2 * c.run, 4 * page)) : page;
    int64_t from = downwards ? std::max<int64_t>(0, end - c.run) : offset;
    int64_t length = std::min(c.run, snapshot.db->size - from);
    if (from + length < end) return false;  // a page longer than a run, or past the end
    if (!c.bytes) c.bytes.reset(new (std::nothrow) uint8_t[kFileChunkBytes]);
    if (!c.bytes) {
      report_out_of_memory();
      out_of_memory = true;
      return false;
    }
    c.start = -1;
    if (!c.bytes ||
        !read_database_file(*snapshot.db, c.bytes.get(), static_cast<size_t>(length), from))
      return false;
    c.start = from;
    c.length = length;
  }
  memcpy(into, c.bytes.get() + (offset - c.start), size);
  return true;
}

}  // namespace

bool snapshot_read(const Snapshot& snapshot, uint32_t page, SnapshotPage& out) {
  out = SnapshotPage();
  out.origin = snapshot_origin(snapshot, page, out.frame);
  if (out.origin == PageOrigin::frame) {
    out.image = read_frame_image(snapshot.index->log, out.frame);
    return out.image.ok;
  }
  if (out.origin == PageOrigin::missing) return true;
  // Filled whole by the read; zeroed only when the read fails.
  out.image = unfilled_block(snapshot.page_size);
  if (!out.image.ok) return false;
  int64_t offset = (int64_t{page} - 1) * snapshot.page_size;
  size_t size = static_cast<size_t>(snapshot.page_size);
  bool out_of_memory = false;
  if (copy_through_chunk(snapshot, offset, out.image.data(), size, out_of_memory)) return true;
  if (out_of_memory) return false;
  if (!read_database_file(*snapshot.db, out.image.data(), size, offset)) {
    memset(out.image.data(), 0, size);
    out.origin = PageOrigin::missing;
  }
  return true;
}

namespace {

// Whether page `entry` is evidence. The database file's copy is compared
// with the later frame's first: they differ for almost every page, and the
// older image is read only when they agree. `in_file` and `other` hold a
// page each.
// `failed` set when the log could not be read (reported).
bool is_newer_evidence(const Snapshot& at_end, const PageEntry& entry, uint8_t* in_file,
                       uint8_t* other, bool& failed) {
  int frame = 0;
  if (snapshot_origin(at_end, entry.page, frame) != PageOrigin::frame) return false;
  if (!database_holds(at_end, entry.page)) return false;
  const LogFile& log = at_end.index->log;
  size_t size = static_cast<size_t>(at_end.page_size);
  int64_t offset = (int64_t{entry.page} - 1) * at_end.page_size;
  if (!read_database_file(*at_end.db, in_file, size, offset)) return false;
  failed = !read_frame_image_into(log, entry.last_frame, other);
  if (failed || memcmp(in_file, other, size) != 0) return false;
  failed = !read_frame_image_into(log, frame, other);
  return !failed && memcmp(in_file, other, size) != 0;
}

}  // namespace

bool database_pages_written_later(const Snapshot& at_end, const Snapshot& full) {
  for (uint64_t i = 0; i < full.pages.capacity; ++i) {
    const PageEntry& entry = full.pages.slots[i];
    if (entry.count == 0 || static_cast<int>(entry.last_frame) <= at_end.commit) continue;
    int frame = 0;
    if (snapshot_origin(at_end, entry.page, frame) == PageOrigin::database_file) return true;
  }
  return false;
}

int database_newer_than(const Snapshot& at_end, const Snapshot& full) {
  int newest = 0;
  if (!at_end.db || at_end.db->fd < 0) return 0;
  Block in_file = unfilled_block(at_end.page_size), other = unfilled_block(at_end.page_size);
  if (!in_file.ok || !other.ok) return -1;
  for (uint64_t i = 0; i < full.pages.capacity; ++i) {
    const PageEntry& entry = full.pages.slots[i];
    if (entry.count == 0 || static_cast<int>(entry.last_frame) <= at_end.commit) continue;
    if (entry.page > full.db_pages) continue;  // never applied
    if (static_cast<int>(entry.last_frame) <= newest) continue;
    bool failed = false;
    if (is_newer_evidence(at_end, entry, in_file.data(), other.data(), failed))
      newest = static_cast<int>(entry.last_frame);
    if (failed) return -1;
  }
  return newest;
}

}  // namespace walscope
