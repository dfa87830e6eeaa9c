// The flat map of pages against an ordered map given the same operations:
// keys that collide in the table, page 0 and the largest page, growth
// while entries are in it, emplace keeping the value already there; and
// the pages' owners kept beside the shapes.
#include "analysis/history/flat_page_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "analysis/history/changes_internal.h"

namespace {

using walscope::FlatPageMap;

std::map<uint32_t, int> contents(const FlatPageMap<int>& m) {
  std::map<uint32_t, int> out;
  for (const auto& [page, value] : m) EXPECT_TRUE(out.emplace(page, value).second) << page;
  return out;
}

TEST(FlatPageMap, EmptyFindsNothing) {
  FlatPageMap<int> m;
  EXPECT_EQ(m.find(0), nullptr);
  EXPECT_EQ(m.find(7), nullptr);
  EXPECT_EQ(m.count(7), 0u);
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.begin() == m.end());
}

TEST(FlatPageMap, EmplaceKeepsTheFirstValueAndBracketsAssign) {
  FlatPageMap<int> m;
  EXPECT_TRUE(m.emplace(5, 1).second);
  auto again = m.emplace(5, 2);
  EXPECT_FALSE(again.second);
  EXPECT_EQ(*again.first, 1);
  m[5] = 3;
  m[0] = 4;           // page 0 is a key like any other
  m[0xffffffff] = 5;  // and so is the largest
  EXPECT_EQ(*m.find(5), 3);
  EXPECT_EQ(*m.find(0), 4);
  EXPECT_EQ(*m.find(0xffffffff), 5);
  EXPECT_EQ(m.size(), 3u);
  m.clear();
  EXPECT_EQ(m.find(5), nullptr);
  EXPECT_TRUE(m.empty());
}

// Random pages from a small range (so that many collide and probe past
// each other) and from the whole range, through many growths.
TEST(FlatPageMap, AgreesWithAnOrderedMap) {
  for (uint32_t range : {64u, 5000u, 0xffffffffu}) {
    std::mt19937 random(range);
    FlatPageMap<int> m;
    std::map<uint32_t, int> expected;
    for (int i = 0; i < 20000; ++i) {
      uint32_t page = static_cast<uint32_t>(random() % (uint64_t{range} + 1));
      int value = static_cast<int>(random() % 1000);
      if (random() % 2) {
        bool added = m.emplace(page, value).second;
        EXPECT_EQ(added, expected.emplace(page, value).second) << page;
      } else {
        m[page] = value;
        expected[page] = value;
      }
      uint32_t probe = static_cast<uint32_t>(random() % (uint64_t{range} + 1));
      auto at = expected.find(probe);
      const int* found = m.find(probe);
      ASSERT_EQ(found != nullptr, at != expected.end()) << probe;
      if (found) {
        EXPECT_EQ(*found, at->second) << probe;
      }
    }
    EXPECT_EQ(m.size(), expected.size());
    EXPECT_EQ(contents(m), expected) << range;
  }
}

// Values that own memory move with their slots as the table grows.
TEST(FlatPageMap, ValuesSurviveGrowth) {
  FlatPageMap<std::vector<uint32_t>> m;
  for (uint32_t page = 1; page <= 1000; ++page) m[page] = std::vector<uint32_t>(page % 7, page);
  for (uint32_t page = 1; page <= 1000; ++page) {
    const std::vector<uint32_t>* v = m.find(page);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, std::vector<uint32_t>(page % 7, page));
  }
}

}  // namespace

namespace {

// The owners of pages: in one slot a page up to what the inputs hold, in
// the map past it (a far page a frame names), the last noted winning.
TEST(PageOwners, NearAndFarPagesKeepTheLastTableNoted) {
  walscope::FrameIndex index;
  index.frame_count = 10;  // no database file: slots for pages 0..11
  walscope::changes_internal::PageOwners owners;
  walscope::changes_internal::size_page_owners(owners, index, nullptr);
  int32_t t = walscope::changes_internal::page_owner_slot(owners, 7);
  int32_t u = walscope::changes_internal::page_owner_slot(owners, -3);
  EXPECT_EQ(walscope::changes_internal::page_owner_slot(owners, 7), t);
  for (uint32_t page : {1u, 11u, 12u, 0xffffffffu}) {
    int64_t rowid = 0;
    EXPECT_FALSE(walscope::changes_internal::find_page_owner(owners, page, rowid)) << page;
    walscope::changes_internal::note_page_owner(owners, page, t);
    walscope::changes_internal::note_page_owner(owners, page, u);
    ASSERT_TRUE(walscope::changes_internal::find_page_owner(owners, page, rowid)) << page;
    EXPECT_EQ(rowid, -3) << page;
  }
  int64_t rowid = 0;
  EXPECT_FALSE(walscope::changes_internal::find_page_owner(owners, 2, rowid));
  EXPECT_EQ(owners.far.size(), 2u);
}

}  // namespace
