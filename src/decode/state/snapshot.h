// Page sources that hold a whole state of the database: the snapshot a
// reader would see had the log ended after commit K. Several can exist at
// once, so two states can be compared.
#pragma once

#include <cstdint>
#include <memory>

#include "decode/log/frame_index.h"
#include "decode/page/page_table.h"
#include "io/block_reader.h"
#include "io/database_file.h"
#include "io/database_header.h"

namespace walscope {

enum class PageOrigin : uint8_t { frame, database_file, missing };

struct SnapshotPage {
  Block image;  // page size bytes, when not missing
  PageOrigin origin = PageOrigin::missing;
  int frame = 0;  // the frame it came from
};

// Database file bytes read many pages at a time while pages are wanted in
// file order (walks of a tree the file laid out), one page at a time when
// they are scattered: a run read for one page would cost its whole length.
// Overlays read through the chunk of the snapshot they lie on; only the
// thread that owns the snapshots reads through them.
struct FileChunk {
  std::unique_ptr<uint8_t[]> bytes;
  int64_t start = -1;  // file offset of bytes[0]; -1: nothing held
  int64_t length = 0;
  int64_t next = -1;  // the offset just past the page wanted last
  int64_t run = 0;    // bytes the next run reads: doubles while pages come in order
};

struct Snapshot {
  const FrameIndex* index = nullptr;
  const DatabaseFile* db = nullptr;
  const Snapshot* base = nullptr;  // an overlay reads its own frames, then the base
  int commit = 0;                  // K; 0 is the database file alone
  int page_size = 0;               // what pages are read with
  uint32_t db_pages = 0;           // the database size at K
  PageTable pages;                 // page -> latest frame of this layer
  DatabaseHeader header;           // page 1's, when found
  int usable_size = 0;             // page size minus reserved bytes
  // --encoding over page 1; never unknown.
  TextEncoding encoding = TextEncoding::utf8;
  // --encoding (unknown: none), kept by overlays and advances.
  TextEncoding encoding_option = TextEncoding::unknown;
  bool header_assumed = false;  // no page 1: no reserved bytes and UTF-8 assumed
  // Where `header` was decoded from: the frame (0 for the database file or
  // no page 1; -1 before it is).
  PageOrigin header_origin = PageOrigin::missing;
  int header_frame = -1;
  // Pages this layer reads as missing (not its overlays): those whose state
  // here cannot be known, so that no reader takes them from a later state.
  const PageTable* hidden = nullptr;
  // The database file's pages read as missing (by this layer and its
  // overlays): when the file holds a later state, those that later frames
  // wrote (`file_hidden`; every page when it is null) are not known.
  bool hide_database_file = false;
  const PageTable* file_hidden = nullptr;
  mutable FileChunk chunk;  // the database file's pages read last
};

// The page size pages are read with: the log's, or when the log holds no
// frame, the one a database file that supplies pages names.
int pages_read_with(const FrameIndex& index, const DatabaseFile* db);

// The snapshot at valid commit frame `commit` (0: the database file alone).
// `db` may be null; `encoding_option` (--encoding, unknown for none) stands over
// page 1's text encoding. False when memory ran out (reported).
bool snapshot_at(const FrameIndex& index, const DatabaseFile* db, int commit,
                 TextEncoding encoding_option, Snapshot& out);

// `base` with the valid frames first..last laid over it, as if they were
// committed (the uncommitted tail, one transaction of a comparison). The
// size is the last frame's nonzero database size, else the base's. `base`
// must outlive the overlay.
bool snapshot_overlay(const Snapshot& base, int first, int last, Snapshot& out);

// Moves `snapshot` on to valid commit frame `commit`, laying frames
// first..commit over what it had: the next applied state without building
// it anew. False when memory ran out.
bool snapshot_advance(Snapshot& snapshot, int first, int commit);

// A snapshot over a page table already worked out (page -> frame), such as
// the candidates of a page source; `db_pages` bounds the pages it holds.
bool snapshot_of_pages(const FrameIndex& index, const DatabaseFile* db, PageTable&& pages,
                       uint32_t db_pages, TextEncoding encoding_option, Snapshot& out);

// Page `page` (1-based); missing past the snapshot's size and where neither
// a frame nor the database file holds it. False when memory ran out.
bool snapshot_read(const Snapshot& snapshot, uint32_t page, SnapshotPage& out);

// Where page `page` comes from without reading it.
PageOrigin snapshot_origin(const Snapshot& snapshot, uint32_t page, int& frame);

// When the database file already holds pages copied from frames after the
// commit of `at_end` (a checkpoint ran before the files were taken), the
// state at that commit cannot be rebuilt exactly. Evidence is a page P that
// `full` takes from a frame F after that commit, whose bytes the database
// file holds, and whose image in `at_end` comes from the log and differs.
// Gives the highest such F, 0 when there is none; -1 when memory ran out or
// the log could not be read (reported).
int database_newer_than(const Snapshot& at_end, const Snapshot& full);

// Whether `at_end` takes from the database file a page that `full` takes
// from a frame after at_end's commit: a page whose copy in a database file
// holding a later state may be that later one. With none, every page that
// could differ comes from the log, and the state is exact.
bool database_pages_written_later(const Snapshot& at_end, const Snapshot& full);

}  // namespace walscope
