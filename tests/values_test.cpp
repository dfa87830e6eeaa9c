// Records in full ("v"), overflow chains, text encodings, and the JSON form
// of every report, each line read back by a real JSON parser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "io/json.h"
#include "io/output.h"
#include "report/value_text.h"
#include "support.h"

namespace {

using fixture::Bytes;
using fixture::Value;

// Builds write-ahead logs and database files, runs the ws command on them inside the test process,
// and compares its text and JSON output with exact strings. A typical test encodes a record, puts
// it in the cell of a b-tree leaf, wraps that page in log frames, and passes the log's path with
// an argument such as 1bv, whose leading digit is the frame number. Small helpers then cut the
// value lines or the JSON cell out of the output. The order of the frames and their db_size
// matter: together they decide each page's transaction, and so which page 1 or overflow page may
// be used.
constexpr int kPage = 512;

// One log frame to write. Its place in the list gives the frame number, counted from 1, that
// report arguments and expected lines such as "7 (frame 1)" refer to.
struct Frame {
  uint32_t page;
  // Zero leaves the transaction open; any other value, the database size in pages, makes this the
  // commit frame that ends it. Frames {2, 0} and {1, 2} are one transaction, {2, 2} and {1, 2} are
  // two.
  uint32_t db_size;
  Bytes image;
};

// Appends the frames in the order given to a fresh log and returns the path it was written to. The
// log is set up for kPage, so each image must be of that size; tests on other page sizes build
// their log themselves.
std::string write_log(test::TempDir& dir, const std::vector<Frame>& frames,
                      const std::string& name = "log") {
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  for (const Frame& f : frames) fixture::add_frame(log, {f.page, f.db_size}, f.image);
  return dir.write(name, log.bytes);
}

// The value lines of the first cell of a "v" report, without the cell line.
std::vector<std::string> value_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : test::lines_of(out)) {
    // The indent is dropped so that expectations hold the bare text. Nothing here separates one
    // cell's lines from the next one's, so the pages used with this helper hold a single cell.
    if (line.rfind("    ", 0) == 0) lines.push_back(line.substr(4));
  }
  return lines;
}

// Returns the first JSON line that opens with the cell type, which relies on "type" being the
// first member. Without such a line the result is empty, and the caller's search for expected text
// fails.
std::string json_cell(const std::string& out) {
  for (const std::string& line : test::lines_of(out)) {
    if (line.rfind(R"({"type":"cell")", 0) == 0) return line;
  }
  return "";
}

// The eight-byte big-endian form that serial type 6 stores.
Bytes be64(uint64_t v) {
  Bytes b(8);
  // Index 0 shifts by 56 and takes the top byte: 0x8000000000000000 becomes 80 followed by seven
  // zero bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

// One record holds the serial types 0 to 11 in order, so up to 11 a value's index equals its type;
// a blob and a text follow.
TEST(Values, EverySerialType) {
  // Integers are big-endian two's complement: fe ee 90 is 16707216 - 16777216 = -70000, and the
  // top bit alone gives the lowest value of the 6-byte and 8-byte types. Types 8 and 9 store no
  // bytes, since the type itself means 0 or 1.
  Bytes record = fixture::record({
      fixture::null_value(),
      {1, {0xff}},
      {2, {0x01, 0x2c}},
      {3, {0xfe, 0xee, 0x90}},
      {4, {0x88, 0xca, 0x6c, 0x00}},
      {5, {0x80, 0, 0, 0, 0, 0}},
      {6, be64(0x8000000000000000)},
      fixture::real_value(3.5),
      {8, {}},
      {9, {}},
      {10, {}},
      {11, {}},
      fixture::blob_value({0xca, 0xfe}),
      fixture::text_value("a\"b\\c\n"),
  });
  test::TempDir dir;
  std::string path = write_log(dir, {{2, 2, test::table_leaf(record, kPage)}});
  test::RunResult r = test::run_in_process({"ws", path, "1bv"});
  EXPECT_EQ(r.status, 0);
  // From 12 on the type also carries the length: the two-byte blob is 12 + 2 x 2 = 16, and the
  // text of six bytes (a, quote, b, backslash, c, newline) is 13 + 2 x 6 = 25.
  std::vector<std::string> expected = {
      "value 0 (type 0): null",
      "value 1 (type 1): integer -1",
      "value 2 (type 2): integer 300",
      "value 3 (type 3): integer -70000",
      "value 4 (type 4): integer -2000000000",
      "value 5 (type 5): integer -140737488355328",
      "value 6 (type 6): integer -9223372036854775808",
      "value 7 (type 7): real 3.5",
      "value 8 (type 8): integer 0",
      "value 9 (type 9): integer 1",
      "value 10 (type 10): reserved",
      "value 11 (type 11): reserved",
      "value 12 (type 16): blob cafe",
      R"(value 13 (type 25): text "a\"b\\c\u000a")",
  };
  EXPECT_EQ(value_lines(r.out), expected);

  // The argument has no "v" here, yet the JSON cell is expected to carry its values. The cell lies
  // against the end of the page, so its offset is 512 - 57 = 455.
  r = test::run_in_process({"ws", "--json", path, "1bc"});
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  EXPECT_EQ(json_cell(r.out),
            // 15 header bytes, 40 body bytes; the cell adds its two one-byte varints.
            R"({"type":"cell","index":0,"offset":)" + std::to_string(kPage - (2 + 55)) +
                R"(,"lx":null,"n":55,"r":1,"ov":null,"values":[{"type":"null"},)"
                R"({"type":"integer","value":-1},{"type":"integer","value":300},)"
                R"({"type":"integer","value":-70000},{"type":"integer","value":-2000000000},)"
                R"({"type":"integer","value":-140737488355328},)"
                R"({"type":"integer","value":-9223372036854775808},{"type":"real","value":3.5},)"
                R"({"type":"integer","value":0},{"type":"integer","value":1},)"
                R"({"type":"reserved","serial_type":10},{"type":"reserved","serial_type":11},)"
                R"({"type":"blob","hex":"cafe"},{"type":"text","value":"a\"b\\c\n"}],)"
                R"("payload_complete":true})");
}

TEST(Values, RealsReadBackExactly) {
  double inf = std::numeric_limits<double>::infinity();
  // JSON has no literal for NaN or the infinities, so those cases expect a null value and the name
  // in a separate "text" member. The finite cases have a bare number and no such member.
  const struct {
    double value;
    const char* text;
    const char* json;
  } cases[] = {
      {std::nan(""), "real NaN", R"({"type":"real","value":null,"text":"NaN"})"},
      {inf, "real Infinity", R"({"type":"real","value":null,"text":"Infinity"})"},
      {-inf, "real -Infinity", R"({"type":"real","value":null,"text":"-Infinity"})"},
      // Digits alone would read back as an integer: ".0" keeps the type (and
      // the sign of zero).
      {-0.0, "real -0.0", R"({"type":"real","value":-0.0})"},
      {0.0, "real 0.0", R"({"type":"real","value":0.0})"},
      {2.0, "real 2.0", R"({"type":"real","value":2.0})"},
      {-2.0, "real -2.0", R"({"type":"real","value":-2.0})"},
      // Without an exponent the form is shorter: the double's exact digits.
      {1.2345678901234568e20, "real 123456789012345683968.0",
       R"({"type":"real","value":123456789012345683968.0})"},
      {1e15, "real 1e+15", R"({"type":"real","value":1e+15})"},
      {0.1, "real 0.1", R"({"type":"real","value":0.1})"},
      {1e300, "real 1e+300", R"({"type":"real","value":1e+300})"},
      {5e-324, "real 5e-324", R"({"type":"real","value":5e-324})"},
      {2.0 / 3, "real 0.6666666666666666", R"({"type":"real","value":0.6666666666666666})"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = write_log(
        dir, {{2, 2, test::table_leaf(fixture::record({fixture::real_value(c.value)}), kPage)}});
    test::RunResult r = test::run_in_process({"ws", path, "1bv"});
    EXPECT_EQ(value_lines(r.out),
              std::vector<std::string>{std::string("value 0 (type 7): ") + c.text});
    r = test::run_in_process({"ws", "--json", path, "1bv"});
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    // The brackets are part of the search, so the value must be the only one in the list; without
    // the closing one, a second value could follow unnoticed.
    EXPECT_NE(json_cell(r.out).find(std::string(R"("values":[)") + c.json + "]"),
              std::string::npos);
  }
}

// Turns code units into bytes, low byte first when `little` is set.
Bytes utf16(const std::u16string& text, bool little) {
  Bytes out;
  // No pairing is needed here: a character above U+FFFF is already two units in the u16string.
  // U+1F600, for example, arrives as D83D and DE00.
  for (char16_t u : text) {
    uint8_t hi = static_cast<uint8_t>(u >> 8), lo = static_cast<uint8_t>(u);
    out.push_back(little ? lo : hi);
    out.push_back(little ? hi : lo);
  }
  return out;
}

// Takes the stored bytes as they are and works out only the serial type, so UTF-16 or damaged text
// can be put in a record. Four bytes give 13 + 2 x 4 = 21.
Value raw_text(const Bytes& bytes) {
  return {13 + 2 * bytes.size(), bytes};
}

// Spells out a run of replacement characters: JSON gets one U+FFFD, ef bf bd in UTF-8, for each
// undecodable byte.
std::string repeat_text(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The text report prints an undecodable byte as \xNN. JSON strings cannot hold such a byte, so the
// value gets U+FFFD in its place and a "hex" member repeats all the stored bytes; cases that
// decode fully have no "hex".
TEST(Values, TextEncodingsAndUndecodableBytes) {
  // "hé€😀" and a control character, in each encoding, then damaged bytes.
  std::string utf8 = "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x01";
  // The same characters as `utf8`, so the UTF-16 cases must print exactly what the UTF-8 case
  // prints.
  std::u16string utf16_text = u"h\u00e9\u20ac\U0001F600\u0001";
  const std::string shown = "\"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\u0001\"";
  // In the lone surrogate case the little-endian units are D800, which no low surrogate follows,
  // then 0041, then a single leftover byte 42. The first two bytes and the last are undecodable
  // and only the A survives. The literals are split around that A because it would otherwise be
  // read as another hex digit of the \xbd before it.
  const struct {
    const char* name;
    // The number page 1 stores for the encoding: 1 is UTF-8, 2 is UTF-16le and 3 is UTF-16be.
    uint32_t encoding;
    // The text's bytes as they lie in the record. For example, 00 d8 00 dc in little-endian order
    // is the pair D800 DC00, which joins to U+10000 and prints as f0 90 80 80.
    Bytes stored;
    std::string text;
    // When empty, the JSON content is not compared, though the line must still parse.
    std::string json;
  } cases[] = {
      {"UTF-8", 1, fixture::text_bytes(utf8), "text " + shown,
       R"({"type":"text","value":"h)"
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
       R"(\u0001"})"},
      {"UTF-16le", 2, utf16(utf16_text, true), "text " + shown, ""},
      {"UTF-16be", 3, utf16(utf16_text, false), "text " + shown, ""},
      {"bad UTF-8",
       1,
       {'a', 0xff, 0xc3},
       R"(text "a\xff\xc3")",
       R"({"type":"text","value":"a)"
       "\xef\xbf\xbd\xef\xbf\xbd"
       R"(","hex":"61ffc3"})"},
      {"lone surrogate, odd length",
       2,
       {0x00, 0xd8, 0x41, 0x00, 0x42},
       R"(text "\x00\xd8A\x42")",
       R"({"type":"text","value":")"
       "\xef\xbf\xbd\xef\xbf\xbd"
       R"(A)"
       "\xef\xbf\xbd"
       R"(","hex":"00d8410042"})"},
      // Surrogate pairs join, up to the last code point U+10FFFF.
      {"surrogate pairs, UTF-16le",
       2,
       {0x00, 0xd8, 0x00, 0xdc, 0xff, 0xdb, 0xff, 0xdf},
       "text \"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"",
       "{\"type\":\"text\",\"value\":\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"}"},
      {"surrogate pairs, UTF-16be",
       3,
       {0xd8, 0x00, 0xdc, 0x00, 0xdb, 0xff, 0xdf, 0xff},
       "text \"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"",
       "{\"type\":\"text\",\"value\":\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"}"},
      // The longest UTF-8 forms that still decode, for contrast with those below.
      {"edges of UTF-8",
       1,
       {0xc2, 0x80, 0xe0, 0xa0, 0x80, 0xf4, 0x8f, 0xbf, 0xbf},
       "text \"\\u0080\xe0\xa0\x80\xf4\x8f\xbf\xbf\"",
       ""},
      // Overlong forms of "/" and of U+0800, an encoded surrogate, code points
      // above U+10FFFF: every byte undecodable.
      {"overlong UTF-8",
       1,
       {0xc0, 0xaf, 0xe0, 0x80, 0xaf, 0xf0, 0x80, 0xa0, 0x80},
       R"(text "\xc0\xaf\xe0\x80\xaf\xf0\x80\xa0\x80")",
       R"({"type":"text","value":")" + repeat_text("\xef\xbf\xbd", 9) +
           R"(","hex":"c0afe080aff080a080"})"},
      {"encoded surrogates",
       1,
       {0xed, 0xa0, 0x80, 0xed, 0xbf, 0xbf},
       R"(text "\xed\xa0\x80\xed\xbf\xbf")",
       R"({"type":"text","value":")" + repeat_text("\xef\xbf\xbd", 6) +
           R"(","hex":"eda080edbfbf"})"},
      {"above U+10FFFF",
       1,
       {0xf4, 0x90, 0x80, 0x80, 0xf7, 0xbf, 0xbf, 0xbf},
       R"(text "\xf4\x90\x80\x80\xf7\xbf\xbf\xbf")",
       R"({"type":"text","value":")" + repeat_text("\xef\xbf\xbd", 8) +
           R"(","hex":"f4908080f7bfbfbf"})"},
      // A backslash is the only character that needs escaping.
      {"a backslash alone, UTF-8", 1, fixture::text_bytes("a\\b"), R"(text "a\\b")",
       R"({"type":"text","value":"a\\b"})"},
      {"a backslash alone, UTF-16le", 2, utf16(u"a\\b", true), R"(text "a\\b")",
       R"({"type":"text","value":"a\\b"})"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes leaf = test::table_leaf(fixture::record({raw_text(c.stored)}), kPage);
    // The encoding comes from page 1 in the same transaction as the leaf.
    std::string path =
        write_log(dir, {{1, 0, fixture::database_page(kPage, 1, 0, c.encoding)}, {2, 2, leaf}});
    // Page 1 takes frame 1, so the leaf is frame 2 and is asked for as 2bv.
    test::RunResult r = test::run_in_process({"ws", path, "2bv"});
    std::string type = std::to_string(13 + 2 * c.stored.size());
    EXPECT_EQ(value_lines(r.out),
              std::vector<std::string>{"value 0 (type " + type + "): " + c.text});
    r = test::run_in_process({"ws", "--json", path, "2bv"});
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    if (!c.json.empty()) {
      EXPECT_NE(json_cell(r.out).find(c.json), std::string::npos) << json_cell(r.out);
    }
  }
}

// The bytes 00 6f 00 6b decode without damage in both encodings, so the printed text shows which
// one was chosen: "ok" for UTF-16be, or o and k each after an escaped NUL for UTF-8.
TEST(Values, EncodingFromTheCandidatesElseTheDatabaseFileElseUtf8) {
  Bytes be = utf16(u"ok", false);
  Bytes leaf = test::table_leaf(fixture::record({raw_text(be)}), kPage);
  std::string as_utf16 = R"(value 0 (type 21): text "ok")";
  std::string as_utf8 = R"(value 0 (type 21): text "\u0000o\u0000k")";
  test::TempDir dir;
  // Page 1 in a later transaction (the leaf's frame commits) is no candidate.
  std::string later =
      write_log(dir, {{2, 2, leaf}, {1, 2, fixture::database_page(kPage, 1, 0, 3)}});
  EXPECT_EQ(value_lines(test::run_in_process({"ws", later, "1bv"}).out),
            std::vector<std::string>{as_utf8});
  // ...but the database file's page 1 is.
  std::string db = dir.write("db", fixture::database_file(kPage, 2, 3));
  // The same log as above: only the added database file, whose encoding is 3, changes the result.
  EXPECT_EQ(value_lines(test::run_in_process({"ws", later, "--db=" + db, "1bv"}).out),
            std::vector<std::string>{as_utf16});
  // Page 1 in the same transaction, after the decoded frame, is.
  std::string same =
      write_log(dir, {{2, 0, leaf}, {1, 2, fixture::database_page(kPage, 1, 0, 3)}}, "same");
  // The leaf has db_size 0, so the transaction stays open until frame 2 commits it with page 1. A
  // page 1 written after the decoded frame therefore still counts.
  EXPECT_EQ(value_lines(test::run_in_process({"ws", same, "1bv"}).out),
            std::vector<std::string>{as_utf16});
}

// The text encoding: unknown without page 1, else chosen by --encoding.
TEST(Encoding, UnknownWithoutPageOneAndChosenByTheOption) {
  constexpr int kPage1k = 1024;
  Bytes stored = utf16(u"ok", false);
  Bytes leaf = test::table_leaf(fixture::record({raw_text(stored)}), kPage1k);
  // This log has no page 1, and no run in this test names a database file, so nothing says what
  // the encoding is.
  fixture::Log log = test::counting_log({}, kPage1k);
  fixture::add_frame(log, {2, 2}, leaf);
  // A page 1 that says UTF-8, in the leaf's own transaction.
  fixture::Log with_page_one = test::counting_log({}, kPage1k);
  fixture::add_frame(with_page_one, {2, 0}, leaf);
  fixture::add_frame(with_page_one, {1, 2}, fixture::database_page(kPage1k, 1, 0, 1));
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes);
  std::string utf8_page_one = dir.write("log1", with_page_one.bytes);
  // 4 bytes of text: serial type 13 + 2 x 4.
  const std::string as_text = R"(    value 0 (type 21): text "ok")";
  const std::string as_utf8 = R"(    value 0 (type 21): text "\u0000o\u0000k")";
  // Expected on the error stream while the run still exits with 0 and prints the value as UTF-8.
  // Either a page 1 in the log or an explicit --encoding keeps the message away.
  const std::string unknown =
      "ws: the text encoding is unknown: page 1 is in neither the log nor a database file; "
      "UTF-8 is assumed (give --encoding=...)\n";
  // The two utf8_page_one rows show the precedence: page 1 says UTF-8 and is used by default, but
  // --encoding=utf-16be overrides it.
  struct {
    std::string log;
    std::vector<std::string> options;
    std::string err;
    std::string line;
  } cases[] = {
      {path, {}, unknown, as_utf8},
      {path, {"--encoding=utf-16be"}, "", as_text},
      {path, {"--encoding=utf-8"}, "", as_utf8},
      {utf8_page_one, {}, "", as_utf8},
      {utf8_page_one, {"--encoding=utf-16be"}, "", as_text},
      // Names in any case, and the value as the next argument.
      {path, {"--encoding=UTF-16BE"}, "", as_text},
      {path, {"--encoding=Utf-8"}, "", as_utf8},
      {path, {"--encoding", "utf-16BE"}, "", as_text},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ws", c.log, "1bv"};
    // The options come after the report argument, so they must also apply to a report named before
    // them on the command line.
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    test::RunResult r = test::run_in_process(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    // The line is compared whole, which is why the expected strings here keep the four-space
    // indent that value_lines would have removed.
    EXPECT_EQ(test::first_line_with(r.out, "value 0"), c.line);
  }
  // Letter case is ignored, but the hyphen is not: UTF8 is refused. The empty output shows that no
  // report was printed before the option was rejected.
  for (const char* bad : {"--encoding=latin1", "--encoding=", "--encoding=UTF8"}) {
    SCOPED_TRACE(bad);
    test::RunResult r = test::run_in_process({"ws", path, bad, "1bv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("ws: ") + bad + ": expected utf-8, utf-16le or utf-16be\n");
  }
  // The argument after a bare --encoding is a report, not an encoding. It is expected to be
  // reported as a missing value, not as an unknown encoding called 1bv.
  test::RunResult r = test::run_in_process({"ws", path, "--encoding", "1bv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ws: --encoding needs a value: --encoding=...\n");
}

// A 1000-byte payload on 512-byte pages keeps 39 bytes on the page and
// continues on two overflow pages of 508 content bytes.
struct Chain {
  // Three header bytes, one for the header's size and two for serial type 2007 as a varint, then
  // 997 bytes of text.
  Bytes payload;
  // The table leaf with the first 39 payload bytes and a pointer to overflow page 7.
  Bytes leaf;
  Bytes first_part, second_part;  // content of the two overflow pages
  std::string text;
};

// Builds the payload and cuts it exactly where the cell and the two overflow pages divide it.
// Callers choose where the two parts are stored and how their pages are linked.
Chain long_record() {
  Chain c;
  // The letters repeat every 26 characters and 508 is not a multiple of 26, so the two overflow
  // parts begin with different letters (k and y) and a swap would change the text.
  for (int i = 0; i < 997; ++i) c.text += static_cast<char>('a' + i % 26);
  c.payload = fixture::record({fixture::text_value(c.text)});
  // These have to be EXPECT checks: the ASSERT macros return without a value, so they do not
  // compile in a function that returns one.
  EXPECT_EQ(c.payload.size(), 1000u);
  // The minimum is (512 - 12) * 32 / 255 - 23 = 39. Filling the last overflow page exactly would
  // need 39 + 961 % 508 = 492 bytes in the cell, more than the 477 a leaf cell may keep, so the
  // minimum applies.
  EXPECT_EQ(fixture::local_size(1000, kPage, true), 39);
  c.leaf = test::table_leaf(c.payload, kPage, 7);
  // Bytes 39 to 546 fill the first overflow page; the 453 bytes from 547 on go to the second.
  // These offsets hold only for the sizes checked above.
  c.first_part.assign(c.payload.begin() + 39, c.payload.begin() + 39 + 508);
  c.second_part.assign(c.payload.begin() + 547, c.payload.end());
  return c;
}

// The type is always 13 + 2 x 997 = 2007. It comes from the record header, so it stays the same
// when only a part of the text was found and `text` is shorter.
std::string text_line(const std::string& text, const std::string& suffix = "") {
  return "value 0 (type 2007): text \"" + text + "\"" + suffix;
}

TEST(Overflow, ChainsFromTheLogAndFromTheDatabaseFile) {
  Chain c = long_record();
  test::TempDir dir;
  Bytes page7 = fixture::overflow_page(kPage, 8, c.first_part);
  Bytes page8 = fixture::overflow_page(kPage, 0, c.second_part);
  // One transaction: the overflow pages are frames 1 and 2, and the leaf commits them as frame 3.
  std::string from_log = write_log(dir, {{7, 0, page7}, {8, 0, page8}, {2, 8, c.leaf}});
  std::vector<std::string> expected = {text_line(c.text),
                                       "overflow pages: 7 (frame 1), 8 (frame 2)"};
  EXPECT_EQ(value_lines(test::run_in_process({"ws", from_log, "3bv"}).out), expected);

  Bytes db = fixture::database_file(kPage, 8);
  // Page n starts at (n - 1) * kPage, so page 7 starts at 6 * 512 = 3072. The file is made with 8
  // pages so that both copies fit inside it.
  std::copy(page7.begin(), page7.end(), db.begin() + 6 * kPage);
  std::copy(page8.begin(), page8.end(), db.begin() + 7 * kPage);
  // This log holds nothing but the leaf, so both overflow pages have to come from the database
  // file.
  std::string only_leaf = write_log(dir, {{2, 8, c.leaf}}, "leaf");
  std::string db_path = dir.write("db", db);
  expected = {text_line(c.text), "overflow pages: 7 (database file), 8 (database file)"};
  EXPECT_EQ(value_lines(test::run_in_process({"ws", only_leaf, "--db=" + db_path, "1bv"}).out),
            expected);

  test::RunResult r = test::run_in_process({"ws", "--json", only_leaf, "--db=" + db_path, "1bcm"});
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  // A null frame is the JSON counterpart of "(database file)" in the text report.
  EXPECT_NE(
      json_cell(r.out).find(
          R"("ov":7,"values":[{"type":"text","value":")" + c.text +
          R"("}],"payload_complete":true,"overflow":[{"page":7,"frame":null},{"page":8,"frame":null}]})"),
      std::string::npos);
}

TEST(Overflow, TheHighestNumberedCandidateWinsWithinTheGeneration) {
  Chain c = long_record();
  test::TempDir dir;
  Bytes page7 = fixture::overflow_page(kPage, 8, c.first_part);
  // As long as the real second part, so choosing it would still give a complete 1000-byte payload;
  // only the text would be wrong.
  Bytes wrong8 = fixture::overflow_page(kPage, 0, Bytes(c.second_part.size(), 'Z'));
  Bytes page8 = fixture::overflow_page(kPage, 0, c.second_part);
  // Frame 2's page 8 is superseded by frame 3's; frame 5 is in a later
  // transaction, so its page 8 is no candidate.
  std::string path = write_log(
      dir, {{7, 0, page7}, {8, 8, wrong8}, {8, 0, page8}, {2, 8, c.leaf}, {8, 8, wrong8}});
  // Page 7 comes from frame 1, in a transaction committed before the leaf's own. Earlier
  // transactions of the same generation count; only later ones are left out.
  std::vector<std::string> expected = {text_line(c.text),
                                       "overflow pages: 7 (frame 1), 8 (frame 3)"};
  EXPECT_EQ(value_lines(test::run_in_process({"ws", path, "4bv"}).out), expected);
}

TEST(Overflow, AStaleFrameNeverTakesPagesFromAnotherGeneration) {
  Chain c = long_record();
  Bytes page7 = fixture::overflow_page(kPage, 8, c.first_part);
  Bytes page8 = fixture::overflow_page(kPage, 0, c.second_part);
  // The first generation's leaf is frame 3; the second generation rewrote
  // frames 1 and 2 with its own pages 7 and 8, a chain of other bytes.
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage));
  // Two fillers that put the leaf at frame 3, out of reach of the two frames the next generation
  // writes.
  fixture::add_frame(log, {5, 0}, Bytes(kPage, 5));
  fixture::add_frame(log, {6, 0}, Bytes(kPage, 6));
  fixture::add_frame(log, {2, 8}, c.leaf);
  // Starts the log over under another salt. The frames added next overwrite 1 and 2, while frame 3
  // keeps its old salt and becomes stale.
  fixture::restart_log(log, 0x77777777);
  // With the 39 local bytes, 508 and 453 make exactly 1000. A reader that mixed the generations
  // would thus report a complete value full of Y and Z instead of stopping.
  fixture::add_frame(log, {7, 0}, fixture::overflow_page(kPage, 8, Bytes(508, 'Y')));
  fixture::add_frame(log, {8, 8}, fixture::overflow_page(kPage, 0, Bytes(453, 'Z')));
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes);
  // Confirms the setup first: if frame 3 were not listed as stale by its salt, the checks below
  // would say nothing about stale frames.
  test::RunResult r = test::run_in_process({"ws", path, "frames"});
  EXPECT_NE(r.out.find("      3          2          8  0x2b9e5c01  stale        salt\n"),
            std::string::npos)
      << r.out;
  // Only the 39 local bytes: 3 header bytes, 36 of text.
  std::vector<std::string> alone = {text_line(c.text.substr(0, 36), " (incomplete)"),
                                    "payload incomplete: 39 of 1000 bytes found; page 7 is in "
                                    "neither the log nor a database file (give --db=PATH)"};
  EXPECT_EQ(value_lines(test::run_in_process({"ws", path, "3bv"}).out), alone);
  Bytes db = fixture::database_file(kPage, 8);
  std::copy(page7.begin(), page7.end(), db.begin() + 6 * kPage);
  std::copy(page8.begin(), page8.end(), db.begin() + 7 * kPage);
  std::string db_path = dir.write("db", db);
  // The log's own pages 7 and 8 are still passed over, but the database file may complete the
  // chain of a stale frame.
  std::vector<std::string> with_db = {text_line(c.text),
                                      "overflow pages: 7 (database file), 8 (database file)"};
  EXPECT_EQ(value_lines(test::run_in_process({"ws", path, "--db=" + db_path, "3bv"}).out), with_db);
}

// Each case changes one link of the chain. What was gathered up to that point must still be shown,
// and the payload must be reported as incomplete.
TEST(Overflow, DamagedChainsEndTheGatheringAndSayItIsIncomplete) {
  Chain c = long_record();
  std::string found = c.text.substr(0, 36 + 508);  // 3 header bytes before the text
  // In the last case all 1000 bytes are there, so the text carries no mark. Page 8 nevertheless
  // names a next page, 9, where a chain that ends with its payload has 0, and that alone makes the
  // payload incomplete.
  const struct {
    const char* name;
    uint32_t next_of_7;
    bool with_8;
    uint32_t next_of_8;
    // Only a page that cannot be found is named with a reason. A loop and an early 0 give the byte
    // count alone, 39 + 508 = 547.
    std::vector<std::string> lines;
  } cases[] = {
      {"page 8 missing",
       8,
       false,
       0,
       {text_line(found, " (incomplete)"), "overflow pages: 7 (frame 1)",
        "payload incomplete: 547 of 1000 bytes found; page 8 is in neither the log nor a "
        "database file (give --db=PATH)"}},
      {"a loop",
       7,
       true,
       0,
       {text_line(found, " (incomplete)"), "overflow pages: 7 (frame 1)",
        "payload incomplete: 547 of 1000 bytes found"}},
      {"page number 0",
       0,
       true,
       0,
       {text_line(found, " (incomplete)"), "overflow pages: 7 (frame 1)",
        "payload incomplete: 547 of 1000 bytes found"}},
      {"a chain past the payload",
       8,
       true,
       9,
       {text_line(c.text), "overflow pages: 7 (frame 1), 8 (frame 2)",
        "payload incomplete: 1000 of 1000 bytes found"}},
  };
  test::TempDir dir;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Frame> frames = {{7, 0, fixture::overflow_page(kPage, k.next_of_7, c.first_part)}};
    // Without page 8, an unrelated page 9 fills its frame. The leaf therefore stays frame 3 in
    // every case, as the arguments below expect.
    frames.push_back(k.with_8
                         ? Frame{8, 0, fixture::overflow_page(kPage, k.next_of_8, c.second_part)}
                         : Frame{9, 0, Bytes(kPage, 0)});
    frames.push_back({2, 9, c.leaf});
    std::string path = write_log(dir, frames);
    test::RunResult r = test::run_in_process({"ws", path, "3bcv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(value_lines(r.out), k.lines);
    r = test::run_in_process({"ws", "--json", path, "3bv"});
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    // Completeness of the value and of the payload are separate: in the chain that runs past the
    // payload, the first holds and the second does not.
    bool value_complete = k.lines[0].find("(incomplete)") == std::string::npos;
    // The opening quote is part of the search, so "payload_complete":false does not match it and
    // only the value's own mark is found.
    EXPECT_EQ(json_cell(r.out).find(R"("complete":false)") != std::string::npos, !value_complete);
    EXPECT_NE(json_cell(r.out).find(R"("payload_complete":false)"), std::string::npos);
  }
}

TEST(Values, IndexKeysAndNoRecordOnTableInteriorCells) {
  // Two columns, to show that an index cell's key is decoded as a record of several values.
  Bytes key = fixture::record({fixture::text_value("lime"), fixture::integer_value(12)});
  Bytes index = fixture::btree_page({kPage, fixture::kIndexInterior, 9, 0, {}},
                                    {fixture::index_interior_cell(4, key, kPage)});
  Bytes interior = fixture::btree_page({kPage, fixture::kTableInterior, 3, 0, {}},
                                       {fixture::table_interior_cell(2, 5)});
  test::TempDir dir;
  std::string path = write_log(dir, {{2, 0, index}, {3, 3, interior}});
  // The value lines of both reports are collected together, so exactly two lines mean that the
  // table interior cell added none.
  test::RunResult r = test::run_in_process({"ws", path, "1bv", "2bv"});
  EXPECT_EQ(value_lines(r.out), (std::vector<std::string>{R"(value 0 (type 21): text "lime")",
                                                          "value 1 (type 1): integer 12"}));
  r = test::run_in_process({"ws", "--json", path, "2bcv"});
  // The cell is a 4-byte child page number and a 1-byte rowid varint, 5 bytes against the end of
  // the page. The object closes right after "ov": there is neither a list of values nor a
  // "payload_complete".
  EXPECT_EQ(json_cell(r.out), R"({"type":"cell","index":0,"offset":)" + std::to_string(kPage - 5) +
                                  R"(,"lx":2,"n":null,"r":5,"ov":null})");
}

TEST(Json, EveryReportPrintsParseableLines) {
  const std::string sample = std::string(WALSCOPE_SOURCE_DIR) + "/examples/sample.wal";
  const std::string recovery = std::string(WALSCOPE_SOURCE_DIR) + "/examples/recovery.wal";
  test::TempDir dir;
  // Truncating changes the file it is given, so it is done on a copy and the example stays whole
  // for the other runs and for later ones.
  std::string copy = dir.write("copy", test::read_file(sample));
  // The last run names a file that does not exist, so that what a failing run prints is parsed
  // too. For that reason the loop checks the lines and not the exit status.
  const std::vector<std::vector<std::string>> runs = {
      {sample},
      {sample, "header", "1", "2..3", "4..end", "1bcmv", "2bcmv", "3bcm", "4bv", "5bm", "9bcmv"},
      {recovery, "frames", "commits", "stats", "check", "page=3", "save=" + dir.path("pages"),
       "rebuild=" + dir.path("out")},
      {copy, "9truncate", "2truncate"},
      {dir.path("missing")},
  };
  for (const auto& args : runs) {
    std::vector<std::string> full = {"ws", "--json"};
    full.insert(full.end(), args.begin(), args.end());
    test::RunResult r = test::run_in_process(full);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(test::json_lines_problem(r.out), "");
  }
  // The loop above already passed 2truncate for this copy; asking for it again must still succeed
  // and report the length.
  test::RunResult r = test::run_in_process({"ws", "--json", copy, "2truncate", "header"});
  std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u);
  // 32 + 2 x (4096 + 24) bytes.
  EXPECT_EQ(lines[1], R"({"type":"truncate","frames":2,"length":8272,"ok":true})");
  // Searching backwards from position 0 can match only at the start of the line, so this compares
  // the beginning and leaves the remaining fields open.
  EXPECT_EQ(lines[2].rfind(
                R"({"type":"header","fields":[{"offset":0,"name":"magic","value":931071618},)", 0),
            0u);
  EXPECT_EQ(lines[2].find("checksum_ok"), std::string::npos);  // only the default report verifies
}

TEST(Json, DefaultReportAndDumpFields) {
  // A 16-byte page keeps the image short enough to write out in full below. Only five bytes are
  // given, and the expected dump shows zeros after them.
  fixture::Log log = fixture::new_log({16});
  fixture::add_frame(log, {3, 4}, Bytes{0, 1, 2, 0xfe, 0xff});
  // Done after the frame was added, so the frame was written while the header was still intact.
  // The default report must flag the header and still find the frame's chain good.
  log.bytes[27] ^= 1;  // the stored checksum-1 of the header is off
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes);
  test::RunResult r = test::run_in_process({"ws", "--json", path});
  std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  // Bytes 24 to 27 hold checksum-1 in big-endian order, and the flip changed the lowest bit of the
  // last one. Undoing it gives the value the report should compute.
  uint32_t computed = test::be32_at(log.bytes, 24) ^ 1;
  EXPECT_NE(lines[1].find(R"("byte_order":"native","checksum_ok":false,"computed_checksum1":)" +
                          std::to_string(computed) + "}"),
            std::string::npos);
  // The frame header starts at 32, after the log header, and its two checksums lie 16 and 20 bytes
  // into it.
  std::string sums = R"("checksum1":)" + std::to_string(test::be32_at(log.bytes, 48)) +
                     R"(,"checksum2":)" + std::to_string(test::be32_at(log.bytes, 52));
  EXPECT_EQ(
      lines[2],
      R"({"type":"chain","frame":1,"page":3,"db_size":4,"salt1":1511506142,"salt2":195939070,)" +
          sums + R"(,"chain_ok":true})");
  r = test::run_in_process({"ws", "--json", path, "1"});
  lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u);
  // The frame ends at 32 + 24 + 16 = 72: log header, frame header and page image.
  EXPECT_EQ(
      lines[1],
      R"({"type":"dump","frame":1,"offset":32,"end":72,"page":3,"db_size":4,"salt1":1511506142,"salt2":195939070,)" +
          sums + R"(,"image":"000102feff0000000000000000000000"})");
}

}  // namespace

namespace {

// The largest page size SQLite allows. An overflow page carries 65532 bytes, so values of several
// hundred thousand bytes need only a few pages.
constexpr int kBigPage = 65536;

// A table leaf of one cell holding `payload`, on 65536-byte pages, with the
// rest of the payload on pages first_page, first_page + 1, ... of `db`.
Bytes spill_into(Bytes& db, const Bytes& payload, uint32_t first_page) {
  // The bytes kept in the cell. The loop below starts where they end and does not run at all when
  // the whole payload fits.
  size_t local = static_cast<size_t>(
      fixture::local_size(static_cast<int64_t>(payload.size()), kBigPage, true));
  Bytes leaf = fixture::btree_page({kBigPage, fixture::kTableLeaf, 0, 0, {}},
                                   {fixture::table_leaf_cell(1, payload, kBigPage, first_page)});
  uint32_t page = first_page;
  // Each page takes 65532 bytes, because its first four hold the number of the next page.
  for (size_t at = local; at < payload.size(); at += kBigPage - 4, ++page) {
    size_t end = std::min(payload.size(), at + kBigPage - 4);
    bool last = end == payload.size();
    Bytes content(payload.begin() + at, payload.begin() + end);
    // The chain runs through consecutive pages and ends with 0 on the one that holds the last
    // byte.
    Bytes image = fixture::overflow_page(kBigPage, last ? 0 : page + 1, content);
    size_t offset = static_cast<size_t>(page - 1) * kBigPage;
    // Grows the file only as far as this page needs. Pages skipped on the way, such as page 2 when
    // the chain starts at 3, are left as zeros.
    if (db.size() < offset + kBigPage) db.resize(offset + kBigPage, 0);
    std::copy(image.begin(), image.end(), db.begin() + offset);
  }
  return leaf;
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Each value is cut short by a missing overflow page and must keep its mark in both forms, whether
// it was formatted whole or written in pieces.
TEST(Values, ALongValueWrittenInPiecesKeepsItsIncompleteMark) {
  // Two overflow pages' worth; the database file lacks the second, so what
  // is found (the local part and one page) is still too long to format whole.
  // Five pages' worth with two found is more than a cell's values are kept
  // formatted for (1 MiB at 8 bytes a stored byte): written piece by piece.
  std::string letters;
  for (int i = 0; i < 330000; ++i) letters += static_cast<char>('a' + i % 26);
  Bytes blob(330000);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 11);
  const struct {
    const char* name;
    Value value;
    // The serial types here need three varint bytes, 300013 for the 150000-byte text, and one more
    // byte holds the header's size.
    size_t header;   // record header bytes: its size, and a 3-byte serial type
    // With 3, the file ends after overflow page 3 and page 4 is missing; with 4, page 5 is the one
    // missing.
    uint32_t pages;  // the database file's pages: 1, the leaf's place, then overflow pages
  } cases[] = {
      {"text", fixture::text_value(letters.substr(0, 150000)), 4, 3},
      {"blob", fixture::blob_value(Bytes(blob.begin(), blob.begin() + 140000)), 4, 3},
      {"text written in pieces", fixture::text_value(letters), 4, 4},
      {"blob written in pieces", fixture::blob_value(blob), 4, 4},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record = fixture::record({c.value});
    Bytes db = fixture::database_file(kBigPage, 1);
    Bytes leaf = spill_into(db, record, 3);
    // Cuts off the chain's tail, which spill_into has just written, so that the last page kept
    // still points to one the file lacks.
    db.resize(c.pages * kBigPage);  // the next page is missing
    // The local bytes plus one full page for every overflow page left. For the 150000-byte text
    // that is 18940 + 65532 = 84472 of 150004 bytes; for the 330000-byte values it is 8199 + 2 x
    // 65532 = 139263 of 330004, above the 131072 that 1 MiB allows.
    size_t found = static_cast<size_t>(
                       fixture::local_size(static_cast<int64_t>(record.size()), kBigPage, true)) +
                   (c.pages - 2) * (kBigPage - 4);
    // The record header takes up the first bytes found, so the value shows that many fewer.
    size_t shown = found - c.header;
    std::string text, json;
    // Odd serial types are text, even ones are blobs.
    if (c.value.serial_type % 2) {
      std::string part = letters.substr(0, shown);
      text = "text \"" + part + "\" (incomplete)";
      json = R"({"type":"text","value":")" + part + R"(","complete":false})";
    } else {
      std::string hex;
      for (size_t i = 0; i < shown; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02x", blob[i]);
        hex += two;
      }
      text = "blob " + hex + " (incomplete)";
      json = R"({"type":"blob","hex":")" + hex + R"(","complete":false})";
    }
    fixture::Log log = fixture::new_log(fixture::recovery_options(kBigPage));
    fixture::add_frame(log, {2, 4}, leaf);
    std::string path = dir.write("log", log.bytes);
    std::string db_path = dir.write("db", db);
    test::RunResult r = test::run_in_process({"ws", path, "--db=" + db_path, "1bv"});
    std::vector<std::string> lines = value_lines(r.out);
    // The value, the list of overflow pages and the reason; this has to be an ASSERT because the
    // lines are indexed next.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "value 0 (type " + std::to_string(c.value.serial_type) + "): " + text);
    EXPECT_EQ(lines[2], "payload incomplete: " + std::to_string(found) + " of " +
                            std::to_string(record.size()) + " bytes found; page " +
                            std::to_string(c.pages + 1) + " is missing from the database file");
    r = test::run_in_process({"ws", "--json", path, "--db=" + db_path, "1bv"});
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    EXPECT_NE(json_cell(r.out).find(R"("values":[)" + json + R"(],"payload_complete":false)"),
              std::string::npos);
  }
}

// A cut every 4096 bytes falls inside a character: 4096 = 3 x 1365 + 1, so the first cut comes one
// byte into a euro sign.
TEST(Values, LongValuesAreWrittenInPiecesThatNeverSplitACharacter) {
  // Three-byte characters straddle every 4096-byte piece; in UTF-16 a
  // two-byte lead puts each later surrogate pair across them. Each value is
  // big enough to be written afresh, not kept formatted.
  std::string euros = repeat("\xe2\x82\xac", 50000);
  std::u16string faces = u"a";
  // With the two-byte lead the pairs start at offsets 2, 6, 10 and so on. A multiple of 4096 is
  // also a multiple of 4, so such a cut always lands between the halves of a pair.
  for (int i = 0; i < 40000; ++i) faces += u"\U0001F600";
  std::string faces_utf8 = "a" + repeat("\xf0\x9f\x98\x80", 40000);
  Bytes blob(140000);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  std::string blob_hex;
  for (uint8_t b : blob) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", b);
    blob_hex += hex;
  }
  const struct {
    const char* name;
    uint32_t encoding;
    Value value;
    std::string text;
    std::string json;
  } cases[] = {
      {"UTF-8", 1, raw_text(fixture::text_bytes(euros)), "text \"" + euros + "\"",
       R"({"type":"text","value":")" + euros + "\"}"},
      {"UTF-16le", 2, raw_text(utf16(faces, true)), "text \"" + faces_utf8 + "\"",
       R"({"type":"text","value":")" + faces_utf8 + "\"}"},
      {"blob", 1, fixture::blob_value(blob), "blob " + blob_hex,
       R"({"type":"blob","hex":")" + blob_hex + "\"}"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log holds only the leaf, so the encoding is read from this file's page 1, like the
    // overflow pages after it.
    Bytes db = fixture::database_file(kBigPage, 1, c.encoding);
    Bytes leaf = spill_into(db, fixture::record({c.value}), 3);
    fixture::Log log = fixture::new_log(fixture::recovery_options(kBigPage));
    fixture::add_frame(log, {2, 2}, leaf);
    std::string path = dir.write("log", log.bytes);
    std::string db_path = dir.write("db", db);
    test::RunResult r = test::run_in_process({"ws", path, "--db=" + db_path, "1bv"});
    std::vector<std::string> lines = value_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "value 0 (type " + std::to_string(c.value.serial_type) + "): " + c.text);
    r = test::run_in_process({"ws", "--json", path, "--db=" + db_path, "1bv"});
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    EXPECT_NE(json_cell(r.out).find(R"("values":[)" + c.json + R"(],"payload_complete":true)"),
              std::string::npos);
  }
}

// A cell's values are formatted into a kept string, or written through the
// output when too big to keep: a long text with a byte that is not UTF-8,
// cut into pieces, comes out the same in both.
TEST(Values, ALongValueComesOutTheSameInAStringAndThroughTheOutput) {
  // The invalid byte is at offset 5000, inside the second 4096-byte piece. The replacement
  // character must appear there once, and the whole text still needs its "hex" member.
  std::string stored = std::string(5000, 'a') + "\xff" + std::string(5000, 'b');
  walscope::RecordValue text;
  text.kind = walscope::ValueKind::text;
  text.serial_type = 13 + 2 * static_cast<int64_t>(stored.size());
  text.bytes = stored;
  walscope::RecordValue blob = text;
  blob.kind = walscope::ValueKind::blob;
  blob.serial_type = 12 + 2 * static_cast<int64_t>(stored.size());
  // Makes the blob print its mark too, while the text before it stays complete.
  blob.complete = false;
  std::string hex = repeat("61", 5000) + "ff" + repeat("62", 5000);
  std::string expected = R"([{"type":"text","value":")" + std::string(5000, 'a') + "\xef\xbf\xbd" +
                         std::string(5000, 'b') + R"(","hex":")" + hex +
                         R"("},{"type":"blob","hex":")" + hex + R"(","complete":false}])";
  std::vector<walscope::RecordValue> values = {text, blob};
  // Text already in the string must survive, because the writer is expected to append and not to
  // overwrite.
  std::string kept = "before";
  walscope::JsonOut to_string;
  // With `into` set the JSON goes to that string; the second JsonOut leaves it unset, and its JSON
  // goes to the output.
  to_string.into = &kept;
  walscope::json_put_record_values(to_string, values, walscope::TextEncoding::utf8);
  walscope::json_release(to_string);
  EXPECT_EQ(kept, "before" + expected);
  std::string out, err;
  // The capture refers to these two local strings, so it has to be taken off again before the test
  // returns.
  walscope::set_output_capture(&out, &err);
  walscope::JsonOut to_output;
  walscope::json_put_record_values(to_output, values, walscope::TextEncoding::utf8);
  walscope::json_release(to_output);
  // The output is flushed while the capture is still in place, so that buffered text reaches `out`
  // before it is compared.
  walscope::out_flush();
  walscope::set_output_capture(nullptr, nullptr);
  EXPECT_EQ(out, expected);
}

}  // namespace

namespace {

// Reserved bytes at the end of each page shrink what a reader keeps on the
// page and what each overflow page carries: 1024-byte pages with 32
// reserved keep min_local = (992 - 12) * 32 / 255 - 23 = 99 bytes of a
// 1000-byte payload, and the other 901 fit on one overflow page of 988.
TEST(Overflow, ReservedBytesShrinkTheLocalPartAndEachOverflowPage) {
  constexpr int kPage1k = 1024, kUsable = 992;
  std::string text;
  for (int i = 0; i < 997; ++i) text += static_cast<char>('a' + i % 26);
  Bytes payload = fixture::record({fixture::text_value(text)});
  ASSERT_EQ(payload.size(), 1000u);
  ASSERT_EQ(fixture::local_size(1000, kUsable, true), 99);
  // The cell is split by the usable size of 992, although the page around it is a full 1024 bytes:
  // 99 payload bytes, then the pointer to page 3.
  Bytes cell = fixture::table_leaf_cell(1, payload, kUsable, 3);
  Bytes leaf = fixture::btree_page({kPage1k, fixture::kTableLeaf, 0, 0, {}}, {cell});
  Bytes db = fixture::database_file(kPage1k, 3);
  // Byte 20 of the database header holds the number of reserved bytes at the end of each page,
  // here 32.
  db[20] = kPage1k - kUsable;
  Bytes overflow = fixture::overflow_page(kPage1k, 0, Bytes(payload.begin() + 99, payload.end()));
  std::copy(overflow.begin(), overflow.end(), db.begin() + 2 * kPage1k);
  fixture::Log log = fixture::new_log(fixture::recovery_options(kPage1k));
  fixture::add_frame(log, {2, 3}, leaf);
  test::TempDir dir;
  std::string path = dir.write("log", log.bytes), db_path = dir.write("db", db);
  std::vector<std::string> expected = {text_line(text), "overflow pages: 3 (database file)"};
  EXPECT_EQ(value_lines(test::run_in_process({"ws", path, "--db=" + db_path, "1bv"}).out),
            expected);
  // The JSON cell carries values and so has to use the reserve, which puts the pointer right after
  // the 99 local bytes.
  test::RunResult json = test::run_in_process({"ws", "--json", path, "--db=" + db_path, "1b"});
  EXPECT_NE(json.out.find(R"("ov":3)"), std::string::npos) << json.out;
  // The cell line and the map keep the whole page's limits: 104 local bytes,
  // so the "ov" item is read from bytes of the text, and the cell's extent
  // (2 size bytes, 1 rowid byte, 104 local, 4 overflow) is the same with "v".
  test::RunResult text_report = test::run_in_process({"ws", path, "--db=" + db_path, "1bm"});
  EXPECT_EQ(text_report.out.find("ov: 3 "), std::string::npos) << text_report.out;
  test::RunResult with_values = test::run_in_process({"ws", path, "--db=" + db_path, "1bmv"});
  // Rows of the map are 70 characters long, 64 of them for page bytes, so 16 rows cover the
  // 1024-byte page. The test on column 6 drops cell lines that happen to have the same length.
  std::vector<std::string> map_rows, map_rows_v;
  for (const std::string& line : test::lines_of(text_report.out))
    if (line.size() == 70 && line.compare(6, 5, "cell[") != 0) map_rows.push_back(line);
  for (const std::string& line : test::lines_of(with_values.out))
    if (line.size() == 70 && line.compare(6, 5, "cell[") != 0) map_rows_v.push_back(line);
  ASSERT_EQ(map_rows.size(), 16u);
  EXPECT_EQ(map_rows_v, map_rows);
}

// The reserve is page 1's where the decoded frame's overflow pages come
// from: a frame of its transaction (or earlier) carrying page 1, else the
// database file. Each leaf is laid out with the usable size its case
// expects, so any other reads the wrong bytes as the chain.
TEST(Overflow, TheReserveComesFromTheCandidatesPageOneElseTheDatabaseFile) {
  constexpr int kPage1k = 1024;
  enum class PageOne { none, same_transaction, later_transaction };
  // The rows set the database file's reserve against the log's page 1 in both directions, so a
  // reader that always preferred one side, or took the larger reserve, would fail at least one of
  // them.
  struct Case {
    const char* what;
    int reserved_in_file;
    PageOne in_log;
    int reserved_in_log;
    // The page size less the reserve that should win. It decides how the cell is split, and the
    // report must arrive at the same number by itself.
    int usable;
  } cases[] = {
      {"the file's", 32, PageOne::none, 0, 992},
      {"the transaction's over the file's none", 0, PageOne::same_transaction, 32, 992},
      {"the transaction's none over the file's", 32, PageOne::same_transaction, 0, 1024},
      {"a later transaction's is no candidate", 0, PageOne::later_transaction, 32, 1024},
  };
  std::string text;
  for (int i = 0; i < 997; ++i) text += static_cast<char>('a' + i % 26);
  Bytes payload = fixture::record({fixture::text_value(text)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Depends on the case, so the overflow page below has to continue from this offset and not
    // from a fixed one.
    int64_t local = fixture::local_size(1000, c.usable, true);
    Bytes cell = fixture::table_leaf_cell(1, payload, c.usable, 3);
    Bytes leaf = fixture::btree_page({kPage1k, fixture::kTableLeaf, 0, 0, {}}, {cell});
    Bytes db = fixture::database_file(kPage1k, 3);
    db[20] = static_cast<uint8_t>(c.reserved_in_file);
    Bytes overflow =
        fixture::overflow_page(kPage1k, 0, Bytes(payload.begin() + local, payload.end()));
    std::copy(overflow.begin(), overflow.end(), db.begin() + 2 * kPage1k);
    Bytes page_one = fixture::database_page(kPage1k, 1, 1);
    // The page is prepared in every case but added to the log only when the case asks for it.
    page_one[20] = static_cast<uint8_t>(c.reserved_in_log);
    fixture::Log log = fixture::new_log(fixture::recovery_options(kPage1k));
    // With 0 the leaf stays in one transaction with the page 1 added next. With 3 it commits at
    // once, and a page 1 after it belongs to a later transaction.
    fixture::add_frame(log, {2, c.in_log == PageOne::same_transaction ? 0u : 3u}, leaf);
    if (c.in_log != PageOne::none) fixture::add_frame(log, {1, 3}, page_one);
    test::TempDir dir;
    std::string path = dir.write("log", log.bytes), db_path = dir.write("db", db);
    std::vector<std::string> expected = {text_line(text), "overflow pages: 3 (database file)"};
    EXPECT_EQ(value_lines(test::run_in_process({"ws", path, "--db=" + db_path, "1bv"}).out),
              expected);
  }
}

}  // namespace
