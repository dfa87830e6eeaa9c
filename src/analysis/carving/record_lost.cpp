// Records whose first serial types were overwritten: the readings their
// lengths and affinities leave, and the one kept.

#include <string_view>

#include "analysis/carving/record_finder_internal.h"
#include "decode/page/cell.h"
#include "decode/page/record.h"
#include "decode/record/values.h"

namespace walscope::finder_internal {
namespace {

// The serial types a value `length` bytes long whose type was overwritten
// may have had, as the column's affinity leaves them. A text column holds
// text (or null); an integer or numeric one a number; one that takes
// anything is every reading when `anything`, else left alone. Several
// types for one length only decide when all but one fail the checks a
// value must pass.
void lost_value_types(Affinity affinity, int64_t length, TextEncoding encoding, bool not_null,
                      bool anything, std::vector<int64_t>& out) {
  out.clear();
  if (length < 0) return;
  bool utf16 = is_utf16(encoding);
  if (length == 0) {
    // Null, 0, 1, '' and x'' alike: never one reading unless nothing else fits.
    if (!not_null) out.push_back(0);
    if (affinity != Affinity::text) out.insert(out.end(), {8, 9});
    if (affinity == Affinity::text || affinity == Affinity::blob) out.push_back(13);
    if (affinity == Affinity::blob) out.push_back(12);
    return;
  }
  int64_t integer = length <= 4 ? length : length == 6 ? 5 : length == 8 ? 6 : -1;
  switch (affinity) {
    case Affinity::text:
      if (!utf16 || length % 2 == 0) out.push_back(13 + 2 * length);
      return;
    case Affinity::integer:
      if (integer > 0) out.push_back(integer);
      return;
    case Affinity::real:
      if (length == 8) {
        out.push_back(7);
      } else if (integer > 0) {
        out.push_back(integer);
      }
      return;
    case Affinity::numeric:
      if (integer > 0) out.push_back(integer);
      if (length == 8) out.push_back(7);
      return;
    case Affinity::blob:
      // Any bytes read as a blob: stray bytes pass as often as real ones,
      // unless a key read before them holds the guess.
      if (!anything) return;
      if (integer > 0) out.push_back(integer);
      if (length == 8) out.push_back(7);
      if (!utf16 || length % 2 == 0) out.push_back(13 + 2 * length);
      out.push_back(12 + 2 * length);
      return;
  }
}

// Two lost lengths split many ways, each integer pair stored as the engine
// would; the key of the one freed from this page lies between its live keys,
// or between the separators its parents hold.
bool key_in_page_range(const Context& c, const RecordValue& key) {
  if (key.kind != ValueKind::integer) return false;
  int64_t k = key.integer;
  if (c.key_count >= 2 && k >= c.key_low && k <= c.key_high) return true;
  // Past the live keys, inside what the parents' separators allow: rows
  // freed from either end of the page. An open end allows nothing past
  // the live keys: any key at all would do.
  const CarvePage* p = c.page;
  if (!p || !p->key_bounded || c.key_count < 2) return false;
  bool above_low = p->keys_after_open ? k >= c.key_low : k > p->keys_after;
  bool below_high = p->keys_before_open ? k <= c.key_high : k < p->keys_before;
  return above_low && below_high;
}

constexpr size_t kMaxReadings = 8;

// A reading that passed the checks, kept while every reading gives each
// value the same length (they then differ in a type alone).
void note_reading(Context& c, int lost, Candidate& found) {
  if (c.readings_split) return;
  if (!c.readings.empty()) {
    const std::vector<int64_t>& first = c.readings.front().types;
    for (size_t k = 0; k < first.size() && k < c.types.size(); ++k)
      if (serial_type_body_size(first[k]) != serial_type_body_size(c.types[k]))
        c.readings_split = true;
  }
  if (c.readings.size() >= kMaxReadings) c.readings_split = true;
  if (c.readings_split) return;
  Reading r;
  for (int k = 0; k < lost && k < static_cast<int>(c.values.size()); ++k)
    r.telling[k] = value_shows_type(c.values[static_cast<size_t>(k)], c.encoding);
  r.types = c.types;
  r.cand = std::move(found);
  c.readings.push_back(std::move(r));
}

// The lost value the readings disagree on, or -1 when none or several.
int value_in_doubt(const Context& c, int lost) {
  int differing = -1;
  for (int k = 0; k < lost; ++k) {
    auto index = static_cast<size_t>(k);
    bool differs = false;
    for (const Reading& r : c.readings)
      differs = differs || r.types[index] != c.readings[0].types[index];
    if (!differs) continue;
    if (differing >= 0) return -1;
    differing = k;
  }
  return differing;
}

// The serial type `record_index` of a rebuilt record replaced by one of the
// same length: where the value whose type is unknown keeps its bytes.
void put_placeholder(Candidate& cand, int record_index, int64_t type) {
  std::string_view record = cand.record;
  size_t at = 0;
  int64_t value = 0;
  if (!read_varint_at(record, at, value)) return;
  for (int k = 0; k < record_index; ++k)
    if (!read_varint_at(record, at, value)) return;
  size_t type_at = at;
  if (!read_varint_at(record, at, value)) return;
  std::string placeholder;
  append_varint(placeholder, static_cast<uint64_t>(type));
  if (placeholder.size() != at - type_at) return;
  cand.record.replace(type_at, placeholder.size(), placeholder);
  cand.missing_value = record_index;
  cand.missing_type_offset = static_cast<int>(type_at);
}

}  // namespace

// One record out of the readings that fit: the only one; else, when they
// differ in one value's type alone, the one whose bytes alone show their
// type; else that value reported missing (a value of no bytes always is:
// null, 0, 1, '' and x'' leave nothing to tell them apart).
bool resolve_readings(Context& c, int lost, Candidate& out) {
  if (c.readings_split || c.readings.empty()) return false;
  if (c.readings.size() == 1) {
    // A first value read as a blob alone is any bytes at all; after a key
    // the page's range held, the key holds the split.
    int64_t t0 = c.readings[0].types[0];
    if (t0 >= 12 && t0 % 2 == 0) return false;
    out = std::move(c.readings[0].cand);
    return true;
  }
  int k = value_in_doubt(c, lost);
  if (k < 0) return false;
  auto index = static_cast<size_t>(k);
  int64_t length = serial_type_body_size(c.readings[0].types[index]);
  int shown = -1;
  int showing = 0;
  for (size_t i = 0; i < c.readings.size(); ++i) {
    if (!c.readings[i].telling[index]) continue;
    shown = static_cast<int>(i);
    ++showing;
  }
  if (length > 0 && showing == 1) {
    out = std::move(c.readings[static_cast<size_t>(shown)].cand);
    return true;
  }
  out = std::move(c.readings[0].cand);
  put_placeholder(out, k, length == 0 ? 0 : 12 + 2 * length);
  if (out.missing_value < 0) return false;
  for (const Reading& r : c.readings) out.missing_types.push_back(r.types[index]);
  return true;
}

// The record's first `lost` values, whose serial types were overwritten,
// given lengths adding to `total`: each reading that passes is noted.
void try_lost_lengths(Context& c, const Guess& g, const Region& r, const CarveShape& s, int lost,
                      int wide, int low, int64_t total, const std::vector<int64_t>& rest,
                      bool key_in_range) {
  std::vector<int64_t> first;
  std::vector<int64_t> second;
  // A key of no bytes is 0 or 1, which the page's range would tell apart
  // only by chance.
  for (int64_t l0 = lost == 1 ? total : 1; l0 <= total && !c.readings_split; ++l0) {
    // A lost first value of a column that takes anything is each reading its
    // length allows: the one its bytes show, else missing. Past a number's
    // lengths that is text or a blob, and text only when it reads as typed:
    // any bytes decode as some text, and a blob alone is any bytes at all.
    bool number_length = l0 <= 4 || l0 == 6 || l0 == 8;
    bool any_bytes = lost == 1 && !number_length && s.affinities[0] == Affinity::blob;
    if (lost == 1 && any_bytes != c.lost_any_bytes) continue;
    lost_value_types(s.affinities[0], l0, c.encoding, s.without_rowid, lost == 1, first);
    if (lost == 2) {
      Affinity a1 = s.affinities.size() > 1 ? s.affinities[1] : Affinity::blob;
      lost_value_types(a1, total - l0, c.encoding, s.key_columns > 1, true, second);
    } else {
      second.assign(1, -1);
    }
    for (int64_t t0 : first) {
      if ((t0 >= 128) != (wide == 1) || (wide && (t0 & 0x7f) != low)) continue;
      for (int64_t t1 : second) {
        if (lost == 2 && t1 >= 128) continue;
        c.types.assign(1, t0);
        if (lost == 2) c.types.push_back(t1);
        c.types.insert(c.types.end(), rest.begin(), rest.end());
        Candidate found;
        if (!evaluate(c, g, r, false, found)) continue;
        if (!lost_real_plausible(c.values[0], s.affinities[0])) continue;
        if (any_bytes && c.values[0].kind == ValueKind::text &&
            !value_shows_type(c.values[0], c.encoding))
          continue;
        if ((lost == 2 || key_in_range) && !key_in_page_range(c, c.values[0])) continue;
        if (lost == 2 && s.affinities.size() > 1 &&
            !lost_real_plausible(c.values[1], s.affinities[1]))
          continue;
        note_reading(c, lost, found);
        if (c.readings_split) return;
      }
    }
  }
}

// A record too long for the page whose first type was lost: its local part
// ends in an overflow page number where the page's local size puts it, for
// each length the lost value may have.
void try_lost_overflowing(Context& c, const Guess& g, const Region& r, const CarveShape& s,
                          int wide, int low, int64_t types_end, int64_t rest_body,
                          const std::vector<int64_t>& rest) {
  int usable = static_cast<int>(c.bytes.size());
  int64_t shortest = g.header_size + rest_body;
  if (local_payload_size(shortest, usable, !g.index) >= shortest) return;
  int64_t longest_value = wide ? 120 : 57;
  for (int64_t l0 = 0; l0 <= longest_value && !c.readings_split; ++l0) {
    int64_t size = shortest + l0;
    int64_t local = local_payload_size(size, usable, !g.index);
    int64_t end = g.record_start + local + 4;
    if (local >= size || g.record_start + g.header_size > types_end || end > r.to) continue;
    if (!end_plausible(c, static_cast<int>(g.cell_start), end, r)) continue;
    // Every key length gives the same local size: the page's keys decide.
    try_lost_lengths(c, g, r, s, 1, wide, low, l0, rest, g.index);
  }
}

}  // namespace walscope::finder_internal
