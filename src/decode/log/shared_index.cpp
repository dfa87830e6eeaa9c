/*
 * Decodes the fixed part at the start of a shared index file into a SharedIndex.
 * decode_shared_index reads the bytes once, settles the byte order from the version, and only then
 * decodes the two header copies and the checkpoint fields, all of which depend on that order. The
 * functions after it answer questions from the result: index_backfill goes through
 * index_same_generation, while index_page_size looks at no flag.
 */
#include "decode/log/shared_index.h"

#include <cstring>

#include "io/checksum.h"
#include "io/format.h"

namespace walscope {
namespace {

// Each byte is widened to 32 bits before its shift, so a high top byte never reaches a sign bit.
uint32_t load_le32_bytes(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Bytes 10 00 (hex) give 4096 in big-endian order and 16 in little-endian order.
uint16_t load_u16(bool little, const uint8_t* p) {
  return little ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// `bytes` is the start of one header copy, and index.little_endian must already be set.
void decode_copy(const SharedIndex& index, const uint8_t* bytes, IndexHeaderCopy& copy) {
  memcpy(copy.raw, bytes, kIndexHeaderSize);
  auto u32 = [&](int offset) { return index_u32(index, bytes + offset); };
  copy.version = u32(kIndexVersionField);
  copy.unused = u32(kIndexUnusedField);
  copy.change_counter = u32(kIndexChangeField);
  copy.initialised = bytes[kIndexInitField];
  copy.big_endian_checksums = bytes[kIndexBigEndianField];
  // Kept as stored, so 65536 appears here as 1; index_page_size translates it.
  copy.page_size = load_u16(index.little_endian, bytes + kIndexPageSizeField);
  copy.last_valid_frame = u32(kIndexLastFrameField);
  copy.database_pages = u32(kIndexDbPagesField);
  for (int i = 0; i < 2; ++i) {
    copy.frame_checksums[i] = u32(kIndexFrameChecksumField + 4 * i);
    // The salts are the log header's bytes, whatever the machine.
    copy.salts[i] = load_be32(bytes + kIndexSaltField + 4 * i);
    copy.checksum[i] = u32(kIndexChecksumField + 4 * i);
  }
  // The log's own sum, its words read in the order the index was written in.
  ChecksumState state;
  state.swapped = !index.little_endian;
  checksum_update(state, bytes, kIndexHeaderChecksummed, false);
  copy.computed[0] = state.s0;
  copy.computed[1] = state.s1;
  // Both words must match. The computed pair is kept beside the stored one, so a mismatch can
  // still be looked at.
  copy.checksum_ok = state.s0 == copy.checksum[0] && state.s1 == copy.checksum[1];
}

// Offsets here count from the start of the file, not from a header copy. The lock bytes are copied
// as they are, since single bytes have no order.
void decode_checkpoint(const SharedIndex& index, IndexCheckpoint& c) {
  const uint8_t* b = index.fixed;
  c.backfill = index_u32(index, b + kIndexBackfillField);
  for (int i = 0; i < kIndexReadMarks; ++i)
    c.read_marks[i] = index_u32(index, b + kIndexReadMarkField + 4 * i);
  memcpy(c.locks, b + kIndexLockField, kIndexLockBytes);
  c.attempted = index_u32(index, b + kIndexAttemptedField);
  c.unused = index_u32(index, b + kIndexCheckpointUnusedField);
}

}  // namespace

uint32_t index_u32(const SharedIndex& index, const uint8_t* bytes) {
  return index.little_endian ? load_le32_bytes(bytes) : load_be32(bytes);
}

// `out` is reset first, so on any result but ok `present` stays false and only the file size and
// the bytes read can be relied on.
IndexDecode decode_shared_index(const IndexFile& file, SharedIndex& out) {
  out = SharedIndex();
  out.file_size = file.size;
  if (file.size < kIndexFixedSize) return IndexDecode::too_short;
  int64_t got = read_index_file(file, out.fixed, kIndexFixedSize, 0);
  if (got < 0) return IndexDecode::unreadable;
  // A read may return fewer bytes than the file size promised; that counts as too short as well.
  if (got < kIndexFixedSize) return IndexDecode::too_short;
  // The version is the one field whose value tells the byte order.
  if (load_le32_bytes(out.fixed) == kIndexVersion) {
    // Must be set before any field is decoded, as index_u32 goes by it. Version 3007000 is
    // 0x002de218, so a little-endian file starts with bytes 18 e2 2d 00.
    out.little_endian = true;
  } else if (load_be32(out.fixed) == kIndexVersion) {
    out.little_endian = false;
  } else {
    return IndexDecode::bad_version;
  }
  decode_copy(out, out.fixed, out.copies[0]);
  decode_copy(out, out.fixed + kIndexHeaderSize, out.copies[1]);
  out.copies_agree = memcmp(out.fixed, out.fixed + kIndexHeaderSize, kIndexHeaderSize) == 0;
  const IndexHeaderCopy& first = out.copies[0];
  // Looking at the first copy is enough: when the copies agree they are the same bytes, so the
  // flag and checksum of the second are the same too.
  out.trusted = out.copies_agree && first.initialised != 0 && first.checksum_ok;
  decode_checkpoint(out, out.checkpoint);
  // Says only that the fields were decoded. An index whose copies differ or whose checksum fails
  // is still present and returns ok, so callers must look at `trusted` separately.
  out.present = true;
  return IndexDecode::ok;
}

bool index_same_generation(const SharedIndex& index, uint32_t salt1, uint32_t salt2) {
  return index.present && index.trusted && index.copies[0].salts[0] == salt1 &&
         index.copies[0].salts[1] == salt2;
}

// 0 covers both an index that cannot be used for this log and one with nothing backfilled; callers
// cannot tell these apart here.
uint32_t index_backfill(const SharedIndex& index, uint32_t salt1, uint32_t salt2) {
  return index_same_generation(index, salt1, salt2) ? index.checkpoint.backfill : 0;
}

// 65536 does not fit a 16-bit field, so it is stored as 1. Other values pass through unchecked, 0
// included.
int index_page_size(const SharedIndex& index) {
  uint32_t field = index.copies[0].page_size;
  return field == 1 ? 65536 : static_cast<int>(field);
}

}  // namespace walscope
