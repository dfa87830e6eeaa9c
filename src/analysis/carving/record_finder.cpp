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

// A short cell whose first serial types were overwritten with the cell's
// prefix and header size: a table whose first column is not the alias
// (payload size, rowid, header size, first type), or a WITHOUT ROWID record
// whose payload size took two bytes (one lost type) or one (two lost types).
// The other types survive from byte 4 (5); the lost values' lengths are what
// lies between them and a confirmed end (or, for a record that overflows,
// what puts its overflow page number on one), their types what those
// lengths and the columns' affinities leave.
template <class Take>
void lost_first_values_at(Context& c, int pos, const Region& r, const CarveShape& s, int lost,
                          Take&& take) {
  // Two lost types need one that survives: a record of no header is any bytes.
  if ((!s.without_rowid && s.alias_column == 0) || s.columns < lost + 1 || s.affinities.empty())
    return;
  if (lost == 2 && !s.without_rowid) return;
  for (int wide = 0; wide < (lost == 1 ? 2 : 1); ++wide) {
    int low = wide ? image_byte(c.view, pos + 4) : 0;
    if (wide && (low & 0x80)) continue;
    int64_t types_from = pos + 4 + wide;
    c.types.clear();
    int64_t types_end = read_types_count(c, types_from, r.to, s.columns - lost);
    if (types_end < 0) continue;
    std::vector<int64_t> rest(c.types.begin(), c.types.end());
    int64_t rest_body = 0;
    for (int64_t t : rest) rest_body += serial_type_body_size(t);
    int64_t header_size = 1 + lost + wide + (types_end - types_from);
    if (header_size >= 128) continue;
    Guess g;
    g.index = s.without_rowid;
    g.cell_start = pos;
    g.mode = Mode::lost_first_value;
    g.record_start = pos + (lost == 2 ? 1 : 2);
    g.header_size = header_size;
    int64_t min_end = types_end + rest_body;
    // A one-byte payload size: the record under 128 bytes.
    int64_t longest = lost == 2 ? g.record_start + 127 : types_end + rest_body + (wide ? 120 : 57);
    int64_t max_end = std::min<int64_t>(r.to, longest);
    c.readings.clear();
    c.readings_split = false;
    c.guessing = &s;
    c.guessed = lost;
    // Text or a blob past a number's lengths, for a column that takes
    // anything, only when no other reading is found: any bytes read so.
    int passes = lost == 1 && s.affinities[0] == Affinity::blob ? 2 : 1;
    for (int pass = 0; pass < passes && c.readings.empty() && !c.readings_split; ++pass) {
      c.lost_any_bytes = pass == 1;
      for (int64_t end = min_end; end <= max_end && !c.readings_split; ++end) {
        if (!end_plausible(c, pos, end, r)) continue;
        try_lost_lengths(c, g, r, s, lost, wide, low, end - types_end - rest_body, rest);
      }
      if (lost == 1 && c.readings.empty() && !c.readings_split)
        try_lost_overflowing(c, g, r, s, wide, low, types_end, rest_body, rest);
    }
    c.lost_any_bytes = false;
    c.guessing = nullptr;
    // Checking ends reuses the scratch candidate.
    Candidate best;
    if (resolve_readings(c, lost, best)) take(best);
  }
}

// Calls `take` with each guess at `pos` that holds up; c.types is reused.
template <class Take>
void for_each_candidate(Context& c, int pos, const Region& r, bool allow_cut, bool header_at_start,
                        Take&& take) {
  Candidate& cand = c.scratch;
  bool table_forms = c.table_forms;
  bool index_forms = c.index_forms;
  if (!header_at_start) {
    if (table_forms && full_cell_at(c, pos, 0, false, true, r, allow_cut, cand)) take(cand);
    if (index_forms && full_cell_at(c, pos, 0, true, true, r, allow_cut, cand)) take(cand);
    if (index_forms && c.index_interior_page &&
        full_cell_at(c, pos, 4, true, true, r, allow_cut, cand))
      take(cand);
  }
  // A chain's own block starts with a header, however damaged its fields.
  if (!header_at_start && freeblock_size_at(c, pos) == 0) return;
  // A freeblock header over an index interior cell covers its child only.
  if (index_forms && c.index_interior_page &&
      full_cell_at(c, pos, 4, true, true, r, allow_cut, cand))
    take(cand);
  Guess g;
  g.cell_start = pos;
  g.mode = Mode::lost_prefix;
  for (int k = 4; k <= kMaxPrefix && pos + k < r.to; ++k) {
    // Surviving prefix bytes end with the rowid varint's last byte.
    if (k > 5 && (image_byte(c.view, pos + k - 2) & 0x80) == 0) break;
    if (k > 4 && (image_byte(c.view, pos + k - 1) & 0x80) != 0) continue;
    g.record_start = pos + k;
    for (int form = 0; form < 2; ++form) {
      g.index = form == 1;
      if (g.index ? !index_forms : !table_forms) continue;
      if (evaluate_stored_header(c, g, r, allow_cut, cand)) take(cand);
    }
  }
  if (c.stored_headers_only) return;
  // Rebuilt headers: one guess per column count (and alias) among the shapes.
  for (size_t i = 0; i < c.shapes.size(); ++i) {
    const CarveShape& s = c.shapes[i];
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j)
      seen = c.shapes[j].columns == s.columns && c.shapes[j].without_rowid == s.without_rowid &&
             (c.shapes[j].alias_column == 0) == (s.alias_column == 0);
    if (seen || s.columns < 1) continue;
    if (s.without_rowid ? !index_forms : !table_forms) continue;
    g.index = s.without_rowid;
    // The header-size varint lost, every serial type from byte 4 on.
    c.types.clear();
    int64_t end = read_types_count(c, pos + 4, r.to, s.columns);
    if (end > 0) {
      int64_t types_length = end - (pos + 4);
      int lh = types_length + 1 < 128 ? 1 : 2;
      g.mode = Mode::lost_header_size;
      g.header_size = lh + types_length;
      g.record_start = pos + 4 - lh;
      // A table cell's payload-size and rowid varints take two bytes at least.
      if ((g.index || lh == 1) && evaluate(c, g, r, false, cand)) take(cand);
    }
    // The header-size byte and the alias's null serial type lost.
    if (s.without_rowid || s.alias_column != 0 || s.columns < 2) continue;
    c.types.assign(1, 0);
    end = read_types_count(c, pos + 4, r.to, s.columns - 1);
    if (end < 0 || end - (pos + 4) + 2 >= 128) continue;
    g.mode = Mode::lost_first_type;
    g.header_size = end - (pos + 4) + 2;
    g.record_start = pos + 2;
    if (!evaluate(c, g, r, false, cand)) continue;
    // The null guessed for the alias holds for tables whose alias comes first.
    cand.guessed_types = 1;
    cand.guessed_by = static_cast<int>(i);
    take(cand);
  }
  for (const CarveShape& s : c.shapes) {
    if (s.without_rowid ? !index_forms : !table_forms) continue;
    lost_first_values_at(c, pos, r, s, 1, take);
    lost_first_values_at(c, pos, r, s, 2, take);
  }
}

// A whole cell at `pos`, in any form the region may hold.
bool full_cell_at_any(Context& c, int pos, const Region& r) {
  Candidate& scratch = c.scratch;
  // Read as stored, whatever types the record it ends is guessing.
  const CarveShape* guessing = c.guessing;
  c.guessing = nullptr;
  bool found = (c.table_forms && full_cell_at(c, pos, 0, false, true, r, true, scratch)) ||
               (c.index_forms && full_cell_at(c, pos, 0, true, true, r, true, scratch)) ||
               (c.index_forms && c.index_interior_page &&
                full_cell_at(c, pos, 4, true, true, r, true, scratch));
  c.guessing = guessing;
  return found;
}

// Where a record ends, something that began there: the region's end, the
// end of the block the freeblock header at its start measured, a whole cell,
// or a freeblock header (stale, of a block merged since) that measures the
// same block. Random bytes rarely line up so.
bool end_confirmed(Context& c, const Candidate& cand, const Region& r) {
  if (cand.end == r.to) return true;
  int size = freeblock_size_at(c, cand.start);
  int block_end = size > 0 ? cand.start + size : -1;
  if (cand.end == block_end) return true;
  int next_size = freeblock_size_at(c, cand.end);
  if (next_size > 0 && (cand.end + next_size == block_end || cand.end + next_size == r.to))
    return true;
  return full_cell_at_any(c, cand.end, r);
}

}  // namespace

// Where a record lost at `pos` may end: the region's end, its block's end,
// a freeblock header (stale or not) measuring to one of them, a whole cell.
bool end_plausible(Context& c, int pos, int64_t end, const Region& r) {
  if (end == r.to) return true;
  int size = freeblock_size_at(c, pos);
  int64_t block_end = size > 0 ? pos + size : -1;
  if (end == block_end) return true;
  if (end + 4 > r.to) return false;
  int next_size = freeblock_size_at(c, static_cast<int>(end));
  if (next_size > 0 && (end + next_size == block_end || end + next_size == r.to)) return true;
  return full_cell_at_any(c, static_cast<int>(end), r);
}

namespace {

// Whether the bytes at `pos` (past `skip`) start a cell whose record header
// is well formed and measures the payload its size gives: what a whole cell
// needs, read without decoding a value.
bool header_measures_payload(const Context& c, int pos, int skip, bool index, const Region& r) {
  std::string_view view = c.bytes.substr(0, static_cast<size_t>(r.to));
  size_t at = static_cast<size_t>(pos) + static_cast<size_t>(skip);
  int64_t payload = 0;
  int64_t rowid = 0;
  int64_t header = 0;
  if (!read_varint_at(view, at, payload) || payload <= 0 || payload >= kMaxRecord) return false;
  if (!index && !read_varint_at(view, at, rowid)) return false;
  size_t start = at;
  if (!read_varint_at(view, at, header) || header < 2 || header > payload ||
      static_cast<int64_t>(start) + header > r.to)
    return false;
  int64_t body = 0;
  size_t header_end = start + static_cast<size_t>(header);
  while (at < header_end) {
    int64_t t = 0;
    if (!read_varint_at(view, at, t) || !valid_serial_type(t)) return false;
    body += serial_type_body_size(t);
    if (header + body > payload) return false;
  }
  return at == header_end && header + body == payload;
}

// A whole cell starting inside (from, to) whose own end something confirms:
// a later write over the tail of what began at `from`. Each byte is first
// checked without decoding a value.
bool later_cell_inside(Context& c, int from, int to, const Region& r) {
  for (int q = from + 1; q < to && q + 4 < r.to; ++q) {
    bool maybe =
        (c.table_forms && header_measures_payload(c, q, 0, false, r)) ||
        (c.index_forms && header_measures_payload(c, q, 0, true, r)) ||
        (c.index_forms && c.index_interior_page && header_measures_payload(c, q, 4, true, r));
    if (!maybe || !full_cell_at_any(c, q, r)) continue;
    int end = c.scratch.end;
    if (c.scratch.cut) continue;
    if (end == r.to || freeblock_size_at(c, end) > 0 || full_cell_at_any(c, end, r)) return true;
  }
  return false;
}

// A freeblock header inside (from, to) measuring a block that ends where
// the record does: a block freed over the record's tail.
bool block_header_inside(Context& c, int from, int to, const Region& r) {
  for (int q = from + 4; q + 4 <= to; ++q) {
    int size = freeblock_size_at(c, q);
    if (size > 0 && (q + size == to || q + size == r.to)) return true;
  }
  return false;
}

// A whole cell starting within the 4 bytes a freeblock header would take.
bool full_cell_within_header(Context& c, int pos, const Region& r) {
  for (int q = pos + 1; q < pos + 4; ++q)
    if (full_cell_at_any(c, q, r)) return true;
  return false;
}

// The best record starting at `pos`: a confirmed end first, then the mode,
// one cut short last. A rebuilt header needs a confirmed end; off an anchor
// so does a stored one, and a whole cell starting in the bytes taken as
// overwritten wins.
const Candidate* best_at(Context& c, int pos, const Region& r, bool anchored,
                         bool header_at_start) {
  c.candidates.clear();
  for_each_candidate(c, pos, r, anchored, header_at_start,
                     [&](const Candidate& cand) { c.candidates.push_back(cand); });
  const Candidate* fallback = nullptr;
  const Candidate* cut = nullptr;
  const Candidate* best = nullptr;
  for (const Candidate& cand : c.candidates) {
    // Copies: checking an end reuses the scratch candidate.
    if (cand.cut) {
      if (!cut) cut = &cand;
    } else if (end_confirmed(c, cand, r)) {
      best = &cand;
      break;
    } else if (!fallback &&
               (cand.mode == Mode::full_cell || (anchored && cand.mode == Mode::lost_prefix))) {
      fallback = &cand;
    }
  }
  // An end nothing confirms, over a cell written later, is that cell's.
  if (fallback && later_cell_inside(c, pos, fallback->end, r)) fallback = nullptr;
  // So is a confirmed end of a record whose first bytes were lost: a freed
  // cell written into its bytes merged back into its block, and the block
  // end then confirms the old length over bytes no longer its own. The
  // header such a cell got when freed, left inside, tells the same of any
  // record.
  bool overwritten =
      best && best->mode != Mode::full_cell && later_cell_inside(c, pos, best->end, r);
  if (best && (overwritten || block_header_inside(c, pos, best->end, r))) best = nullptr;
  if (!best) best = fallback ? fallback : cut;
  if (best && !anchored && best->mode != Mode::full_cell && full_cell_within_header(c, pos, r))
    return nullptr;
  return best;
}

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
