#include "analysis/carving/record_finder.h"

#include <algorithm>
#include <string_view>

#include "analysis/carving/record_finder_internal.h"
#include "decode/page/cell.h"
#include "decode/page/record.h"
#include "decode/record/values.h"
#include "decode/tree/tree_page.h"
#include "io/format.h"

namespace walscope::finder_internal {
namespace {

void to_row_values(const std::vector<RecordValue>& from, std::vector<RowValue>& to) {
  to.resize(from.size());
  for (size_t i = 0; i < from.size(); ++i) assign_row_value(from[i], to[i]);
}

void emit(Context& c, const Candidate& cand, CarveArea area, std::vector<CarvedRecord>& out) {
  CarvedRecord rec;
  rec.area = area;
  rec.offset = cand.start;
  rec.shape = cand.shape;
  rec.has_rowid = cand.has_rowid;
  rec.rowid = cand.rowid;
  rec.rebuilt = cand.rebuilt;
  rec.live_cell = cand.live;
  rec.payload_size = cand.record_size;
  rec.overflow_page = cand.overflow_page;
  rec.record_bytes = cand.record;
  rec.missing_value = cand.missing_value;
  rec.missing_type_offset = cand.missing_type_offset;
  rec.missing_types = cand.missing_types;
  rec.end = cand.end;
  rec.prefix_lost = cand.mode != Mode::full_cell;
  rec.guessed_types = cand.guessed_types;
  rec.guessed_by = cand.guessed_by;
  decode_record_span(rec.record_bytes, c.values);
  to_row_values(c.values, rec.values);
  rec.complete = !cand.cut && cand.overflow_page == 0;
  for (const RowValue& v : rec.values) rec.complete = rec.complete && v.complete;
  out.push_back(std::move(rec));
}

// Every record of a free region, tried at each byte; after a record the
// next is looked for where it ends. A freeblock's first bytes are its header.
void scan_region(Context& c, const Region& r, bool freeblock_start,
                 std::vector<CarvedRecord>& out) {
  bool anchored = freeblock_start;
  bool header_at_start = freeblock_start;
  for (int pos = r.from; pos + 4 < r.to;) {
    // Zeroed bytes start nothing: no payload size is 0, no freeblock is
    // shorter than its header.
    if (!header_at_start && !(c.index_forms && c.index_interior_page)) {
      int skip = pos;
      while (skip + 4 < r.to && image_byte(c.view, skip) == 0 && image_be16(c.view, skip + 2) < 4)
        ++skip;
      if (skip != pos) {
        pos = skip;
        anchored = false;
        continue;
      }
    }
    const Candidate* best = best_at(c, pos, r, anchored, header_at_start);
    header_at_start = false;
    if (!best) {
      ++pos;
      anchored = false;
      continue;
    }
    // A record of a few bytes whose first bytes were lost is too little to
    // tell from stray bytes, most short runs of which read as one; the
    // next record is still looked for past it.
    if (best->live || best->mode == Mode::full_cell || best->record_size >= kMinLostRecord)
      emit(c, *best, r.area, out);
    if (best->cut || best->end <= pos) break;
    pos = best->end;
    anchored = true;
  }
}

Context make_context(const CarvePage& page, const std::vector<CarveShape>& shapes,
                     TextEncoding encoding) {
  int usable = std::clamp(page.usable_size, 0, page.page_size);
  if (!page.image) usable = 0;
  Context c(shapes);
  c.page = &page;
  c.bytes =
      std::string_view(reinterpret_cast<const char*>(page.image), static_cast<size_t>(usable));
  // Read only: the page reader's view of the same bytes.
  c.view.image = borrowed_block(const_cast<uint8_t*>(page.image), usable);
  c.view.page_size = page.page_size;
  c.live_cells = page.carve_live_cells;
  c.encoding = encoding;
  c.max_columns = shapes.empty() ? 32767 : 0;
  for (const CarveShape& s : shapes) {
    c.max_columns = std::max(c.max_columns, s.columns);
    (s.without_rowid ? c.index_shapes : c.rowid_shapes) = true;
  }
  return c;
}

void carve_live_cells(Context& c, const BtreeHeader& h, CarveArea area,
                      std::vector<CarvedRecord>& out) {
  bool index = h.type == kIndexLeaf || h.type == kIndexInterior;
  if (h.type == kTableInterior || (index && !c.index_shapes)) return;
  int usable = static_cast<int>(c.bytes.size());
  int pointers_end = h.cells_at + 2 * h.cells;
  Region r{0, usable, area};
  // A damaged pointer array may name one cell thousands of times: it is
  // carved once, its overflow chain gathered once.
  std::vector<bool> named(static_cast<size_t>(usable), false);
  for (int i = 0; i < h.cells; ++i) {
    auto cell = static_cast<int>(cell_offset(c.view, h, i));
    if (cell < pointers_end || cell >= usable || named[static_cast<size_t>(cell)]) continue;
    named[static_cast<size_t>(cell)] = true;
    r.from = cell;
    int skip = h.type == kIndexInterior ? 4 : 0;
    // Every cell of a table leaf is a row, whatever the shapes say.
    if (full_cell_at(c, cell, skip, index, index, r, false, c.scratch, true))
      emit(c, c.scratch, area, out);
  }
}

void note_live_keys(Context& c, const BtreeHeader& h) {
  int usable = static_cast<int>(c.bytes.size());
  int pointers_end = h.cells_at + 2 * h.cells;
  for (int i = 0; i < h.cells; ++i) {
    auto cell = static_cast<int>(cell_offset(c.view, h, i));
    int64_t key = 0;
    if (cell < pointers_end || cell >= usable ||
        !first_integer_key(c.bytes, static_cast<size_t>(cell), key))
      continue;
    c.key_low = c.key_count == 0 ? key : std::min(c.key_low, key);
    c.key_high = c.key_count == 0 ? key : std::max(c.key_high, key);
    ++c.key_count;
  }
}

void carve_btree(Context& c, bool page_one, bool freelist, std::vector<CarvedRecord>& out) {
  int usable = static_cast<int>(c.bytes.size());
  BtreeHeader h;
  // Only page 1 places its header elsewhere: past the file header.
  if (!read_btree_header(c.view, page_one ? 1 : 2, usable, h)) return;
  int pointers_end = h.cells_at + 2 * h.cells;
  c.index_interior_page = h.type == kIndexInterior;
  bool index_page = h.type == kIndexInterior || h.type == kIndexLeaf;
  c.table_forms = !index_page && (c.rowid_shapes || c.shapes.empty());
  c.index_forms = index_page && c.index_shapes;
  if (c.live_cells)
    carve_live_cells(c, h, freelist ? CarveArea::freelist : CarveArea::older_version, out);
  if (!c.table_forms && !c.index_forms) return;
  if (h.type == kIndexLeaf) note_live_keys(c, h);
  // The freeblock chain ascends; a loop or a block out of bounds ends it.
  int block = h.first_freeblock;
  int floor = pointers_end;
  while (block != 0 && block >= floor && block + 4 <= usable) {
    int size = image_be16(c.view, block + 2);
    int end = std::min(block + std::max(size, 4), usable);
    scan_region(c, {block, end, freelist ? CarveArea::freelist : CarveArea::freeblock}, true, out);
    floor = end;
    block = image_be16(c.view, block);
  }
  int content = std::min(h.content_start, usable);
  if (content > pointers_end)
    scan_region(c, {pointers_end, content, freelist ? CarveArea::freelist : CarveArea::gap}, false,
                out);
}

}  // namespace
}  // namespace walscope::finder_internal

namespace walscope {
using namespace finder_internal;

void carve_page(const CarvePage& page, const std::vector<CarveShape>& shapes, TextEncoding encoding,
                std::vector<CarvedRecord>& out) {
  Context c = make_context(page, shapes, encoding);
  int usable = static_cast<int>(c.bytes.size());
  if (usable < 8) return;
  switch (page.kind) {
    case CarvePage::freelist_trunk: {
      // The trunk's next page, its count and its leaf numbers overwrote the start.
      int64_t leaves = image_be32(c.view, 4);
      int64_t from = 8 + 4 * std::min<int64_t>(leaves, usable);
      if (from < usable)
        carve_free_bytes(page, static_cast<int>(from), usable, CarveArea::freelist, shapes,
                         encoding, out);
      return;
    }
    case CarvePage::freelist_leaf:
      carve_btree(c, page.is_page_one, true, out);
      return;
    case CarvePage::btree:
    case CarvePage::unknown:
      carve_btree(c, page.is_page_one, false, out);
      return;
  }
}

void carve_free_bytes(const CarvePage& page, int from, int to, CarveArea area,
                      const std::vector<CarveShape>& shapes, TextEncoding encoding,
                      std::vector<CarvedRecord>& out) {
  Context c = make_context(page, shapes, encoding);
  int usable = static_cast<int>(c.bytes.size());
  from = std::clamp(from, 0, usable);
  to = std::clamp(to, from, usable);
  if (shapes.empty()) return;
  c.table_forms = c.rowid_shapes;
  c.index_forms = c.index_shapes;
  // A trunk page was an overflow page as often as a b-tree page: rebuilt
  // headers are tried only once a header as stored shows it held records.
  size_t before = out.size();
  c.stored_headers_only = area == CarveArea::freelist;
  scan_region(c, {from, to, area}, false, out);
  if (!c.stored_headers_only || out.size() == before) return;
  out.resize(before);
  c.stored_headers_only = false;
  scan_region(c, {from, to, area}, false, out);
}

bool carve_guess_holds(const CarvedRecord& record, const std::vector<CarveShape>& shapes,
                       const CarveShape& shape) {
  if (record.guessed_types == 0 || record.guessed_by < 0 ||
      static_cast<size_t>(record.guessed_by) >= shapes.size())
    return true;
  return guess_holds(shapes[static_cast<size_t>(record.guessed_by)], record.guessed_types, shape);
}

bool carve_cut_record(CarvedRecord& record, int offset) {
  // The local part lies just before the cell's end (and its overflow page
  // number), a rebuilt header as long as the bytes it stands for.
  int64_t local_end = record.end - (record.overflow_page != 0 ? 4 : 0);
  int64_t record_start = local_end - static_cast<int64_t>(record.record_bytes.size());
  int64_t keep = offset - record_start;
  size_t at = 0;
  int64_t header_size = 0;
  if (!read_varint_at(record.record_bytes, at, header_size) || keep <= header_size) return false;
  if (keep < static_cast<int64_t>(record.record_bytes.size()))
    record.record_bytes.resize(static_cast<size_t>(keep));
  record.overflow_page = 0;
  std::vector<RecordValue> values;
  decode_record_span(record.record_bytes, values);
  if (values.empty()) return false;
  to_row_values(values, record.values);
  record.complete = false;
  return true;
}

bool carve_overflow_step(CarvedRecord& record, const uint8_t* image, int usable_size,
                         TextEncoding encoding, int& tail_start) {
  tail_start = -1;
  int64_t have = static_cast<int64_t>(record.record_bytes.size());
  if (!image || usable_size < 5 || record.overflow_page == 0 || have >= record.payload_size)
    return false;
  int64_t remaining = record.payload_size - have;
  int64_t content = usable_size - 4;
  uint32_t next = load_be32(image);
  bool last = remaining <= content;
  if (last != (next == 0)) return false;
  size_t take = static_cast<size_t>(std::min(remaining, content));
  record.record_bytes.append(reinterpret_cast<const char*>(image) + 4, take);
  if (!last) {
    record.overflow_page = next;
    return true;
  }
  std::vector<RecordValue> values;
  decode_record_span(record.record_bytes, values);
  std::vector<CarveShape> no_shapes;
  CarvePage none;
  Context c = make_context(none, no_shapes, encoding);
  bool strict = !record.live_cell;
  if (values.size() != record.values.size() || !values_decode(c, values, strict) ||
      (strict && !values_as_engine_stores(values))) {
    record.record_bytes.resize(static_cast<size_t>(have));
    return false;
  }
  record.overflow_page = 0;
  to_row_values(values, record.values);
  record.complete = true;
  for (const RowValue& v : record.values) record.complete = record.complete && v.complete;
  tail_start = 4 + static_cast<int>(take);
  return true;
}

bool first_integer_key(std::string_view bytes, size_t at, int64_t& key) {
  int64_t payload = 0;
  int64_t header_size = 0;
  int64_t type = 0;
  if (!read_varint_at(bytes, at, payload)) return false;
  size_t record = at;
  if (!read_varint_at(bytes, at, header_size) || !read_varint_at(bytes, at, type)) return false;
  if (type == 8 || type == 9) {
    key = type - 8;
    return true;
  }
  if (type < 1 || type > 6 || header_size < 2 || header_size > payload) return false;
  auto size = static_cast<size_t>(serial_type_body_size(type));
  size_t from = record + static_cast<size_t>(header_size);
  if (from + size > bytes.size()) return false;
  uint64_t v = static_cast<uint8_t>(bytes[from]) & 0x80 ? ~uint64_t{0} : 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[from + i]);
  key = static_cast<int64_t>(v);
  return true;
}

}  // namespace walscope
