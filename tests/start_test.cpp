// The one start-up: the log and the database file opened as values, with
// the geometry the log's header and size give.
#include "cli/start.h"

#include <gtest/gtest.h>

#include "io/output.h"
#include "support.h"

namespace {

using fixture::Bytes;

struct Opened {
  walscope::StartResult result;
  walscope::Inputs inputs;
  std::string err;
};

// Opens `log` (and `db`, when given) as the tool does; an empty path names
// a file that does not exist.
Opened open_files(const test::TempDir& dir, const Bytes* log, const Bytes* db,
                  const char* end = nullptr) {
  std::string log_path = log ? dir.write("log", *log) : dir.path("none");
  std::string db_path = db ? dir.write("db", *db) : "";
  walscope::StartRequest request;
  request.options.program = "ws";
  request.log_path = log_path.c_str();
  request.options.db_path = db ? db_path.c_str() : nullptr;
  request.end = end;
  Opened o;
  std::string out;
  walscope::set_output_capture(&out, &o.err);
  o.result = walscope::open_inputs(request, o.inputs);
  walscope::set_output_capture(nullptr, nullptr);
  walscope::close_inputs(o.inputs);
  EXPECT_EQ(out, "");  // only the tool announces the geometry
  return o;
}

Bytes log_of(const fixture::LogOptions& options, int frames, size_t trailing = 0) {
  fixture::Log log = fixture::new_log(options);
  for (int k = 1; k <= frames; ++k)
    fixture::add_frame(log, {static_cast<uint32_t>(k), 0}, Bytes(log.page_size, 0));
  log.bytes.resize(log.bytes.size() + trailing, 0x5c);
  return log.bytes;
}

TEST(StartUp, GeometryAndWhetherTheDatabaseFileSuppliesPages) {
  using walscope::StartResult;
  fixture::LogOptions big_endian = fixture::recovery_options(1024);
  big_endian.magic = fixture::kMagicBig;
  fixture::LogOptions not_counting = fixture::recovery_options(1024);
  not_counting.format = 1;  // a header recovery does not accept
  const Bytes db1024 = fixture::database_file(1024, 3);
  const Bytes db4096 = fixture::database_file(4096, 2);
  const Bytes headerless(4096, 0);
  const Bytes short_log(20, 0x37);
  const struct Case {
    const char* name;
    Bytes log;
    const Bytes* db;
    StartResult result;
    int64_t size;
    int page_size, frames;
    bool swapped;
    int db_page_size;
    bool supplies;
  } cases[] = {
      // 32 + 3 x (1024 + 24) + 10 trailing bytes.
      {"three frames and a torn tail", log_of(fixture::recovery_options(1024), 3, 10), nullptr,
       StartResult::ready, 3186, 1024, 3, false, 0, false},
      {"big-endian checksum words", log_of(big_endian, 1), nullptr, StartResult::ready, 1080, 1024,
       1, true, 0, false},
      {"a database file of the log's page size", log_of(fixture::recovery_options(1024), 2),
       &db1024, StartResult::ready, 2128, 1024, 2, false, 1024, true},
      {"another page size, the log header not counting", log_of(not_counting, 2), &db4096,
       StartResult::ready, 2128, 1024, 2, false, 4096, false},
      {"a database file without a header", log_of(fixture::recovery_options(1024), 1), &headerless,
       StartResult::ready, 1080, 1024, 1, false, 0, false},
      // A log shorter than its header: its page size field reads bytes 9 to 11
      // (0x373737); the database file's own page size serves its pages.
      {"a log too short, a database file alone", short_log, &db4096, StartResult::log_too_short, 20,
       0x373737, 0, true, 4096, true},
      {"an empty log", Bytes{}, nullptr, StartResult::log_too_short, 0, 1024, 0, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Opened o = open_files(dir, &c.log, c.db);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.err, "");
    const walscope::Inputs& in = o.inputs;
    EXPECT_EQ(in.log.size, c.size);
    EXPECT_EQ(in.log.page_size, c.page_size);
    EXPECT_EQ(in.log.frame_count, c.frames);
    EXPECT_EQ(in.log.swapped, c.swapped);
    EXPECT_EQ(in.db.size, c.db ? static_cast<int64_t>(c.db->size()) : 0);
    EXPECT_EQ(in.db.page_size, c.db_page_size);
    EXPECT_EQ(in.db.supplies_pages, c.supplies);
    // The header is decoded once, when the file is opened.
    EXPECT_EQ(in.db.header.found, c.db_page_size != 0);
    EXPECT_EQ(in.db.header.page_size, c.db_page_size);
  }
}

TEST(StartUp, RefusalsSayWhyInTheToolsWords) {
  test::TempDir dir;
  Bytes log = log_of(fixture::recovery_options(1024), 3);
  Bytes db4096 = fixture::database_file(4096, 2);
  std::string none = dir.path("none");

  Opened missing_log = open_files(dir, nullptr, nullptr);
  EXPECT_EQ(missing_log.result, walscope::StartResult::failed);
  EXPECT_EQ(missing_log.err, "ws: can't open " + none + "\n");

  Opened foreign = open_files(dir, &log, &db4096);
  EXPECT_EQ(foreign.result, walscope::StartResult::failed);
  EXPECT_EQ(foreign.err, "ws: the database file " + dir.path("db") +
                             " has page size 4096, the log 1024; it does not belong to this log\n");

  const struct {
    const char* end;
    walscope::StartResult result;
    int end_frame;
  } ends[] = {{"2", walscope::StartResult::ready, 2},
              {"0", walscope::StartResult::ready, 0},
              {"4", walscope::StartResult::failed, -1}};
  for (const auto& e : ends) {
    SCOPED_TRACE(e.end);
    Opened o = open_files(dir, &log, nullptr, e.end);
    EXPECT_EQ(o.result, e.result);
    EXPECT_EQ(o.inputs.options.end_frame, e.end_frame);
    EXPECT_EQ(o.err, e.end_frame < 0 ? "ws: --end=" + std::string(e.end) +
                                           ": expected a frame number from 0 to 3\n"
                                     : "");
  }
}

}  // namespace
