// The recovery words and options on the command line: layouts, JSON, exit
// statuses and the strict reading of their numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "cli/words.h"
#include "support.h"

namespace {

using fixture::Bytes;

// Runs the command in process with the recovery words and options and checks its output, error
// text and exit status. The logs are an example from the source tree and small ones built here and
// written to a temporary directory. Some tests hold the output against fixed text, while others
// compare runs with each other: several words in one run against each word alone, and a saved
// manifest with and without an earlier word. The last tests tie the help text and the manual page
// to the word table.
const std::string kExample = std::string(WALSCOPE_SOURCE_DIR) + "/examples/recovery.wal";

// Frames: page 1, page 1 committing a database of 1 page, page 2 unfinished.
fixture::Log three_frame_log() {
  // The log has one superseded, one current and one uncommitted frame. Several tests below count
  // on this, on its three frames, and on the commit that leaves a database of 1 page.
  fixture::Log log = fixture::new_log(fixture::recovery_options(1024));
  fixture::add_frame(log, {1, 0}, fixture::row_page(1024, 1, 1));
  fixture::add_frame(log, {1, 1}, fixture::row_page(1024, 1, 2));
  fixture::add_frame(log, {2, 0}, fixture::row_page(1024, 2, 3));
  return log;
}

using test::frame_row;

// Output is compared byte for byte with this heading, so its spacing has to match the table
// exactly.
const std::string kColumns = "  Frame       Page    DB size      Salt-1  State        Reason\n";

TEST(FramesWord, TableThenSummary) {
  test::TempDir dir;
  std::string path = dir.write("log", three_frame_log().bytes);
  test::RunResult r = test::run_in_process({"walscope", path, "frames"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so an extra or missing line fails too. The range 1..3 counts
  // frames; the log carries just pages 1 and 2.
  EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..3\n" + kColumns +
                       frame_row(1, 1, 0, "superseded") + frame_row(2, 1, 1, "current") +
                       frame_row(3, 2, 0, "uncommitted") +
                       "Header: ok\n"
                       "Recovery applies frames 1..2\n"
                       "Applied transactions: 1\n"
                       "Distinct pages applied: 1\n"
                       "Database size after recovery: 1 page\n"
                       "Frames by state: current 1, superseded 1, uncommitted 1, stale 0, "
                       "invalid 0\n"
                       "Trailing bytes: 0\n");
}

TEST(FramesWord, JsonObjects) {
  fixture::Log log = three_frame_log();
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes);
  test::RunResult r = test::run_in_process({"walscope", "--json", path, "frames", "page=2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  std::vector<std::string> lines = test::lines_of(r.out);
  // One line for the log, three for its frames and one for the recovery summary; page=2 then adds
  // its one frame and the page object.
  ASSERT_EQ(lines.size(), 1u + 3 + 1 + 1 + 1);
  EXPECT_EQ(lines[0], R"({"type":"log","page_size":1024,"frames":3})");
  size_t f3 = fixture::frame_at(1024, 3);
  // The checksums depend on the image bytes, so they are read back from bytes 16 and 20 of the
  // frame header instead of being written out here.
  std::string frame3 = R"({"type":"frame","frame":3,"page":2,"db_size":0,"salt1":731798529,)"
                       R"("salt2":1833582352,"checksum1":)" +
                       std::to_string(test::be32_at(log.bytes, f3 + 16)) + R"(,"checksum2":)" +
                       std::to_string(test::be32_at(log.bytes, f3 + 20)) +
                       R"(,"checkpoint_seq":0,"state":"uncommitted","reason":null})";
  EXPECT_EQ(lines[3], frame3);
  EXPECT_EQ(lines[4],
            R"({"type":"recovery","header":"ok","applied_frames":2,"transactions":1,"pages":1,)"
            R"("db_size":1,"states":{"current":1,"superseded":1,"uncommitted":1,"stale":0,)"
            R"("invalid":0},"trailing_bytes":0})");
  // page=2 prints its frame as the same object that the frames word gives.
  EXPECT_EQ(lines[5], frame3);
  // The commit leaves a database of 1 page: page 2 lies past its end.
  EXPECT_EQ(lines[6], R"({"type":"page","page":2,"reader_frame":null,"past_end":true})");
}

TEST(RecoveryWords, DatabaseSizeIsNullWhenNothingApplies) {
  fixture::LogOptions bad_magic = fixture::recovery_options(1024);
  // Recovery rejects this magic, so even a frame that commits a database of 1 page applies nothing
  // and the size is null.
  bad_magic.magic = 0x377f0684;
  fixture::Log not_counted = fixture::new_log(bad_magic);
  fixture::add_frame(not_counted, {1, 1}, fixture::row_page(1024, 1, 1));
  test::TempDir dir;
  std::string path = dir.write("log", three_frame_log().bytes);
  std::string bad = dir.write("bad", not_counted.bytes);
  // The commit is in frame 2, so ending at frame 1 or 0 leaves nothing applied although the header
  // is good. The extra field at the end of the object is expected under --end and absent without
  // it.
  const struct {
    std::vector<std::string> args;
    std::string header;
    std::string states;  // current, superseded, uncommitted, stale, invalid
    std::string tail;    // under --end, what the database file may already hold
  } cases[] = {
      {{path, "--end=1"}, "ok", "0,0,1,0,0", R"(,"database_newer_than":null)"},
      {{path, "--end=0"}, "ok", "0,0,0,0,0", R"(,"database_newer_than":null)"},
      {{bad}, "magic", "0,0,0,0,1", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ws", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("frames");
    SCOPED_TRACE(testing::PrintToString(args));
    test::RunResult r = test::run_in_process(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    std::vector<std::string> lines = test::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    std::string n[5];
    // Takes the characters at 0, 2, 4, 6 and 8, so each count in a states string has to be a
    // single digit.
    for (int i = 0, at = 0; i < 5; ++i, at += 2) n[i] = c.states.substr(at, 1);
    EXPECT_EQ(lines.back(), R"({"type":"recovery","header":")" + c.header +
                                R"(","applied_frames":0,"transactions":0,"pages":0,)"
                                R"("db_size":null,"states":{"current":)" +
                                n[0] + R"(,"superseded":)" + n[1] + R"(,"uncommitted":)" + n[2] +
                                R"(,"stale":)" + n[3] + R"(,"invalid":)" + n[4] +
                                R"(},"trailing_bytes":0)" + c.tail + "}");
  }
}

TEST(RecoveryWords, ExampleLogInEveryWordAndBothForms) {
  // The second page number is hexadecimal, and its output must name page 5 in decimal.
  test::RunResult text = test::run_in_process(
      {"walscope", kExample, "commits", "page=4", "page=0x5", "stats", "check"});
  // The finding of check sets the status to 2, although all the words ran.
  EXPECT_EQ(text.status, 2);
  std::string out = text.out;
  // The pieces are searched for one by one, so other text may stand between them, but the lines
  // inside a piece must be adjacent and aligned as shown.
  const char* expected[] = {
      "  First     Last    DB size    Pages  State\n"
      "      1        2          5        2  applied\n"
      "      3        4          0        2  uncommitted\n"
      "      5        5          4        1  stale\n"
      "      6        7          4        2  stale\n",
      "Reader takes page 4 from the database file\n",
      "Reader takes page 5 from frame 2\n",
      "Transactions: 4 (applied 1, uncommitted 1, stale 2, invalid 0)\n",
      "Most rewritten pages:\n  page 2: 1 frame\n  page 5: 1 frame\n",
      // Frames 3 to 7 are unused: 5 x (1024 + 24).
      "Bytes recovery does not use: 5240\n",
      "Database size after recovery: 5 pages, 5120 bytes\n",
      "check: not clean: 2 uncommitted frames\n",
  };
  for (const char* e : expected) EXPECT_NE(out.find(e), std::string::npos) << e;
  // The earlier generation keeps recovery_options' salt-1.
  EXPECT_NE(out.find(frame_row(5, 4, 4, "stale", "salt") +
                     frame_row(7, 4, 4, "stale", "earlier-generation")),
            std::string::npos);

  // The option comes last here and still applies to all the words before it.
  test::RunResult json = test::run_in_process(
      {"walscope", kExample, "commits", "page=4", "stats", "check", "frames", "--json"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(test::json_lines_problem(json.out), "");
  // The older generation has salt-1 731798529, one below the current 731798530. Its checkpoint
  // number is null, while the current generation shows 1.
  for (const char* e : {
           // The restart made salt-1 0x2b9e5c02 and the checkpoint sequence number 1.
           R"({"type":"transaction","first_frame":3,"last_frame":4,"db_size":0,"pages":2,)"
           R"("salt1":731798530,"checkpoint_seq":1,"state":"uncommitted"})",
           R"({"type":"transaction","first_frame":6,"last_frame":7,"db_size":4,"pages":2,)"
           R"("salt1":731798529,"checkpoint_seq":null,"state":"stale"})",
           R"({"type":"page","page":4,"reader_frame":null})",
           R"("applied_frames":2,"transactions":1,"pages":2,"states":{"current":2,)",
           // Frames 3 and 4 are the unfinished transaction.
           R"({"type":"check","clean":false,"findings":[{"kind":"uncommitted","count":2,)"
           R"("frames":[3,4]}]})",
           R"("state":"stale","reason":"earlier-generation"})",
       }) {
    EXPECT_NE(json.out.find(e), std::string::npos) << e;
  }
}

// What a run printed after its start lines (page size and frames).
std::string after_start(const std::string& out, bool json) {
  size_t at = 0;
  // Text output has two start lines and JSON has one; each turn moves past one line end. The
  // search result is tested before 1 is added, because npos + 1 wraps round to 0 and would give
  // back the whole output. Output with fewer lines gives an empty string.
  for (int line = 0; line < (json ? 1 : 2) && at != std::string::npos; ++line)
    at = out.find('\n', at) == std::string::npos ? std::string::npos : out.find('\n', at) + 1;
  return at == std::string::npos ? "" : out.substr(at);
}

// The first word that needs the frame index prints during the scan that
// builds it; the words after it read the index (and, for JSON, the frames'
// headers). Either way a word prints what it prints alone.
TEST(RecoveryWords, SeveralInOneRunPrintWhatEachPrintsAlone) {
  // A second log: two generations, a commit that shrinks the database past
  // page 3, and an unfinished tail.
  fixture::Log shrinking = fixture::new_log(fixture::recovery_options(1024));
  fixture::add_frame(shrinking, {3, 3}, fixture::row_page(1024, 3, 1));
  fixture::add_frame(shrinking, {1, 0}, fixture::row_page(1024, 1, 2));
  fixture::add_frame(shrinking, {3, 3}, fixture::row_page(1024, 3, 3));
  fixture::add_frame(shrinking, {1, 0}, fixture::row_page(1024, 1, 4));
  // The frames after this overwrite frames 1 and 2. Frames 3 and 4 of the older generation stay
  // behind them as stale frames, one of them a commit of 3 pages.
  fixture::restart_log(shrinking, 0x51a1e2);
  fixture::add_frame(shrinking, {1, 2}, fixture::row_page(1024, 1, 5));
  fixture::add_frame(shrinking, {2, 0}, fixture::row_page(1024, 2, 6));
  test::TempDir dir;
  std::string second = dir.write("shrinking", shrinking.bytes);
  // Each list begins with a different word, since the first word prints during the scan and the
  // later ones read the index. One list has frames twice, so that the same word is tested both
  // ways in one run.
  const std::vector<std::vector<std::string>> word_lists = {
      {"frames", "commits", "stats", "check"},
      {"commits", "frames", "page=1", "page=3"},
      {"page=3", "frames", "frames"},
      {"check", "stats", "page=2", "commits"},
  };
  for (const std::string& log : {kExample, second}) {
    for (const std::vector<std::string>& words : word_lists) {
      for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
               {}, {"--json"}, {"--end=3"}, {"--json", "--end=1"}}) {
        // Looks at the first option alone, so --json has to stay in front in the lists above.
        bool json = !options.empty() && options[0] == "--json";
        std::vector<std::string> together = {"walscope", log};
        together.insert(together.end(), options.begin(), options.end());
        std::string out, err;
        for (const std::string& word : words) {
          std::vector<std::string> alone = together;
          alone.push_back(word);
          test::RunResult r = test::run_in_process(alone);
          // A run prints its start lines once, however many words it has. They are cut from each
          // single run and from the combined one, so that the outputs can be joined and compared.
          out += after_start(r.out, json);
          err += r.err;
        }
        // The words are added after the loop because each single run starts from a copy of the
        // arguments without them.
        together.insert(together.end(), words.begin(), words.end());
        std::string trace;
        for (size_t i = 1; i < together.size(); ++i) trace += " " + together[i];
        SCOPED_TRACE(trace);
        test::RunResult r = test::run_in_process(together);
        EXPECT_EQ(after_start(r.out, json), out);
        // Messages are compared as well: the combined run must repeat what each word alone
        // reported, in the same order.
        EXPECT_EQ(r.err, err);
      }
    }
  }
}

// save= takes states from the index and each frame's other header fields
// from the frame as it copies it: the manifest is the same whether or not
// an earlier word built the index.
TEST(RecoveryWords, SaveAfterAnotherWordWritesTheSameManifest) {
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{}, {"--json"}, {"--end=3"}}) {
    test::TempDir dir;
    // The manifest's format and name follow --json: manifest.jsonl with it, manifest.tsv without.
    std::string manifest =
        options.size() == 1 && options[0] == "--json" ? "manifest.jsonl" : "manifest.tsv";
    std::vector<std::string> alone = {"walscope", kExample, "save=" + dir.path("alone")};
    // The second run saves to a directory of its own, so that both manifests are there to compare.
    // The frames word in front of save= makes sure the index is already built.
    std::vector<std::string> after = {"walscope", kExample, "frames", "save=" + dir.path("after")};
    alone.insert(alone.end(), options.begin(), options.end());
    after.insert(after.end(), options.begin(), options.end());
    ASSERT_EQ(test::run_in_process(alone).status, 0);
    ASSERT_EQ(test::run_in_process(after).status, 0);
    Bytes first = test::read_file(dir.path("alone/" + manifest));
    // Two empty manifests would be equal, so this makes sure there is something to compare.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(test::read_file(dir.path("after/" + manifest)), first);
  }
}

// One run of the command on one log. last_line is the beginning that the last line of output must
// have, so a case can give just the offset in front of a header dump.
struct StatusCase {
  const char* name;
  Bytes log;
  std::vector<std::string> arguments;
  int status;
  std::string last_line;
};

TEST(CheckWord, VerdictsAndStatuses) {
  fixture::Log clean = fixture::new_log(fixture::recovery_options(512));
  fixture::add_frame(clean, {1, 1}, Bytes(512, 7));
  Bytes torn = clean.bytes;
  torn.resize(torn.size() + 9, 1);
  Bytes header_only = fixture::new_log(fixture::recovery_options(512)).bytes;
  // With these options the header has a format that recovery does not accept, while the file is
  // otherwise complete and has no frames.
  Bytes old_format = fixture::new_log({512}).bytes;
  // Findings give status 2, and words after check do not reset it; a fatal error gives 1 and takes
  // precedence. Trailing bytes do not count when --end stops before the last frame. An empty file
  // is clean, but one of 1 to 31 bytes is a finding, and that sets the status only when check is
  // among the words.
  const StatusCase cases[] = {
      {"clean", clean.bytes, {"check"}, 0, "check: clean"},
      {"header only", header_only, {"check"}, 0, "check: clean"},
      {"torn", torn, {"check"}, 2, "check: not clean: 9 trailing bytes"},
      {"torn, looked at up to frame 0", torn, {"--end=0", "check"}, 0, "check: clean"},
      {"not the recovery format",
       old_format,
       {"check"},
       2,
       "check: not clean: header does not count: format"},
      {"later arguments still run", torn, {"check", "header"}, 2, " 01c: "},
      {"a fatal error wins over findings",
       torn,
       {"check", "9"},
       1,
       "check: not clean: 9 trailing bytes"},
      {"empty file", {}, {"check"}, 0, "check: clean"},
      {"file of 31 bytes",
       Bytes(31, 0),
       {"check"},
       2,
       "check: not clean: file of 31 bytes is too short for a log header"},
      {"file of 1 byte",
       Bytes(1, 0x37),
       {"frames", "check", "header"},
       2,
       "check: not clean: file of 1 byte is too short for a log header"},
      {"31 bytes without check", Bytes(31, 0), {"frames"}, 0, "file too small to be a WAL"},
  };
  test::TempDir dir;
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"walscope", dir.write("log", c.log)};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    test::RunResult r = test::run_in_process(args);
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> lines = test::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    // Compares just the first part of the line, as long as the expected text.
    EXPECT_EQ(lines.back().substr(0, c.last_line.size()), c.last_line);
  }
}

TEST(Options, StandAnywhereAndAreReadStrictly) {
  test::TempDir dir;
  std::string path = dir.write("log", three_frame_log().bytes);
  // A number must be readable to its last character, so 2x and 1x are refused. A leading 0x means
  // hexadecimal and a leading 0 octal, which makes 010 page 8. Frame numbers are bounded by the
  // log's three frames, page numbers by 32 bits. After "--" an argument is a file name even if it
  // starts with a dash, so --json is then opened as a log.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
    // Needs to appear somewhere in the output, whereas err is compared whole.
    std::string out_contains;
  } cases[] = {
      {{"--end=2", path, "frames"}, 0, "", "Recovery applies frames 1..2\n"},
      {{path, "frames", "--end=0x1"}, 0, "", "Recovery applies no frames\n"},
      {{path, "--end=3", "frames"}, 0, "", frame_row(3, 2, 0, "uncommitted")},
      {{path, "--end=4", "frames"}, 1, "ws: --end=4: expected a frame number from 0 to 3\n", ""},
      {{path, "--end=2x", "frames"}, 1, "ws: --end=2x: expected a frame number from 0 to 3\n", ""},
      {{path, "--end=", "frames"}, 1, "ws: --end=: expected a frame number from 0 to 3\n", ""},
      {{path, "--end", "frames"}, 1, "ws: --end needs a value: --end=...\n", ""},
      // The value as the next argument; a word there is no value.
      {{path, "--end", "2", "frames"}, 0, "", "Recovery applies frames 1..2\n"},
      {{"--end", "0x1", path, "frames"}, 0, "", "Recovery applies no frames\n"},
      {{path, "frames", "--end", "4"}, 1, "ws: --end=4: expected a frame number from 0 to 3\n", ""},
      {{path, "frames", "--end"}, 1, "ws: --end needs a value: --end=...\n", ""},
      {{path, "--end", "1b"}, 1, "ws: --end needs a value: --end=...\n", ""},
      // Every option with a value takes it so: --index names its file.
      {{path, "--index", "/nonexistent/index", "index"},
       1,
       "ws: can't open the index file /nonexistent/index\n",
       ""},
      {{path, "page=0"},
       1,
       "ws: page=0: expected a database page number from 1 to 4294967295\n",
       ""},
      {{path, "page=1x", "header"},
       1,
       "ws: page=1x: expected a database page number from 1 to 4294967295\n",
       ""},
      {{path, "page=010"}, 0, "", "page 8 lies past the end of the database (1 page)\n"},
      // Page numbers are 32 bits wide: the largest is taken, one more refused.
      {{path, "page=4294967295"},
       0,
       "",
       "page 4294967295 lies past the end of the database (1 page)\n"},
      {{path, "page=4294967296"},
       1,
       "ws: page=4294967296: expected a database page number from 1 to 4294967295\n",
       ""},
      {{path, "page=0x100000000"},
       1,
       "ws: page=0x100000000: expected a database page number from 1 to 4294967295\n",
       ""},
      {{path, "--db=", "frames"}, 1, "ws: --db= needs the path of the database file\n", ""},
      {{path, "--bogus", "-x"}, 0, "ws: unknown option: [--bogus]\nws: unknown option: [-x]\n", ""},
      {{"--", "--json"}, 1, "ws: can't open --json\n", ""},
      {{"--json"}, 1, "Usage: ws FILENAME ?PAGE? ...\n", ""},
      // --end changes nothing for the dumps.
      {{path, "--end=1", "2..end"}, 0, "", "Frame 3:   (offsets 0x850..0xc68)\n"},
  };
  // The last case expects frame 3 at 32 + 2 x 1048 = 2128 (0x850) up to 3176 (0xc68), although
  // --end=1 stops before it.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ws"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    test::RunResult r = test::run_in_process(args);
    // Unknown options are reported but do not fail the run, so their case expects status 0.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find(c.out_contains), std::string::npos);
  }
}

TEST(Options, HelpAndVersion) {
  for (const char* option : {"--help", "--version"}) {
    // Neither option needs a log, so no file name is given.
    test::RunResult r = test::run_in_process({"walscope", option});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The version output is compared whole and the turn ends there, because the forms below belong
    // to the help text.
    if (std::string(option) == "--version") {
      // The three literals are joined at compile time, so WALSCOPE_VERSION has to be a macro that
      // gives a string literal.
      EXPECT_EQ(r.out, "walscope " WALSCOPE_VERSION "\n");
      continue;
    }
    for (const char* form : {"header", "N..M", "N..end", "Nb[", "Ntruncate", "frames", "commits",
                             "stats", "page=P", "check", "--end=N", "--json", "--help", "--version",
                             "schema", "pages", "tables", "rows=NAME", "--csv"}) {
      EXPECT_NE(r.out.find(form), std::string::npos) << form;
    }
  }
}

// --encoding and --end are in --help, by their forms.
TEST(Options, HelpNamesTheEncodingAndEndOptions) {
  test::RunResult r = test::run_in_process({"ws", "--help"});
  EXPECT_NE(r.out.find("--encoding=E"), std::string::npos);
  EXPECT_NE(r.out.find("read frames 1..N only"), std::string::npos);
}

// Every word of the word table is named in --help and in the manual page, so
// a new word cannot land undocumented.
TEST(Options, EveryWordInHelpAndManual) {
  test::RunResult help = test::run_in_process({"walscope", "--help"});
  // Reads the manual from the source tree, so the test does not depend on an installed copy.
  std::ifstream in(std::string(WALSCOPE_SOURCE_DIR) + "/doc/walscope.1");
  std::string manual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A manual that cannot be opened reads as empty. Stopping here gives one clear failure instead
  // of one for each word.
  ASSERT_FALSE(manual.empty());
  std::vector<std::string> names = walscope::word_names();
  // With an empty table the loop below would pass without testing anything, so a least number of
  // words is required.
  ASSERT_GE(names.size(), 10u);
  for (const std::string& name : names) {
    // The two spaces match the indentation of the help's list, so a word that merely occurs in
    // running text does not count.
    EXPECT_NE(help.out.find("  " + name), std::string::npos) << name;
    // The manual's source sets a word in bold: a .B, .BI or .BR line, or \fB.
    bool named = manual.find("\\fB" + name) != std::string::npos;
    // These macros set the text after them in bold at the start of a line, while the font escape
    // above covers words inside a line. One of the forms is enough.
    for (std::string macro : {".B ", ".BI ", ".BR "}) {
      named = named || manual.find(macro + name) != std::string::npos;
    }
    EXPECT_TRUE(named) << name;
  }
}

}  // namespace
