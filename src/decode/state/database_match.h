// Whether the --db file is the log's database: a file that is no database
// file at all, and evidence that it belongs to another database.
#pragma once

#include <string>
#include <vector>

#include "decode/log/inputs.h"

namespace walscope {

struct DatabaseMatch {
  // A file that is not empty and holds no database header, beside a log
  // that does not supply page 1: it cannot be the database. Why, when so.
  std::string unusable;
  // Each piece of evidence that the file belongs to another database.
  std::vector<std::string> mismatches;
};

// Compares the database file with the log's earliest copy of page 1 that
// holds a database header: the fields that never change in a database's
// life, the tables both name, and the pages the log's tables have as roots.
// Drops, renames and pages reused from the freelist are no evidence. False
// when memory ran out or the log could not be read (reported).
bool match_database(Inputs& inputs, DatabaseMatch& out);

}  // namespace walscope
