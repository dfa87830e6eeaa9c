// Whether the database a snapshot holds is sound, checked the way the
// engine's own integrity check does: every page used once, every b-tree
// page, key order, record and overflow chain, the freelist, the pointer
// map and the header, and every table's rows against its indexes and
// declared columns. Each problem is one finding naming its page, cell and
// row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/schema/database_schema.h"
#include "decode/state/snapshot.h"

namespace walscope {

enum class IntegrityKind : uint8_t {
  unused_page,
  page_used_twice,
  page_out_of_range,
  missing_page,  // not a problem: what depends on the page is not known
  wrong_page_kind,
  depth_differs,
  cell_out_of_page,
  cell_overlap,
  freeblock_chain,
  fragment_count,
  key_order,
  record_malformed,
  overflow_length,
  overflow_loop,
  freelist_count,
  freelist_trunk,
  pointer_map,
  header_page_count,
  index_missing_entry,
  index_extra_entry,
  not_unique,
  not_null,
  strict_type,
  largest_root_page,
  schema_malformed,
};

// "unused-page", "key-order", ...
const char* integrity_kind_name(IntegrityKind kind);

struct IntegrityFinding {
  IntegrityKind kind = IntegrityKind::unused_page;
  uint32_t page = 0;  // 0: none
  int cell = -1;      // -1: none
  std::string tree;   // the b-tree's object name; empty: none
  std::string table;  // row findings: the table
  bool has_rowid = false;
  int64_t rowid = 0;
  std::string key;    // a WITHOUT ROWID row's key as a JSON array; empty: none
  std::string index;  // the index a row finding is about; empty: none
  std::string detail;
  // Row findings come after page findings, by table, then index.
  bool row = false;
  int table_order = 0;
  int index_order = -1;  // -1: the table's own rows
};

// Problems are every finding but missing-page.
struct IntegrityResult {
  std::vector<IntegrityFinding> findings;  // in the order they are reported
  int64_t problems = 0;
  int64_t unlisted = 0;  // findings past the most that are held, counted only
  uint32_t pages = 0;    // the database size
  int64_t missing = 0;   // pages 1..size the snapshot has no bytes for
  int commit_frame = 0;
  std::vector<std::string> notes;  // what is not checked, each said once
};

// Checks `snapshot` with its schema. False when memory ran out (reported).
bool check_integrity(const Snapshot& snapshot, const DatabaseSchema& schema, IntegrityResult& out);

}  // namespace walscope
