/*
 * Carves records out of every log frame in order and then every database page, in one pass or two.
 * The first pass fills the table of found entries. These are then merged, filtered and grouped,
 * and split into those whose bytes were kept, which go to a schedule, and those whose source must
 * be read again. A second pass, run only if some source is needed, walks the same states but
 * carves just the marked sources, flushing the schedule as it goes. Both share one Pass, where a
 * frame's source id is its number and a page's id is the last frame plus its page number.
 */
#include "analysis/carving/carve_run.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "analysis/carving/carve_candidates.h"
#include "analysis/carving/carve_internal.h"
#include "io/database_file.h"
#include "io/format.h"

namespace walscope::carve_internal {
namespace {

// ---- the sources in order

const FrameIndex& frame_index(const Pass& p) {
  return *p.s.snapshot.index;
}

// Frames up to the end of frame k's transaction (within 1..last) join the
// as-of table; a new generation starts it afresh.
bool advance_as_of(Pass& p, int k, size_t& transaction) {
  const FrameIndex& index = frame_index(p);
  if (k <= p.added_until) return true;
  // The cursor only moves forward, so frames must be asked for in rising order. If a transaction
  // spans frames 5 to 9, the call for 5 adds all five and those for 6 to 9 return early.
  const std::vector<Transaction>& all = index.transactions;
  while (transaction < all.size() && all[transaction].last_frame < k) ++transaction;
  int until = k;
  if (transaction < all.size() && all[transaction].first_frame <= k)
    until = all[transaction].last_frame;
  until = std::min(open_transaction_end(index, k, until), p.s.last_frame);
  for (int f = p.added_until + 1; f <= until; ++f) {
    const FrameInfo& info = frame_info(index, f);
    uint32_t generation = frame_generation(index, f);
    // The flag makes the first frame start a table whatever value the generation field holds by
    // then.
    if (!p.generation_set || generation != p.generation) {
      p.as_of = PageTable();
      p.generation = generation;
      p.generation_set = true;
    }
    page_table_add(p.as_of, info.page, static_cast<uint32_t>(f));
    if (p.as_of.failed) return false;
  }
  p.added_until = until;
  return true;
}

constexpr int kFramesPerRead = 64;

bool carve_frames(Pass& p) {
  int last = p.s.last_frame;
  const LogFile& log = p.s.inputs->log;
  size_t stride = static_cast<size_t>(log.page_size) + kFrameHeaderSize;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[stride * kFramesPerRead]);
  if (!buffer) {
    report_out_of_memory();
    return false;
  }
  size_t transaction = 0;
  for (int first = 1; first <= last && !p.failed; first += kFramesPerRead) {
    int count = std::min(kFramesPerRead, last - first + 1);
    // The first pass reads every batch, the second only batches with a needed frame. The frames of
    // an unread batch are still stepped through below.
    bool any = !p.second;
    for (int k = first; k < first + count && !any; ++k) any = p.needed[static_cast<size_t>(k)] != 0;
    if (any && !read_log_or_zeros(log, buffer.get(), stride * static_cast<size_t>(count),
                                  frame_offset(log, first)))
      return false;
    for (int i = 0; i < count && !p.failed; ++i) {
      int k = first + i;
      // This comes before the skip below, so that the page table and schema move through unneeded
      // frames too and a needed frame is carved against the same state as in the first pass.
      if (!advance_as_of(p, k, transaction) || !ensure_frame_schema(p)) return false;
      if (p.second) flush_schedule(p, static_cast<uint32_t>(k));
      if (p.second && !p.needed[static_cast<size_t>(k)]) continue;
      Source src{k, frame_info(frame_index(p), k).page, static_cast<uint32_t>(k)};
      carve_image(p, src, buffer.get() + stride * static_cast<size_t>(i) + kFrameHeaderSize);
    }
  }
  return !p.failed;
}

// Whether any of the sources first..first+count-1 is wanted by this pass.
bool any_needed(const Pass& p, uint32_t first, uint32_t count) {
  if (!p.second) return true;
  for (uint32_t id = first; id < first + count; ++id)
    if (p.needed[id]) return true;
  return false;
}

bool carve_file(Pass& p) {
  if (p.db_pages == 0) return true;
  auto page_size = static_cast<size_t>(page_bytes(p));
  // The file is read in runs, as the log is: a read per page would cost a
  // system call for each of them.
  std::unique_ptr<uint8_t[]> run(new (std::nothrow) uint8_t[page_size * kFramesPerRead]);
  if (!run) {
    report_out_of_memory();
    return false;
  }
  for (uint32_t first = 1; first <= p.db_pages && !p.failed; first += kFramesPerRead) {
    uint32_t count = std::min<uint32_t>(kFramesPerRead, p.db_pages - first + 1);
    // Page ids follow the frame ids: with 100 frames, page 65 has id 165.
    uint32_t first_id = static_cast<uint32_t>(p.s.last_frame) + first;
    // A run that cannot be read whole is read a page at a time, so that the
    // pages before the one that fails are carved.
    bool whole =
        any_needed(p, first_id, count) &&
        read_database_file(p.s.inputs->db, run.get(), page_size * count,
                           static_cast<int64_t>(first - 1) * static_cast<int64_t>(page_size));
    for (uint32_t i = 0; i < count && !p.failed; ++i) {
      uint32_t page = first + i;
      uint32_t id = first_id + i;
      if (p.second) flush_schedule(p, id);
      if (p.second && !p.needed[id]) continue;
      uint8_t* image = run.get() + page_size * i;
      if (!whole && !read_database_file(p.s.inputs->db, image, page_size,
                                        (int64_t{page} - 1) * static_cast<int64_t>(page_size)))
        return !p.failed;
      carve_image(p, {0, page, id}, image);
    }
  }
  return !p.failed;
}

void reset_sources(Pass& p) {
  // Both passes walk the same states, so both attribute records alike.
  constexpr int64_t kWalksPerInputPage = 8;
  // For 100 frames and 50 pages this gives 8 * 150 + 4096 = 5296. It is set anew for each pass, so
  // the second doesn't start with what the first left over.
  p.walk_budget = kWalksPerInputPage * (int64_t{p.s.last_frame} + p.db_pages) + 4096;
  p.frame_owners = StateOwners();
  p.other_owners = OwnerMap();
  p.as_of = PageTable();
  p.generation_set = false;
  p.added_until = 0;
  p.schema_frame = UINT32_MAX;
  p.owners_page_one.clear();
  p.owners_size = 0;
  p.owners_through = 0;
  p.tails_done = HashSet();
}

bool run_sources(Pass& p) {
  reset_sources(p);
  return read_file_schema(p) && carve_frames(p) && carve_file(p);
}

// The stored records by source, from a count of each (sources are most
// often far fewer than records), then each source's by the best copy's
// place. Against many more sources, a sort: a count would cost more memory.
void order_schedule(Pass& p, size_t sources) {
  auto by_best = [&](uint32_t a, uint32_t b) {
    return p.found.entries[a].best < p.found.entries[b].best;
  };
  // With 1,000,000 sources and 1,000 records, 250,000 exceeds 1,000, so the records are sorted
  // directly.
  if (sources / 4 > p.schedule.size()) {
    auto by_source = [&](uint32_t a, uint32_t b) {
      const Entry& x = p.found.entries[a];
      const Entry& y = p.found.entries[b];
      return x.origin != y.origin ? x.origin < y.origin : x.best < y.best;
    };
    std::sort(p.schedule.begin(), p.schedule.end(), by_source);
    return;
  }
  // After the sums, end[k] is where source k starts; placing the records moves it to where k ends.
  // Origins 2, 0, 2 over three sources give starts 0, 1, 1 and then ends 1, 1, 3. Each origin must
  // be below `sources`.
  std::vector<uint32_t> end(sources + 1, 0);
  for (uint32_t i : p.schedule) ++end[p.found.entries[i].origin + 1];
  for (size_t k = 1; k <= sources; ++k) end[k] += end[k - 1];
  std::vector<uint32_t> sorted(p.schedule.size());
  for (uint32_t i : p.schedule) sorted[end[p.found.entries[i].origin]++] = i;
  p.schedule.swap(sorted);
  for (size_t k = 0, from = 0; k < sources; from = end[k++]) {
    auto first = p.schedule.begin() + static_cast<std::ptrdiff_t>(from);
    auto last = p.schedule.begin() + static_cast<std::ptrdiff_t>(end[k]);
    if (!std::is_sorted(first, last, by_best)) std::sort(first, last, by_best);
  }
}

}  // namespace
}  // namespace walscope::carve_internal

namespace walscope {
using namespace carve_internal;

// A negative `only` selects every table. Returns false if memory, the record store, the place log
// or a pass fails.
bool carve_run(CarveSession& s, int only, const CarveSink& sink) {
  auto p = std::make_unique<Pass>(s);
  p->only = only;
  p->sink = &sink;
  p->encoding = s.snapshot.encoding;
  int page_size = s.snapshot.page_size;
  p->usable = s.snapshot.usable_size > 0 ? s.snapshot.usable_size : page_size;
  p->db_pages = database_pages(s);
  p->max_page = std::max<uint32_t>(p->db_pages, s.snapshot.db_pages);
  const FrameIndex& index = *s.snapshot.index;
  for (int k = 1; k <= s.last_frame && !p->log_pages.failed; ++k) {
    p->max_page = std::max(p->max_page, frame_info(index, k).page);
    page_table_add(p->log_pages, frame_info(index, k).page, static_cast<uint32_t>(k));
  }
  if (p->log_pages.failed) return false;
  p->chain_page.reset(new (std::nothrow) uint8_t[static_cast<size_t>(std::max(page_size, 1))]);
  if (!p->chain_page) {
    report_out_of_memory();
    return false;
  }
  if (!add_live_rows(*p) || !note_key_bounds(*p) || !refresh_single(*p) || !run_sources(*p))
    return false;
  if (p->live_rows.failed || p->live_bodies.failed) return false;
  // Kept aside because a second pass empties the working map before it walks the sources again.
  p->all_other_owners = p->other_owners;
  merge_partial_records(p->found);
  merge_cut_records(p->found, p->store);
  drop_cut_live_copies(*p);
  drop_contradicted_chains(*p);
  // Grouping files each place under the root of its entry's merges, so it has to follow them: an
  // entry merged later would leave its places under the old number.
  if (p->store.failed || !group_places(p->found)) return false;
  // Ids start at 1, hence the extra slot.
  p->needed.assign(static_cast<size_t>(s.last_frame) + p->db_pages + 1, 0);
  bool second_pass = false;
  for (uint32_t i = 0; i < p->found.entries.size(); ++i) {
    const Entry& e = p->found.entries[i];
    if (e.merged_into != kNone || e.best == kNone || e.dropped ||
        (only >= 0 && table_proper(*p, e.table) != only))
      continue;
    // An entry with stored bytes needs no second look at its source; one without marks its source
    // for the second pass.
    if (e.stored) {
      p->schedule.push_back(i);
    } else {
      p->needed[e.origin] = 1;
      second_pass = true;
    }
  }
  order_schedule(*p, p->needed.size());
  p->second = true;
  if (second_pass && !run_sources(*p)) return false;
  // Flushes what is still scheduled: all of it when no second pass ran, or the part past the point
  // where reading the file stopped.
  flush_schedule(*p, UINT32_MAX);
  return !p->failed && !p->live_rows.failed && !p->live_bodies.failed;
}

}  // namespace walscope
