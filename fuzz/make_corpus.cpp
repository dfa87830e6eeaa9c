// Writes the seed corpus for both fuzz targets from the fixture builder.
//   make_fuzz_corpus DIR   (writes DIR/whole_program/* and DIR/btree_page/*)
#include <sys/stat.h>

#include <string>

#include "fixture.h"

using fixture::Bytes;

namespace {

void seed(const std::string& dir, const std::string& name, const std::string& arguments,
          const Bytes& log) {
  Bytes input(arguments.begin(), arguments.end());
  input.push_back(0);
  input.insert(input.end(), log.begin(), log.end());
  fixture::write_file(dir + "/" + name, input);
}

void page_seed(const std::string& dir, const std::string& name, int page_size, int frame,
               const Bytes& page) {
  Bytes input = {static_cast<uint8_t>(page_size >> 8), static_cast<uint8_t>(page_size),
                 static_cast<uint8_t>(frame == 1 ? 1 : 2), 7};
  input.insert(input.end(), page.begin(), page.end());
  fixture::write_file(dir + "/" + name, input);
}

Bytes small_log(int page_size, const std::vector<Bytes>& pages,
                uint32_t magic = fixture::kMagicLittle) {
  fixture::LogOptions options;
  options.page_size = page_size;
  options.magic = magic;
  fixture::Log log = fixture::new_log(options);
  uint32_t n = 1;
  for (const Bytes& p : pages)
    fixture::add_frame(log, {n, n == pages.size() ? n : 0, n != 2}, p), ++n;
  return log.bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string whole = std::string(argv[1]) + "/whole_program";
  std::string btree = std::string(argv[1]) + "/btree_page";
  mkdir(argv[1], 0755);
  mkdir(whole.c_str(), 0755);
  mkdir(btree.c_str(), 0755);

  Bytes record = fixture::record({fixture::null_value(), fixture::integer_value(-5),
                                  fixture::text_value("abc"), fixture::blob_value({1, 2}),
                                  fixture::real_value(1.5)});
  Bytes leaf = fixture::btree_page({512, fixture::kTableLeaf, 0, 0, {}},
                                   {fixture::table_leaf_cell(1, record, 512),
                                    fixture::table_leaf_cell(2, Bytes(600, 'x'), 512, 9)});
  Bytes first = fixture::btree_page({512, fixture::kTableLeaf, 0, 100, {}},
                                    {fixture::table_leaf_cell(1, record, 512)});
  Bytes interior = fixture::btree_page({512, fixture::kTableInterior, 4, 0, {}},
                                       {fixture::table_interior_cell(2, 9)});
  Bytes index = fixture::btree_page({512, fixture::kIndexInterior, 4, 0, {}},
                                    {fixture::index_interior_cell(3, record, 512)});

  seed(whole, "default", "", small_log(512, {first, leaf, interior}));
  seed(whole, "swapped", "", small_log(512, {leaf, index}, fixture::kMagicBig));
  seed(whole, "ranges", "header\n1\n2..end\n1..0x2\n3x", small_log(512, {first, leaf, interior}));
  seed(whole, "btree", "1bcm\n2bcm\n3bc\n4bm\n0b", small_log(512, {first, leaf, interior, index}));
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
  Bytes spilling = fixture::btree_page({512, fixture::kTableLeaf, 0, 0, {}},
                                       {fixture::table_leaf_cell(1, long_record, 512, 7)});
  Bytes first_part(long_record.begin() + 39, long_record.begin() + 547);
  Bytes second_part(long_record.begin() + 547, long_record.end());
  auto chain_log = [&](uint32_t next_of_7, uint32_t second_page) {
    fixture::Log log = fixture::new_log(fixture::recovery_options(512));
    fixture::add_frame(log, {7, 0}, fixture::overflow_page(512, next_of_7, first_part));
    fixture::add_frame(log, {second_page, 0}, fixture::overflow_page(512, 0, second_part));
    fixture::add_frame(log, {2, 9}, spilling);
    return log.bytes;
  };
  seed(whole, "chain", "3bcmv\n--json\n3bv", chain_log(8, 8));
  seed(whole, "chain_loop", "3bv\n--json\n3bc", chain_log(7, 8));
  seed(whole, "chain_zero", "3bv", chain_log(0, 8));
  seed(whole, "chain_missing", "3bv\n--db=x\n--json", chain_log(8, 9));
  seed(whole, "rebuild", "rebuild=a\nsave=d\nrebuild=a\n--end=3\nsave=d", recovery);
  seed(whole, "rebuild_db", "--db=x\nrebuild=b\n--json\nsave=e", recovery);
  seed(whole, "tiny_pages", "1bcm\n2bcm\n1..end", small_log(20, {Bytes(20, 13), Bytes(20, 5)}));

  page_seed(btree, "leaf", 512, 2, leaf);
  page_seed(btree, "first", 512, 1, first);
  page_seed(btree, "interior", 512, 2, interior);
  page_seed(btree, "index", 512, 2, index);
  page_seed(btree, "tiny", 8, 2, Bytes{13, 0, 0, 0, 1, 0, 0, 0});
  return 0;
}
