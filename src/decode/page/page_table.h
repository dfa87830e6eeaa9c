// Small hash tables keyed by database page number, sized by the pages seen.
#pragma once

#include <cstdint>
#include <memory>

namespace walscope {

// For each page: the last frame that carries it and how many frames do.
struct PageEntry {
  uint32_t page = 0;
  uint32_t last_frame = 0;
  uint32_t count = 0;  // 0: the slot is empty
};

struct PageTable {
  std::unique_ptr<PageEntry[]> slots;
  uint64_t capacity = 0;  // a power of two, or 0
  int64_t used = 0;
  bool failed = false;  // memory could not be had (already reported)
};

// Counts one more frame carrying `page`, the latest being `frame`.
void page_table_add(PageTable& table, uint32_t page, uint32_t frame);
// The entry for `page`, or nullptr.
const PageEntry* page_table_find(const PageTable& table, uint32_t page);

// A set of pages that empties in constant time: slots from an earlier round
// count as empty.
struct PageSet {
  struct Slot {
    uint32_t page = 0;
    uint32_t round = 0;  // 0: never used
  };
  std::unique_ptr<Slot[]> slots;
  uint64_t capacity = 0;
  int64_t used = 0;  // pages in the current round
  uint32_t round = 1;
  bool failed = false;
};

// Adds `page`; true if it was not in the set yet.
bool page_set_add(PageSet& set, uint32_t page);
void page_set_clear(PageSet& set);

}  // namespace walscope
