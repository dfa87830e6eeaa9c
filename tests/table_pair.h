// A database file and a log beside it for runs of the table words on the
// command line.
#pragma once

#include <string>
#include <vector>

#include "database_builder.h"
#include "support.h"

namespace test {

// The log is empty unless given, so the database file alone is read.
struct Pair {
  TempDir dir;
  std::string log;
  std::string db;
};

inline void write_pair(Pair& pair, const fixture::Database& db, const fixture::Bytes& log = {}) {
  pair.db = pair.dir.write("db", fixture::database_bytes(db));
  pair.log = pair.dir.write("log", log);
}

inline RunResult run_words(const Pair& pair, std::vector<std::string> words, bool with_db = true) {
  std::vector<std::string> args{"walscope", pair.log};
  if (with_db) args.push_back("--db=" + pair.db);
  args.insert(args.end(), words.begin(), words.end());
  return run_in_process(args);
}

}  // namespace test
