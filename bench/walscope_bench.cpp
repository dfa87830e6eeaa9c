// Throughput of the hot paths: checksums, hex dumps, b-tree reports.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cli/start.h"
#include "fixture.h"
#include "io/checksum.h"
#include "io/output.h"
#include "report/frame_dump.h"
#include "report/page_report.h"

namespace {

// Fills the page from a linear congruential generator with a fixed seed, so every run measures the
// same bytes. Each byte comes from bits 16 to 23 of the state, because the lowest bits of such a
// generator repeat after short periods.
fixture::Bytes noisy_page(int size) {
  fixture::Bytes page(size);
  uint32_t x = 12345;
  for (auto& b : page) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  return page;
}

void BM_Checksum(benchmark::State& state) {
  int size = static_cast<int>(state.range(0));
  bool swapped = state.range(1) != 0;
  fixture::Bytes page = noisy_page(size);
  // The sums carry over between iterations, so each call starts from the result of the last one.
  walscope::ChecksumState sums{swapped, 1, 2};
  for (auto _ : state) {
    walscope::checksum_update(sums, page.data(), size, false);
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Checksum)
    ->ArgNames({"page", "swapped"})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Args({65536, 0})
    ->Args({65536, 1});

void BM_HexDump(benchmark::State& state) {
  int size = static_cast<int>(state.range(0));
  fixture::Bytes page = noisy_page(size);
  std::string out;
  // The capture points at a local string, so it must be unset again before that string is
  // destroyed.
  walscope::set_output_capture(&out, nullptr);
  for (auto _ : state) {
    walscope::hex_dump(page.data(), size);
    // Flushed before the clear, inside the timed loop, so that one iteration's text does not run
    // into the next.
    walscope::out_flush();
    out.clear();
  }
  walscope::set_output_capture(nullptr, nullptr);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_HexDump)->Arg(4096)->Arg(65536);

// A 65536-byte table leaf filled with small records.
fixture::Bytes full_leaf() {
  constexpr int kPage = 65536;
  std::vector<fixture::Bytes> cells;
  // Starts at the 8 bytes of the leaf header; each cell then costs its own size and a 2-byte
  // pointer. The cell that would pass 65536 is dropped before it is counted, so the page cannot
  // overfill.
  size_t used = 8;
  for (int64_t rowid = 1;; ++rowid) {
    fixture::Bytes payload =
        fixture::record({fixture::integer_value(rowid), fixture::text_value("name"),
                         fixture::null_value(), fixture::real_value(1.5)});
    fixture::Bytes cell = fixture::table_leaf_cell(rowid, payload, kPage);
    if (used + cell.size() + 2 > kPage) break;
    used += cell.size() + 2;
    cells.push_back(cell);
  }
  return fixture::btree_page({kPage, fixture::kTableLeaf, 0, 0, {}}, cells);
}

// The report of that leaf with these letters, as text or JSON.
void BM_BtreeReport(benchmark::State& state, const char* letters, bool json) {
  fixture::Log log = fixture::new_log({65536});
  fixture::add_frame(log, {1, 0, true}, fixture::Bytes(65536, 0));
  // The leaf is frame 2, the number passed to decode_btree_page below. As page 2 it has its b-tree
  // header at byte 0, not behind the file header as on page 1.
  fixture::add_frame(log, {2, 0, true}, full_leaf());
  const char* dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir && *dir ? dir : "/tmp") + "/walscope-bench-" + std::to_string(getpid());
  fixture::write_file(path, log.bytes);
  walscope::StartRequest request;
  request.log_path = path.c_str();
  walscope::Inputs inputs;
  if (walscope::open_inputs(request, inputs) != walscope::StartResult::ready) {
    state.SkipWithError("the log cannot be opened");
    return;
  }
  inputs.options.json = json;
  std::string out;
  walscope::set_output_capture(&out, nullptr);
  for (auto _ : state) {
    walscope::decode_btree_page(inputs, 2, letters);
    walscope::out_flush();
    out.clear();
  }
  walscope::set_output_capture(nullptr, nullptr);
  walscope::close_inputs(inputs);
  unlink(path.c_str());
  // Counts the page decoded, not the report written, so text and JSON rates share one scale.
  state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK_CAPTURE(BM_BtreeReport, text_cm, "cm", false);
BENCHMARK_CAPTURE(BM_BtreeReport, text_v, "v", false);
BENCHMARK_CAPTURE(BM_BtreeReport, json_cmv, "cmv", true);

}  // namespace

BENCHMARK_MAIN();
