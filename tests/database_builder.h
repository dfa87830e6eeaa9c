// Builds whole database files from tables, indexes and their rows, laid out
// the way the database engine lays them out, and edits them the way it does,
// so tests know every page's role and owner and the bytes a transaction
// writes. Written from the file format's rules, independently of the tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace fixture {

enum class ObjectKind : uint8_t { table, without_rowid, index, view, trigger };

struct Row {
  int64_t rowid = 0;
  std::vector<Value> values;  // in record order; the alias column as null_value()
};

// One row of the schema table and, for tables and indexes, its b-tree.
struct ObjectPlan {
  ObjectKind kind = ObjectKind::table;
  std::string name;
  std::string table;               // the table it belongs to; empty: the name itself
  std::optional<std::string> sql;  // nullopt: stored as NULL (an index made for a constraint)
  std::vector<Row> rows;           // table: in rowid order
  std::vector<std::vector<Value>> entries;  // index, without_rowid: records in key order
  int max_cells_per_leaf = 0;               // 0: DatabaseOptions' limit
  int max_cells_per_interior = 0;           // 0: DatabaseOptions' limit
  int64_t schema_rowid = 0;                 // 0: its position in the list plus one
};

struct FreelistPlan {
  uint32_t pages = 0;        // free pages, placed after every b-tree page
  int leaves_per_trunk = 0;  // 0: as many as a trunk holds (usable size / 4 - 2)
  // Old contents of free page i (in page order): leaves keep them whole, a
  // trunk's first 8 + 4L bytes are written over.
  std::vector<Bytes> images;
};

struct DatabaseOptions {
  int page_size = 4096;        // 512 to 65536
  int reserved = 0;            // bytes left unused at the end of every page
  uint32_t text_encoding = 1;  // 1 UTF-8, 2 UTF-16le, 3 UTF-16be
  bool auto_vacuum = false;    // pointer-map pages, largest root page set
  bool incremental_vacuum = false;
  uint32_t change_counter = 1;
  uint32_t schema_cookie = 1;
  uint32_t default_cache = 0;
  uint32_t user_version = 0;
  uint32_t application_id = 0;
  uint32_t version_number = 3045001;
  int leaf_budget = 0;             // bytes of cells and pointers a leaf takes; 0: all it holds
  int max_cells_per_leaf = 0;      // 0: no limit
  int max_cells_per_interior = 0;  // 0: no limit
  FreelistPlan freelist;
};

enum class PageRole : uint8_t {
  unused,
  table_leaf,
  table_interior,
  index_leaf,
  index_interior,
  overflow,
  freelist_trunk,
  freelist_leaf,
  pointer_map,
  lock_byte,
};
// "table-leaf", "freelist-trunk", ... as the tool names them.
const char* role_name(PageRole role);

enum class OwnerKind : uint8_t { none, schema, table, index };

struct PageInfo {
  PageRole role = PageRole::unused;
  OwnerKind owner_kind = OwnerKind::none;
  std::string owner;    // the object's name; empty for the schema table and unowned pages
  uint32_t parent = 0;  // b-tree parent, the cell's page of a first overflow page, or
                        // the previous overflow page
};

struct BuiltObject {
  ObjectKind kind = ObjectKind::table;
  std::string name;
  std::string table;
  uint32_t root_page = 0;  // 0 for views and triggers
  int64_t schema_rowid = 0;
};

struct Database {
  DatabaseOptions options;
  std::vector<Bytes> pages;          // page 1 first
  std::vector<PageInfo> info;        // info[p - 1] describes page p
  std::vector<BuiltObject> objects;  // in schema-table order
  std::set<uint32_t> written;        // pages edits wrote since take_written_pages
};

Database build_database(const DatabaseOptions& options, const std::vector<ObjectPlan>& objects);

Bytes database_bytes(const Database& db);
bool write_database(std::FILE* out, const Database& db);
bool write_database(const std::string& path, const Database& db);

// 0 when no object has this name.
uint32_t root_page(const Database& db, const std::string& name);
const PageInfo& page_info(const Database& db, uint32_t page);
uint32_t page_count(const Database& db);

// File format arithmetic, from the usable size (page size minus reserved bytes).
int usable_size(const DatabaseOptions& options);
int64_t local_payload(int64_t payload, int usable, bool table_leaf);
uint32_t lock_byte_page(int page_size);
// The pointer-map page that holds `page`'s entry (page >= 3).
uint32_t pointer_map_page_for(uint32_t page, int usable, int page_size);
bool is_pointer_map_page(uint32_t page, int usable, int page_size);

// A record with its text values (given as UTF-8) in the database's encoding.
Value encoded_value(const Value& value, uint32_t text_encoding);
Bytes encoded_record(const std::vector<Value>& values, uint32_t text_encoding);

// Edits made the way the database engine makes them, in place; false when
// the object, row or room is not there (no page splits or merges). Freed
// overflow pages go on the freelist with their contents; new ones are
// appended to the file.
// Deleting frees the cell's bytes: a 4-byte freeblock header (next offset,
// size) over its first 4 bytes, merged with neighbouring freeblocks (a cell
// ending where a freeblock starts, or starting at most 3 bytes past one's
// end, joins it; bytes between count as fragments no more), or, at the start
// of the cell content area, moving that start instead.
bool delete_row(Database& db, const std::string& table, int64_t rowid);
// An update with the same payload size overwrites the bytes in place (pages
// whose bytes do not change are not written); otherwise the cell is deleted
// and the new one inserted in the same page.
bool update_row(Database& db, const std::string& table, const Row& row);
bool insert_row(Database& db, const std::string& table, const Row& row);
// A row whose rowid is past every other: when the last leaf is full, a new
// last leaf joins the tree (new interior pages up the right edge where the
// parents are full, the root's cells moved down a level when it is), as
// the engine splits for appends. False for the schema table (page 1).
bool append_row(Database& db, const std::string& table, const Row& row);
// Index and WITHOUT ROWID entries, compared as the binary collation does;
// only entries on leaf pages can be deleted.
bool delete_entry(Database& db, const std::string& name, const std::vector<Value>& entry);
bool insert_entry(Database& db, const std::string& name, const std::vector<Value>& entry);
// A new object, its root page appended to the file (with `reuse_free_page`
// taken from the freelist when it has one), and its schema row; the schema
// cookie goes up.
bool create_object(Database& db, const ObjectPlan& object, bool reuse_free_page = false);
// The object's schema row deleted and its pages freed with their contents.
bool drop_object(Database& db, const std::string& name);
// ALTER TABLE: the schema row's name, table name and SQL rewritten.
bool alter_object(Database& db, const std::string& name, const std::string& new_name,
                  const std::string& new_sql);

// `count` empty pages appended to the file and freed.
void append_free_pages(Database& db, uint32_t count);

// Pages whose bytes differ between two builds of the same database,
// including pages only one of them has.
std::vector<uint32_t> changed_pages(const Database& before, const Database& after);
// The pages edits wrote since the last call, in page order.
std::vector<uint32_t> take_written_pages(Database& db);
// Writes `pages` of `db` as frames of one transaction; with `commit` the
// last frame carries the database size.
void add_transaction(Log& log, const Database& db, const std::vector<uint32_t>& pages,
                     bool commit = true);

// The example pair of the README: a small shop database and a log of a few
// transactions over it (inserts, an update, a delete, an uncommitted tail).
Database shop_database();
Bytes shop_log();

// The benchmark pair: a 64 MiB database of 4096-byte pages holding table t
// (200,000 rows) with one index, and a log of about `bytes` of updates,
// about 500 rows a transaction, that recovery accepts whole.
Database bench_database();
bool write_bench_log(std::FILE* out, int64_t bytes);

// `tables` empty tables of 4096-byte pages, and a log of `transactions`
// one-row inserts, each into one table.
Database many_tables_database(int tables);
bool write_many_tables_log(std::FILE* out, int tables, int transactions);

// The history family: a database of about `mebibytes` of 4096-byte pages
// holding table t (rows of about 300 bytes) with index t_n, and a log of
// about as many bytes whose every transaction appends 20 rows to t (the
// last leaf splitting as it fills), updates 20 and deletes 10, each with
// its index entry; with `tiny`, one-statement transactions that update one
// row each.
Database history_database(int64_t mebibytes);
bool write_history_log(std::FILE* out, int64_t mebibytes, bool tiny = false);
// Crafted pairs of the carving benchmarks: table t of `rows` rows all
// holding the same values, and a log deleting every one of them in one
// transaction; the shop log with one more commit, of a database of
// 2^32 - 16 pages, rewriting its last frame's page.
Database equal_rows_database(int64_t rows);
Bytes equal_rows_log(int64_t rows);
Bytes huge_size_log();

}  // namespace fixture
