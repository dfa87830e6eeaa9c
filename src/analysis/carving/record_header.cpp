// Record headers read from page bytes: serial types, the shape they fit, and
// a guessed start made whole into a candidate record.

#include <algorithm>
#include <string_view>

#include "analysis/carving/record_finder_internal.h"
#include "decode/page/cell.h"
#include "decode/page/record.h"
#include "decode/record/values.h"

namespace walscope::finder_internal {

namespace {

int varint_length(uint64_t v) {
  int n = 1;
  while (n < 9 && v >= (uint64_t{1} << (7 * n))) ++n;
  return n;
}

}  // namespace

void append_varint(std::string& out, uint64_t v) {
  int n = varint_length(v);
  char buf[9];
  if (n == 9) {
    buf[8] = static_cast<char>(v & 0xff);
    v >>= 8;
    for (int i = 7; i >= 0; --i, v >>= 7) buf[i] = static_cast<char>((v & 0x7f) | 0x80);
  } else {
    for (int i = n - 1; i >= 0; --i, v >>= 7)
      buf[i] = static_cast<char>((v & 0x7f) | (i == n - 1 ? 0 : 0x80));
  }
  out.append(buf, static_cast<size_t>(n));
}

bool valid_serial_type(int64_t t) {
  return t >= 0 && t != 10 && t != 11 && serial_type_body_size(t) < kMaxRecord;
}

// Bytes 2-3 a freeblock header would hold at `pos`, or 0 when the four bytes
// there cannot be one (the header a freed cell gets over its first bytes).
int freeblock_size_at(const Context& c, int pos) {
  int usable = static_cast<int>(c.bytes.size());
  int next = image_be16(c.view, pos);
  int size = image_be16(c.view, pos + 2);
  if (pos + 4 > usable || size < 4 || pos + size > usable) return 0;
  if (next != 0 && (next < pos + size || next + 4 > usable)) return 0;
  return size;
}

namespace {

// Serial types from `pos` up to `header_end`, none crossing it.
bool read_types_until(Context& c, int64_t pos, int64_t header_end) {
  c.types.clear();
  std::string_view view = c.bytes.substr(0, static_cast<size_t>(header_end));
  size_t at = static_cast<size_t>(pos);
  while (at < view.size()) {
    int64_t t = 0;
    if (!read_varint_at(view, at, t) || !valid_serial_type(t)) return false;
    if (static_cast<int>(c.types.size()) == c.max_columns) return false;
    c.types.push_back(t);
  }
  return !c.types.empty();
}

}  // namespace

// Exactly `count` serial types from `pos`, ending before `limit`; the
// position past them, or -1.
int64_t read_types_count(Context& c, int64_t pos, int64_t limit, int count) {
  std::string_view view = c.bytes.substr(0, static_cast<size_t>(limit));
  size_t at = static_cast<size_t>(pos);
  for (int i = 0; i < count; ++i) {
    int64_t t = 0;
    if (!read_varint_at(view, at, t) || !valid_serial_type(t)) return -1;
    c.types.push_back(t);
  }
  return static_cast<int64_t>(at);
}

// The guess made by `by`'s columns is made alike by a shape of the same
// kind of tree whose first column is the alias or not alike, whose guessed
// columns have the same affinities and, for two guessed key values, whose
// second is a key column or not alike.
bool guess_holds(const CarveShape& by, int guessed, const CarveShape& shape) {
  if (guessed == 0) return true;
  if (shape.without_rowid != by.without_rowid ||
      (shape.alias_column == 0) != (by.alias_column == 0) ||
      (shape.key_columns > 1) != (by.key_columns > 1))
    return false;
  for (int k = 0; k < guessed; ++k) {
    auto i = static_cast<size_t>(k);
    if (i >= shape.affinities.size() || i >= by.affinities.size() ||
        shape.affinities[i] != by.affinities[i])
      return false;
  }
  return true;
}

namespace {

// The shape the serial types fit best: `fits` false when none fits, -1 when
// several fit equally. `exact` needs as many values as the shape's columns.
int fit_shape(const Context& c, bool index, bool exact, bool& fits) {
  int best = -1;
  int best_rank = 0;
  bool tie = false;
  int n = static_cast<int>(c.types.size());
  for (size_t i = 0; i < c.shapes.size(); ++i) {
    const CarveShape& s = c.shapes[i];
    if (s.without_rowid != index || n < 1 || n > s.columns || (exact && n != s.columns)) continue;
    if (!index && s.alias_column >= 0 && s.alias_column < n && c.types[s.alias_column] != 0)
      continue;
    bool plausible = true;
    for (int k = 0; k < n && k < static_cast<int>(s.affinities.size()); ++k)
      plausible = plausible && affinity_allows(s.affinities[k], c.types[k]) &&
                  (k >= s.key_columns || key_allows(s.affinities[k], c.types[k], exact));
    if (!plausible) continue;
    int rank = n == s.columns ? 2 : 1;
    if (rank > best_rank) {
      best_rank = rank;
      best = static_cast<int>(i);
      tie = false;
    } else if (rank == best_rank) {
      tie = true;
    }
  }
  fits = best_rank > 0;
  return tie ? -1 : best;
}

// The bytes left of a prefix the freeblock header overwrote in part must be
// the ends of the payload-size and rowid varints, and their lengths must add up.
bool prefix_fits(const Context& c, const Guess& g, int64_t record_size) {
  int64_t k = g.record_start - g.cell_start;
  int lp = varint_length(static_cast<uint64_t>(record_size));
  int64_t lr = k - lp;
  if (g.index ? lr != 0 : (lr < 1 || lr > 9)) return false;
  for (int64_t q = g.cell_start + 4; q < g.record_start; ++q) {
    int64_t in = q - g.cell_start;
    bool payload = in < lp;
    bool last = payload ? in == lp - 1 : q == g.record_start - 1;
    if (!payload && last && lr == 9) continue;  // a ninth byte uses all eight bits
    if (((image_byte(c.view, q) & 0x80) == 0) != last) return false;
  }
  return true;
}

}  // namespace

// The guess made whole: sizes, bounds, text and shape checked, the record's
// bytes gathered. c.types holds its serial types.
bool evaluate(Context& c, const Guess& g, const Region& r, bool allow_cut, Candidate& out) {
  int64_t body = 0;
  for (int64_t t : c.types) body += serial_type_body_size(t);
  int64_t record_size = g.header_size + body;
  if (body >= kMaxRecord) return false;
  if (g.declared_payload >= 0 && g.declared_payload != record_size) return false;
  // Nulls, zeros and ones only: too little to tell from stray bytes.
  if (!g.live && body == 0) return false;
  if (g.mode != Mode::full_cell && !prefix_fits(c, g, record_size)) return false;
  int64_t local = local_payload_size(record_size, static_cast<int>(c.bytes.size()), !g.index);
  int64_t found_end = g.record_start + record_size;
  int64_t cell_end = found_end;
  uint32_t overflow = 0;
  bool cut = false;
  if (local < record_size) {
    found_end = g.record_start + local;
    cell_end = found_end + 4;
    if (cell_end <= r.to) {
      overflow = image_be32(c.view, found_end);
      if (overflow == 0) return false;
    }
  }
  if (cell_end > r.to) {
    cut = true;
    found_end = std::min<int64_t>(found_end, r.to);
    cell_end = r.to;
  }
  int64_t body_start = g.record_start + g.header_size;
  if ((cut && !allow_cut) || body_start > found_end) return false;
  bool rebuilt = g.mode == Mode::lost_header_size || g.mode == Mode::lost_first_type ||
                 g.mode == Mode::lost_first_value;
  bool fits = false;
  // A record in free space has every column: the engine writes them all, and
  // stray bytes read as a short header are the common false find.
  int shape = fit_shape(c, g.index, rebuilt || !g.live, fits);
  // With no shapes given only whole cells are trusted.
  if (!fits && g.need_shape && !(c.shapes.empty() && g.mode == Mode::full_cell)) return false;
  // Types guessed by one shape's columns do not read a row of another
  // shape that alone fits them.
  if (c.guessing && shape >= 0 &&
      !guess_holds(*c.guessing, c.guessed, c.shapes[static_cast<size_t>(shape)]))
    return false;
  out.record.clear();
  if (rebuilt) {
    append_varint(out.record, static_cast<uint64_t>(g.header_size));
    for (int64_t t : c.types) append_varint(out.record, static_cast<uint64_t>(t));
  } else {
    body_start = g.record_start;
  }
  out.record.append(
      c.bytes.substr(static_cast<size_t>(body_start), static_cast<size_t>(found_end - body_start)));
  decode_record_span(out.record, c.values);
  bool strict = !g.live;
  if (c.values.size() != c.types.size() || !values_decode(c, c.values, strict)) return false;
  if (!g.live && !values_as_engine_stores(c.values)) return false;
  if (!g.live && !values_look_written(c, c.values)) return false;
  if (!g.live && values_hold_page_structure(c, c.values)) return false;
  if (!g.live && !reals_fit_a_shape(c, g.index, shape, c.values)) return false;
  out.mode = g.mode;
  out.start = g.cell_start;
  out.end = static_cast<int>(cell_end);
  out.cut = cut;
  out.has_rowid = g.has_rowid;
  out.rowid = g.rowid;
  out.shape = shape;
  out.rebuilt = rebuilt;
  out.live = g.live;
  out.record_size = record_size;
  out.overflow_page = overflow;
  out.missing_value = -1;
  out.missing_type_offset = -1;
  out.missing_types.clear();
  out.guessed_types = c.guessing ? c.guessed : 0;
  out.guessed_by = c.guessing ? static_cast<int>(c.guessing - c.shapes.data()) : -1;
  return true;
}

// A record whose header is read as stored, from `record_start`.
bool evaluate_stored_header(Context& c, Guess& g, const Region& r, bool allow_cut, Candidate& out) {
  std::string_view view = c.bytes.substr(0, static_cast<size_t>(r.to));
  size_t at = static_cast<size_t>(g.record_start);
  int64_t header_size = 0;
  if (g.record_start >= r.to || !read_varint_at(view, at, header_size)) return false;
  int64_t types_start = static_cast<int64_t>(at);
  if (header_size <= types_start - g.record_start || header_size > r.to - g.record_start)
    return false;
  if (!read_types_until(c, types_start, g.record_start + header_size)) return false;
  g.header_size = header_size;
  return evaluate(c, g, r, allow_cut, out);
}

// A whole cell at `pos`: table leaf, index leaf, or index interior (child first).
bool full_cell_at(Context& c, int pos, int skip, bool index, bool need_shape, const Region& r,
                  bool allow_cut, Candidate& out, bool live) {
  std::string_view view = c.bytes.substr(0, static_cast<size_t>(r.to));
  size_t at = static_cast<size_t>(pos) + static_cast<size_t>(skip);
  Guess g;
  g.index = index;
  g.cell_start = pos;
  g.need_shape = need_shape;
  g.live = live;
  if (!read_varint_at(view, at, g.declared_payload) || g.declared_payload <= 0 ||
      g.declared_payload >= kMaxRecord)
    return false;
  if (!index) {
    if (!read_varint_at(view, at, g.rowid)) return false;
    g.has_rowid = true;
  }
  g.record_start = static_cast<int64_t>(at);
  return evaluate_stored_header(c, g, r, allow_cut, out);
}

}  // namespace walscope::finder_internal
