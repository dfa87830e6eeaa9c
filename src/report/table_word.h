// What the table words share: the run of one word (its snapshot, schema and
// outcome), the findings and missing pages they report alike, and the walk
// of every tree that pages and tables print.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "decode/log/inputs.h"
#include "decode/schema/database_schema.h"
#include "decode/state/snapshot.h"
#include "decode/tree/btree_walk.h"
#include "io/outcome.h"

namespace walscope {

struct Context {
  Inputs& inputs;
  const char* program;
  const char* word;  // as the command line gave it, for messages
  Snapshot snapshot;
  DatabaseSchema schema;
  Outcome result = Outcome::ok;
  int64_t unread_cells = 0;  // rows=: cells damage kept from being read
  // rows= ends with status 2 when damage kept rows from being read; schema,
  // pages and tables report the same findings and keep status 0, as they
  // always have: what they describe is the damage itself.
  bool damage_is_findings = false;
};

// A missing page (status 1) wins over damage (status 2).
void note_failure(Context& c);
void note_damage(Context& c);

// `utf8` as a JSON string, quotes included.
std::string json_text(std::string_view utf8);

// "1 cell", "3 cells".
std::string cells_text(int64_t n);

// A tree finding: a JSON line, else a line on standard error.
void print_finding(Context& c, const TreeFinding& f);
// What damage kept rows= from reading in `table`.
void print_unreadable(Context& c, const TreeFinding& f, std::string_view table);
// A page the snapshot lacks, and `lost`: what is not shown because of it.
void print_missing(Context& c, const MissingPage& m, const char* lost);

// The snapshot and its schema; false when the run must stop or there is
// nothing to read (said so).
bool open_view(Context& c, bool show_schema_trouble);

// Every tree of the snapshot walked, findings and missing pages reported.
bool walk_for_word(Context& c, DatabaseWalk& w);

// Runs `report` on a fresh context for `word`; its outcome.
template <typename Report>
Outcome run_table_word(Inputs& inputs, const char* program, const char* word, Report report) {
  Context c{inputs, program, word, {}, {}, Outcome::ok};
  report(c);
  return c.result;
}

}  // namespace walscope
