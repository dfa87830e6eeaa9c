#include "decode/state/database_match.h"

#include <set>

#include "decode/schema/database_schema.h"
#include "io/block_reader.h"
#include "io/database_header.h"
#include "io/format.h"

namespace walscope {
namespace {

// The first frame carrying page 1 whose image holds a database header, in
// `frame` (0 if none) with that header.
bool earliest_page_one(const FrameIndex& index, int& frame, DatabaseHeader& header) {
  frame = 0;
  for (int k = 1; k <= index.frame_count; ++k) {
    if (frame_info(index, k).page != 1) continue;
    Block image = read_frame_image(index.log, k);
    if (!image.ok) return false;
    header = decode_database_header(image.data(), static_cast<size_t>(image.size));
    if (header.found) {
      frame = k;
      return true;
    }
  }
  return true;
}

// A log given as the database file: whatever page 1 the log supplies, its
// other pages would be read from frames' bytes.
bool begins_with_log_magic(const DatabaseFile& db) {
  uint8_t magic[4] = {};
  if (db.size < 4 || !read_database_file(db, magic, 4, 0)) return false;
  uint32_t value = load_be32(magic);
  return value == kLogMagicLittle || value == kLogMagicBig;
}

void compare_fields(const DatabaseHeader& file, const DatabaseHeader& copy, int frame,
                    std::vector<std::string>& out) {
  auto differ = [&](const char* what, int64_t in_file, int64_t in_log) {
    if (in_file == in_log) return;
    out.push_back(std::string(what) + " is " + std::to_string(in_file) +
                  " in the database file but " + std::to_string(in_log) + " in frame " +
                  std::to_string(frame) + "'s page 1");
  };
  differ("the page size", file.page_size, copy.page_size);
  differ("the reserved bytes a page (offset 20)", file.reserved, copy.reserved);
  // The text encoding is set once; 0 only before the first table.
  if (file.text_encoding != 0 && copy.text_encoding != 0)
    differ("the text encoding (offset 56)", file.text_encoding, copy.text_encoding);
  differ("auto-vacuum (offset 52, nonzero or not)", file.largest_root != 0, copy.largest_root != 0);
}

bool is_table(const SchemaEntry& e) {
  return e.kind == ObjectKind::table;
}

// What a rename of the table keeps: its row of the schema table, its root
// page and its columns. Every database has a row 1 with root page 2, so the
// row alone would join any two.
std::string renamed_form(const SchemaEntry& e) {
  std::string form = std::to_string(e.rowid) + ":" + std::to_string(e.object.root_page);
  for (const ColumnDef& c : e.table.columns) form += ":" + c.name;
  return form;
}

// Whether the two schemas name a table in common, by name or by its row of
// the schema table as a rename leaves it; vacuous when either has none.
bool share_a_table(const DatabaseSchema& a, const DatabaseSchema& b) {
  std::set<std::string> names, rows;
  bool a_has = false, b_has = false;
  for (const SchemaEntry& e : a.entries) {
    if (!is_table(e)) continue;
    a_has = true;
    names.insert(e.object.name);
    rows.insert(renamed_form(e));
  }
  for (const SchemaEntry& e : b.entries) {
    if (!is_table(e)) continue;
    b_has = true;
    if (names.count(e.object.name) || rows.count(renamed_form(e))) return true;
  }
  return !a_has || !b_has;
}

bool btree_kind_of(uint8_t type, bool& index) {
  index = type == 2 || type == 10;
  return type == 2 || type == 5 || type == 10 || type == 13;
}

// A root the log's page 1 names that no frame of the log writes is the same
// page in the file: another kind there is another database's page.
bool compare_roots(const Inputs& inputs, const DatabaseSchema& copy, const Snapshot& file,
                   std::vector<std::string>& out) {
  const FrameIndex& index = inputs.index;
  // The roots the frames write, found in one pass: a set of every page the
  // log writes would grow with the log.
  std::set<uint32_t> roots, written;
  for (const SchemaEntry& e : copy.entries)
    if (entry_has_tree(e)) roots.insert(static_cast<uint32_t>(e.object.root_page));
  for (int k = 1; k <= index.frame_count && written.size() < roots.size(); ++k)
    if (roots.count(frame_info(index, k).page)) written.insert(frame_info(index, k).page);
  for (const SchemaEntry& e : copy.entries) {
    if (!entry_has_tree(e) || e.object.root_page <= 0) continue;
    auto root = static_cast<uint32_t>(e.object.root_page);
    if (root > file.db_pages || written.count(root)) continue;
    SnapshotPage page;
    if (!snapshot_read(file, root, page)) return false;
    if (page.origin != PageOrigin::database_file) continue;
    int at = root == 1 ? kDatabaseHeaderSize : 0;
    uint8_t type = page.image.size > at ? page.image.data()[at] : 0;
    bool index_page = false;
    bool tree = btree_kind_of(type, index_page);
    TreeKind kind = entry_tree_kind(e);
    if (tree && (kind == TreeKind::any || index_page == (kind == TreeKind::index))) continue;
    out.push_back("page " + std::to_string(root) + ", the root of " + e.object.name +
                  " in the log's page 1, is no b-tree page of its kind in the database file, and "
                  "no frame writes it");
  }
  return true;
}

bool compare_schemas(Inputs& inputs, int frame, DatabaseMatch& out) {
  const FrameIndex& index = inputs.index;
  const DatabaseFile* db = database_supplying_pages(inputs);
  if (!db) return true;
  PageTable only_page_one;
  page_table_add(only_page_one, 1, static_cast<uint32_t>(frame));
  if (only_page_one.failed) return false;
  Snapshot copy, file;
  DatabaseSchema copy_schema, file_schema;
  TextEncoding encoding = inputs.options.encoding;
  if (!snapshot_of_pages(index, nullptr, std::move(only_page_one), 1, encoding, copy) ||
      !read_schema(copy, copy_schema) || !snapshot_at(index, db, 0, encoding, file) ||
      !read_schema(file, file_schema))
    return false;
  // A schema spread over more pages than page 1 is not known whole here.
  bool whole = copy_schema.missing.empty() && file_schema.missing.empty();
  if (whole && !share_a_table(copy_schema, file_schema))
    out.mismatches.push_back("the database file and frame " + std::to_string(frame) +
                             "'s page 1 name no table in common");
  return compare_roots(inputs, copy_schema, file, out.mismatches);
}

}  // namespace

bool match_database(Inputs& inputs, DatabaseMatch& out) {
  out = DatabaseMatch();
  const DatabaseFile& db = inputs.db;
  if (db.fd < 0) return true;
  const FrameIndex* index = need_frame_index(inputs);
  if (!index) return false;
  int frame = 0;
  DatabaseHeader copy;
  if (!earliest_page_one(*index, frame, copy)) return false;
  if (db.size > 0 && !db.header.found) {
    if (begins_with_log_magic(db))
      out.unusable = "it begins with a log magic: it is a log, not a database file";
    else if (frame == 0)
      out.unusable = "its first bytes hold no database header (page size and payload fractions)";
    return true;
  }
  if (frame == 0 || !db.header.found) return true;
  compare_fields(db.header, copy, frame, out.mismatches);
  return compare_schemas(inputs, frame, out);
}

}  // namespace walscope
