// Writes the seed corpus of the fuzz targets from the fixture builder.
//   make_fuzz_corpus DIR   (writes DIR/whole_program/*, DIR/btree_page/* and
//                           DIR/database_walk/*)
#include <sys/stat.h>

#include <string>

#include "database_builder.h"
#include "fixture.h"

using fixture::Bytes;

namespace {

// Arguments, NUL, the log's length (big-endian), the log, the database file.
void seed(const std::string& dir, const std::string& name, const std::string& arguments,
          const Bytes& log, const Bytes& db = {}) {
  // The arguments are separated by newlines, and the NUL ends them. With arguments 3bv and a log
  // of 100 bytes the input starts 33 62 76 00 00 00 00 64 in hex; whatever follows the log's
  // stated length is the database.
  Bytes input(arguments.begin(), arguments.end());
  input.push_back(0);
  fixture::append_be32(input, static_cast<uint32_t>(log.size()));
  input.insert(input.end(), log.begin(), log.end());
  input.insert(input.end(), db.begin(), db.end());
  fixture::write_file(dir + "/" + name, input);
}

// Writes the four leading bytes that the page target reads, then the image. Size 512 becomes 2, 0,
// and 65536 becomes 0, 0, which the target takes as 65536. The third byte is 1 for page 1 in frame
// 1, or 2 for page 2 in frame 2, so no other pairing is seeded. The 7 selects the letters cmv with
// the JSON bit clear.
void page_seed(const std::string& dir, const std::string& name, int page_size, int frame,
               const Bytes& page) {
  Bytes input = {static_cast<uint8_t>(page_size >> 8), static_cast<uint8_t>(page_size),
                 static_cast<uint8_t>(frame == 1 ? 1 : 2), 7};
  input.insert(input.end(), page.begin(), page.end());
  fixture::write_file(dir + "/" + name, input);
}

// Puts page n in frame n, so a frame number in the seed arguments is also a position in the list
// of pages. Only the last frame carries a database size, which makes the whole log one
// transaction.
Bytes small_log(int page_size, const std::vector<Bytes>& pages,
                uint32_t magic = fixture::kMagicLittle) {
  fixture::LogOptions options;
  options.page_size = page_size;
  options.magic = magic;
  fixture::Log log = fixture::new_log(options);
  uint32_t n = 1;
  // Three pages give {1, 0, true}, {2, 0, false} and {3, 3, true}: the size is set where n reaches
  // the page count, and frame 2 alone has false as its third field. The increment comes after the
  // call, since n is used three times in it.
  for (const Bytes& p : pages)
    fixture::add_frame(log, {n, n == pages.size() ? n : 0, n != 2}, p), ++n;
  return log.bytes;
}

// Leaves rows and entries empty; the caller fills in whichever suits the kind.
fixture::ObjectPlan object(fixture::ObjectKind kind, const std::string& name,
                           const std::string& table, const std::string& sql) {
  fixture::ObjectPlan description;
  description.kind = kind;
  description.name = name;
  description.table = table;
  description.sql = sql;
  return description;
}

// The id column is an INTEGER PRIMARY KEY, an alias of the rowid, so SQLite stores NULL in the
// record and takes the value from the cell's rowid.
fixture::Row row(int64_t rowid, int64_t n, const std::string& text) {
  return {rowid, {fixture::null_value(), fixture::integer_value(n), fixture::text_value(text)}};
}

// A table t(id, n, s) with an index on n; `text_size` long texts overflow.
std::vector<fixture::ObjectPlan> small_schema(int rows, size_t text_size) {
  using fixture::ObjectKind;
  auto t = object(ObjectKind::table, "t", "",
                  "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, s TEXT DEFAULT 'd')");
  auto by_n = object(ObjectKind::index, "t_n", "t", "CREATE INDEX t_n ON t(n)");
  for (int r = 1; r <= rows; ++r) {
    // Only row 2 gets the long text; the others have five letters. Row 1 is (1, 3, "bbbbb"), as
    // the letter is 'a' + r.
    t.rows.push_back(
        row(r, r * 3, std::string(r == 2 ? text_size : 5, static_cast<char>('a' + r))));
    // An index entry is the indexed value followed by the rowid, so row 2 gives (6, 2). Since n
    // grows with the rowid, the entries come out already in index order.
    by_n.entries.push_back({fixture::integer_value(r * 3), fixture::integer_value(r)});
  }
  auto w = object(ObjectKind::without_rowid, "w", "",
                  "CREATE TABLE w(k TEXT, v REAL, PRIMARY KEY(k)) WITHOUT ROWID");
  // A WITHOUT ROWID table is kept as an index b-tree, so its rows are entries, listed here in the
  // order of their key k.
  w.entries = {{fixture::text_value("a"), fixture::real_value(1.5)},
               {fixture::text_value("b"), fixture::real_value(2)}};
  auto v = object(ObjectKind::view, "v", "v", "CREATE VIEW v AS SELECT * FROM t");
  return {t, by_n, w, v};
}

// One variant of the small schema: the name becomes a file name and the prefix of several seeds,
// and text_size is the length of the text in row 2.
struct SmallDatabase {
  const char* name;
  fixture::DatabaseOptions options;
  size_t text_size;
};

std::vector<SmallDatabase> small_databases() {
  std::vector<SmallDatabase> all;
  fixture::DatabaseOptions o;
  // 512 is the smallest page size SQLite allows. A table leaf cell then keeps at most 477 payload
  // bytes on the page, so the text of 1500 overflows and the one of 20 does not.
  o.page_size = 512;
  all.push_back({"plain", o, 20});
  all.push_back({"overflow", o, 1500});
  fixture::DatabaseOptions utf16le = o;
  utf16le.text_encoding = 2;
  all.push_back({"utf16le", utf16le, 300});
  fixture::DatabaseOptions utf16be = o;
  utf16be.text_encoding = 3;
  all.push_back({"utf16be", utf16be, 20});
  fixture::DatabaseOptions vacuum = o;
  vacuum.auto_vacuum = true;
  all.push_back({"auto_vacuum", vacuum, 700});
  // Copied from vacuum and not from o, so auto_vacuum stays set along with the incremental flag.
  fixture::DatabaseOptions incremental = vacuum;
  incremental.incremental_vacuum = true;
  all.push_back({"incremental", incremental, 20});
  fixture::DatabaseOptions freelist = o;
  freelist.freelist.pages = 5;
  freelist.freelist.leaves_per_trunk = 2;
  all.push_back({"freelist", freelist, 20});
  fixture::DatabaseOptions reserved = o;
  reserved.reserved = 16;
  // Six rows at two cells a leaf need at least three leaves, so the table cannot be a single root
  // page.
  reserved.max_cells_per_leaf = 2;
  all.push_back({"reserved_deep", reserved, 40});
  // A value over 4 KiB is written out in pieces.
  fixture::DatabaseOptions large = o;
  large.page_size = 1024;
  all.push_back({"large_value", large, 9000});
  return all;
}

// Edits of the small database as two committed transactions and an
// uncommitted one.
Bytes small_log_over(fixture::Database db) {
  // The database is taken by value: the edits below stay in this copy, and the caller's database
  // remains the state before the log.
  fixture::Log log = fixture::new_log(fixture::recovery_options(db.options.page_size));
  fixture::insert_row(db, "t", row(50, 150, "new"));
  // Matches the row just inserted, n 150 and rowid 50, so table and index change in the same
  // transaction.
  fixture::insert_entry(db, "t_n", {fixture::integer_value(150), fixture::integer_value(50)});
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  fixture::delete_row(db, "t", 1);
  // Row 3 keeps n at 9, so its index entry (9, 3) still holds; only the text changes.
  fixture::update_row(db, "t", row(3, 9, "changed"));
  fixture::add_transaction(log, db, fixture::take_written_pages(db));
  fixture::insert_entry(db, "w", {fixture::text_value("c"), fixture::real_value(3)});
  fixture::add_transaction(log, db, fixture::take_written_pages(db), false);
  return log.bytes;
}

// Each database is written twice: alone for the walk target, and joined with a log and arguments
// for the whole program.
void database_seeds(const std::string& whole, const std::string& walk) {
  fixture::Database shop = fixture::shop_database();
  Bytes shop_db = fixture::database_bytes(shop);
  Bytes shop_log = fixture::shop_log();
  seed(whole, "shop_schema", "--db=x\nschema\ntables\npages", shop_log, shop_db);
  seed(whole, "shop_rows", "--db=x\nrows=customers\nrows=orders\nrows=orders_customer\nrows=prices",
       shop_log, shop_db);
  seed(whole, "shop_end", "--db=x\n--end=2\nrows=orders\npages\nrebuild=r", shop_log, shop_db);
  seed(whole, "shop_json", "--json\n--db=x\nschema\npages\ntables\nrows=prices", shop_log, shop_db);
  seed(whole, "shop_csv", "--csv\n--db=x\nrows=customers", shop_log, shop_db);
  seed(whole, "shop_csv_pages", "--csv\n--db=x\npages", shop_log, shop_db);
  seed(whole, "shop_encoding", "--db=x\n--encoding=utf-16le\nrows=customers\n3bv", shop_log,
       shop_db);
  // Here only the log is given, so the table words have no database file to draw on.
  seed(whole, "shop_no_db", "schema\nrows=orders\npages\ntables", shop_log);
  // Eight zero bytes are shorter than the 32-byte header of a write-ahead log, so only the
  // database has content to show.
  seed(whole, "shop_db_alone", "--db=x\nschema\nrows=customers\npages\ntables", Bytes(8, 0),
       shop_db);
  seed(whole, "shop_history",
       "--db=x\nchanges\nchanges=orders\nhistory=orders:2\nhistory=customers:1", shop_log, shop_db);
  seed(whole, "shop_carve", "--db=x\ncarve\ncarve=orders\n--json\ncarve=customers", shop_log,
       shop_db);
  fixture::write_file(walk + "/shop", shop_db);
  for (const SmallDatabase& d : small_databases()) {
    fixture::Database db = fixture::build_database(d.options, small_schema(6, d.text_size));
    Bytes bytes = fixture::database_bytes(db);
    fixture::write_file(walk + "/" + d.name, bytes);
    Bytes log = small_log_over(db);
    std::string name = d.name;
    seed(whole, name, "--db=x\nschema\npages\ntables\nrows=t\nrows=t_n\nrows=w\nrows=v", log,
         bytes);
    seed(whole, name + "_csv", "--db=x\n--csv\nrows=t", log, bytes);
    seed(whole, name + "_json", "--db=x\n--json\n--end=1\nrows=w\ntables\nchanges", log, bytes);
    seed(whole, name + "_csv_schema", "--db=x\n--csv\nschema", log, bytes);
    seed(whole, name + "_csv_tables", "--db=x\n--csv\ntables", log, bytes);
    // Key c is inserted by the uncommitted last transaction of small_log_over, while a and b are
    // in the database from the start.
    seed(whole, name + "_history",
         "--db=x\nhistory=w:[\"a\"]\nhistory=w:[\"c\"]\nhistory=t:2\n--json\nhistory=w:[\"b\"]",
         log, bytes);
    seed(whole, name + "_values", "--db=x\n1bv\n2bv\n3bv\n--json\n1bv\n2bv\ncarve=t", log, bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string whole = std::string(argv[1]) + "/whole_program";
  std::string btree = std::string(argv[1]) + "/btree_page";
  std::string walk = std::string(argv[1]) + "/database_walk";
  // The parent comes first, since mkdir creates one level only. The results are not checked, so
  // directories that already exist do not stop a second run.
  mkdir(argv[1], 0755);
  mkdir(whole.c_str(), 0755);
  mkdir(btree.c_str(), 0755);
  mkdir(walk.c_str(), 0755);

  Bytes record = fixture::record({fixture::null_value(), fixture::integer_value(-5),
                                  fixture::text_value("abc"), fixture::blob_value({1, 2}),
                                  fixture::real_value(1.5)});
  // The second cell's payload is 600 bytes of 'x', not a built record. Read as one, its first byte
  // claims a header of 120 bytes, and each of the 119 types in it means a 54-byte blob: 6426 bytes
  // of values in a 600-byte payload. It also spills to page 9, which the small logs do not hold.
  Bytes leaf = fixture::btree_page({512, fixture::kTableLeaf, 0, 0, {}},
                                   {fixture::table_leaf_cell(1, record, 512),
                                    fixture::table_leaf_cell(2, Bytes(600, 'x'), 512, 9)});
  // Page 1 keeps its b-tree header behind the 100-byte file header, hence the offset of 100.
  Bytes first = fixture::btree_page({512, fixture::kTableLeaf, 0, 100, {}},
                                    {fixture::table_leaf_cell(1, record, 512)});
  Bytes interior = fixture::btree_page({512, fixture::kTableInterior, 4, 0, {}},
                                       {fixture::table_interior_cell(2, 9)});
  Bytes index = fixture::btree_page({512, fixture::kIndexInterior, 4, 0, {}},
                                    {fixture::index_interior_cell(3, record, 512)});

  seed(whole, "default", "", small_log(512, {first, leaf, interior}));
  seed(whole, "swapped", "", small_log(512, {leaf, index}, fixture::kMagicBig));
  seed(whole, "ranges", "header\n1\n2..end\n1..0x2\n3x", small_log(512, {first, leaf, interior}));
  // The log has four frames, so 0b asks for one before the first.
  seed(whole, "btree", "1bcm\n2bcm\n3bc\n4bm\n0b", small_log(512, {first, leaf, interior, index}));
  // With three frames in the log, 5truncate and 4 both name frames past its end.
  seed(whole, "truncate", "1truncate\n2bcm\n3\n5truncate\n4",
       small_log(512, {first, leaf, interior}));
  seed(whole, "unknown", "-1\nHeader\n\n08", small_log(512, {leaf}));
  Bytes recovery = fixture::recovery_log();
  seed(whole, "recovery", "frames\ncommits\nstats\ncheck\npage=3", recovery);
  seed(whole, "recovery_json", "--json\n--end=4\nframes\npage=0x2\ncheck\nstats", recovery);
  seed(whole, "options", "--end=9\n--bogus\n--\n-x\npage=1x\n--help", recovery);
  seed(whole, "tiny_check", "check", Bytes(20, 1));
  // Overflow chains: whole, into a loop, ending at page 0, into a page the
  // log does not hold, and from the database file.
  Bytes long_record = fixture::record({fixture::text_value(std::string(997, 'q'))});
  // The record is 1000 bytes: a 3-byte header and 997 letters. That is over the 477 that fit, so
  // by the file format's rule 39 bytes stay in the cell and 961 go to the chain starting at page
  // 7.
  Bytes spilling = fixture::btree_page({512, fixture::kTableLeaf, 0, 0, {}},
                                       {fixture::table_leaf_cell(1, long_record, 512, 7)});
  // An overflow page of 512 bytes holds a 4-byte next pointer and 508 of payload, so the first
  // part is bytes 39 to 546 and the second the remaining 453.
  Bytes first_part(long_record.begin() + 39, long_record.begin() + 547);
  Bytes second_part(long_record.begin() + 547, long_record.end());
  // The chain pages are frames 1 and 2 and the leaf is frame 3, which is why the seeds below ask
  // for 3b. The leaf's frame commits, with a size of 9 pages.
  auto chain_log = [&](uint32_t next_of_7, uint32_t second_page) {
    fixture::Log log = fixture::new_log(fixture::recovery_options(512));
    fixture::add_frame(log, {7, 0}, fixture::overflow_page(512, next_of_7, first_part));
    fixture::add_frame(log, {second_page, 0}, fixture::overflow_page(512, 0, second_part));
    fixture::add_frame(log, {2, 9}, spilling);
    return log.bytes;
  };
  seed(whole, "chain", "3bcmv\n--json\n3bv", chain_log(8, 8));
  // Page 7 names itself as the next page, so page 8 is in the log but never reached.
  seed(whole, "chain_loop", "3bv\n--json\n3bc", chain_log(7, 8));
  // The chain stops after page 7, with 547 of the 1000 payload bytes found.
  seed(whole, "chain_zero", "3bv", chain_log(0, 8));
  // Page 7 points to 8, but the second part is stored as page 9.
  seed(whole, "chain_missing", "3bv\n--db=x\n--json", chain_log(8, 9));
  seed(whole, "rebuild", "rebuild=a\nsave=d\nrebuild=a\n--end=3\nsave=d", recovery);
  seed(whole, "rebuild_db", "--db=x\nrebuild=b\n--json\nsave=e", recovery,
       fixture::recovery_database());
  // Pages of 20 bytes filled with 13 and 5, the type bytes of a table leaf and a table interior
  // page. The same fill makes the cell counts 3341 and 1285, far more than 20 bytes can hold.
  seed(whole, "tiny_pages", "1bcm\n2bcm\n1..end", small_log(20, {Bytes(20, 13), Bytes(20, 5)}));

  database_seeds(whole, walk);

  page_seed(btree, "leaf", 512, 2, leaf);
  page_seed(btree, "first", 512, 1, first);
  page_seed(btree, "interior", 512, 2, interior);
  page_seed(btree, "index", 512, 2, index);
  // A leaf that is all header: bytes 3 and 4 give one cell, whose pointer would start at byte 8,
  // just past the page.
  page_seed(btree, "tiny", 8, 2, Bytes{13, 0, 0, 0, 1, 0, 0, 0});
  // Whole pages of the larger sizes, each a leaf of many cells with a long
  // value, so that their bytes past 4 KiB are fuzzed too.
  for (int size : {8192, 16384, 32768, 65536}) {
    std::vector<Bytes> cells;
    for (int i = 0; i < 40; ++i) cells.push_back(fixture::table_leaf_cell(i + 1, record, size));
    // Rowid 99 keeps the keys ascending after 1 to 40. The text takes half a page, 4096 bytes at
    // the smallest size, and still fits beside the others. The total of 41 cells stays under the
    // target's limit of 4 MiB for cells times page size: 41 * 65536 is 2686976.
    cells.push_back(fixture::table_leaf_cell(
        99, fixture::record({fixture::text_value(std::string(size / 2, 'w'))}), size));
    page_seed(btree, "leaf_" + std::to_string(size), size, 2,
              fixture::btree_page({size, fixture::kTableLeaf, 0, 0, {}}, cells));
  }
  return 0;
}
