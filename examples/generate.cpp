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
//   walscope_gen history-db OUT MEBIBYTES    a database of the history family
//   walscope_gen history-log OUT MEBIBYTES [tiny]   its log of appends, updates, deletes
//                                            (tiny: one row updated a transaction)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database_builder.h"
#include "fixture.h"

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
  std::fprintf(
      stderr,
      "usage: %s sample OUT | recovery OUT | recovery-db OUT | big OUT MEBIBYTES [PAGE_SIZE] | "
      "recovery-big OUT MEBIBYTES WORKING_SET DB_PAGES | db OUT PAGES [PAGE_SIZE] | shop-db OUT | "
      "shop-log OUT | bench-db OUT | bench-log OUT [MEBIBYTES] | history-db OUT MEBIBYTES | "
      "history-log OUT MEBIBYTES [tiny]\n",
      argv[0]);
  return 2;
}
