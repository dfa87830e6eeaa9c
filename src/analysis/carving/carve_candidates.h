// The candidate store of carving: each distinct record found (a hash of its
// values and rowid, its table, where its best copy lies) with every place
// it was seen, the best copies' bytes while a budget lasts, and the passes
// that merge records found cut short or without their table or rowid into
// the one record they are part of. Hashes stand for bytes: the engine stores
// each value in its one shortest form, so equal values have equal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/carving/record_finder.h"

namespace walscope::candidates {

uint64_t mix(uint64_t h, uint64_t v);
uint64_t record_hash(std::string_view bytes, bool complete);
uint64_t row_hash(uint64_t body, bool has_rowid, int64_t rowid);
uint64_t key_hash(uint64_t row, int table);
// 0 marks an empty slot: a hash of 0 is kept as 1.
uint64_t nonzero(uint64_t h);

// A set of 64-bit hashes, open addressing.
struct HashSet {
  std::unique_ptr<uint64_t[]> slots;
  uint64_t capacity = 0;
  uint64_t used = 0;
};

bool hash_set_add(HashSet& s, uint64_t h);  // false when memory ran out
bool hash_set_has(const HashSet& s, uint64_t h);

// Hashes held in memory before they go to a file (8 MiB).
constexpr size_t kLiveHashes = size_t{1} << 20;

// The hashes of the snapshot's live rows, whatever their number, in bounded
// memory: added in any order, then sealed, then looked up. They are kept
// sorted in memory while they fit kLiveHashes, else sorted in runs into a
// private temporary file and merged there; a directory by their top bits
// (one entry a few hundred hashes) finds the one block a lookup reads.
struct LiveSet {
  std::vector<uint64_t> hashes;  // sorted once sealed, unless spilled
  int fd = -1;                   // the spilled hashes, or -1
  uint64_t count = 0;            // once sealed
  int64_t sorted_at = 0;         // where the merged hashes start in the file, in hashes
  std::vector<std::pair<int64_t, uint64_t>> runs;  // start and length of each run
  std::vector<uint64_t> directory;                 // first index of each bucket, then count
  int bucket_bits = 0;
  std::vector<uint64_t> block;         // the bucket read last
  bool failed = false;                 // memory or the file failed (reported)
  size_t memory_hashes = kLiveHashes;  // held in memory before they go to the file
  LiveSet() = default;
  LiveSet(const LiveSet&) = delete;
  LiveSet& operator=(const LiveSet&) = delete;
  ~LiveSet();
};

bool live_set_add(LiveSet& s, uint64_t h);  // false when it failed (reported)
bool live_set_seal(LiveSet& s);
bool live_set_has(LiveSet& s, uint64_t h);
// live_set_has of each of `n` hashes into `found`: in memory, the lines
// each lookup needs are fetched together.
void live_set_has_many(LiveSet& s, const uint64_t* hashes, int n, bool* found);

// Distinct records, kept compact: a hash and where the best copy lies.
constexpr uint32_t kNone = UINT32_MAX;

struct Place {
  int32_t frame = 0;
  uint32_t page = 0;
  int32_t offset = 0;
};

struct Entry {
  uint64_t body = 0;  // hash of the values
  uint64_t row = 0;   // ... and the rowid
  int64_t rowid = 0;
  int32_t table = -1;     // -1: undecided
  uint32_t last = kNone;  // its last place (an index into the place log)
  uint32_t best = kNone;  // the place of the best copy
  uint32_t origin = 0;    // the source whose carving found the best copy
  uint32_t merged_into = kNone;
  uint32_t stored_chunk = 0;  // the best copy's bytes, when stored
  uint32_t stored_offset = 0;
  uint32_t stored_length = 0;
  Place last_place;
  Place best_place;
  int16_t missing_value = -1;  // the record index of a value whose type was lost, or -1
  uint8_t rank = 255;          // lower is better
  bool has_rowid = false;
  bool stored = false;
  bool printed = false;
  bool dropped = false;  // its chain read pages a better copy's chain contradicts
};

// Entries in blocks of a fixed size: growing never holds two copies.
struct EntryList {
  static constexpr size_t kBlockBits = 12;
  static constexpr size_t kBlock = size_t{1} << kBlockBits;
  std::vector<std::unique_ptr<Entry[]>> blocks;
  size_t count = 0;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  Entry& operator[](size_t i) { return blocks[i >> kBlockBits][i & (kBlock - 1)]; }
  const Entry& operator[](size_t i) const { return blocks[i >> kBlockBits][i & (kBlock - 1)]; }
  Entry& back() { return (*this)[count - 1]; }
  bool push_back(const Entry& e);  // false when memory ran out

  template <typename List, typename Value>
  struct Iterator {
    List* list;
    size_t at;
    Value& operator*() const { return (*list)[at]; }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at != o.at; }
  };
  Iterator<EntryList, Entry> begin() { return {this, 0}; }
  Iterator<EntryList, Entry> end() { return {this, count}; }
  Iterator<const EntryList, const Entry> begin() const { return {this, 0}; }
  Iterator<const EntryList, const Entry> end() const { return {this, count}; }
};

// Bytes of the best copies: what the second pass need not find again. The
// first kStoreMemory bytes stay in memory; past them each chunk, once full,
// goes to a private temporary file. Past kStoreBudget in all (or when the
// file fails) copies are not stored and the second pass finds them again.
constexpr size_t kStoreBudget = size_t{4} << 30;
constexpr size_t kStoreMemory = size_t{8} << 20;
constexpr size_t kStoreChunk = size_t{1} << 20;

struct RecordStore {
  std::vector<std::unique_ptr<char[]>> chunks;  // null once written to the file
  std::vector<int64_t> file_at;                 // where each chunk lies in the file
  size_t chunk_size = 0;
  size_t chunk_used = 0;
  size_t used = 0;               // bytes of all chunks
  size_t held = 0;               // bytes of the chunks in memory
  size_t memory = kStoreMemory;  // held in memory before chunks go to the file
  size_t chunk = kStoreChunk;    // the least size of a chunk
  int fd = -1;
  int64_t file_end = 0;
  bool refused = false;  // a copy was not stored, nor will any after it be
  bool failed = false;   // a stored copy could not be read back (reported)
  std::string read;      // the copy read back last
  RecordStore() = default;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;
  ~RecordStore();
};

// Every place a record was seen, in the order seen, with its entry; grouped
// by the entry they end in (merges followed) once the first pass is over.
// Past kPlaceRecords they are kept in a private temporary file, in runs
// sorted when grouped and merged there; a sparse index of the merged
// sequence finds an entry's places with one read.
struct PlaceRecord {
  uint32_t entry = 0;
  Place place;
};

constexpr size_t kPlaceRecords = size_t{1} << 20;  // 16 MiB

struct PlaceLog {
  std::vector<PlaceRecord> records;  // all of them, or those not yet written
  int fd = -1;
  std::vector<std::pair<int64_t, uint64_t>> runs;  // start and length, in records
  uint64_t count = 0;
  bool grouped = false;
  int64_t grouped_at = 0;          // the merged sequence in the file
  std::vector<uint32_t> index;     // the entry of every kPlaceIndexStep-th merged record
  std::vector<PlaceRecord> block;  // records read last
  size_t memory_places = kPlaceRecords;
  bool failed = false;  // memory or the file failed (reported)
  PlaceLog() = default;
  PlaceLog(const PlaceLog&) = delete;
  PlaceLog& operator=(const PlaceLog&) = delete;
  ~PlaceLog();
};

struct EntryTable {
  EntryList entries;
  PlaceLog places;
  std::unique_ptr<uint32_t[]> slots;  // entry index per slot, kNone when empty
  uint64_t capacity = 0;
};

// The entry of that row hash and table, or kNone.
uint32_t entry_find(const EntryTable& t, uint64_t row, int table);
// A new entry of that row hash and table; kNone when memory ran out.
uint32_t entry_add(EntryTable& t, uint64_t row, int table);
bool same_place(const Place& a, const Place& b);
// Adds a place of entry `entry` unless it is its last one already; false
// when the log failed (reported).
bool append_place(EntryTable& t, uint32_t entry, const Place& p);
// Once merges are done: each place given to the entry its own merged into.
bool group_places(EntryTable& t);
// The places of entry `root` and of those merged into it, the frames in
// order then the database file, each by page and offset; one place equal
// to `leave_out` is left out. False when the file failed (reported).
bool places_of(EntryTable& t, uint32_t root, const Place& leave_out, std::vector<Place>& out);
// Lower is better: a complete copy first, then by the area it lay in.
uint8_t rank_of(bool complete, CarveArea area);

// The best copy's bytes, valid until the next call; empty, with `failed`
// set, when the file could not be read (reported).
std::string_view stored_record(RecordStore& st, const Entry& e);
// The best copy's bytes, kept while the budget lasts and until one copy is
// refused; the others are found again by a second pass over their sources.
void store_record(RecordStore& st, Entry& e, std::string_view bytes);

// A record that lacks its table or its rowid joins the one record of the
// same values that has them; when several do, it stays apart.
void merge_partial_records(EntryTable& t);
// A copy cut short (its tail overwritten, its chain lost) joins the one
// whole record of its table and rowid whose bytes it begins: complete beats
// incomplete. Only stored copies can be compared.
void merge_cut_records(EntryTable& t, RecordStore& st);

}  // namespace walscope::candidates
