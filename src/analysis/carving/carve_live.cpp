// The snapshot's live rows: their hashes, the cells of older images that
// are live rows byte for byte, and cut records that begin a live row.

#include <string_view>

#include "analysis/carving/carve_candidates.h"
#include "analysis/carving/carve_internal.h"
#include "decode/page/page_view.h"
#include "decode/tree/cursor.h"
#include "decode/tree/tree_page.h"

namespace walscope::carve_internal {
namespace {

// The serial types a record's header holds.
int record_columns(std::string_view record) {
  size_t at = 0;
  int64_t header_size = 0;
  if (!read_varint_at(record, at, header_size) || header_size < 1 ||
      static_cast<uint64_t>(header_size) > record.size())
    return 0;
  std::string_view header = record.substr(0, static_cast<size_t>(header_size));
  int count = 0;
  for (int64_t type = 0; at < header.size() && read_varint_at(header, at, type);) ++count;
  return count;
}

}  // namespace

bool add_live_rows(Pass& p) {
  for (size_t i = 0; i < p.s.tables.size(); ++i) {
    CarveTable& t = p.s.tables[i];
    int entry = -1;
    for (size_t e = 0; e < p.s.owner_table.size(); ++e)
      if (p.s.owner_table[e] == static_cast<int>(i)) entry = static_cast<int>(e);
    if (entry < 0) continue;
    const SchemaEntry& se = p.s.schema.entries[static_cast<size_t>(entry)];
    BtreeCursor cursor;
    cursor_open(cursor, p.s.snapshot, static_cast<uint32_t>(se.object.root_page),
                t.def.without_rowid ? TreeKind::index : TreeKind::table);
    for (;;) {
      CursorStep step = cursor_step(cursor);
      if (step == CursorStep::end) break;
      if (step == CursorStep::failed) return false;
      if (step != CursorStep::entry) continue;
      // A live row shorter than the table was written before columns were
      // added: rows freed then are as short.
      int columns = record_columns(cursor.payload.bytes);
      if (columns >= 1 && columns < t.earliest_columns) t.earliest_columns = columns;
      uint64_t body = record_hash(cursor.payload.bytes, cursor.payload.complete);
      bool has_rowid = cursor.kind == TreeKind::table;
      uint64_t row = row_hash(body, has_rowid, cursor.rowid);
      if (!live_set_add(p.live_rows, key_hash(row, static_cast<int>(i))) ||
          !live_set_add(p.live_bodies, key_hash(body, static_cast<int>(i))))
        return false;
    }
  }
  return live_set_seal(p.live_rows) && live_set_seal(p.live_bodies);
}

namespace {

// Of that table, or of any when it is undecided.
bool live_in(const Pass& p, LiveSet& set, uint64_t h, int table) {
  if (table >= 0) return live_set_has(set, key_hash(h, table));
  for (size_t i = 0; i < p.s.tables.size(); ++i)
    if (live_set_has(set, key_hash(h, static_cast<int>(i)))) return true;
  return false;
}

bool is_live(Pass& p, uint64_t body, const CarvedRecord& r, int table) {
  if (!r.has_rowid) return live_in(p, p.live_bodies, body, table);
  return live_in(p, p.live_rows, row_hash(body, true, r.rowid), table);
}

}  // namespace

// A record with a value whose type was lost is live when any type it may
// have had makes it a live row.
bool is_live_any_type(Pass& p, const CarvedRecord& r, int table) {
  if (r.missing_value < 0 || r.missing_type_offset < 0)
    return is_live(p, record_hash(r.record_bytes, true), r, table);
  auto at = static_cast<size_t>(r.missing_type_offset);
  std::string bytes = r.record_bytes;
  for (int64_t type : r.missing_types) {
    // Every type it may have had takes the placeholder's one byte.
    if (type < 0 || type > 127 || at >= bytes.size()) continue;
    bytes[at] = static_cast<char>(type);
    if (is_live(p, record_hash(bytes, true), r, table)) return true;
  }
  return false;
}

// Cells of an older image that are live rows of the snapshot byte for byte
// (most cells of most older images) have their pointers cleared, so the
// engine does not decode what would only be dropped. The hashes of a page's
// cells are worked out first and their lookups made together.
void clear_live_cells(Pass& p, uint8_t* image, int table, uint32_t page) {
  PageView view;
  view.image = borrowed_block(image, p.usable);
  BtreeHeader h;
  if (!read_btree_header(view, page, p.usable, h)) return;
  bool table_leaf = h.type == kTableLeaf;
  if (!table_leaf && h.type != kIndexLeaf && h.type != kIndexInterior) return;
  if (table < 0 && p.s.tables.size() != 1) return;  // left to the engine
  if (table < 0) table = 0;
  view.type = h.type;
  std::string_view bytes(reinterpret_cast<const char*>(image), static_cast<size_t>(p.usable));
  LiveSet& set = table_leaf ? p.live_rows : p.live_bodies;
  if (set.count == 0) return;
  constexpr int kBatch = 32;
  uint64_t hashes[kBatch];
  int cells[kBatch];
  bool live[kBatch];
  for (int first = 0; first < h.cells; first += kBatch) {
    int n = 0;
    for (int i = first; i < h.cells && i < first + kBatch; ++i) {
      CellLayout cell;
      // A cell whose payload spills to overflow pages is left to the engine.
      if (!read_cell(view, h, cell_offset(view, h, i), p.usable, cell) || cell.payload_size <= 0 ||
          cell.has_overflow)
        continue;
      uint64_t body = record_hash(bytes.substr(static_cast<size_t>(cell.payload_start),
                                               static_cast<size_t>(cell.payload_size)),
                                  true);
      hashes[n] = key_hash(table_leaf ? row_hash(body, true, cell.rowid) : body, table);
      cells[n++] = i;
    }
    live_set_has_many(set, hashes, n, live);
    for (int k = 0; k < n; ++k) {
      if (!live[k]) continue;
      uint8_t* pointer = image + h.cells_at + 2 * cells[k];
      pointer[0] = pointer[1] = 0;
    }
  }
}

namespace {

// The live row `rowid` of the table's tree in the snapshot: whether the
// part of its record on its leaf page starts with `cut`.
bool live_row_starts_with(Pass& p, int table, int64_t rowid, std::string_view cut) {
  uint32_t root = 0;
  for (size_t e = 0; e < p.s.owner_table.size(); ++e)
    if (p.s.owner_table[e] == table)
      root = static_cast<uint32_t>(p.s.schema.entries[e].object.root_page);
  if (root < 2) return false;
  BtreeCursor cursor;
  cursor_open(cursor, p.s.snapshot, root, TreeKind::table);
  if (cursor_seek(cursor, rowid, nullptr) != CursorStep::entry) return false;
  std::string_view record(cursor.payload.bytes);
  record = record.substr(0, static_cast<size_t>(cursor.entry_local_size));
  return cut.size() <= record.size() && record.substr(0, cut.size()) == cut;
}

}  // namespace

// A record cut short that is the start of a row still live (a copy the
// page's rebuild left in the gap) is no deleted row.
void drop_cut_live_copies(Pass& p) {
  for (Entry& e : p.found.entries) {
    if (e.rank < 8 || e.merged_into != kNone || !e.has_rowid || !e.stored || e.best == kNone)
      continue;
    // A record no table was named for: any table that held its page.
    std::vector<int> tables{e.table};
    if (e.table < 0) tables = page_tables(p, p.all_other_owners, e.best_place.page);
    for (int t : tables) {
      if (t < 0 || !p.s.tables[static_cast<size_t>(t)].in_snapshot ||
          p.s.tables[static_cast<size_t>(t)].def.without_rowid)
        continue;
      if (live_row_starts_with(p, t, e.rowid, stored_record(p.store, e))) e.dropped = true;
    }
  }
}

}  // namespace walscope::carve_internal
