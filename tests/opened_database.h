// A database file built by the fixture, opened as the table words open it
// beside an empty log: the snapshot is the file alone, its schema read.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/start.h"
#include "database_builder.h"
#include "decode/log/frame_index.h"
#include "decode/schema/database_schema.h"
#include "decode/state/end_state.h"
#include "decode/state/snapshot.h"
#include "decode/tree/btree_walk.h"
#include "support.h"

namespace test {

// Builds a database and an empty log in a temporary directory, opens both, and fills first
// snapshot and then schema, which is read from it; walk needs both. The destructor closes the
// inputs, and copying is barred because two objects would close the same ones.
class OpenedDatabase {
 public:
  explicit OpenedDatabase(const fixture::Database& db) {
    path_ = dir_.write("db", fixture::database_bytes(db));
    std::string log = dir_.write("log", {});
    walscope::StartRequest request;
    request.log_path = log.c_str();
    request.options.db_path = path_.c_str();
    // An empty log cannot hold a log header, so log_too_short is the wanted result; the database
    // side of inputs_ is filled in all the same, as the page size check shows.
    EXPECT_EQ(walscope::open_inputs(request, inputs_), walscope::StartResult::log_too_short);
    EXPECT_EQ(inputs_.db.page_size, db.options.page_size);
    EXPECT_TRUE(walscope::view_snapshot(inputs_, snapshot));
    EXPECT_TRUE(walscope::read_schema(snapshot, schema));
  }
  ~OpenedDatabase() { walscope::close_inputs(inputs_); }
  OpenedDatabase(const OpenedDatabase&) = delete;
  OpenedDatabase& operator=(const OpenedDatabase&) = delete;

  walscope::DatabaseWalk walk(std::vector<walscope::TreeFinding>* findings = nullptr) {
    walscope::DatabaseWalk w;
    // With a null pointer the findings are dropped, but the walk must still succeed.
    auto sink = [findings](const walscope::TreeFinding& f) {
      if (findings) findings->push_back(f);
    };
    EXPECT_TRUE(walscope::walk_database(snapshot, walscope::walk_roots(schema), sink, w));
    return w;
  }

  walscope::Snapshot snapshot;
  walscope::DatabaseSchema schema;

 private:
  TempDir dir_;
  std::string path_;
  walscope::Inputs inputs_;
};

}  // namespace test
