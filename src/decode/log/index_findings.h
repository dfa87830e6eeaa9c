// The shared index set against the log: whether it belongs to the log's
// generation, its last valid frame against recovery's, and the page numbers
// and hash slots of frames 1..last valid frame. The report words these.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/log/frame_index.h"
#include "decode/log/shared_index.h"

namespace walscope {

enum class IndexFindingKind : uint8_t {
  copies_differ,
  header_checksum,  // also a header whose initialised flag is clear
  other_generation,
  behind,
  ahead,
  page_mismatch,
  hash_slot,
  short_file,
};

// "copies-differ", "header-checksum", ...
const char* index_finding_name(IndexFindingKind kind);

struct IndexFinding {
  IndexFindingKind kind = IndexFindingKind::copies_differ;
  int64_t frame = 0;  // the frame concerned, 0 when none
  // page-mismatch: the index's page; behind/ahead: its last valid frame;
  // other-generation: its salt-1; hash-slot: the page
  uint32_t index_value = 0;
  // page-mismatch: the frame header's page; behind/ahead: recovery's last
  // valid commit; other-generation: the log header's salt-1
  uint32_t log_value = 0;
  int64_t more = 0;            // a count standing for the findings of this kind not listed
  bool uninitialised = false;  // header-checksum: the flag is clear, the sum may hold
};

enum class IndexRelation : uint8_t { same, behind, ahead };
const char* index_relation_name(IndexRelation relation);

struct IndexComparison {
  bool compared = false;  // the header is trusted and the log has one: the fields below hold
  bool log_has_header = true;
  bool same_generation = false;
  uint32_t index_last_frame = 0;
  int log_last_frame = 0;  // recovery's last valid commit
  IndexRelation relation = IndexRelation::same;
  std::vector<IndexFinding> findings;
};

// Page mismatches and missing hash slots listed before one that counts the rest.
constexpr int kIndexFindingsListed = 20;

// Compares `index` (read from `file`) with the log `frames` indexes. False
// when memory ran out or a read failed (reported).
bool compare_index_with_log(const IndexFile& file, const SharedIndex& index,
                            const FrameIndex& frames, IndexComparison& out);

// For a log too short for a header: only what the index says of itself.
void compare_index_without_log(const SharedIndex& index, IndexComparison& out);

// The local position of frame k within its block: the block and the 0-based
// slot of its page number.
struct IndexSlot {
  int64_t block;
  int position;
};
IndexSlot index_slot_of_frame(int64_t k);

// Where frame k's page number lies in the file.
int64_t index_page_number_offset(int64_t k);

// The hash slot at which probing for `page` starts.
int index_hash_start(uint32_t page);

}  // namespace walscope
