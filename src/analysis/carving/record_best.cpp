// The best record at a byte: every guess that holds up there, and the checks
// that confirm where one ends or show a later write over it.

#include <algorithm>
#include <string_view>

#include "analysis/carving/record_finder_internal.h"
#include "decode/page/cell.h"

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

}  // namespace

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

}  // namespace walscope::finder_internal
