// What a record's values must be to be believed: the types its columns'
// affinities leave, and values stored as the engine stores them.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "analysis/carving/record_finder_internal.h"
#include "decode/page/cell.h"
#include "decode/page/record.h"
#include "decode/record/values.h"

namespace walscope::finder_internal {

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

namespace {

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

}  // namespace

// Text must decode in the database's encoding; a value cut short may end
// inside a character, so its last bytes are let go.
bool values_decode(Context& c, const std::vector<RecordValue>& values, bool strict) {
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

namespace {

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

}  // namespace

bool values_as_engine_stores(const std::vector<RecordValue>& values) {
  for (const RecordValue& v : values)
    if (!stored_as_engine_would(v)) return false;
  return true;
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// Whether a value whose serial type was lost shows by its bytes the type
// it was read as. Integers and blobs never do: any bytes read as either.
bool value_shows_type(const RecordValue& v, TextEncoding encoding) {
  if (v.kind == ValueKind::text) return text_looks_typed(v.bytes, encoding);
  if (v.kind == ValueKind::real) return real_looks_written(v.real);
  return false;
}

}  // namespace walscope::finder_internal

namespace walscope {
using namespace finder_internal;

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

}  // namespace walscope
