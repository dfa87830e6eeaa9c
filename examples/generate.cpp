// Writes the sample log, or a big log with a valid checksum chain.
//   walscope_gen sample OUT
//   walscope_gen recovery OUT
//   walscope_gen recovery-db OUT
//   walscope_gen big OUT MEBIBYTES [PAGE_SIZE]
//   walscope_gen recovery-big OUT MEBIBYTES WORKING_SET DB_PAGES
//   walscope_gen db OUT PAGES [PAGE_SIZE]
//   walscope_gen shop-db OUT          the README's example database
//   walscope_gen shop-log OUT         and its log
//   walscope_gen bench-db OUT         64 MiB database of the benchmarks
//   walscope_gen bench-log OUT [MEBIBYTES]   its log of updates (default 256)
//   walscope_gen tables-db OUT TABLES           many empty tables
//   walscope_gen tables-log OUT TABLES TXNS     one-row inserts, one table each
//   walscope_gen history-db OUT MEBIBYTES    a database of the history family
//   walscope_gen history-log OUT MEBIBYTES [tiny]   its log of appends, updates, deletes
//                                            (tiny: one row updated a transaction)
//   walscope_gen equal-db OUT ROWS    a table of ROWS rows of the same values
//   walscope_gen equal-log OUT ROWS   its log deleting them all
//   walscope_gen huge-size-log OUT    the shop log and a commit of 2^32 - 16 pages
//   walscope_gen shared-cells DB LOG PAGE_SIZE TEXT_BYTES   crafted: one cell named by every
//                                     pointer of its leaf, its chain through the file
//   walscope_gen far-page DB LOG      crafted: a frame of page 2^32 - 1, a commit of 2^32 - 16
//   pages
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database_builder.h"
#include "fixture.h"

namespace {

fixture::ObjectPlan text_table(int64_t text_bytes) {
  fixture::ObjectPlan t;
  t.name = "t";
  t.sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT)";
  t.rows.push_back({1, {fixture::null_value(), fixture::text_value(std::string(text_bytes, 'x'))}});
  return t;
}

// A leaf whose every cell pointer names its one cell, whose overflow chain
// runs through the rest of the file: a reader that reads each pointer's
// cell multiplies the file by the pointer count. The log holds every page,
// the leaf as frame 1.
bool write_shared_cells(const char* db_path, const char* log_path, int page_size,
                        int64_t text_bytes) {
  fixture::DatabaseOptions o;
  o.page_size = page_size;
  fixture::Database db = fixture::build_database(o, {text_table(text_bytes)});
  uint32_t root = fixture::root_page(db, "t");
  fixture::Bytes& leaf = db.pages[root - 1];
  int first = (leaf[8] << 8) | leaf[9];
  int count = (first - 8) / 2;
  leaf[3] = static_cast<uint8_t>(count >> 8);
  leaf[4] = static_cast<uint8_t>(count);
  for (int i = 0; i < count; ++i) {
    leaf[8 + 2 * i] = static_cast<uint8_t>(first >> 8);
    leaf[9 + 2 * i] = static_cast<uint8_t>(first);
  }
  std::vector<uint32_t> pages{root};
  for (uint32_t p = 1; p <= fixture::page_count(db); ++p) {
    if (p != root) pages.push_back(p);
  }
  fixture::Log log = fixture::new_log(fixture::recovery_options(page_size));
  fixture::add_transaction(log, db, pages);
  fixture::write_file(log_path, log.bytes);
  return fixture::write_database(db_path, db);
}

// A small pair whose log names page 4,294,967,295 in one frame and commits
// a database of 2^32 - 16 pages: sizes taken from page numbers alone would
// be gigabytes.
bool write_far_page(const char* db_path, const char* log_path) {
  fixture::DatabaseOptions o;
  o.page_size = 4096;
  fixture::Database db = fixture::build_database(o, {text_table(20000)});
  fixture::Log log = fixture::new_log(fixture::recovery_options(4096));
  fixture::add_frame(log, {0xffffffffu, 0}, db.pages[1]);
  fixture::add_frame(log, {2, 0xfffffff0u}, db.pages[1]);
  fixture::add_transaction(log, db, {1, 2});
  fixture::write_file(log_path, log.bytes);
  return fixture::write_database(db_path, db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "sample") == 0) {
    fixture::write_file(argv[2], fixture::sample_log());
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "recovery") == 0) {
    fixture::write_file(argv[2], fixture::recovery_log());
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "big") == 0) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    int page_size = argc >= 5 ? std::atoi(argv[4]) : 4096;
    bool ok = fixture::write_big_log(out, std::atoll(argv[3]) * 1024 * 1024, page_size);
    return std::fclose(out) == 0 && ok ? 0 : 1;
  }
  if (argc >= 3 && std::strcmp(argv[1], "recovery-db") == 0) {
    fixture::write_file(argv[2], fixture::recovery_database());
    return 0;
  }
  if (argc >= 6 && std::strcmp(argv[1], "recovery-big") == 0) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    bool ok = fixture::write_big_recovery_log(out, std::atoll(argv[3]) * 1024 * 1024, 4096,
                                              std::atoi(argv[4]), std::atoi(argv[5]));
    return std::fclose(out) == 0 && ok ? 0 : 1;
  }
  if (argc >= 4 && std::strcmp(argv[1], "db") == 0) {
    int page_size = argc >= 5 ? std::atoi(argv[4]) : 4096;
    fixture::write_file(argv[2], fixture::database_file(page_size, std::atoi(argv[3])));
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "shop-db") == 0)
    return fixture::write_database(argv[2], fixture::shop_database()) ? 0 : 1;
  if (argc >= 3 && std::strcmp(argv[1], "shop-log") == 0) {
    fixture::write_file(argv[2], fixture::shop_log());
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "bench-db") == 0)
    return fixture::write_database(argv[2], fixture::bench_database()) ? 0 : 1;
  if (argc >= 4 && std::strcmp(argv[1], "history-db") == 0)
    return fixture::write_database(argv[2], fixture::history_database(std::atoll(argv[3]))) ? 0 : 1;
  if (argc >= 4 && std::strcmp(argv[1], "history-log") == 0) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    bool tiny = argc >= 5 && std::strcmp(argv[4], "tiny") == 0;
    bool ok = fixture::write_history_log(out, std::atoll(argv[3]), tiny);
    return std::fclose(out) == 0 && ok ? 0 : 1;
  }
  if (argc >= 3 && std::strcmp(argv[1], "bench-log") == 0) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    int64_t mebibytes = argc >= 4 ? std::atoll(argv[3]) : 256;
    bool ok = fixture::write_bench_log(out, mebibytes * 1024 * 1024);
    return std::fclose(out) == 0 && ok ? 0 : 1;
  }
  if (argc >= 4 && std::strcmp(argv[1], "tables-db") == 0)
    return fixture::write_database(argv[2], fixture::many_tables_database(std::atoi(argv[3]))) ? 0
                                                                                               : 1;
  if (argc >= 5 && std::strcmp(argv[1], "tables-log") == 0) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    bool ok = fixture::write_many_tables_log(out, std::atoi(argv[3]), std::atoi(argv[4]));
    return std::fclose(out) == 0 && ok ? 0 : 1;
  }
  if (argc >= 4 && std::strcmp(argv[1], "equal-db") == 0)
    return fixture::write_database(argv[2], fixture::equal_rows_database(std::atoll(argv[3]))) ? 0
                                                                                               : 1;
  if (argc >= 4 && std::strcmp(argv[1], "equal-log") == 0) {
    fixture::write_file(argv[2], fixture::equal_rows_log(std::atoll(argv[3])));
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "huge-size-log") == 0) {
    fixture::write_file(argv[2], fixture::huge_size_log());
    return 0;
  }
  if (argc >= 6 && std::strcmp(argv[1], "shared-cells") == 0)
    return write_shared_cells(argv[2], argv[3], std::atoi(argv[4]), std::atoll(argv[5])) ? 0 : 1;
  if (argc >= 4 && std::strcmp(argv[1], "far-page") == 0)
    return write_far_page(argv[2], argv[3]) ? 0 : 1;
  std::fprintf(
      stderr,
      "usage: %s sample OUT | recovery OUT | recovery-db OUT | big OUT MEBIBYTES [PAGE_SIZE] | "
      "recovery-big OUT MEBIBYTES WORKING_SET DB_PAGES | db OUT PAGES [PAGE_SIZE] | shop-db OUT | "
      "shop-log OUT | bench-db OUT | bench-log OUT [MEBIBYTES] | history-db OUT MEBIBYTES | "
      "history-log OUT MEBIBYTES [tiny] | equal-db OUT ROWS | equal-log OUT ROWS | huge-size-log "
      "OUT | shared-cells DB LOG PAGE_SIZE TEXT_BYTES | far-page DB LOG | tables-db OUT TABLES | "
      "tables-log OUT TABLES TXNS\n",
      argv[0]);
  return 2;
}
