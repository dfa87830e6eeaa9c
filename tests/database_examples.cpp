// The example pair of the README and the benchmark pair, built with the
// database builder.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "database_builder.h"

namespace fixture {

namespace {

constexpr int kShopPage = 1024;

ObjectPlan object_description(ObjectKind kind, const std::string& name, const std::string& table,
                              const std::string& sql) {
  ObjectPlan description;
  description.kind = kind;
  description.name = name;
  description.table = table;
  description.sql = sql;
  return description;
}

// SQLite keeps an INTEGER PRIMARY KEY as the rowid and stores a null in the record, so the id goes
// in as the rowid and the first column stays null.
Row customer(int64_t id, const std::string& name, const std::string& email,
             const std::string& note) {
  return {id, {null_value(), text_value(name), text_value(email), text_value(note)}};
}

Row order(int64_t id, int64_t customer, const std::string& item, double amount) {
  return {id, {null_value(), integer_value(customer), text_value(item), real_value(amount)}};
}

// Each pass adds 66 characters, so the loop stops after 38 passes at 2508 bytes, more than two
// kShopPage pages can hold.
std::string long_note() {
  std::string note;
  while (note.size() < 2500)
    note += "Prefers delivery after six; ring twice, leave with the neighbour. ";
  return note;
}

}  // namespace

Database shop_database() {
  ObjectPlan customers =
      object_description(ObjectKind::table, "customers", "",
                         "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                         "email TEXT, note TEXT)");
  customers.rows = {customer(1, "Ada", "ada@example.com", "first customer"),
                    customer(2, "Brook", "brook@example.com", long_note()),
                    customer(3, "Cyd", "cyd@example.com", "")};
  ObjectPlan orders =
      object_description(ObjectKind::table, "orders", "",
                         "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER REFERENCES "
                         "customers(id), item TEXT, amount REAL)");
  orders.rows = {order(1, 1, "teapot", 24.5), order(2, 2, "cups (6)", 18.0),
                 order(3, 1, "kettle", 39.9)};
  ObjectPlan by_customer = object_description(ObjectKind::index, "orders_customer", "orders",
                                              "CREATE INDEX orders_customer ON orders(customer)");
  // Each entry is a customer followed by the order's rowid, in that sort order, and has to agree
  // with the rows above: orders 1 and 3 belong to customer 1.
  by_customer.entries = {{integer_value(1), integer_value(1)},
                         {integer_value(1), integer_value(3)},
                         {integer_value(2), integer_value(2)}};
  ObjectPlan prices =
      object_description(ObjectKind::without_rowid, "prices", "",
                         "CREATE TABLE prices(sku TEXT PRIMARY KEY, price REAL) WITHOUT ROWID");
  // A WITHOUT ROWID table is a b-tree on its primary key, so its rows are given like index
  // entries, sorted by sku, with the real key value in place.
  prices.entries = {{text_value("cup"), real_value(3.0)},
                    {text_value("kettle"), real_value(39.9)},
                    {text_value("teapot"), real_value(24.5)}};
  DatabaseOptions options;
  options.page_size = kShopPage;
  return build_database(options, {customers, orders, by_customer, prices});
}

// Edits the in-memory database step by step and logs the pages written by each step as one
// transaction. The edits add up in db, so later steps build on earlier ones.
Bytes shop_log() {
  Database db = shop_database();
  Log log = new_log(recovery_options(kShopPage));
  // Two new orders, with their index entries.
  insert_row(db, "orders", order(4, 3, "tea caddy", 12.75));
  insert_entry(db, "orders_customer", {integer_value(3), integer_value(4)});
  insert_row(db, "orders", order(5, 2, "saucers (6)", 15.0));
  insert_entry(db, "orders_customer", {integer_value(2), integer_value(5)});
  add_transaction(log, db, take_written_pages(db));
  // A new e-mail address.
  update_row(db, "customers", customer(1, "Ada", "ada.l@example.org", "first customer"));
  add_transaction(log, db, take_written_pages(db));
  // An order cancelled.
  delete_row(db, "orders", 2);
  // The rowid is part of the entry to delete: order 5 also belongs to customer 2, and its entry
  // (2, 5) has to stay.
  delete_entry(db, "orders_customer", {integer_value(2), integer_value(2)});
  add_transaction(log, db, take_written_pages(db));
  // A new price, never committed.
  insert_entry(db, "prices", {text_value("saucer"), real_value(2.5)});
  add_transaction(log, db, take_written_pages(db), false);
  return log.bytes;
}

namespace {

constexpr int kBenchPage = 4096;
constexpr int64_t kBenchRows = 200000;
constexpr uint32_t kBenchPages = 16384;  // 64 MiB

// Depends on nothing but its input, so the data is the same in each build. Every step can be
// undone (the multipliers are odd, the arithmetic wraps at 64 bits), so different inputs give
// different results.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// The value, 0 to 999999, depends on the rowid and not on a version, so updates leave the index on
// n correct. Two rows may share a number.
int64_t bench_number(int64_t rowid) {
  return static_cast<int64_t>(mix(static_cast<uint64_t>(rowid)) % 1000000);
}

// 200 to 380 letters (so that the rows fit 64 MiB), the same length for
// every version of a row.
std::string bench_text(int64_t rowid, uint64_t version) {
  // The remainder adds 0 to 180. The version stays out of this hash, which is what keeps the
  // length fixed across updates.
  size_t size = 200 + mix(static_cast<uint64_t>(rowid) * 31 + 7) % 181;
  std::string text(size, ' ');
  // The shift keeps the version clear of the rowid's bits: row 5 in version 1 starts from 2^40 +
  // 5.
  uint64_t state = mix(static_cast<uint64_t>(rowid) ^ (version << 40));
  for (size_t i = 0; i < size; ++i) {
    // One state serves eight letters, as the shift below grows by 8 bits up to 56; the ninth
    // letter needs a fresh state.
    if (i % 8 == 0) state = mix(state + i);
    text[i] = static_cast<char>('a' + (state >> (8 * (i % 8))) % 26);
  }
  return text;
}

Row bench_row(int64_t rowid, uint64_t version) {
  return {
      rowid,
      {null_value(), integer_value(bench_number(rowid)), text_value(bench_text(rowid, version))}};
}

// Rows 1..count of the benchmark table t with its index t_n (`index_leaf_cells`
// entries a leaf at most, 0 for the builder's own limit), in at least
// `pages` pages.
Database bench_rows_database(int64_t count, uint32_t pages, int index_leaf_cells) {
  ObjectPlan t = object_description(ObjectKind::table, "t", "",
                                    "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, body TEXT)");
  std::vector<std::pair<int64_t, int64_t>> keys;
  for (int64_t r = 1; r <= count; ++r) {
    t.rows.push_back(bench_row(r, 0));
    keys.emplace_back(bench_number(r), r);
  }
  // Index entries go in by n and then by rowid. Comparing pairs gives just that order, also where
  // two rows share n.
  std::sort(keys.begin(), keys.end());
  ObjectPlan index = object_description(ObjectKind::index, "t_n", "t", "CREATE INDEX t_n ON t(n)");
  index.max_cells_per_leaf = index_leaf_cells;
  for (const auto& [n, r] : keys) index.entries.push_back({integer_value(n), integer_value(r)});
  DatabaseOptions options;
  options.page_size = kBenchPage;
  std::vector<ObjectPlan> objects;
  objects.push_back(std::move(t));
  objects.push_back(std::move(index));
  Database db = build_database(options, objects);
  objects.clear();
  // The test also guards the unsigned subtraction: a database already at or above the wanted size
  // is left as it is.
  if (page_count(db) < pages) append_free_pages(db, pages - page_count(db));
  // The result is dropped: taking the list here keeps the pages of the build out of a log writer's
  // first transaction.
  take_written_pages(db);
  return db;
}

}  // namespace

Database bench_database() {
  return bench_rows_database(kBenchRows, kBenchPages, 0);
}

// Streams the log header and then transactions of 500 updates until the next one would go past
// bytes. The header is written whatever the limit. A short write returns false and leaves a
// partial log behind.
bool write_bench_log(std::FILE* out, int64_t bytes) {
  Database db = bench_database();
  Log log = new_log(recovery_options(kBenchPage));
  if (std::fwrite(log.bytes.data(), 1, log.bytes.size(), out) != log.bytes.size()) return false;
  const int64_t frame_size = kBenchPage + 24;
  int64_t size = static_cast<int64_t>(log.bytes.size());
  for (uint64_t txn = 1;; ++txn) {
    for (int k = 0; k < 500; ++k) {
      // Adding 1 turns the remainder, 0 to 199999, into a rowid that exists. A row drawn twice in
      // one transaction gets the same content again.
      int64_t rowid = static_cast<int64_t>(mix(txn * 1000 + k) % kBenchRows) + 1;
      update_row(db, "t", bench_row(rowid, txn));
    }
    std::vector<uint32_t> pages = take_written_pages(db);
    // The whole transaction is measured before any of it is written, so the log never ends partway
    // through one. At 4120 bytes a frame, 100 pages need 412000 bytes.
    if (size + static_cast<int64_t>(pages.size()) * frame_size > bytes) break;
    for (size_t i = 0; i < pages.size(); ++i) {
      // Only the last frame carries the database size, which marks the commit; three pages get 0,
      // 0 and the page count.
      uint32_t db_size = i + 1 == pages.size() ? page_count(db) : 0;
      // Page numbers start at 1, the vector at 0. Frames must be made in the order they are
      // written, since each checksum continues from the one before.
      Bytes f = make_frame(log, {pages[i], db_size}, db.pages[pages[i] - 1]);
      if (std::fwrite(f.data(), 1, f.size(), out) != f.size()) return false;
    }
    size += static_cast<int64_t>(pages.size()) * frame_size;
  }
  return true;
}

namespace {

constexpr uint32_t kHistoryIndexLeafCells = 200;  // room left for the log's inserts

// Rows and pages for a database of about `mebibytes`: a row and its index
// entry take about 335 bytes.
int64_t history_rows(int64_t mebibytes) {
  // 3000 rows at 335 bytes come to 1005000 bytes, a little under the 1048576 of a mebibyte.
  return mebibytes * 3000;
}

uint32_t history_pages(int64_t mebibytes) {
  return static_cast<uint32_t>(mebibytes * (1 << 20) / kBenchPage);
}

std::vector<Value> index_entry(int64_t rowid) {
  return {integer_value(bench_number(rowid)), integer_value(rowid)};
}

// One transaction of the family: 20 rows appended, 20 updated and 10
// deleted, each with its index entry; with `tiny` one row updated.
void history_transaction(Database& db, std::vector<int64_t>& live, int64_t& next_rowid,
                         uint64_t txn, bool tiny) {
  if (tiny) {
    if (!live.empty()) update_row(db, "t", bench_row(live[mix(txn) % live.size()], txn));
    return;
  }
  for (int k = 0; k < 20; ++k) {
    int64_t rowid = next_rowid++;
    // The index goes first because it can refuse. A refused rowid gets no row and is not tried
    // again, so table and index stay in step and the rowids have a gap.
    if (!insert_entry(db, "t_n", index_entry(rowid))) continue;  // its index leaf is full
    append_row(db, "t", bench_row(rowid, 0));
    live.push_back(rowid);
  }
  for (int k = 0; k < 20 && !live.empty(); ++k) {
    int64_t rowid = live[mix(txn * 1000 + k) % live.size()];
    update_row(db, "t", bench_row(rowid, txn));
  }
  for (int k = 0; k < 10 && !live.empty(); ++k) {
    size_t at = mix(txn * 1000 + 500 + k) % live.size();
    int64_t rowid = live[at];
    if (!delete_entry(db, "t_n", index_entry(rowid))) continue;  // an interior page's entry
    // Filling the gap with the last element avoids shifting the list, whose order does not matter.
    // The rowid was read beforehand because this overwrites it.
    live[at] = live.back();
    live.pop_back();
    delete_row(db, "t", rowid);
  }
}

}  // namespace

Database history_database(int64_t mebibytes) {
  return bench_rows_database(history_rows(mebibytes), history_pages(mebibytes),
                             kHistoryIndexLeafCells);
}

bool write_history_log(std::FILE* out, int64_t mebibytes, bool tiny) {
  Database db = history_database(mebibytes);
  Log log = new_log(recovery_options(kBenchPage));
  if (std::fwrite(log.bytes.data(), 1, log.bytes.size(), out) != log.bytes.size()) return false;
  std::vector<int64_t> live;
  // The list has to match the rows that history_database puts in, or updates and deletes would
  // name rows that are not there.
  for (int64_t r = 1; r <= history_rows(mebibytes); ++r) live.push_back(r);
  int64_t next_rowid = history_rows(mebibytes) + 1;
  const int64_t frame_size = kBenchPage + 24;
  int64_t size = static_cast<int64_t>(log.bytes.size());
  for (uint64_t txn = 1;; ++txn) {
    history_transaction(db, live, next_rowid, txn, tiny);
    std::vector<uint32_t> pages = take_written_pages(db);
    if (size + static_cast<int64_t>(pages.size()) * frame_size > mebibytes * (1 << 20)) break;
    for (size_t i = 0; i < pages.size(); ++i) {
      uint32_t db_size = i + 1 == pages.size() ? page_count(db) : 0;
      Bytes f = make_frame(log, {pages[i], db_size}, db.pages[pages[i] - 1]);
      if (std::fwrite(f.data(), 1, f.size(), out) != f.size()) return false;
    }
    size += static_cast<int64_t>(pages.size()) * frame_size;
  }
  return true;
}

Database equal_rows_database(int64_t rows) {
  ObjectPlan t = object_description(ObjectKind::table, "t", "",
                                    "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, body TEXT)");
  for (int64_t r = 1; r <= rows; ++r)
    t.rows.push_back({r, {null_value(), integer_value(7), text_value("the same row")}});
  DatabaseOptions options;
  options.page_size = kBenchPage;
  Database db = build_database(options, {t});
  take_written_pages(db);
  return db;
}

// One transaction deletes the rowids 1 to rows, the same range that equal_rows_database fills, so
// its commit leaves the table empty.
Bytes equal_rows_log(int64_t rows) {
  Database db = equal_rows_database(rows);
  Log log = new_log(recovery_options(kBenchPage));
  for (int64_t r = 1; r <= rows; ++r) delete_row(db, "t", r);
  add_transaction(log, db, take_written_pages(db));
  return log.bytes;
}

// Appends one frame to shop_log: the last frame's page again, with a database size 16 below 2^32.
// A nonzero size marks a commit, so the frames that shop_log left uncommitted fall under it too.
Bytes huge_size_log() {
  Bytes bytes = shop_log();
  Log log = new_log(recovery_options(kShopPage));
  // The chain goes on from the last frame's stored sums.
  size_t frame = static_cast<size_t>(kShopPage) + 24;
  // Five frames of 1048 bytes would make a log of 5272 bytes; last is then 4, counted from 0, and
  // its header starts at 4224.
  size_t last = (bytes.size() - 32) / frame - 1;
  size_t header = 32 + last * frame;
  auto be32 = [&](size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
           (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
  };
  log.bytes = bytes;
  log.next_frame = static_cast<int>(last) + 2;
  log.sums = {be32(header + 16), be32(header + 20)};
  Bytes image(bytes.begin() + static_cast<std::ptrdiff_t>(header + 24),
              bytes.begin() + static_cast<std::ptrdiff_t>(header + frame));
  add_frame(log, {be32(header), 4294967280u}, image);
  return log.bytes;
}

// Many small tables: the schema spans many pages while each transaction
// writes one table's one leaf.
std::string many_table_name(int i) {
  std::string name = "t";
  name += std::to_string(i);  // (appended: g++ 12 warns wrongly about "t" + ...)
  return name;
}

Database many_tables_database(int tables) {
  std::vector<ObjectPlan> objects;
  for (int i = 0; i < tables; ++i) {
    std::string name = many_table_name(i);
    objects.push_back(object_description(
        ObjectKind::table, name, "", "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, v TEXT)"));
  }
  DatabaseOptions options;
  options.page_size = kBenchPage;
  Database db = build_database(options, objects);
  take_written_pages(db);
  return db;
}

bool write_many_tables_log(std::FILE* out, int tables, int transactions) {
  Database db = many_tables_database(tables);
  Log log = new_log(recovery_options(kBenchPage));
  if (std::fwrite(log.bytes.data(), 1, log.bytes.size(), out) != log.bytes.size()) return false;
  for (int txn = 1; txn <= transactions; ++txn) {
    // Tables far apart in the schema, one row each.
    int table = static_cast<int>(mix(static_cast<uint64_t>(txn)) % static_cast<uint64_t>(tables));
    // The transaction number serves as the rowid, so a table picked twice gets two different,
    // rising ids.
    if (!insert_row(db, many_table_name(table), {txn, {null_value(), text_value("row")}}))
      return false;
    std::vector<uint32_t> pages = take_written_pages(db);
    for (size_t i = 0; i < pages.size(); ++i) {
      uint32_t db_size = i + 1 == pages.size() ? page_count(db) : 0;
      Bytes f = make_frame(log, {pages[i], db_size}, db.pages[pages[i] - 1]);
      if (std::fwrite(f.data(), 1, f.size(), out) != f.size()) return false;
    }
  }
  return true;
}

}  // namespace fixture
