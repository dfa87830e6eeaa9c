// Carving: table rows whose bytes survive in a page after they stopped being
// live: intact cells of an older image or a freelist page, and records in
// free space (freeblocks, the gap), often with their first bytes overwritten.
// Pure functions over page bytes; the caller supplies the candidate tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decode/record/row_value.h"
#include "io/database_header.h"

namespace walscope {

// One table the records may belong to.
struct CarveShape {
  int columns = 0;                   // stored in the record (virtual generated excluded)
  std::vector<Affinity> affinities;  // per stored column, in record order
  int alias_column = -1;             // the rowid alias, stored as null
  bool without_rowid = false;        // records are index b-tree entries, key columns first
  // WITHOUT ROWID: the leading values that are the primary key, which
  // never holds NULL (nor, in a column of integer affinity, text or a blob
  // in a record found in free space).
  int key_columns = 0;
};

enum class CarveArea : uint8_t { older_version, freeblock, gap, freelist, overflow_tail };

struct CarvePage {
  enum Kind : uint8_t { btree, freelist_trunk, freelist_leaf, unknown };
  const uint8_t* image = nullptr;  // page_size bytes
  int page_size = 0;
  int usable_size = 0;            // page size less the reserved bytes
  bool is_page_one = false;       // b-tree header at offset 100
  Kind kind = unknown;            // unknown: carved as a b-tree page when its header reads as one
  bool carve_live_cells = false;  // older images and freelist leaf pages: their cells count
  // The integer first keys an index leaf's place in its tree allows (its
  // parents' separators): the keys it held lie between keys_after and
  // keys_before; an end is open on the tree's first or last leaf.
  bool key_bounded = false;
  bool keys_after_open = true;
  bool keys_before_open = true;
  int64_t keys_after = 0;
  int64_t keys_before = 0;
};

struct CarvedRecord {
  CarveArea area = CarveArea::freeblock;
  int offset = 0;  // where the cell starts in the page (its first overwritten byte when lost)
  int shape = -1;  // index into the shapes, -1 when more than one fits (or none was given)
  bool has_rowid = false;  // false: a WITHOUT ROWID record, or the rowid was overwritten
  int64_t rowid = 0;
  std::vector<RowValue> values;  // in record order
  bool complete = false;         // every value found intact
  bool rebuilt = false;          // header bytes rebuilt from the shape
  bool live_cell = false;        // a cell the page's pointers name
  int64_t payload_size = -1;     // the record's size as its header gives it
  uint32_t overflow_page = 0;    // the next overflow page to read; 0 when none
  std::string record_bytes;      // the record as found so far, its header rebuilt where lost
  // A value whose serial type was lost and that its bytes do not tell: its
  // record index (-1: none), where the placeholder type standing for it lies
  // in record_bytes (a null for no bytes, else a blob of its bytes), and the
  // types it may have had.
  int missing_value = -1;
  int missing_type_offset = -1;
  std::vector<int64_t> missing_types;
  int end = 0;               // past the cell's bytes in the page, its overflow page number included
  bool prefix_lost = false;  // its first bytes overwritten (by a freeblock header)
  // Leading serial types a rebuilt header guessed (the alias's null, lost
  // values' types), and the shape whose columns they were guessed by.
  int guessed_types = 0;
  int guessed_by = -1;
};

// Every record found on the page, its text in `encoding`.
// Appends to `out`; damaged pages never read outside page_size bytes.
void carve_page(const CarvePage& page, const std::vector<CarveShape>& shapes, TextEncoding encoding,
                std::vector<CarvedRecord>& out);

// The integer an index cell's record at `at` (its payload-size varint)
// starts with, when its first value is one stored in `bytes`: the key the
// cell sorts by.
bool first_integer_key(std::string_view bytes, size_t at, int64_t& key);

// Whether the record's values fit the shape: as many as its columns (fewer
// for a live cell, written before columns were added), the alias null, each
// serial type one the column's affinity leaves.
bool carve_record_fits(const CarvedRecord& record, const CarveShape& shape);

// Whether the serial types a rebuilt header guessed (by `shapes[guessed_by]`)
// would have been guessed so for `shape` too; a header read as stored holds
// for any shape.
bool carve_guess_holds(const CarvedRecord& record, const std::vector<CarveShape>& shapes,
                       const CarveShape& shape);

// The record cut where byte `offset` of the page is another's (a cell, a
// header): the values before it kept, the one across it cut short, none
// after; not complete. False when no value is left before it.
bool carve_cut_record(CarvedRecord& record, int offset);

// Free bytes [from, to) of the page with no structure known around them
// (a trunk page's tail, the unused end of an overflow chain's last page).
void carve_free_bytes(const CarvePage& page, int from, int to, CarveArea area,
                      const std::vector<CarveShape>& shapes, TextEncoding encoding,
                      std::vector<CarvedRecord>& out);

// The record's next overflow page (`record.overflow_page`, fetched by the
// caller): its content is appended when lengths agree (the page that must be
// the last names no next page, the others name one). Once the payload is
// whole the values are decoded again and `complete` set. False when the
// page cannot continue the record, which is then left as it was.
// `tail_start` gets where the unused end of the last page begins, else -1.
bool carve_overflow_step(CarvedRecord& record, const uint8_t* image, int usable_size,
                         TextEncoding encoding, int& tail_start);

}  // namespace walscope
