/*
 * Assembles write-ahead logs, b-tree pages, records and shared index files as byte vectors, one
 * field at a time. A Log carries its bytes along with the salts, the running checksum and the next
 * frame number: new_log writes the 32-byte header and seeds the sums, and add_frame continues
 * them, so frames have to be added in file order for the chain to hold. For pages, values go into
 * record, its result into the cell builders, and the cells into btree_page. For the index,
 * index_for_log reads a built log back into IndexOptions, which index_file then lays out in 32 KiB
 * blocks.
 */
#include "fixture.h"

#include <algorithm>
#include <cstring>

namespace fixture {

// Writes into bytes that must already exist. Bits above the low 16 are dropped, so 65536 is stored
// as 0, which is what btree_page writes as the content start of an empty page of that size.
void put_be16(Bytes& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

void put_be32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The vector grows first because put_be32 only writes over existing bytes.
void append_be32(Bytes& bytes, uint32_t value) {
  bytes.resize(bytes.size() + 4);
  put_be32(bytes, bytes.size() - 4, value);
}

// Seven bits a byte, most significant group first, with the high bit set on all but the last byte.
// 300 splits into 2 and 0x2c and becomes 0x82 0x2c.
Bytes varint(uint64_t value) {
  // Eight groups of seven bits hold 56 bits, so a value with any higher bit set takes this form; a
  // negative rowid cast to unsigned does.
  if (value >> 56) {  // nine bytes: the last one carries 8 bits
    Bytes out(9);
    out[8] = static_cast<uint8_t>(value);
    value >>= 8;
    for (int i = 7; i >= 0; --i, value >>= 7) out[i] = static_cast<uint8_t>((value & 0x7f) | 0x80);
    return out;
  }
  Bytes reversed;
  // The body runs once even for zero, which must still give one byte.
  do {
    reversed.push_back(static_cast<uint8_t>(value & 0x7f));
    value >>= 7;
  } while (value);
  Bytes out(reversed.rbegin(), reversed.rend());
  for (size_t i = 0; i + 1 < out.size(); ++i) out[i] |= 0x80;
  return out;
}

Bytes text_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Each 8-byte unit adds one word to each sum, modulo 2^32. From zero sums, the words 1 and 2 give
// s0 = 1 and s1 = 2 + 1 = 3. Passing the result back as `from` continues over the next piece,
// which equals one long run only if the earlier piece was a multiple of 8 bytes, since a short one
// is padded.
Sums checksum(const uint8_t* data, size_t size, bool big_endian_words, Sums from) {
  auto word = [&](size_t at) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      uint32_t byte = at + i < size ? data[at + i] : 0;
      w |= big_endian_words ? byte << (24 - 8 * i) : byte << (8 * i);
    }
    return w;
  };
  for (size_t at = 0; at < size; at += 8) {
    // The order matters: s0 takes the old s1, then s1 takes the new s0.
    from.s0 += word(at) + from.s1;
    from.s1 += word(at + 4) + from.s0;
  }
  return from;
}

namespace {

void write_header(Log& log) {
  const LogOptions& options = log.options;
  put_be32(log.bytes, 0, options.magic);
  put_be32(log.bytes, 4, options.format);
  // A nonzero field makes the header state another size, while frames are still laid out by
  // log.page_size.
  put_be32(log.bytes, 8, options.page_size_field ? options.page_size_field : options.page_size);
  put_be32(log.bytes, 12, options.checkpoint);
  put_be32(log.bytes, 16, options.salt1);
  put_be32(log.bytes, 20, options.salt2);
  // The header's own sums are where the frame chain starts, so writing a header also resets the
  // chain.
  log.sums = checksum(log.bytes.data(), 24, log.big_endian_words, {});
  // Only the stored copy is spoiled; log.sums stays right, so frames added later still chain from
  // the correct header sums.
  Sums stored = log.sums;
  if (!options.valid_header_checksum) stored.s0 ^= 0x01010101;
  put_be32(log.bytes, 24, stored.s0);
  put_be32(log.bytes, 28, stored.s1);
}

}  // namespace

LogOptions recovery_options(int page_size, uint32_t salt1, uint32_t salt2) {
  LogOptions options;
  options.page_size = page_size;
  options.format = kRecoveryFormat;
  options.salt1 = salt1;
  options.salt2 = salt2;
  return options;
}

void restart_log(Log& log, uint32_t new_salt2) {
  log.options.salt1 += 1;
  log.options.salt2 = new_salt2;
  log.options.checkpoint += 1;
  // make_frame stamps frames from these copies, not from the options, so both have to change
  // together.
  log.salt1 = log.options.salt1;
  log.salt2 = log.options.salt2;
  write_header(log);
  log.next_frame = 1;
}

// Frames count from 1. With 512-byte pages each takes 536 bytes, so frame 1 is at 32 and frame 2
// at 568.
size_t frame_at(int page_size, int k) {
  return 32 + static_cast<size_t>(k - 1) * (page_size + 24);
}

Log new_log(const LogOptions& options) {
  Log log;
  log.options = options;
  log.page_size = options.page_size;
  log.big_endian_words = options.magic != kMagicLittle;
  log.salt1 = options.salt1;
  log.salt2 = options.salt2;
  // write_header fills fields in place and sums them in the log's word order, so the 32 bytes and
  // big_endian_words must be set before it runs.
  log.bytes.assign(32, 0);
  write_header(log);
  return log;
}

// Advances log.sums but neither stores the frame nor moves next_frame; add_frame does both.
Bytes make_frame(Log& log, const FrameOptions& options, const Bytes& image) {
  Bytes frame(24, 0);
  put_be32(frame, 0, options.page_number);
  put_be32(frame, 4, options.db_size);
  put_be32(frame, 8, log.salt1);
  put_be32(frame, 12, log.salt2);
  Bytes page = image;
  page.resize(log.page_size, 0);
  // Only the page number and database size are summed from the frame header, then the whole image.
  // The salts at bytes 8-15 are outside the checksum.
  Sums sums = checksum(frame.data(), 8, log.big_endian_words, log.sums);
  sums = checksum(page.data(), page.size(), log.big_endian_words, sums);
  if (!options.valid_checksum) sums.s1 += 1;
  put_be32(frame, 16, sums.s0);
  put_be32(frame, 20, sums.s1);
  log.sums = sums;
  frame.insert(frame.end(), page.begin(), page.end());
  return frame;
}

void add_frame(Log& log, const FrameOptions& options, const Bytes& image) {
  Bytes frame = make_frame(log, options, image);
  size_t at = frame_at(log.page_size, log.next_frame++);
  // The log only ever grows here, so writing over an early frame leaves the later ones where they
  // are.
  if (log.bytes.size() < at + frame.size()) log.bytes.resize(at + frame.size());
  std::copy(frame.begin(), frame.end(), log.bytes.begin() + at);
}

// Frame k must already be in the log. log.sums is not touched, so a frame added afterwards still
// chains from the sums of the old image.
void rewrite_image_in_place(Log& log, int k, const Bytes& image) {
  Bytes page = image;
  page.resize(log.page_size, 0);
  std::copy(page.begin(), page.end(), log.bytes.begin() + frame_at(log.page_size, k) + 24);
}

// log.sums does not advance either, so a later make_frame carries on as if this frame were not
// there.
void add_pending_frame(Log& log, uint32_t page_number, const Bytes& image) {
  Bytes frame(24, 0);
  put_be32(frame, 0, page_number);
  Bytes page = image;
  page.resize(log.page_size, 0);
  frame.insert(frame.end(), page.begin(), page.end());
  size_t at = frame_at(log.page_size, log.next_frame++);
  if (log.bytes.size() < at + frame.size()) log.bytes.resize(at + frame.size());
  std::copy(frame.begin(), frame.end(), log.bytes.begin() + at);
}

void write_file(const std::string& path, const Bytes& bytes) {
  // Opening for writing empties an existing file but keeps it the same file, so a descriptor
  // opened on it earlier sees the new bytes.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Pointers grow up from the header while cells grow down from the page end, so the caller must
// pass cells that fit between them. On a 512-byte leaf, cells of 10 and 20 bytes land at 502 and
// 482, and 482 is stored as the content start.
Bytes btree_page(const PageOptions& options, const std::vector<Bytes>& cells) {
  Bytes page(options.page_size, 0);
  std::copy(options.prefix.begin(), options.prefix.end(), page.begin());
  size_t h = options.header_offset;
  bool interior = options.type == kIndexInterior || options.type == kTableInterior;
  // An interior header is four bytes longer, for the right child.
  size_t pointers = h + (interior ? 12 : 8);
  size_t content = page.size();
  for (size_t i = 0; i < cells.size(); ++i) {
    content -= cells[i].size();
    std::copy(cells[i].begin(), cells[i].end(), page.begin() + content);
    put_be16(page, pointers + 2 * i, static_cast<uint32_t>(content));
  }
  page[h] = options.type;
  put_be16(page, h + 3, static_cast<uint32_t>(cells.size()));
  put_be16(page, h + 5, static_cast<uint32_t>(content));
  if (interior) put_be32(page, h + 8, options.right_child);
  return page;
}

// Needs the options the page was built with, since the type and header offset decide where the
// pointers begin.
int cell_offset(const Bytes& page, const PageOptions& options, int i) {
  bool interior = options.type == kIndexInterior || options.type == kTableInterior;
  size_t at = options.header_offset + (interior ? 12 : 8) + 2 * i;
  return (page[at] << 8) | page[at + 1];
}

Value null_value() {
  return {0, {}};
}

Value integer_value(int64_t value) {
  // 0 and 1 have serial types of their own and need no body.
  if (value == 0) return {8, {}};
  if (value == 1) return {9, {}};
  static const struct {
    uint64_t type;
    int bytes;
  } kSizes[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 6}, {6, 8}};
  for (auto size : kSizes) {
    int bits = 8 * size.bytes;
    // The 64-bit case is tested first, as the shift below would overflow for it, and it accepts
    // whatever is left. 200 is outside -128..127, so it takes type 2 with body 0x00 0xc8.
    if (bits == 64 ||
        (value >= -(int64_t{1} << (bits - 1)) && value < (int64_t{1} << (bits - 1)))) {
      Bytes body(size.bytes);
      for (int i = 0; i < size.bytes; ++i)
        body[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (bits - 8 - 8 * i));
      return {size.type, body};
    }
  }
  return {0, {}};
}

Value real_value(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  Bytes body(8);
  for (int i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return {7, body};
}

// Text types are odd and blob types even: three bytes give 19 as text and 18 as a blob.
Value text_value(const std::string& text) {
  return {13 + 2 * text.size(), text_bytes(text)};
}
Value blob_value(const Bytes& blob) {
  return {12 + 2 * blob.size(), blob};
}

// Serial types come first, then the bodies in the same order. NULL and 200 make 03 00 02 00 c8.
Bytes record(const std::vector<Value>& values) {
  Bytes types;
  for (const Value& v : values) {
    Bytes t = varint(v.serial_type);
    types.insert(types.end(), t.begin(), t.end());
  }
  // The header size counts its own varint; one byte covers small records.
  size_t header_size = types.size() + 1;
  // With 127 bytes of types the size no longer fits one byte, so its varint takes two and the
  // header is 129.
  if (header_size > 127) header_size = types.size() + varint(types.size() + 2).size();
  Bytes out = varint(header_size);
  out.insert(out.end(), types.begin(), types.end());
  for (const Value& v : values) out.insert(out.end(), v.body.begin(), v.body.end());
  return out;
}

Bytes overflow_page(int page_size, uint32_t next, const Bytes& content) {
  Bytes page(page_size, 0);
  put_be32(page, 0, next);
  std::copy(content.begin(), content.begin() + std::min<size_t>(content.size(), page_size - 4),
            page.begin() + 4);
  return page;
}

// When a payload spills, the remainder modulo u - 4, an overflow page's capacity, stays local if
// it fits, so the overflow pages are filled exactly. In a 512-byte table leaf the limits are 39
// and 477: 600 bytes keep 39 + 561 % 508 = 92 and spill 508, while 1000 would keep 492, too many,
// and so keep 39.
int64_t local_size(int64_t payload, int page_size, bool table_leaf) {
  int64_t u = page_size;
  int64_t max_local = table_leaf ? u - 35 : (u - 12) * 64 / 255 - 23;
  int64_t min_local = (u - 12) * 32 / 255 - 23;
  if (payload <= max_local) return payload;
  int64_t local = min_local + (payload - min_local) % (u - 4);
  return local <= max_local ? local : min_local;
}

namespace {

Bytes payload_part(const Bytes& payload, int page_size, bool table_leaf, uint32_t overflow_page) {
  int64_t local = local_size(static_cast<int64_t>(payload.size()), page_size, table_leaf);
  Bytes out(payload.begin(), payload.begin() + local);
  // The overflow page number is present only when something spilled; a reader infers it from the
  // size.
  if (local < static_cast<int64_t>(payload.size())) append_be32(out, overflow_page);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes be32(uint32_t value) {
  Bytes out;
  append_be32(out, value);
  return out;
}

}  // namespace

Bytes table_leaf_cell(int64_t rowid, const Bytes& payload, int page_size, uint32_t overflow_page) {
  // The first varint is the full payload size, not the local part.
  return concat({varint(payload.size()), varint(static_cast<uint64_t>(rowid)),
                 payload_part(payload, page_size, true, overflow_page)});
}

Bytes table_interior_cell(uint32_t left_child, int64_t rowid) {
  return concat({be32(left_child), varint(static_cast<uint64_t>(rowid))});
}

Bytes index_leaf_cell(const Bytes& payload, int page_size, uint32_t overflow_page) {
  return concat({varint(payload.size()), payload_part(payload, page_size, false, overflow_page)});
}

Bytes index_interior_cell(uint32_t left_child, const Bytes& payload, int page_size,
                          uint32_t overflow_page) {
  return concat({be32(left_child), index_leaf_cell(payload, page_size, overflow_page)});
}

// ---- the shared index file

void put_index32(Bytes& bytes, size_t at, uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    int shift = big_endian ? 24 - 8 * i : 8 * i;
    bytes[at + i] = static_cast<uint8_t>(value >> shift);
  }
}

namespace {

uint32_t be32(const Bytes& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

void put_index16(Bytes& bytes, size_t at, uint32_t value, bool big_endian) {
  bytes[at + (big_endian ? 0 : 1)] = static_cast<uint8_t>(value >> 8);
  bytes[at + (big_endian ? 1 : 0)] = static_cast<uint8_t>(value);
}

uint32_t get_index16(const Bytes& bytes, size_t at, bool big_endian) {
  return big_endian ? (bytes[at] << 8) | bytes[at + 1] : bytes[at] | (bytes[at + 1] << 8);
}

// Block and 0-based position of frame k's page number.
void index_position(uint32_t k, uint32_t& block, uint32_t& position) {
  // Block 0 loses 136 bytes of its first 16 KiB to the headers, leaving (16384 - 136) / 4 = 4062
  // numbers. Frame 4063 is position 0 of block 1. k starts at 1.
  if (k <= 4062) {
    block = 0;
    position = k - 1;
  } else {
    block = 1 + (k - 4063) / 4096;
    position = (k - 4063) % 4096;
  }
}

}  // namespace

size_t index_page_offset(uint32_t k) {
  uint32_t block = 0, position = 0;
  index_position(k, block, position);
  return size_t{block} * 32768 + (block == 0 ? 136 : 0) + 4 * size_t{position};
}

size_t index_slot_offset(uint32_t block, uint32_t slot) {
  return size_t{block} * 32768 + 16384 + 2 * size_t{slot};
}

// Has to run after any change to bytes 0-39 of the copy. The flag sets both the word order summed
// and the order the sums are stored in.
void seal_index_copy(Bytes& bytes, int copy, bool big_endian) {
  size_t base = 48 * static_cast<size_t>(copy);
  Sums sums = checksum(bytes.data() + base, 40, big_endian, {});
  put_index32(bytes, base + 40, sums.s0, big_endian);
  put_index32(bytes, base + 44, sums.s1, big_endian);
}

IndexOptions index_for_log(const Log& log, uint32_t last_valid_frame) {
  IndexOptions o;
  // 65536 does not fit the two-byte field, so 1 stands for it.
  o.page_size_field = log.page_size == 65536 ? 1 : static_cast<uint32_t>(log.page_size);
  o.big_endian_checksums = log.big_endian_words ? 1 : 0;
  std::copy(log.bytes.begin() + 16, log.bytes.begin() + 24, o.salts);
  o.last_valid_frame = last_valid_frame;
  // The division drops a partial frame at the end.
  int frames = static_cast<int>((log.bytes.size() - 32) / (log.page_size + 24));
  for (int k = 1; k <= frames; ++k) {
    size_t at = frame_at(log.page_size, k);
    o.pages.push_back(be32(log.bytes, at));
    // With last_valid_frame 0 this never matches, and the size and checksums keep their zero
    // defaults.
    if (static_cast<uint32_t>(k) == last_valid_frame) {
      o.database_pages = be32(log.bytes, at + 4);
      o.frame_checksums[0] = be32(log.bytes, at + 16);
      o.frame_checksums[1] = be32(log.bytes, at + 20);
    }
  }
  return o;
}

Bytes index_file(const IndexOptions& o) {
  uint32_t frames = static_cast<uint32_t>(o.pages.size());
  uint32_t last_block = 0, position = 0;
  if (frames > 0) index_position(frames, last_block, position);
  // An index without frames still needs block 0 for its headers.
  uint32_t blocks = last_block + 1;
  Bytes bytes(size_t{blocks} * 32768, 0);
  bool be = o.big_endian;
  put_index32(bytes, 0, kIndexVersion, be);
  put_index32(bytes, 8, o.change_counter, be);
  bytes[12] = o.initialised;
  bytes[13] = o.big_endian_checksums;
  put_index16(bytes, 14, o.page_size_field, be);
  put_index32(bytes, 16, o.last_valid_frame, be);
  put_index32(bytes, 20, o.database_pages, be);
  put_index32(bytes, 24, o.frame_checksums[0], be);
  put_index32(bytes, 28, o.frame_checksums[1], be);
  std::copy(o.salts, o.salts + 8, bytes.begin() + 32);
  seal_index_copy(bytes, 0, be);
  // Copied after sealing, so the second copy carries the same checksum.
  std::copy(bytes.begin(), bytes.begin() + 48, bytes.begin() + 48);
  put_index32(bytes, 96, o.backfill, be);
  for (int i = 0; i < 5; ++i) put_index32(bytes, 100 + 4 * i, o.read_marks[i], be);
  put_index32(bytes, 128, o.attempted, be);
  for (uint32_t k = 1; k <= frames; ++k) {
    uint32_t page = o.pages[k - 1];
    put_index32(bytes, index_page_offset(k), page, be);
    uint32_t block = 0;
    index_position(k, block, position);
    // Pages 1 and 8193 both start at slot 383, so the second goes to 384. A block has at most 4096
    // entries for 8192 slots, so probing always finds a free one.
    uint32_t slot = (page * 383u) % 8192;
    while (get_index16(bytes, index_slot_offset(block, slot), be) != 0) slot = (slot + 1) % 8192;
    // Stored as position + 1 because zero marks an empty slot.
    put_index16(bytes, index_slot_offset(block, slot), position + 1, be);
  }
  return bytes;
}

}  // namespace fixture
