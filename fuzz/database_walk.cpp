// The b-tree walk and the row cursor over a database file alone. Input: the
// image of a database file, served from memory with the page size its
// header names. Its snapshot is taken, the schema read, every page given a
// role, every table and index walked with each row or entry built as the
// table words build them, and the integrity check run over it all; none of
// it may read outside a page or crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/integrity/integrity.h"
#include "cli/start.h"
#include "decode/log/frame_index.h"
#include "decode/schema/database_schema.h"
#include "decode/schema/table_row.h"
#include "decode/state/end_state.h"
#include "decode/state/snapshot.h"
#include "decode/tree/btree_walk.h"
#include "decode/tree/cursor.h"
#include "io/database_file.h"
#include "io/database_header.h"
#include "io/output.h"
#include "io/syscalls.h"
#include "memory_log.h"

namespace {

// Cell counts above these only make runs slow, not different (as in the
// whole-program target): every cell can name the same record, whose
// overflow chain may run through the whole file.
constexpr int kMaxCells = 2048;
constexpr int64_t kMaxCellBytes = 4 << 20;  // cells x page size

// Only a b-tree page has a cell count: on an overflow, freelist or
// pointer-map page bytes 3-4 are part of a page number.
bool huge_cell_count_at(const uint8_t* bytes, size_t size, int64_t header, int64_t page_size) {
  int64_t at = header + 3;
  if (at + 1 >= static_cast<int64_t>(size)) return false;
  uint8_t type = bytes[header];
  if (type != 2 && type != 5 && type != 10 && type != 13) return false;
  int cells = (bytes[at] << 8) | bytes[at + 1];
  return cells > kMaxCells || cells * page_size > kMaxCellBytes;
}

// Page 1's b-tree header follows the file header.
bool has_huge_cell_count(const uint8_t* db, size_t size, int64_t page_size) {
  if (huge_cell_count_at(db, size, 100, page_size)) return true;
  for (int64_t page = page_size; page < static_cast<int64_t>(size); page += page_size) {
    if (huge_cell_count_at(db, size, page, page_size)) return true;
  }
  return false;
}

// A database size between these only makes the count of pointer-map pages
// step through every page, slowly; sizes past the upper bound stay in.
bool slow_size(uint32_t pages) {
  return pages > (1u << 16) && pages < 0xffff0000u;
}

uint32_t be32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void build_entries(const walscope::Snapshot& snapshot, const walscope::DatabaseSchema& schema,
                   const walscope::SchemaEntry& entry) {
  using namespace walscope;
  static const TableDef none;
  const TableDef* table = &entry.table;
  bool index = entry.kind == ObjectKind::index;
  if (index)
    table = entry.table_entry >= 0 ? &schema.entries[static_cast<size_t>(entry.table_entry)].table
                                   : &none;
  BtreeCursor cursor;
  cursor_open(cursor, snapshot, static_cast<uint32_t>(entry.object.root_page),
              entry_tree_kind(entry));
  std::vector<RowValue> values, key;
  for (;;) {
    CursorStep step = cursor_step(cursor);
    if (step == CursorStep::end) break;
    if (step == CursorStep::failed) __builtin_trap();  // memory cannot run out here
    if (step != CursorStep::entry) continue;
    if (index) {
      build_index_entry(entry.index, *table, cursor.values, values);
      (void)index_entry_names(entry.index, *table, values.size());
    } else {
      build_row(*table, cursor.values, cursor.rowid, snapshot.encoding, values);
      row_key(*table, values, key);
      (void)column_names(*table, values.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace walscope;
  if (size < 100) return 0;
  int field = (data[16] << 8) | data[17];
  int db_page_size = field == 1 ? 65536 : field;
  if (has_huge_cell_count(data, size, db_page_size < 512 ? 512 : db_page_size)) return -1;
  if (slow_size(be32(data + 28))) return -1;
  use_memory_files(nullptr, 0, data, size);

  set_output_discard(true);
  reset_output();
  // As the table words read a database file beside an empty log: its pages
  // only when its header is recognised, read with the page size it names.
  StartRequest request;
  request.log_path = kMemoryLogPath;
  request.options.db_path = kMemoryDbPath;
  Inputs inputs;
  if (open_inputs(request, inputs) != StartResult::log_too_short) __builtin_trap();
  Snapshot snapshot;
  DatabaseSchema schema;
  if (!view_snapshot(inputs, snapshot) || !read_schema(snapshot, schema)) __builtin_trap();
  DatabaseWalk walk;
  size_t findings = 0;
  FindingSink sink = [&findings](const TreeFinding& f) { findings += f.detail.size(); };
  if (!walk_database(snapshot, walk_roots(schema), sink, walk)) __builtin_trap();
  for (uint32_t page = 1; page <= walk.slot_pages; ++page) {
    (void)walk_page_role(walk, page);
    (void)walk_page_owner(walk, page);
  }
  for (const SchemaEntry& entry : schema.entries) {
    if (entry_has_tree(entry)) build_entries(snapshot, schema, entry);
  }
  IntegrityResult integrity;
  if (!check_integrity(snapshot, schema, integrity)) __builtin_trap();
  close_inputs(inputs);
  return 0;
}
