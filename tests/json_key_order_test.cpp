// Every JSON object type's keys come out in the order doc/json.md
// gives them, whatever the emitter's tables say: runs over the example
// pair and a few damaged or altered copies print every type.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

// The documented key order: the `keys` block of doc/json.md, one type a line
// followed by its keys; "?key" is a key the object may leave out.
std::map<std::string, std::vector<std::string>> documented_keys() {
  std::ifstream in(std::string(WALSCOPE_SOURCE_DIR) + "/doc/json.md");
  std::map<std::string, std::vector<std::string>> keys;
  bool in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      in_block = line == "```keys";
      continue;
    }
    if (!in_block) continue;
    std::istringstream words(line);
    std::string type, key;
    words >> type;
    while (words >> key) keys[type].push_back(key);
  }
  return keys;
}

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
  const auto kDocumented = documented_keys();
  ASSERT_GE(kDocumented.size(), 20u);
  ASSERT_EQ(test::jq_missing(), "");
  test::TempDir dir;
  std::string log = dir.write("shop.wal", fixture::shop_log());
  Bytes db_bytes = fixture::database_bytes(fixture::shop_database());
  std::string db = dir.write("shop.db", db_bytes);
  // The header counts 7 freelist pages where there are none.
  Bytes bad = db_bytes;
  fixture::put_be32(bad, 36, 7);
  std::string bad_db = dir.write("bad.db", bad);
  // Page 1 no b-tree page: the schema table cannot be read before the log.
  Bytes no_schema = db_bytes;
  no_schema[100] = 0;
  std::string no_schema_db = dir.write("no-schema.db", no_schema);
  std::string altered = dir.write("altered.wal", schema_change_log());
  std::string to_cut = dir.write("cut.wal", fixture::shop_log());
  std::string saved = dir.path("saved");
  const std::vector<std::vector<std::string>> runs = {
      {"ws", "--json", log},
      {"ws", "--json", log, "1", "1bvm", "frames", "commits", "stats", "page=1", "check"},
      {"ws", "--json", log, "--end=2", "frames", "page=99"},
      {"ws", "--json", log, "--db=" + db, "schema", "pages", "tables", "rows=customers",
       "rows=prices", "changes", "history=customers:1", "carve", "rebuild=" + dir.path("out.db"),
       "save=" + saved},
      {"ws", "--json", log, "changes"},
      {"ws", "--json", log, "--db=" + bad_db, "tables"},
      {"ws", "--json", log, "--db=" + bad_db, "integrity"},
      {"ws", "--json", altered, "--db=" + db, "changes"},
      {"ws", "--json", log, "--db=" + no_schema_db, "changes"},
      {"ws", "--json", to_cut, "2truncate"},
  };
  std::string all;
  for (const auto& args : runs) {
    test::RunResult r = test::run_in_process(args);
    all += r.out;
  }
  all += read_text(saved + "/manifest.jsonl");
  std::set<std::string> seen;
  for (const std::string& line : typed_keys(dir, all)) {
    std::istringstream words(line);
    std::string type, key;
    words >> type;
    std::vector<std::string> keys;
    while (words >> key) keys.push_back(key);
    SCOPED_TRACE(line);
    auto documented = kDocumented.find(type);
    if (documented == kDocumented.end()) {
      ADD_FAILURE() << "an undocumented type";
      continue;
    }
    seen.insert(type);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0], "type");
    keys.erase(keys.begin());
    EXPECT_EQ(order_problem(documented->second, keys), "");
  }
  for (const auto& [type, keys] : kDocumented) EXPECT_TRUE(seen.count(type)) << type;
}

}  // namespace
