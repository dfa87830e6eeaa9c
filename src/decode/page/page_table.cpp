/*
 * Two hash tables keyed by page number: PageTable keeps a frame count and the last frame for each
 * page, and PageSet remembers which pages were added since its last clear. Both use linear probing
 * over a power-of-two number of slots and never delete single entries, so a search can end at the
 * first free slot. Running out of memory sets `failed`, after which adds do nothing, so callers
 * may add many pages and test the flag once.
 */
#include "decode/page/page_table.h"

#include <new>

#include "io/block_reader.h"

namespace walscope {
namespace {

// Capacities must stay powers of two, since slot_of and the probes wrap with capacity - 1 as a
// mask. Doubling keeps that.
constexpr uint64_t kFirstCapacity = 64;

// The multiplication wraps in 64 bits and the slot is taken from bit 32 upward. Page 1 among 64
// slots lands in slot 57.
uint64_t slot_of(uint32_t page, uint64_t capacity) {
  return (uint64_t{page} * 0x9e3779b97f4a7c15ull >> 32) & (capacity - 1);
}

// Grows before three quarters of the slots are used, so probes stay short.
bool needs_room(int64_t used, uint64_t capacity) {
  // With 64 slots the 48th page still fits (48 * 4 = 192) and the 49th makes the table grow. A
  // capacity of 0 always asks for room, which is how the first slots get allocated.
  return static_cast<uint64_t>(used + 1) * 4 > capacity * 3;
}

template <typename Slot>
std::unique_ptr<Slot[]> new_slots(uint64_t capacity, bool& failed) {
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[capacity]);
  if (!slots) {
    report_out_of_memory();
    failed = true;
  }
  return slots;
}

// Returns the page's own slot or the free one where it belongs. The loop has no other end, so a
// free slot must exist, which needs_room sees to; `capacity` must not be 0.
PageEntry* probe(PageEntry* slots, uint64_t capacity, uint32_t page) {
  for (uint64_t i = slot_of(page, capacity);; i = (i + 1) & (capacity - 1)) {
    if (slots[i].count == 0 || slots[i].page == page) return &slots[i];
  }
}

bool grow(PageTable& table) {
  uint64_t capacity = table.capacity ? table.capacity * 2 : kFirstCapacity;
  auto slots = new_slots<PageEntry>(capacity, table.failed);
  if (!slots) return false;
  // Entries are placed again one by one because slot_of depends on the capacity. The old slots are
  // replaced only afterwards, so a failed allocation leaves the contents readable.
  for (uint64_t i = 0; i < table.capacity; ++i) {
    if (table.slots[i].count != 0)
      *probe(slots.get(), capacity, table.slots[i].page) = table.slots[i];
  }
  table.slots = std::move(slots);
  table.capacity = capacity;
  return true;
}

// Here a slot left from another round counts as free, even if it holds the same page.
PageSet::Slot* probe(PageSet::Slot* slots, uint64_t capacity, uint32_t page, uint32_t round) {
  for (uint64_t i = slot_of(page, capacity);; i = (i + 1) & (capacity - 1)) {
    if (slots[i].round != round || slots[i].page == page) return &slots[i];
  }
}

bool grow(PageSet& set) {
  uint64_t capacity = set.capacity ? set.capacity * 2 : kFirstCapacity;
  auto slots = new_slots<PageSet::Slot>(capacity, set.failed);
  if (!slots) return false;
  for (uint64_t i = 0; i < set.capacity; ++i) {
    const PageSet::Slot& old = set.slots[i];
    // Entries of earlier rounds are dropped rather than moved, so only the pages now in the set
    // take up room.
    if (old.round == set.round) *probe(slots.get(), capacity, old.page, set.round) = old;
  }
  set.slots = std::move(slots);
  set.capacity = capacity;
  return true;
}

}  // namespace

// The last call for a page decides last_frame, whatever its number, so callers add frames in
// ascending order.
void page_table_add(PageTable& table, uint32_t page, uint32_t frame) {
  if (table.failed) return;
  if (needs_room(table.used, table.capacity) && !grow(table)) return;
  PageEntry* entry = probe(table.slots.get(), table.capacity, page);
  if (entry->count == 0) {
    entry->page = page;
    ++table.used;
  }
  ++entry->count;
  entry->last_frame = frame;
}

// A table that never had an add has no slots to probe, hence the early return.
const PageEntry* page_table_find(const PageTable& table, uint32_t page) {
  if (table.capacity == 0) return nullptr;
  const PageEntry* entry = probe(table.slots.get(), table.capacity, page);
  return entry->count != 0 ? entry : nullptr;
}

// True only when the page is new since the last clear. False means either already present or out
// of memory; `failed` tells which.
bool page_set_add(PageSet& set, uint32_t page) {
  if (set.failed) return false;
  if (needs_room(set.used, set.capacity) && !grow(set)) return false;
  PageSet::Slot* slot = probe(set.slots.get(), set.capacity, page, set.round);
  if (slot->round == set.round) return false;
  *slot = {page, set.round};
  ++set.used;
  return true;
}

// Keeps the slots and moves on to a new round, which makes all entries stale at once without
// touching them.
void page_set_clear(PageSet& set) {
  set.used = 0;
  // Rounds wrap after four billion clears; then the slots are really wiped.
  if (++set.round == 0) {
    for (uint64_t i = 0; i < set.capacity; ++i) set.slots[i] = {};
    // Round 0 is skipped so that wiped slots do not look like members of the current round.
    set.round = 1;
  }
}

}  // namespace walscope
