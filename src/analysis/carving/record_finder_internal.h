// The record finder's parts, shared by its files: how a guessed record
// start is checked and what it is checked against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/carving/record_finder.h"
#include "decode/page/page_view.h"
#include "decode/record/values.h"

namespace walscope::finder_internal {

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
  int guessed_types = 0;  // leading serial types the rebuilt header guessed
  int guessed_by = -1;    // the shape they were guessed by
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
  PageView view;           // the same bytes, for the page reader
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
  // While leading serial types are guessed by one shape's columns: that
  // shape and how many; only shapes that would guess them alike fit.
  const CarveShape* guessing = nullptr;
  int guessed = 0;
  bool lost_any_bytes = false;  // a lost value past a number's lengths may be text or a blob
  std::vector<int64_t> types;
  std::vector<RecordValue> values;
  std::vector<uint32_t> code_points;
  std::vector<Candidate> candidates;
  Candidate scratch;
  std::vector<Reading> readings;
  bool readings_split = false;  // readings that give the values different lengths
};

// record_header.cpp
void append_varint(std::string& out, uint64_t v);
bool valid_serial_type(int64_t t);
int freeblock_size_at(const Context& c, int pos);
int64_t read_types_count(Context& c, int64_t pos, int64_t limit, int count);
bool evaluate(Context& c, const Guess& g, const Region& r, bool allow_cut, Candidate& out);
bool evaluate_stored_header(Context& c, Guess& g, const Region& r, bool allow_cut, Candidate& out);
bool full_cell_at(Context& c, int pos, int skip, bool index, bool need_shape, const Region& r,
                  bool allow_cut, Candidate& out, bool live = false);

bool guess_holds(const CarveShape& by, int guessed, const CarveShape& shape);

// record_values.cpp
bool affinity_allows(Affinity affinity, int64_t serial_type);
bool key_allows(Affinity affinity, int64_t serial_type, bool strict);
bool values_decode(Context& c, const std::vector<RecordValue>& values, bool strict = false);
bool values_as_engine_stores(const std::vector<RecordValue>& values);
bool values_look_written(const Context& c, const std::vector<RecordValue>& values);
bool values_hold_page_structure(const Context& c, const std::vector<RecordValue>& values);
bool reals_fit_a_shape(const Context& c, bool index, int shape,
                       const std::vector<RecordValue>& values);
bool lost_real_plausible(const RecordValue& v, Affinity affinity);
bool value_shows_type(const RecordValue& v, TextEncoding encoding);

// record_lost.cpp
bool resolve_readings(Context& c, int lost, Candidate& out);
void try_lost_lengths(Context& c, const Guess& g, const Region& r, const CarveShape& s, int lost,
                      int wide, int low, int64_t total, const std::vector<int64_t>& rest,
                      bool key_in_range = false);
void try_lost_overflowing(Context& c, const Guess& g, const Region& r, const CarveShape& s,
                          int wide, int low, int64_t types_end, int64_t rest_body,
                          const std::vector<int64_t>& rest);

// record_best.cpp
bool end_plausible(Context& c, int pos, int64_t end, const Region& r);
const Candidate* best_at(Context& c, int pos, const Region& r, bool anchored, bool header_at_start);

}  // namespace walscope::finder_internal
