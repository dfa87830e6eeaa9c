#include "analysis/carving/record_finder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "decode/page/cell.h"
#include "decode/page/record.h"
#include "decode/record/values.h"

namespace walscope {
namespace {

// No payload is larger; bigger sizes come from damaged or random bytes.
constexpr int64_t kMaxRecord = int64_t{1} << 31;
// Bytes of a cell's prefix (payload-size and rowid varints) a freeblock
// header can leave in part: up to 9 rowid bytes past the 4 overwritten.
constexpr int kMaxPrefix = 13;
// The fewest bytes a record that lost its first bytes is believed with.
constexpr int64_t kMinLostRecord = 6;

// How a record start was found, best first.
enum class Mode : uint8_t {
  full_cell,         // the cell whole: payload size and rowid read
  lost_prefix,       // the record header whole, the cell's prefix overwritten
  lost_header_size,  // the header-size byte overwritten, every serial type there
  lost_first_type,   // the header-size byte and the first serial type (the alias) overwritten
  lost_first_value,  // ... the first serial type a value's, guessed from the bounds it has
};

struct Region {
  int from = 0;
  int to = 0;
  CarveArea area = CarveArea::freeblock;
};

// What the bytes around a record start are taken to be.
struct Guess {
  Mode mode = Mode::full_cell;
  bool index = false;  // an index b-tree record (WITHOUT ROWID)
  int cell_start = 0;
  int64_t record_start = 0;  // inside the overwritten bytes when the header was rebuilt
  int64_t header_size = 0;
  bool has_rowid = false;
  int64_t rowid = 0;
  int64_t declared_payload = -1;  // from the cell, when read
  bool need_shape = true;         // false: a live table cell reports even with no shape
  bool live = false;              // a cell the page's pointers name
};

struct Candidate {
  Mode mode = Mode::full_cell;
  int start = 0;
  int end = 0;  // past the cell, overflow page number included; the region end when cut
  bool cut = false;
  bool has_rowid = false;
  int64_t rowid = 0;
  int shape = -1;
  bool rebuilt = false;
  bool live = false;
  int64_t record_size = 0;
  uint32_t overflow_page = 0;
  std::string record;
  // A value whose serial type was lost and which no check tells apart: its
  // record index, where its placeholder type lies in `record`, the types it may have had.
  int missing_value = -1;
  int missing_type_offset = -1;
  std::vector<int64_t> missing_types;
};

// One reading of a record whose first serial types were lost.
struct Reading {
  Candidate cand;
  std::vector<int64_t> types;
  bool telling[2] = {false, false};  // the lost values' bytes look like what their type holds
};

struct Context {
  explicit Context(const std::vector<CarveShape>& candidate_shapes) : shapes(candidate_shapes) {}
  const std::vector<CarveShape>& shapes;
  std::string_view bytes;  // the usable part of the page
  bool live_cells = false;
  TextEncoding encoding = TextEncoding::utf8;
  int max_columns = 0;
  bool rowid_shapes = false;
  bool index_shapes = false;
  bool table_forms = false;  // table cells may lie here
  bool index_forms = false;  // WITHOUT ROWID records may lie here
  bool index_interior_page = false;
  bool stored_headers_only = false;  // bytes of no known structure: a trunk page's tail
  // The integer first keys of an index leaf's live cells: the range the
  // page holds, which a record freed from it lay in too.
  int key_count = 0;
  int64_t key_low = 0;
  int64_t key_high = 0;
  const CarvePage* page = nullptr;  // its key bounds
  std::vector<int64_t> types;
  std::vector<RecordValue> values;
  std::vector<uint32_t> code_points;
  std::vector<Candidate> candidates;
  Candidate scratch;
  std::vector<Reading> readings;
  bool readings_split = false;  // readings that give the values different lengths
};

int byte_at(const Context& c, int64_t pos) {
  return pos >= 0 && pos < static_cast<int64_t>(c.bytes.size())
             ? static_cast<uint8_t>(c.bytes[static_cast<size_t>(pos)])
             : 0;
}

int be16_at(const Context& c, int64_t pos) {
  return (byte_at(c, pos) << 8) | byte_at(c, pos + 1);
}

uint32_t be32_at(const Context& c, int64_t pos) {
  return (static_cast<uint32_t>(be16_at(c, pos)) << 16) |
         static_cast<uint32_t>(be16_at(c, pos + 2));
}

int varint_length(uint64_t v) {
  int n = 1;
  while (n < 9 && v >= (uint64_t{1} << (7 * n))) ++n;
  return n;
}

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
  int next = be16_at(c, pos);
  int size = be16_at(c, pos + 2);
  if (pos + 4 > usable || size < 4 || pos + size > usable) return 0;
  if (next != 0 && (next < pos + size || next + 4 > usable)) return 0;
  return size;
}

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

// A text column converts numbers to text when they are stored.
bool affinity_allows(Affinity affinity, int64_t serial_type) {
  return affinity != Affinity::text || serial_type == 0 || serial_type >= 12;
}

// A primary key value of a WITHOUT ROWID table: never NULL; in a column of
// integer affinity a number, when the record was read from free space
// (`strict`), where text there is most often a piece of some longer value.
bool key_allows(Affinity affinity, int64_t serial_type, bool strict) {
  if (serial_type == 0) return false;
  return !strict || affinity != Affinity::integer || (serial_type >= 1 && serial_type <= 9);
}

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

// Text with no byte past 0x7f (UTF-8) or no surrogate unit (UTF-16)
// decodes whatever it holds: the common case, checked without decoding.
bool plainly_decodable(std::string_view text, TextEncoding encoding) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  if (is_utf16(encoding)) {
    if (n % 2 != 0) return false;
    size_t high = encoding == TextEncoding::utf16le ? 1 : 0;
    for (size_t i = high; i < n; i += 2)
      if ((p[i] & 0xf8) == 0xd8) return false;
    return true;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

// A control character other than tab and line ends: what zeroed, binary
// or overwritten bytes give when read as text, and what text seldom holds.
bool control_character(uint32_t unit) {
  return unit < 0x20 && unit != '\t' && unit != '\n' && unit != '\r';
}

// Text carved from free space: no control character, and in UTF-16 not
// every unit of the form 0xXX00 with XX printable (ASCII read one byte off).
bool text_looks_written(std::string_view text, TextEncoding encoding) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  if (!is_utf16(encoding)) {
    for (size_t i = 0; i < n; ++i)
      if (control_character(p[i])) return false;
    return true;
  }
  size_t high = encoding == TextEncoding::utf16le ? 1 : 0;
  bool shifted = n >= 4;
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint8_t hi = p[i + high];
    uint8_t lo = p[i + 1 - high];
    if (hi == 0 && control_character(lo)) return false;
    shifted = shifted && lo == 0 && hi >= 0x20 && hi < 0x7f;
  }
  return !shifted;
}

// Text must decode in the database's encoding; a value cut short may end
// inside a character, so its last bytes are let go.
bool values_decode(Context& c, const std::vector<RecordValue>& values, bool strict = false) {
  for (const RecordValue& v : values) {
    if (v.kind == ValueKind::reserved) return false;
    if (v.kind != ValueKind::text) continue;
    std::string_view text = v.bytes;
    // A control character is whole even in a value cut short.
    if (strict && !text_looks_written(text, c.encoding)) return false;
    if (!v.complete) text = text.substr(0, text.size() > 3 ? (text.size() - 3) & ~size_t{1} : 0);
    if (plainly_decodable(text, c.encoding)) continue;
    decode_text(text, c.encoding, c.code_points);
    for (uint32_t cp : c.code_points)
      if (cp & kUndecodable) return false;
  }
  return true;
}

// The engine stores an integer in the fewest bytes that hold it, and 0 and 1
// in no bytes at all; it stores no NaN. Bytes read as a value stored any
// other way were never written as one.
bool stored_as_engine_would(const RecordValue& v) {
  if (!v.complete) return true;
  // Nor a real too small to be normal: what the bytes of other values give.
  if (v.kind == ValueKind::real)
    return v.real == v.real && !(std::fabs(v.real) < 2.2250738585072014e-308 && v.real != 0);
  if (v.kind != ValueKind::integer || v.serial_type < 1 || v.serial_type > 6) return true;
  static constexpr int64_t kSmallerMax[7] = {
      0, 0, 127, 32767, 8388607, 2147483647, 140737488355327};
  int64_t x = v.integer;
  if (x == 0 || x == 1) return false;
  int64_t bound = kSmallerMax[v.serial_type];
  return v.serial_type == 1 || x > bound || x < -bound - 1;
}

bool values_as_engine_stores(const std::vector<RecordValue>& values) {
  for (const RecordValue& v : values)
    if (!stored_as_engine_would(v)) return false;
  return true;
}

// A real of a magnitude rows hold: the bytes of other values read as a
// real give exponents spread evenly over the whole range.
bool real_magnitude_plausible(double x) {
  double a = std::fabs(x);
  return a == 0 || (a >= 1e-30 && a < 1e30);
}

// The coarse script of a UTF-16 unit past the Latin letters, -1 for
// punctuation any script uses: text mixes Latin and one other at most;
// what bytes of other kinds (a varint, a header) give when read as text
// lands anywhere.
int script_class(uint32_t unit) {
  if (unit >= 0x2000 && unit < 0x2070) return -1;  // dashes, quotes, spaces
  if (unit >= 0xff00 && unit < 0xfff0) return 7;   // full-width forms go with CJK
  static constexpr uint32_t kStarts[] = {0x0250, 0x0370, 0x0400, 0x0530, 0x0900, 0x2000,
                                         0x2c00, 0x3000, 0xa000, 0xd800, 0xe000};
  int k = 0;
  for (int i = 0; i < 11; ++i)
    if (unit >= kStarts[i]) k = i;
  return k;
}

// UTF-16 units of printable ASCII, of ASCII shifted one byte (the unit
// 0xXX00, XX printable: text read one byte off its start), and the scripts
// of the units past the Latin letters.
struct Utf16Units {
  size_t ascii = 0;
  size_t shifted = 0;
  int scripts = 0;  // how many coarse scripts
};

Utf16Units count_utf16_units(std::string_view text, TextEncoding encoding) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t high = encoding == TextEncoding::utf16le ? 1 : 0;
  Utf16Units n;
  unsigned seen = 0;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    uint8_t hi = p[i + high];
    uint8_t lo = p[i + 1 - high];
    uint32_t unit = (static_cast<uint32_t>(hi) << 8) | lo;
    n.ascii += hi == 0 && lo >= 0x20 && lo < 0x7f ? 1 : 0;
    n.shifted += lo == 0 && hi >= 0x20 && hi < 0x7f ? 1 : 0;
    int script = unit >= 0x250 ? script_class(unit) : -1;
    if (script >= 0) seen |= 1u << script;
  }
  for (; seen != 0; seen &= seen - 1) ++n.scripts;
  return n;
}

// A run of three UTF-16 ASCII units at either alignment: text read as a blob.
bool holds_utf16_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int run[2] = {0, 0};
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    bool unit = (p[i] == 0 && p[i + 1] >= 0x20 && p[i + 1] < 0x7f) ||
                (p[i + 1] == 0 && p[i] >= 0x20 && p[i] < 0x7f);
    int& r = run[i & 1];
    r = unit ? r + 1 : 0;
    if (r >= 3) return true;
  }
  return false;
}

// An integer of four bytes or more whose every byte is a printable ASCII
// character (in UTF-16, every other byte zero): a piece of text read as a
// number, which rows seldom hold.
bool integer_reads_as_text(const RecordValue& v, TextEncoding encoding) {
  int size = static_cast<int>(serial_type_body_size(v.serial_type));
  if (size < 4) return false;
  bool utf16 = is_utf16(encoding);
  auto x = static_cast<uint64_t>(v.integer);
  int zeros = 0;
  for (int i = 0; i < size; ++i) {
    auto b = static_cast<uint8_t>(x >> (8 * i));
    if (utf16 && b == 0) {
      ++zeros;
      continue;
    }
    if (b < 0x20 || b > 0x7e) return false;
  }
  return !utf16 || (zeros >= 1 && zeros * 2 <= size + 1);
}

// Values of a record whose header was rebuilt, or read where no structure
// shows a record starts: what misaligned bytes give is told apart from what
// rows hold by the magnitude of reals, and, in UTF-16, by text read a byte
// off or as a blob.
bool values_look_written(const Context& c, const std::vector<RecordValue>& values) {
  bool utf16 = is_utf16(c.encoding);
  for (const RecordValue& v : values) {
    if (v.kind == ValueKind::real && v.complete && !real_magnitude_plausible(v.real)) return false;
    if (v.kind == ValueKind::integer && integer_reads_as_text(v, c.encoding)) return false;
    if (!utf16) continue;
    if (v.kind == ValueKind::text) {
      // Latin text with other scripts' units inside: a value read across
      // the bytes of something else.
      Utf16Units n = count_utf16_units(v.bytes, c.encoding);
      if (n.shifted >= 2 || (n.shifted == 1 && n.ascii >= 1)) return false;
      if (n.ascii >= 2 && n.scripts >= 2) return false;
    }
    if (v.kind == ValueKind::blob && holds_utf16_text(v.bytes)) return false;
  }
  return true;
}

// A run of cell offsets (big-endian 16-bit, inside the page, each a cell's
// length past the last, the same way), at either byte alignment: a cell
// pointer array.
bool holds_pointer_array(std::string_view bytes, int usable) {
  constexpr int kRun = 5;
  constexpr int kLongestStep = 1024;
  auto at = [&](size_t i) {
    return (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
  };
  for (size_t align = 0; align < 2; ++align) {
    int up = 0;
    int down = 0;
    for (size_t i = align; i + 4 <= bytes.size(); i += 2) {
      int a = at(i);
      int b = at(i + 2);
      bool inside = a > 0 && b > 0 && a < usable && b < usable && std::abs(a - b) <= kLongestStep;
      up = inside && b > a ? up + 1 : 0;
      down = inside && b < a ? down + 1 : 0;
      if (up + 1 >= kRun || down + 1 >= kRun) return true;
    }
  }
  return false;
}

// Interior cells one after another: a child page number below 65536 (two
// zero bytes first) and the key's varint, three times running.
bool holds_interior_cells(std::string_view bytes) {
  constexpr int kRun = 3;
  for (size_t start = 0; start + 5 * kRun <= bytes.size(); ++start) {
    size_t at = start;
    int cells = 0;
    while (at + 5 <= bytes.size() && bytes[at] == 0 && bytes[at + 1] == 0 &&
           (bytes[at + 2] != 0 || bytes[at + 3] != 0)) {
      at += 4;
      int64_t key = 0;
      if (!read_varint_at(bytes, at, key) || key <= 0) break;
      if (++cells >= kRun) return true;
    }
  }
  return false;
}

// Blobs read from free space whose bytes are a page's own structure (its
// cell pointer array, interior cells a later image wrote over the row):
// values that were never a row's.
bool values_hold_page_structure(const Context& c, const std::vector<RecordValue>& values) {
  int usable = static_cast<int>(c.bytes.size());
  for (const RecordValue& v : values) {
    if (v.kind != ValueKind::blob) continue;
    if (holds_pointer_array(v.bytes, usable) || holds_interior_cells(v.bytes)) return true;
  }
  return false;
}

// A column of integer or numeric affinity stores an integral real that
// fits an integer as an integer, one of real affinity a small one: a real
// read there with no fraction was never written so.
bool reals_as_affinity_stores(const CarveShape& shape, const std::vector<RecordValue>& values) {
  size_t n = std::min(values.size(), shape.affinities.size());
  for (size_t k = 0; k < n; ++k) {
    const RecordValue& v = values[k];
    Affinity a = shape.affinities[k];
    if (v.kind != ValueKind::real || !v.complete || v.real != std::trunc(v.real)) continue;
    bool converts = a == Affinity::integer || a == Affinity::numeric;
    if (converts && v.real >= -9223372036854775808.0 && v.real < 9223372036854775808.0)
      return false;
    // A REAL column keeps an integral real that fits six bytes as an
    // integer on disk, to save space, and reads it back as a real.
    constexpr double kSixBytes = 140737488355328.0;
    if (a == Affinity::real && v.real >= -kSixBytes && v.real < kSixBytes) return false;
  }
  return true;
}

// The reals as the shape's columns store them; when several shapes fit
// (`shape` -1), as one of those with as many columns does.
bool reals_fit_a_shape(const Context& c, bool index, int shape,
                       const std::vector<RecordValue>& values) {
  if (shape >= 0) return reals_as_affinity_stores(c.shapes[static_cast<size_t>(shape)], values);
  bool any = false;
  for (const CarveShape& s : c.shapes) {
    if (s.without_rowid != index || s.columns != static_cast<int>(values.size())) continue;
    if (reals_as_affinity_stores(s, values)) return true;
    any = true;
  }
  return !any;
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
    if (((byte_at(c, q) & 0x80) == 0) != last) return false;
  }
  return true;
}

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
      overflow = be32_at(c, found_end);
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
                  bool allow_cut, Candidate& out, bool live = false) {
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

// A real read from the 8 bytes of a value whose type was lost: integer and
// numeric columns store an integral real that fits an integer as one, and a
// real with no exponent bits (subnormal) is what an integer's bytes give,
// not what rows hold.
bool lost_real_plausible(const RecordValue& v, Affinity affinity) {
  if (v.kind != ValueKind::real) return true;
  double x = v.real;
  if (x != x) return false;
  if (std::fabs(x) < 2.2250738585072014e-308) return false;
  std::vector<RecordValue> one{v};
  CarveShape column;
  column.columns = 1;
  column.affinities.assign(1, affinity);
  return reals_as_affinity_stores(column, one);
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

// Where a record lost at `pos` may end: the region's end, its block's end,
// a freeblock header (stale or not) measuring to one of them, a whole cell.
bool end_plausible(Context& c, int pos, int64_t end, const Region& r);

// A real whose bytes show it was written as one: of a magnitude rows hold
// and with few significant digits. An integer's or a text's bytes read as a
// real seldom are.
bool real_looks_written(double x) {
  double a = std::fabs(x);
  if (!(a >= 1e-9 && a < 1e15)) return false;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.12g", x);
  return std::strtod(digits, nullptr) == x;
}

// Text that reads as written text, not bytes of another type that happen
// to decode: long enough, and mostly printable ASCII.
bool text_looks_typed(std::string_view text, TextEncoding encoding) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  bool utf16 = is_utf16(encoding);
  size_t unit = utf16 ? 2 : 1;
  size_t units = n / unit;
  if (units < 6) return false;
  size_t ascii = 0;
  for (size_t i = 0; i + unit <= n; i += unit) {
    uint8_t lo = utf16 ? p[i + (encoding == TextEncoding::utf16le ? 0 : 1)] : p[i];
    bool high_zero = !utf16 || p[i + (encoding == TextEncoding::utf16le ? 1 : 0)] == 0;
    ascii += high_zero && lo >= 0x20 && lo < 0x7f ? 1 : 0;
  }
  return ascii * 4 >= units * 3;
}

// Whether a value whose serial type was lost shows by its bytes the type
// it was read as. Integers and blobs never do: any bytes read as either.
bool value_shows_type(const RecordValue& v, TextEncoding encoding) {
  if (v.kind == ValueKind::text) return text_looks_typed(v.bytes, encoding);
  if (v.kind == ValueKind::real) return real_looks_written(v.real);
  return false;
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
                      bool key_in_range = false) {
  std::vector<int64_t> first;
  std::vector<int64_t> second;
  // A key of no bytes is 0 or 1, which the page's range would tell apart
  // only by chance.
  for (int64_t l0 = lost == 1 ? total : 1; l0 <= total && !c.readings_split; ++l0) {
    // A lost first value of a column that takes anything is each reading a
    // number's length allows: the one its bytes show, else missing. Longer
    // ones are any bytes at all.
    bool number_length = l0 <= 4 || l0 == 6 || l0 == 8;
    lost_value_types(s.affinities[0], l0, c.encoding, s.without_rowid, lost == 1 && number_length,
                     first);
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
    int low = wide ? byte_at(c, pos + 4) : 0;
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
    for (int64_t end = min_end; end <= max_end && !c.readings_split; ++end) {
      if (!end_plausible(c, pos, end, r)) continue;
      try_lost_lengths(c, g, r, s, lost, wide, low, end - types_end - rest_body, rest);
    }
    if (lost == 1 && c.readings.empty() && !c.readings_split)
      try_lost_overflowing(c, g, r, s, wide, low, types_end, rest_body, rest);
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
    if (k > 5 && (byte_at(c, pos + k - 2) & 0x80) == 0) break;
    if (k > 4 && (byte_at(c, pos + k - 1) & 0x80) != 0) continue;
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
    if (evaluate(c, g, r, false, cand)) take(cand);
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
  if (c.table_forms && full_cell_at(c, pos, 0, false, true, r, true, scratch)) return true;
  if (c.index_forms && full_cell_at(c, pos, 0, true, true, r, true, scratch)) return true;
  return c.index_forms && c.index_interior_page &&
         full_cell_at(c, pos, 4, true, true, r, true, scratch);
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
      while (skip + 4 < r.to && byte_at(c, skip) == 0 && be16_at(c, skip + 2) < 4) ++skip;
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
  c.live_cells = page.carve_live_cells;
  c.encoding = encoding;
  c.max_columns = shapes.empty() ? 32767 : 0;
  for (const CarveShape& s : shapes) {
    c.max_columns = std::max(c.max_columns, s.columns);
    (s.without_rowid ? c.index_shapes : c.rowid_shapes) = true;
  }
  return c;
}

void carve_live_cells(Context& c, int header, int pointers, int count, CarveArea area,
                      std::vector<CarvedRecord>& out) {
  uint8_t type = static_cast<uint8_t>(byte_at(c, header));
  bool index = type == kIndexLeaf || type == kIndexInterior;
  if (type == kTableInterior || (index && !c.index_shapes)) return;
  int usable = static_cast<int>(c.bytes.size());
  Region r{0, usable, area};
  // A damaged pointer array may name one cell thousands of times: it is
  // carved once, its overflow chain gathered once.
  std::vector<bool> named(static_cast<size_t>(usable), false);
  for (int i = 0; i < count; ++i) {
    int cell = be16_at(c, pointers + 2 * i);
    if (cell < pointers + 2 * count || cell >= usable || named[static_cast<size_t>(cell)]) continue;
    named[static_cast<size_t>(cell)] = true;
    r.from = cell;
    int skip = type == kIndexInterior ? 4 : 0;
    // Every cell of a table leaf is a row, whatever the shapes say.
    if (full_cell_at(c, cell, skip, index, index, r, false, c.scratch, true))
      emit(c, c.scratch, area, out);
  }
}

void note_live_keys(Context& c, int pointers, int count) {
  int usable = static_cast<int>(c.bytes.size());
  for (int i = 0; i < count; ++i) {
    int cell = be16_at(c, pointers + 2 * i);
    int64_t key = 0;
    if (cell < pointers + 2 * count || cell >= usable ||
        !first_integer_key(c.bytes, static_cast<size_t>(cell), key))
      continue;
    c.key_low = c.key_count == 0 ? key : std::min(c.key_low, key);
    c.key_high = c.key_count == 0 ? key : std::max(c.key_high, key);
    ++c.key_count;
  }
}

void carve_btree(Context& c, int header, bool freelist, std::vector<CarvedRecord>& out) {
  int usable = static_cast<int>(c.bytes.size());
  uint8_t type = static_cast<uint8_t>(byte_at(c, header));
  if (type != kIndexInterior && type != kTableInterior && type != kIndexLeaf && type != kTableLeaf)
    return;
  bool interior = type == kIndexInterior || type == kTableInterior;
  int pointers = header + (interior ? kInteriorHeaderSize : kLeafHeaderSize);
  if (pointers > usable) return;
  int count = std::min(be16_at(c, header + 3), (usable - pointers) / 2);
  int pointers_end = pointers + 2 * count;
  c.index_interior_page = type == kIndexInterior;
  bool index_page = type == kIndexInterior || type == kIndexLeaf;
  c.table_forms = !index_page && (c.rowid_shapes || c.shapes.empty());
  c.index_forms = index_page && c.index_shapes;
  if (c.live_cells)
    carve_live_cells(c, header, pointers, count,
                     freelist ? CarveArea::freelist : CarveArea::older_version, out);
  if (!c.table_forms && !c.index_forms) return;
  if (type == kIndexLeaf) note_live_keys(c, pointers, count);
  // The freeblock chain ascends; a loop or a block out of bounds ends it.
  int block = be16_at(c, header + 1);
  int floor = pointers_end;
  while (block != 0 && block >= floor && block + 4 <= usable) {
    int size = be16_at(c, block + 2);
    int end = std::min(block + std::max(size, 4), usable);
    scan_region(c, {block, end, freelist ? CarveArea::freelist : CarveArea::freeblock}, true, out);
    floor = end;
    block = be16_at(c, block);
  }
  int content = be16_at(c, header + 5);
  if (content == 0) content = 65536;
  content = std::min(content, usable);
  if (content > pointers_end)
    scan_region(c, {pointers_end, content, freelist ? CarveArea::freelist : CarveArea::gap}, false,
                out);
}

}  // namespace

void carve_page(const CarvePage& page, const std::vector<CarveShape>& shapes, TextEncoding encoding,
                std::vector<CarvedRecord>& out) {
  Context c = make_context(page, shapes, encoding);
  int usable = static_cast<int>(c.bytes.size());
  if (usable < 8) return;
  switch (page.kind) {
    case CarvePage::freelist_trunk: {
      // The trunk's next page, its count and its leaf numbers overwrote the start.
      int64_t leaves = be32_at(c, 4);
      int64_t from = 8 + 4 * std::min<int64_t>(leaves, usable);
      if (from < usable)
        carve_free_bytes(page, static_cast<int>(from), usable, CarveArea::freelist, shapes,
                         encoding, out);
      return;
    }
    case CarvePage::freelist_leaf:
      carve_btree(c, page.is_page_one ? kFileHeaderPrefix : 0, true, out);
      return;
    case CarvePage::btree:
    case CarvePage::unknown:
      carve_btree(c, page.is_page_one ? kFileHeaderPrefix : 0, false, out);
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

bool carve_record_fits(const CarvedRecord& record, const CarveShape& shape) {
  int n = static_cast<int>(record.values.size());
  if (n < 1 || n > shape.columns || (n != shape.columns && !record.live_cell)) return false;
  if (record.has_rowid == shape.without_rowid && record.has_rowid) return false;
  for (int k = 0; k < n; ++k) {
    int64_t type = record.values[static_cast<size_t>(k)].serial_type;
    if (!shape.without_rowid && k == shape.alias_column && type != 0) return false;
    if (k < shape.key_columns && k < static_cast<int>(shape.affinities.size()) &&
        !key_allows(shape.affinities[static_cast<size_t>(k)], type, !record.live_cell))
      return false;
    if (k < static_cast<int>(shape.affinities.size()) &&
        !affinity_allows(shape.affinities[static_cast<size_t>(k)], type))
      return false;
  }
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
  uint32_t next =
      (static_cast<uint32_t>(image[0]) << 24) | (image[1] << 16) | (image[2] << 8) | image[3];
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
