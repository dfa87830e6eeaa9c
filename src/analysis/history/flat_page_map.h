// A map keyed by page number held in one array (open addressing, linear
// probing): a lookup costs one cache line where a node-based map costs two
// or three, and the shapes of large trees are looked up for every page a
// transaction writes. Entries are never removed; pointers to values last
// until the next insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace walscope {

template <typename V>
class FlatPageMap {
 public:
  using Entry = std::pair<uint32_t, V>;

  template <typename Slot, typename Out>
  class Iter {
   public:
    Iter(Slot* at, Slot* end) : at_(at), end_(end) { skip(); }
    Out& operator*() const { return at_->entry; }
    Out* operator->() const { return &at_->entry; }
    Iter& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator!=(const Iter& other) const { return at_ != other.at_; }
    bool operator==(const Iter& other) const { return at_ == other.at_; }

   private:
    void skip() {
      while (at_ != end_ && !at_->used) ++at_;
    }
    Slot* at_;
    Slot* end_;
  };

 private:
  struct Slot {
    Entry entry;
    bool used = false;
  };

 public:
  using iterator = Iter<Slot, Entry>;
  using const_iterator = Iter<const Slot, const Entry>;

  V* find(uint32_t page) {
    Slot* slot = probe(page);
    return slot && slot->used ? &slot->entry.second : nullptr;
  }
  const V* find(uint32_t page) const { return const_cast<FlatPageMap*>(this)->find(page); }
  size_t count(uint32_t page) const { return find(page) ? 1 : 0; }

  // As a map's emplace: the value already there is kept.
  std::pair<V*, bool> emplace(uint32_t page, V value) {
    if (V* there = find(page)) return {there, false};
    make_room();
    Slot* slot = probe(page);
    slot->used = true;
    slot->entry.first = page;
    slot->entry.second = std::move(value);
    ++used_;
    return {&slot->entry.second, true};
  }

  V& operator[](uint32_t page) { return *emplace(page, V()).first; }

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  void clear() {
    slots_.clear();
    used_ = 0;
  }

  iterator begin() { return {slots_.data(), slots_.data() + slots_.size()}; }
  iterator end() { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }
  const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  const_iterator end() const {
    return {slots_.data() + slots_.size(), slots_.data() + slots_.size()};
  }

 private:
  size_t slot_of(uint32_t page) const {
    return static_cast<size_t>((uint64_t{page} * 0x9e3779b97f4a7c15ull) >> 32) &
           (slots_.size() - 1);
  }

  Slot* probe(uint32_t page) {
    if (slots_.empty()) return nullptr;
    for (size_t i = slot_of(page);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i].used || slots_[i].entry.first == page) return &slots_[i];
    }
  }

  // Grows before three quarters of the slots are used, so probes stay short.
  void make_room() {
    if ((used_ + 1) * 4 <= slots_.size() * 3) return;
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
    for (Slot& s : old) {
      if (!s.used) continue;
      Slot* slot = probe(s.entry.first);
      *slot = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace walscope
