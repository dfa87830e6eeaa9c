// The carving run's parts, shared by its files: where an image came from,
// each page's owners, and the state of a pass over every source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/carving/carve_candidates.h"
#include "analysis/carving/carve_run.h"
#include "decode/page/page_table.h"
#include "decode/record/values.h"

namespace walscope::carve_internal {

// The candidate store's types are the run's working vocabulary.
using namespace candidates;

// Where an image was read from: a frame of the log, or the database file.
struct Source {
  int frame = 0;  // 0: the database file
  uint32_t page = 0;
  uint32_t id = 0;  // frames 1..N, then N + page for the database file
};

// The shapes handed to the engine and the table (or index, -2) each stands for.
struct ShapeSet {
  std::vector<CarveShape> shapes;
  std::vector<int> tables;
  bool any_without_rowid = false;
};

// Where a leaf's integer first keys lie, from its parents' separators.
struct KeyBounds {
  bool after_open = true;
  bool before_open = true;
  int64_t after = 0;
  int64_t before = 0;
};

// A page's owner in one state: a table, kOtherTree (an index or the
// schema table) or kNoTable, and its role.
constexpr int kNoTable = -1;
constexpr int kOtherTree = -2;
struct PageOwner {
  int32_t table = kNoTable;
  PageRole role = PageRole::none;
};
struct StateOwners {
  std::vector<PageOwner> pages;  // by page number
  bool known = false;
};

using OwnerMap = std::unordered_map<uint32_t, std::vector<int>>;

// A cell of a frame's copy of a page: where it lay, the frame, and its
// first four bytes (the rest are read again from the frame when needed).
struct CellClaim {
  int start = 0;
  int end = 0;
  int frame = 0;
  uint32_t head = 0;
};

// A page's cells met so far, and the keys of its previous copy's, in
// pointer order.
struct PageCells {
  std::vector<CellClaim> claims;
  std::vector<uint64_t> last;  // the keys of the last copy's cells, sorted
};

struct Pass {
  CarveSession& s;
  int only = -1;
  bool second = false;  // the printing pass
  const CarveSink* sink = nullptr;
  bool failed = false;
  TextEncoding encoding = TextEncoding::utf8;
  int usable = 0;
  // Live rows of the snapshot, by hash: a pass over every table's rows once
  // (8 bytes a row, in a file past a bound), rather than a b-tree lookup for
  // each carved record, which would read pages again for each of the many
  // copies of a row that older images hold.
  LiveSet live_rows;    // table, rowid and values
  LiveSet live_bodies;  // table and values: for records whose rowid was overwritten
  EntryTable found;
  RecordStore store;
  std::vector<uint32_t> schedule;  // stored entries, in the order of their best copies
  size_t scheduled = 0;            // the next one to print
  std::vector<uint8_t> needed;     // per source id: holds a best copy (second pass)
  // The log as of the frame being carved: each page's last frame of its
  // generation up to the end of the frame's transaction.
  PageTable as_of;
  uint32_t generation = 0;
  bool generation_set = false;
  int added_until = 0;
  uint32_t schema_frame = UINT32_MAX;  // page 1's frame the as-of schema was read from
  std::string owners_page_one;         // page 1 as it bore on the owners last walked
  uint32_t owners_size = 0;            // the database size then
  uint32_t owners_through = 0;         // the last frame the owners are placed for
  std::vector<int> schema_tables;      // the tables of a schema read as of a frame
  // Every table met so far, in the snapshot, the database file or the
  // schema as of a frame: a page no owner decides may hold any of them.
  ShapeSet all;
  std::vector<ShapeSet> single;  // per table: its shape alone
  HashSet tails_done;            // overflow tails carved already: copy and page
  // Records whose chain was followed, by their local part (table, rowid and
  // the bytes in the page): the best rank of a whole copy, and each entry's
  // local part. A freed record's overflow pages are reused, so a later image
  // of the same cell may read another record's bytes as its continuation.
  std::unordered_map<uint64_t, uint64_t> chained_best;
  std::unordered_map<uint32_t, uint64_t> chained_entry;
  // Pages of dropped tables' trees in the schemas read as of a frame or of
  // the database file: the table last seen owning each.
  std::unordered_map<uint32_t, int> dropped_owner;
  bool page_owned = false;  // the page being carved is a table's in the copy's own state
  // Each page's owner in the state a copy was written in: the log as of the
  // frame being carved, and the database file alone. Walks cost a pass over
  // the trees, so they stop once they have read as many pages as the inputs
  // hold several times over; copies then take the snapshot's owners.
  StateOwners frame_owners;
  StateOwners file_owners;  // kept by the second pass: the file is the same
  int64_t walk_budget = 0;
  // Tables other than the snapshot's owner whose trees held a page in a
  // state walked: the free space of the page may hold their rows.
  // Rebuilt as each pass walks the states, so that both passes attribute
  // alike; the first pass's whole map is kept for printing.
  OwnerMap other_owners;
  OwnerMap all_other_owners;
  // The key bounds of WITHOUT ROWID leaves in the snapshot, by page.
  std::unordered_map<uint32_t, KeyBounds> key_bounds;
  // The cells of the log's copies carved so far, by page, and each page's
  // last frame.
  std::unordered_map<uint32_t, PageCells> page_cells;
  PageTable log_pages;
  uint64_t cell_claims = 0;
  uint64_t cell_keys = 0;                 // the keys the pages' last copies keep
  std::vector<uint64_t> copy_keys;        // the copy being noted
  std::unique_ptr<uint8_t[]> claim_page;  // a frame's image a claim was checked against
  int claim_frame = 0;                    // its frame, 0: none
  std::vector<CarvedRecord> records;
  std::vector<RecordValue> views;
  std::vector<Place> place_list;  // the places of the record being printed
  CarveFinding finding;           // the record being printed: its vectors kept between records
  std::vector<int> held;          // the tables that held the page of the record being taken
  std::unique_ptr<uint8_t[]> chain_page;
  uint32_t db_pages = 0;
  uint32_t max_page = 0;
  explicit Pass(CarveSession& session) : s(session) {}
};

// carve_session.cpp
bool carvable_table(const SchemaEntry& e);
int table_by_name(const std::vector<CarveTable>& tables, const std::string& name);
bool merge_tables(CarveSession& s, const DatabaseSchema& schema, std::vector<int>& present);
ShapeSet shape_set(const CarveSession& s, const std::vector<int>& tables, bool with_indexes);

// carve_live.cpp
bool add_live_rows(Pass& p);
bool is_live_any_type(Pass& p, const CarvedRecord& r, int table);
void clear_live_cells(Pass& p, uint8_t* image, int table, uint32_t page);
void drop_cut_live_copies(Pass& p);

// carve_owners.cpp
std::vector<int> page_tables(const Pass& p, const OwnerMap& others, uint32_t page);
// The same into `tables`, whose storage is kept.
void page_tables(const Pass& p, const OwnerMap& others, uint32_t page, std::vector<int>& tables);
bool owner_in_doubt(const Pass& p, const OwnerMap& others, uint32_t page, const CarvedRecord& r,
                    int table);
int dropped_owner_of(const Pass& p, uint32_t page, const CarvedRecord& r, bool index_page,
                     int decided);
bool reused_from_dropped(const Pass& p, uint32_t page, int table);
// A record several forms of one table fit (a column dropped since), on a
// page that table owned in the copy's own state: the table's, in the form
// whose columns hold its values as their own types most often, the latest
// form on a tie. -1 when the shapes it fits are not all of one table.
int form_of_owner(const Pass& p, const ShapeSet& set, const CarvedRecord& r);
bool note_key_bounds(Pass& p);
bool owner_matches(const Pass& p, uint32_t owner, uint8_t type, int& table);
bool copy_owner(Pass& p, const Source& src, uint8_t type, CarvePage& cp, int& table, bool& owned,
                bool& by_state);
uint32_t database_pages(const CarveSession& s);
bool refresh_single(Pass& p, bool changed = false);
bool ensure_frame_schema(Pass& p);
bool read_file_schema(Pass& p);

// carve_claims.cpp
// Notes the cells of a b-tree page image (first pass).
void note_cells(Pass& p, const Source& src, const uint8_t* image);
// Whether a record of free space in `image` stands against the cells of the
// copies before it: cut where one's bytes begin; false when none of it is left.
bool claims_allow(Pass& p, const Source& src, const uint8_t* image, CarvedRecord& r);

// carve_image.cpp
bool btree_type(uint8_t type);
bool btree_role(PageRole role);
bool snapshot_copy(const Pass& p, uint32_t page, int frame);
bool database_usable(const Pass& p);
int page_bytes(const Pass& p);
// The table an earlier shape stands for, or the table itself.
int table_proper(const Pass& p, int table);
void flush_schedule(Pass& p, uint32_t upto);
void drop_contradicted_chains(Pass& p);
void carve_image(Pass& p, const Source& src, uint8_t* image);

}  // namespace walscope::carve_internal
