// Every JSON object type's keys come out in the order the README's table
// gives them, whatever the emitter's tables say: runs over the example
// pair and a few damaged or altered copies print every type.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database_builder.h"
#include "support.h"

namespace {

using fixture::Bytes;

// "?key": a key the object may leave out (the others always come).
const std::map<std::string, std::vector<std::string>> kDocumentedKeys = {
    {"log", {"page_size", "?too_small", "?frames"}},
    {"header",
     {"fields", "?byte_order", "?checksum_ok", "?computed_checksum1", "?computed_checksum2"}},
    {"chain", {"frame", "page", "db_size", "salt1", "salt2", "checksum1", "checksum2", "chain_ok"}},
    {"dump",
     {"frame", "offset", "end", "page", "db_size", "salt1", "salt2", "checksum1", "checksum2",
      "image"}},
    {"btree_page",
     {"frame", "page", "page_type", "page_type_name", "first_freeblock", "cells", "content_start",
      "fragmented", "right_child"}},
    {"cell",
     {"index", "offset", "lx", "n", "r", "ov", "?values", "?payload_complete", "?overflow"}},
    {"map_row", {"offset", "text"}},
    {"truncate", {"frames", "length", "ok", "?refused"}},
    {"frame",
     {"frame", "page", "db_size", "salt1", "salt2", "checksum1", "checksum2", "checkpoint_seq",
      "state", "reason"}},
    {"recovery",
     {"header", "applied_frames", "transactions", "pages", "db_size", "states", "trailing_bytes",
      "?database_newer_than"}},
    {"transaction",
     {"first_frame", "last_frame", "db_size", "pages", "salt1", "checkpoint_seq", "state"}},
    {"stats",
     {"frames", "applied_frames", "transactions", "pages", "states", "transaction_states",
      "most_rewritten", "unused_bytes", "db_size", "db_bytes"}},
    {"page", {"page", "reader_frame", "?past_end"}},
    {"check", {"clean", "findings"}},
    {"rebuild",
     {"path", "applied_frames", "pages", "bytes", "pages_from_log", "?database_newer_than"}},
    {"save", {"dir", "frames", "manifest"}},
    // The manifest's columns, as its tab-separated form heads them.
    {"saved_frame",
     {"frame", "page", "state", "file", "salt1", "salt2", "db_size", "checksum1", "checksum2",
      "sha256"}},
    {"schema_object", {"kind", "name", "table", "root_page", "sql", "columns", "key"}},
    {"page_owner", {"page", "owner", "owner_kind", "role", "frame"}},
    {"table_stats",
     {"name", "kind", "pages", "leaf_pages", "interior_pages", "overflow_pages", "entries",
      "payload_bytes", "unused_bytes"}},
    {"file_stats",
     {"pages", "in_use", "freelist", "pointer_map", "lock_byte", "unreachable", "missing"}},
    {"row", {"table", "rowid", "key", "values"}},
    {"carved", {"table", "rowid", "key", "values", "complete", "area", "locations"}},
    {"tree_finding", {"kind", "page", "parent", "detail"}},
    {"change",
     {"commit_frame", "first_frame", "state", "table", "op", "rowid", "key", "old", "new",
      "changed_columns"}},
    {"schema_change",
     {"commit_frame", "first_frame", "state", "kind", "name", "op", "old_name", "old_sql",
      "new_sql"}},
    {"finding", {"kind", "commit_frame", "pages"}},
    {"row_version", {"table", "rowid", "key", "frame", "commit_frame", "state", "op", "values"}},
};

// What is wrong with `keys` against the documented order; empty when right.
std::string order_problem(const std::vector<std::string>& documented,
                          const std::vector<std::string>& keys) {
  // `at` is the next key not yet matched. It moves only on a match, so one pass over the
  // documented list checks both presence and order.
  size_t at = 0;
  for (const std::string& entry : documented) {
    bool optional = entry[0] == '?';
    std::string key = optional ? entry.substr(1) : entry;
    // An optional key that does not match is passed over. For "truncate", the keys frames, length,
    // ok are right without refused, but frames, ok stops at the missing length.
    if (at < keys.size() && keys[at] == key) {
      ++at;
    } else if (!optional) {
      return "missing or out of place: " + key;
    }
  }
  // Keys left over are unknown, repeated or too late: an optional key written after its place was
  // passed over is reported here.
  return at == keys.size() ? "" : "not in its place: " + keys[at];
}

// Each line of `jsonl` as "TYPE KEY KEY ...", its keys in the order written.
std::vector<std::string> typed_keys(test::TempDir& dir, const std::string& jsonl) {
  std::string path = dir.path("keys.jsonl");
  fixture::write_file(path, Bytes(jsonl.begin(), jsonl.end()));
  // keys_unsorted keeps the order in the file, where jq's keys would sort and hide the very thing
  // tested. The type's value is put in front, so a map_row line reads "map_row type offset text".
  std::string command = "jq -r '[.type] + keys_unsorted | join(\" \")' < '" + path + "'";
  FILE* jq = popen(command.c_str(), "r");
  std::string said;
  // No lines means no type is seen, so the last loop of the test fails rather than passing on
  // nothing.
  if (!jq) return {};
  char chunk[4096];
  // The chunk is not NUL-terminated, so just the count that fread returned is appended.
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, jq)) > 0;) said.append(chunk, n);
  pclose(jq);
  return test::lines_of(said);
}

std::string read_text(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as empty; for the manifest, its objects are then missing
  // from the text checked.
  if (!file) return text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  fclose(file);
  return text;
}

// The example pair altered: a table created, then renamed.
Bytes schema_change_log() {
  fixture::Database db = fixture::shop_database();
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  fixture::ObjectPlan notes;
  notes.kind = fixture::ObjectKind::table;
  notes.name = "notes";
  notes.sql = "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)";
  // In a helper that returns a value only EXPECT can be used: a failure is recorded and the log is
  // still built.
  EXPECT_TRUE(fixture::create_object(db, notes));
  // The creation is logged before the rename is made, so the two come out as separate
  // transactions.
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  // The columns stay the same and only the table's name differs, in the SQL as well as in the
  // object.
  EXPECT_TRUE(fixture::alter_object(db, "notes", "memos",
                                    "CREATE TABLE memos(id INTEGER PRIMARY KEY, body TEXT)"));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  return log.bytes;
}

TEST(JsonKeyOrder, EveryObjectTypeAsDocumented) {
  // Stops the test at once when jq is not there, since every check below depends on its output.
  ASSERT_EQ(test::jq_missing(), "");
  test::TempDir dir;
  std::string log = dir.write("shop.wal", fixture::shop_log());
  Bytes db_bytes = fixture::database_bytes(fixture::shop_database());
  std::string db = dir.write("shop.db", db_bytes);
  // The header counts 7 freelist pages where there are none.
  Bytes bad = db_bytes;
  // Only this copy is altered; the intact bytes are already on disk as shop.db for the other runs.
  fixture::put_be32(bad, 36, 7);
  std::string bad_db = dir.write("bad.db", bad);
  std::string altered = dir.write("altered.wal", schema_change_log());
  // The truncate run gets a log of its own, so that cutting it cannot change what the other runs
  // read.
  std::string to_cut = dir.write("cut.wal", fixture::shop_log());
  std::string saved = dir.path("saved");
  // Between them the runs and the manifest must print every type in kDocumentedKeys. A new type
  // needs both an entry there and a run that prints it, or the test fails.
  const std::vector<std::vector<std::string>> runs = {
      {"ws", "--json", log},
      {"ws", "--json", log, "1", "1bvm", "frames", "commits", "stats", "page=1", "check"},
      {"ws", "--json", log, "--end=2", "frames", "page=99"},
      {"ws", "--json", log, "--db=" + db, "schema", "pages", "tables", "rows=customers",
       "rows=prices", "changes", "history=customers:1", "carve", "rebuild=" + dir.path("out.db"),
       "save=" + saved},
      {"ws", "--json", log, "changes"},
      {"ws", "--json", log, "--db=" + bad_db, "tables"},
      {"ws", "--json", altered, "--db=" + db, "changes"},
      {"ws", "--json", to_cut, "2truncate"},
  };
  std::string all;
  for (const auto& args : runs) {
    // Only standard output is kept. The exit status is not looked at, so a run counts by the
    // objects it printed.
    test::RunResult r = test::run_in_process(args);
    all += r.out;
  }
  // The manifest is written by the run with save=, so it can be read only after the loop. Its
  // lines join the rest and are checked in the same way.
  all += read_text(saved + "/manifest.jsonl");
  std::set<std::string> seen;
  // One jq process handles the output of all the runs together, as each line names its own type.
  for (const std::string& line : typed_keys(dir, all)) {
    std::istringstream words(line);
    std::string type, key;
    // The first word is the type's value; the words after it are the keys, starting with the key
    // "type" itself.
    words >> type;
    std::vector<std::string> keys;
    while (words >> key) keys.push_back(key);
    SCOPED_TRACE(line);
    auto documented = kDocumentedKeys.find(type);
    // An unknown type is reported and the loop goes on, so one run of the test shows every such
    // line.
    if (documented == kDocumentedKeys.end()) {
      ADD_FAILURE() << "an undocumented type";
      continue;
    }
    // Marked before the keys are checked, so that a type with its keys out of order is not
    // reported as never printed too.
    seen.insert(type);
    // Must stop here on an empty list, because the next lines use its first element.
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0], "type");
    // kDocumentedKeys leaves out "type", which comes first in each object, so it is removed before
    // the comparison.
    keys.erase(keys.begin());
    EXPECT_EQ(order_problem(documented->second, keys), "");
  }
  // The check the other way round: a documented type that nothing printed is a failure, so the
  // table cannot keep an entry that goes untested.
  for (const auto& [type, keys] : kDocumentedKeys) EXPECT_TRUE(seen.count(type)) << type;
}

}  // namespace
