// Bytes of a page that a cell of another copy of it holds. Free space
// whose bytes are a cell met in an earlier copy, whole or but for the
// freeblock header it got when freed, is that cell's: a record read across
// them ends where they begin. Whichever was written first, bytes that are
// exactly the cell's were not overwritten by the record since, so the
// record's own bytes stop there.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>

#include "analysis/carving/carve_internal.h"
#include "decode/page/cell.h"
#include "decode/page/page_table.h"
#include "decode/page/page_view.h"
#include "decode/tree/tree_page.h"
#include "io/block_reader.h"
#include "io/format.h"

namespace walscope::carve_internal {
namespace {

// Cells kept at most (16 bytes each), and keys of pages' last copies (8
// bytes each): past these, later copies' cells are not noted and their free
// space is read as before, so memory stays bounded on any log.
constexpr uint64_t kMaxCellClaims = uint64_t{1} << 18;
constexpr uint64_t kMaxCellKeys = uint64_t{1} << 18;
// Earlier copies read at most for one record: a page rewritten over and
// over may have thousands of cells across its copies.
constexpr int kMaxClaimReads = 32;

// The first four bytes of a cell: what a freeblock header takes when it is freed.
constexpr int kFreedHead = 4;

uint32_t head_of(const uint8_t* image, int at) {
  return load_be32(image + at);
}

// Where the cell at `at` ends on the page (its overflow page number
// included), or -1 when it does not lie whole on the page or holds nothing
// a record could run across.
int64_t cell_end(const PageView& view, const BtreeHeader& h, int usable, int64_t at) {
  CellLayout cell;
  if (!read_cell(view, h, at, usable, cell)) return -1;
  if (cell.has_payload && cell.payload_size <= 0) return -1;
  return cell_local_end(cell);
}

}  // namespace

void note_cells(Pass& p, const Source& src, const uint8_t* image) {
  // The second pass reads what the first noted: claims by source order.
  // Only a page the log holds again later has a copy its cells may claim.
  if (p.second || src.frame == 0 || src.page == 1) return;
  const PageEntry* later = page_table_find(p.log_pages, src.page);
  if (!later) return;
  if (static_cast<int>(later->last_frame) <= src.frame) {
    // The page's last copy: no later one is noted against its keys.
    auto at = p.page_cells.find(src.page);
    if (at != p.page_cells.end()) {
      p.cell_keys -= at->second.last.size();
      std::vector<uint64_t>().swap(at->second.last);
    }
    return;
  }
  if (p.cell_claims >= kMaxCellClaims || p.cell_keys >= kMaxCellKeys) return;
  PageView view;
  view.image = borrowed_block(const_cast<uint8_t*>(image), p.usable);
  BtreeHeader h;
  if (!read_btree_header(view, src.page, p.usable, h)) return;
  view.type = h.type;
  int count = h.cells;
  PageCells& cells = p.page_cells[src.page];
  // Most cells of a copy are its page's previous copy's: those are kept
  // once. A cell's key is its place and a hash of its bytes; a cell met
  // again in an older copy is kept twice, which costs a claim, never a
  // wrong one.
  std::vector<uint64_t>& keys = p.copy_keys;
  keys.clear();
  if (cells.claims.empty()) cells.claims.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto at = static_cast<int>(cell_offset(view, h, i));
    if (at + kFreedHead >= p.usable) continue;
    auto end = static_cast<int>(cell_end(view, h, p.usable, at));
    if (end <= at + kFreedHead) continue;
    std::string_view cell(reinterpret_cast<const char*>(image) + at, static_cast<size_t>(end - at));
    uint64_t key = mix(std::hash<std::string_view>()(cell),
                       (static_cast<uint64_t>(at) << 32) | static_cast<uint32_t>(end));
    keys.push_back(key);
    if (std::binary_search(cells.last.begin(), cells.last.end(), key)) continue;
    cells.claims.push_back({at, end, src.frame, head_of(image, at)});
    ++p.cell_claims;
  }
  std::sort(keys.begin(), keys.end());
  p.cell_keys += keys.size();
  p.cell_keys -= cells.last.size();
  cells.last.swap(keys);
}

namespace {

// Whether the bytes [from, to) of `image` are those of frame `frame`'s
// image there (read into the pass's claim page, kept for the next check).
bool same_bytes_as_frame(Pass& p, int frame, const uint8_t* image, int from, int to) {
  if (!p.claim_page) {
    p.claim_page.reset(new (std::nothrow) uint8_t[static_cast<size_t>(page_bytes(p))]);
    if (!p.claim_page) return false;  // the check is left off, as for a cell not noted
    p.claim_frame = 0;
  }
  if (p.claim_frame != frame) {
    p.claim_frame = 0;
    if (!read_frame_image_into(p.s.inputs->log, frame, p.claim_page.get())) return false;
    p.claim_frame = frame;
  }
  return memcmp(image + from, p.claim_page.get() + from, static_cast<size_t>(to - from)) == 0;
}

}  // namespace

bool claims_allow(Pass& p, const Source& src, const uint8_t* image, CarvedRecord& r) {
  bool free_space =
      r.area == CarveArea::freeblock || r.area == CarveArea::gap || r.area == CarveArea::freelist;
  // Claims hold between the log's copies of a page (the database file's
  // copy, older than all of them most often, is read as it is).
  if (!image || r.live_cell || !free_space || src.frame == 0) return true;
  auto at = p.page_cells.find(src.page);
  if (at == p.page_cells.end()) return true;
  const std::vector<CellClaim>& claims = at->second.claims;
  int from = r.offset;
  int to = std::min(r.end, p.usable);
  int claimed = to;
  int reads = 0;
  for (const CellClaim& c : claims) {
    if (c.frame >= src.frame) break;  // noted in frame order
    // A record read where a cell started, whose first bytes were lost,
    // shorter than the cell by more than the engine leaves as fragments:
    // that cell's bytes read to where a later cell cut its block short.
    if (c.start == from) {
      if (r.prefix_lost && r.complete && c.end - to >= kFreedHead) return false;
      continue;
    }
    if (c.start >= claimed || c.end <= from) continue;
    // A freed cell's head is its freeblock header, which a record ending
    // inside it may have overwritten since.
    bool whole = head_of(image, c.start) == c.head;
    if (!whole && to <= c.start + kFreedHead) continue;
    if (++reads > kMaxClaimReads) break;
    if (!same_bytes_as_frame(p, c.frame, image, c.start + kFreedHead, c.end)) continue;
    claimed = std::max(from, c.start);
  }
  return claimed == to || carve_cut_record(r, claimed);
}

}  // namespace walscope::carve_internal
