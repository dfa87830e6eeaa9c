// Builds logs and b-tree pages byte by byte for tests, the sample log and
// benchmarks. Its checksum is written independently of the tool's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagicLittle = 0x377f0682;  // checksum words least significant byte first
constexpr uint32_t kMagicBig = 0x377f0683;
// The file format recovery accepts.
constexpr uint32_t kRecoveryFormat = 3007000;

void put_be16(Bytes& bytes, size_t at, uint32_t value);
void put_be32(Bytes& bytes, size_t at, uint32_t value);
void append_be32(Bytes& bytes, uint32_t value);
Bytes varint(uint64_t value);
Bytes text_bytes(const std::string& text);

struct Sums {
  uint32_t s0 = 0;
  uint32_t s1 = 0;
};
// The running sums over `data`, which is padded with zeros to whole 8-byte units.
Sums checksum(const uint8_t* data, size_t size, bool big_endian_words, Sums from);

struct LogOptions {
  int page_size = 4096;
  uint32_t page_size_field = 0;  // 0: the page size itself
  uint32_t magic = kMagicLittle;
  uint32_t format = 1;
  uint32_t checkpoint = 0;
  uint32_t salt1 = 0x5a17c0de;
  uint32_t salt2 = 0x0badcafe;
  bool valid_header_checksum = true;
};

struct Log {
  Bytes bytes;
  LogOptions options;  // of the current header
  int next_frame = 1;  // where the next frame is written, over an older one if there
  int page_size = 0;
  bool big_endian_words = false;
  uint32_t salt1 = 0;
  uint32_t salt2 = 0;
  Sums sums;  // what the next frame's stored checksums must follow from
};

Log new_log(const LogOptions& options = {});
// A header recovery accepts, with these salts.
LogOptions recovery_options(int page_size, uint32_t salt1 = 0x2b9e5c01,
                            uint32_t salt2 = 0x6d4a3f10);

// What a checkpoint leaves: the header rewritten with salt-1 incremented, a
// new salt-2 and the next checkpoint number, and the next frame written at
// frame 1, over the earlier generation, whose frames stay in the file.
void restart_log(Log& log, uint32_t new_salt2);

struct FrameOptions {
  uint32_t page_number = 1;
  uint32_t db_size = 0;
  bool valid_checksum = true;  // false: stored sums are off, and the chain goes on from them
};

// Frame header and image, with the chain advanced in `log`.
Bytes make_frame(Log& log, const FrameOptions& options, const Bytes& image);
// Writes the frame at `log.next_frame`, appending or overwriting.
void add_frame(Log& log, const FrameOptions& options, const Bytes& image);
// What a writer does to its open transaction when it rewrites one of the
// transaction's own frames in place: frame k's image becomes `image` while
// its header (and so its checksums) stay, so the chain breaks there.
void rewrite_image_in_place(Log& log, int k, const Bytes& image);
// A frame written after such a rewrite: page number and image, database
// size 0, salts and checksums zero until the commit would fill them in.
void add_pending_frame(Log& log, uint32_t page_number, const Bytes& image);
// Offset of frame k in a log of this page size.
size_t frame_at(int page_size, int k);

void write_file(const std::string& path, const Bytes& bytes);

// B-tree page types.
constexpr uint8_t kIndexInterior = 2;
constexpr uint8_t kTableInterior = 5;
constexpr uint8_t kIndexLeaf = 10;
constexpr uint8_t kTableLeaf = 13;

struct PageOptions {
  int page_size = 4096;
  uint8_t type = kTableLeaf;
  uint32_t right_child = 0;  // interior pages only
  int header_offset = 0;     // 100 on the first page of the database
  Bytes prefix;              // bytes placed before the b-tree header
};

// Cells are placed from the end of the page downwards, in the order given.
Bytes btree_page(const PageOptions& options, const std::vector<Bytes>& cells);
// The stored offset of cell i in a page built by btree_page.
int cell_offset(const Bytes& page, const PageOptions& options, int i);

// One value of a record: its serial type and body.
struct Value {
  uint64_t serial_type;
  Bytes body;
};
Value null_value();
Value integer_value(int64_t value);  // the smallest serial type that holds it
Value real_value(double value);
Value text_value(const std::string& text);
Value blob_value(const Bytes& blob);
Bytes record(const std::vector<Value>& values);

// An overflow page: the next page's number, then content, zero-padded.
Bytes overflow_page(int page_size, uint32_t next, const Bytes& content);

// Payload bytes kept on the page, written from the file format's rules.
int64_t local_size(int64_t payload, int page_size, bool table_leaf);

// Cells that hold `payload`; a payload that does not fit keeps its local part
// and names `overflow_page`.
Bytes table_leaf_cell(int64_t rowid, const Bytes& payload, int page_size,
                      uint32_t overflow_page = 0);
Bytes table_interior_cell(uint32_t left_child, int64_t rowid);
Bytes index_leaf_cell(const Bytes& payload, int page_size, uint32_t overflow_page = 0);
Bytes index_interior_cell(uint32_t left_child, const Bytes& payload, int page_size,
                          uint32_t overflow_page = 0);

// The sample log shipped under examples/.
Bytes sample_log();
// The example of recovery under examples/: a restarted log with an
// unfinished transaction and an earlier generation past the break.
Bytes recovery_log();
// The database file that log belongs to: five 1024-byte pages.
Bytes recovery_database();
// A small table leaf page whose one row names `page` and `version`.
Bytes row_page(int page_size, uint32_t page, uint32_t version);
// A log of about `bytes` with a valid chain, written frame by frame.
bool write_big_log(std::FILE* out, int64_t bytes, int page_size);
// A log of about `bytes` that recovery accepts whole: pages 1..`working_set`
// rewritten over and over, a commit of a `db_pages` database every 8 frames.
bool write_big_recovery_log(std::FILE* out, int64_t bytes, int page_size, uint32_t working_set,
                            uint32_t db_pages);

// The database file the log belongs to: page 1 starts with the 100-byte
// file header (page size at bytes 16-17, 1 meaning 65536; the payload
// fractions 64, 32, 32 at bytes 21-23; text encoding at byte 56), and page p
// holds row_page(p, 0).
constexpr size_t kFileHeaderSize = 100;
Bytes file_header(int page_size, uint32_t pages, uint32_t text_encoding = 1);
Bytes database_page(int page_size, uint32_t page, uint32_t version, uint32_t text_encoding = 1);
Bytes database_file(int page_size, uint32_t pages, uint32_t text_encoding = 1);

// The shared index file beside a live log: two equal 48-byte header copies,
// the checkpoint information at 96, then blocks of 32 KiB: page numbers
// (block 0 from byte 136, 4062 of them; later blocks 4096 from their start)
// and, in each block's second 16 KiB, 8192 two-byte hash slots. Every
// integer in the machine order `big_endian` names, but the salts, copied
// from the log header as they are.
constexpr uint32_t kIndexVersion = 3007000;
constexpr uint32_t kMarkUnused = 0xffffffff;
struct IndexOptions {
  bool big_endian = false;
  uint32_t change_counter = 7;
  uint8_t initialised = 1;
  uint8_t big_endian_checksums = 0;
  uint32_t page_size_field = 4096;  // 1 for 65536
  uint32_t last_valid_frame = 0;
  uint32_t database_pages = 0;
  uint32_t frame_checksums[2] = {};
  uint8_t salts[8] = {};
  uint32_t backfill = 0;
  uint32_t read_marks[5] = {0, kMarkUnused, kMarkUnused, kMarkUnused, kMarkUnused};
  uint32_t attempted = 0;
  std::vector<uint32_t> pages;  // frame k's page at k - 1
};

// What the engine's index says of `log` after frames 1..last_valid_frame:
// its salts, frame last_valid_frame's checksums and database size, every
// frame's page number.
IndexOptions index_for_log(const Log& log, uint32_t last_valid_frame);

// The file: its header checksum written, whole blocks for every page
// number, hash slots filled by probing from (page x 383) mod 8192.
Bytes index_file(const IndexOptions& options);
// Where frame k's page number lies, and block b's hash slot s.
size_t index_page_offset(uint32_t k);
size_t index_slot_offset(uint32_t block, uint32_t slot);
// A 32-bit integer of the index in its byte order.
void put_index32(Bytes& bytes, size_t at, uint32_t value, bool big_endian);
// The header checksum of copy `copy` written again from its bytes 0-39.
void seal_index_copy(Bytes& bytes, int copy, bool big_endian);

}  // namespace fixture
