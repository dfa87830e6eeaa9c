// The shared index file decoded: its two header copies, whether a reader
// would trust them, and the checkpoint information (backfill, read marks).
// The page numbers and hash tables after them are read by index_findings.
#pragma once

#include <cstdint>

#include "io/index_file.h"
#include "io/index_format.h"

namespace walscope {

struct IndexHeaderCopy {
  uint8_t raw[kIndexHeaderSize] = {};
  uint32_t version = 0;
  uint32_t unused = 0;
  uint32_t change_counter = 0;
  uint8_t initialised = 0;
  uint8_t big_endian_checksums = 0;
  uint32_t page_size = 0;  // the field read, 1 meaning 65536
  uint32_t last_valid_frame = 0;
  uint32_t database_pages = 0;
  uint32_t frame_checksums[2] = {};
  uint32_t salts[2] = {};  // as the log header's integers
  uint32_t checksum[2] = {};
  uint32_t computed[2] = {};  // the log's checksum over bytes 0-39
  bool checksum_ok = false;
};

struct IndexCheckpoint {
  uint32_t backfill = 0;
  uint32_t read_marks[kIndexReadMarks] = {};
  uint8_t locks[kIndexLockBytes] = {};
  uint32_t attempted = 0;
  uint32_t unused = 0;
};

struct SharedIndex {
  bool present = false;  // --index given and decoded
  bool little_endian = true;
  uint8_t fixed[kIndexFixedSize] = {};  // bytes 0-135 as stored
  IndexHeaderCopy copies[2];
  bool copies_agree = false;
  bool trusted = false;  // copies agree, initialised, checksum holds
  IndexCheckpoint checkpoint;
  int64_t file_size = 0;
};

enum class IndexDecode { ok, too_short, bad_version, unreadable };

// Reads bytes 0-135 and decodes them. A file shorter than that, or whose
// version reads 3007000 in neither byte order, is no index; `unreadable`:
// a read failed (reported).
IndexDecode decode_shared_index(const IndexFile& file, SharedIndex& out);

// A 32-bit field of the index at `offset` of `bytes`, in the file's byte order.
uint32_t index_u32(const SharedIndex& index, const uint8_t* bytes);

// Whether the trusted header's salts are the log header's (salt-1 and salt-2
// as big-endian integers).
bool index_same_generation(const SharedIndex& index, uint32_t salt1, uint32_t salt2);

// Frames 1..N that the index says the database file holds: the backfill of a
// trusted header of the log's generation, else 0.
uint32_t index_backfill(const SharedIndex& index, uint32_t salt1, uint32_t salt2);

// The trusted header's page size in bytes (65536 for the field's 1).
int index_page_size(const SharedIndex& index);

}  // namespace walscope
