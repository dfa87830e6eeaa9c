// A database file built by the fixture, opened as the table words open it
// with no log frames: the snapshot is the file alone, its schema read.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "database_builder.h"
#include "decode/btree_walk.h"
#include "decode/database_schema.h"
#include "decode/frame_index.h"
#include "decode/snapshot.h"
#include "io/settings.h"
#include "support.h"

namespace test {

class OpenedDatabase {
 public:
  explicit OpenedDatabase(const fixture::Database& db) {
    fixture::Bytes bytes = fixture::database_bytes(db);
    path_ = dir_.write("db", bytes);
    walscope::page_size = db.options.page_size;
    file_.fd = open(path_.c_str(), O_RDONLY);
    file_.size = static_cast<int64_t>(bytes.size());
    index_.built = true;
    EXPECT_TRUE(walscope::snapshot_at(index_, &file_, 0, snapshot));
    EXPECT_TRUE(walscope::read_schema(snapshot, schema));
  }
  ~OpenedDatabase() { close(file_.fd); }
  OpenedDatabase(const OpenedDatabase&) = delete;
  OpenedDatabase& operator=(const OpenedDatabase&) = delete;

  walscope::DatabaseWalk walk(std::vector<walscope::TreeFinding>* findings = nullptr) {
    walscope::DatabaseWalk w;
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
  walscope::DatabaseFile file_;
  walscope::FrameIndex index_;
};

}  // namespace test
