// A tree's shape kept from one transaction to the next and updated from the
// interior pages each one writes, against the same tree read whole after
// every transaction, over random logs: appends that split the last leaf
// and deepen the root, inserts and deletes in place, trees laid out anew
// (leaves split and merged, subtrees moved between parents), a table
// dropped and made again at another root.
#include "analysis/history/tree_shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/start.h"
#include "database_builder.h"
#include "decode/log/frame_index.h"
#include "decode/state/snapshot.h"
#include "support.h"

namespace {

using fixture::Database;
using fixture::DatabaseOptions;
using fixture::ObjectPlan;
using fixture::Row;

constexpr int kPage = 1024;

Row row_of(int64_t rowid, int size) {
  return {rowid,
          {fixture::null_value(), fixture::integer_value(rowid * 3),
           fixture::text_value(std::string(static_cast<size_t>(size), 'a' + rowid % 26))}};
}

ObjectPlan table_plan(const std::map<int64_t, int>& rows, int leaf, int interior) {
  ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, b TEXT)";
  t.max_cells_per_leaf = leaf;
  t.max_cells_per_interior = interior;
  for (const auto& [rowid, size] : rows) t.rows.push_back(row_of(rowid, size));
  return t;
}

// Random transactions over table t, each written to the log: the database
// file before them, each one's commit frame and t's root after it.
struct Story {
  std::mt19937 rng;
  std::map<int64_t, int> rows;  // rowid -> text size
  int64_t next_rowid = 1;
  Database db;
  Database initial;
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  std::vector<int> commits;
  std::vector<uint32_t> roots;

  int below(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

  Database laid_out() {
    DatabaseOptions o;
    o.page_size = kPage;
    // Drawn one at a time: the order of a call's arguments is the
    // compiler's, and each compiler would tell another story.
    int interior = 2 + below(4);
    int leaf = 2 + below(5);
    return fixture::build_database(o, {table_plan(rows, leaf, interior)});
  }

  void append(int count) {
    for (int i = 0; i < count; ++i) {
      int size = 20 + below(120);
      if (fixture::append_row(db, "t", row_of(next_rowid, size))) rows[next_rowid] = size;
      ++next_rowid;
    }
  }

  void edit_in_place() {
    for (int i = 0, n = 1 + below(6); i < n && !rows.empty(); ++i) {
      auto at = rows.begin();
      std::advance(at, below(static_cast<int>(rows.size())));
      if (below(2) == 0) {
        if (fixture::delete_row(db, "t", at->first)) rows.erase(at);
      } else {
        fixture::update_row(db, "t", row_of(at->first, at->second));
      }
    }
  }

  // The same rows in a new layout: only the pages whose bytes differ are
  // written, as a rebalance writes the parents and siblings it changes.
  void relay() {
    Database before = db;
    db = laid_out();
    std::vector<uint32_t> pages = fixture::changed_pages(before, db);
    db.written.clear();
    db.written.insert(pages.begin(), pages.end());
  }

  void drop_and_create() {
    ASSERT_TRUE(fixture::drop_object(db, "t"));
    ASSERT_TRUE(fixture::create_object(db, table_plan({}, 0, 0)));
    rows.clear();
  }

  void commit() {
    std::vector<uint32_t> pages = fixture::take_written_pages(db);
    pages.erase(std::remove_if(pages.begin(), pages.end(),
                               [this](uint32_t p) { return p > fixture::page_count(db); }),
                pages.end());
    if (pages.empty()) return;
    fixture::add_transaction(log, db, pages, true);
    commits.push_back(log.next_frame - 1);
    roots.push_back(fixture::root_page(db, "t"));
  }

  void run(int transactions) {
    for (int i = 0; i < 60; ++i) rows[next_rowid++] = 20 + below(120);
    db = laid_out();
    fixture::take_written_pages(db);
    initial = db;
    for (int i = 0; i < transactions; ++i) {
      int kind = below(12);
      if (kind < 6)
        append(1 + below(12));
      else if (kind < 9)
        edit_in_place();
      else if (kind < 11)
        relay();
      else
        drop_and_create();
      commit();
    }
  }
};

// What a scan of every page finds in a view: the row pages in tree order,
// the unwritten children of written interior pages, the pages placed.
std::vector<uint32_t> scan_all(const walscope::Side& side, const walscope::ShapeView& view,
                               uint32_t pages) {
  walscope::Written w;
  for (uint32_t p = 1; p <= pages; ++p) w.pages.insert(p);
  walscope::PageHash classified;
  walscope::TreeScan scan;
  EXPECT_TRUE(walscope::scan_shape(side, view, w, &classified, scan));
  std::vector<uint32_t> out = scan.row_pages;
  out.push_back(0);
  out.insert(out.end(), scan.candidates.begin(), scan.candidates.end());
  std::vector<uint32_t> placed(classified.begin(), classified.end());
  std::sort(placed.begin(), placed.end());
  out.push_back(0);
  out.insert(out.end(), placed.begin(), placed.end());
  return out;
}

TEST(TreeShape, KeptShapesAgreeWithTheTreeReadWholeAfterEveryTransaction) {
  int rewritten = 0, whole = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Story story;
    story.rng.seed(seed);
    story.run(40);
    test::TempDir dir;
    std::string log = dir.write("log", story.log.bytes);
    std::string db = dir.write("db", fixture::database_bytes(story.initial));
    walscope::StartRequest request;
    request.log_path = log.c_str();
    request.options.db_path = db.c_str();
    walscope::Inputs inputs;
    ASSERT_EQ(walscope::open_inputs(request, inputs), walscope::StartResult::ready);
    const walscope::FrameIndex* index = walscope::need_frame_index(inputs);
    ASSERT_TRUE(index);
    walscope::Snapshot state;
    ASSERT_TRUE(
        walscope::snapshot_at(*index, &inputs.db, 0, walscope::TextEncoding::unknown, state));
    uint32_t root = fixture::root_page(story.initial, "t");
    walscope::TreeShape kept;
    ASSERT_TRUE(walscope::read_shape({&state}, root, walscope::TreeKind::table, kept));
    int previous = 0;
    for (size_t t = 0; t < story.commits.size(); ++t) {
      SCOPED_TRACE(t);
      int commit = story.commits[t];
      walscope::Snapshot after;
      ASSERT_TRUE(walscope::snapshot_at(*index, &inputs.db, commit, walscope::TextEncoding::unknown,
                                        after));
      walscope::Side side{&after};
      walscope::PageHash written;
      for (int k = previous + 1; k <= commit; ++k)
        written.insert(walscope::frame_info(*index, k).page);
      previous = commit;
      if (story.roots[t] != root) {  // dropped and made again: another tree
        root = story.roots[t];
        ASSERT_TRUE(walscope::read_shape(side, root, walscope::TreeKind::table, kept));
        continue;
      }
      walscope::ShapeChange change;
      walscope::TreeShape fresh;
      bool read_whole = false;
      ASSERT_TRUE(walscope::shape_after(side, kept, written, true, change, fresh, read_whole));
      walscope::TreeShape expected;
      ASSERT_TRUE(walscope::read_shape(side, root, walscope::TreeKind::table, expected));
      walscope::ShapeView view =
          read_whole ? walscope::ShapeView{&fresh, nullptr} : walscope::ShapeView{&kept, &change};
      std::vector<uint32_t> want = scan_all(side, {&expected, nullptr}, after.db_pages);
      EXPECT_EQ(scan_all(side, view, after.db_pages), want);
      // A tree kept as a list (a root that is a leaf) is read whole by design.
      if (read_whole && !kept.listed) ++whole;
      if (!read_whole && !change.nodes.empty()) ++rewritten;
      if (read_whole)
        kept = std::move(fresh);
      else
        walscope::apply_shape_change(kept, std::move(change));
      // The change laid into the kept shape answers as the whole read.
      EXPECT_EQ(scan_all(side, {&kept, nullptr}, after.db_pages), want);
    }
    walscope::close_inputs(inputs);
  }
  // Nearly every transaction that rewrites interior pages of a sound tree
  // is followed through them (a first child that changed kind under a
  // parent not rewritten sends a new layout to a whole read).
  EXPECT_GT(rewritten, 100);
  EXPECT_GT(rewritten, 5 * whole);
}

}  // namespace
