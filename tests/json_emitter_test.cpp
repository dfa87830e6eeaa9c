// The JSON emitter: every field kind, null and left-out fields, nested
// values, escaping, long strings written in pieces, and the string sink.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "io/json.h"
#include "io/output.h"

namespace walscope {
namespace {

struct Point {
  int x;
  int y;
};

using JPoint = JsonOf<Point>;
// The order here is the order of the keys in each array element, so {1, 2} comes out as
// {"x":1,"y":2}. The expected strings below spell that text out by hand.
constexpr JPoint::Field kPointFields[] = {
    JPoint::integer<&Point::x>("x"),
    JPoint::integer<&Point::y>("y"),
};

// A default Sample is the baseline of most cases: it gives "n":0, "b":false, an empty "s" and then
// exactly kDefaultTail. Changing a default here means changing those expected strings too.
struct Sample {
  int64_t number = 0;
  bool has_number = true;
  bool flag = false;
  bool show_flag = true;
  std::string text;
  double real = 0;
  std::vector<Point> points;
};

using JSample = JsonOf<Sample>;
// Fields are written in table order. When its predicate is false, or_null keeps the key and writes
// null, while or_omit drops key and value together. The raw field's text goes into the line
// unquoted, as JSON already formed; the word field's text gets quotes. A members entry has no key
// of its own, because its callback writes whole members into the enclosing object.
constexpr JSample::Field kSampleFields[] = {
    or_null(JSample::integer<&Sample::number>("n"), [](auto& s) { return s.has_number; }),
    or_omit(JSample::boolean<&Sample::flag>("b"), [](auto& s) { return s.show_flag; }),
    JSample::string<&Sample::text>("s"),
    JSample::real<&Sample::real>("r"),
    JSample::raw("j", [](auto&) -> std::string_view { return R"({"k":[1]})"; }),
    JSample::word("w", [](auto&) -> std::string_view { return "in-place"; }),
    JSample::nested("points", [](JsonOut& out,
                                 auto& s) { json_put_array<Point>(out, kPointFields, s.points); }),
    JSample::members([](JsonOut& out, auto& s) {
      // No comma is written here, yet the expected lines have one between "points" and "count":
      // separators are the emitter's work, not the callback's.
      json_put_key(out, "count");
      json_put_int(out, static_cast<int64_t>(s.points.size()));
    }),
    JSample::null("none"),
};
constexpr JsonObject<Sample> kSampleJson{"sample", kSampleFields};

// Returns the text of one line, its newline included. The flush has to come before the capture is
// taken away, or buffered text could miss the string. The capture must be reset before returning,
// since it points at locals that are about to go.
std::string emitted(const Sample& s) {
  std::string out, err;
  set_output_capture(&out, &err);
  json_line<kSampleJson>(s);
  out_flush();
  set_output_capture(nullptr, nullptr);
  return out;
}

// The line with every field after "s" at its default.
std::string line_with(const std::string& head, const std::string& s, const std::string& tail) {
  // The caller supplies the commas around "s": a non-empty head ends with one and the tail starts
  // with one. The value s comes already quoted. The closing brace is added here, so a tail must
  // not carry it.
  return R"({"type":"sample",)" + head + R"("s":)" + s + tail + "}\n";
}

// Holds only while real is 0 and points is empty; a test that changes either must build its own
// tail.
constexpr std::string_view kDefaultTail =
    R"(,"r":0.0,"j":{"k":[1]},"w":"in-place","points":[],"count":0,"none":null)";

TEST(JsonEmitter, EveryFieldKind) {
  Sample all;
  all.number = 42;
  all.flag = true;
  all.text = "abc";
  all.real = 2.5;
  all.points = {{1, 2}, {-3, 4}};
  Sample absent;
  absent.has_number = false;
  absent.show_flag = false;
  Sample extremes;
  // The magnitude of this value is one more than the largest int64_t, so a formatter that simply
  // negated it and printed the digits would overflow.
  extremes.number = std::numeric_limits<int64_t>::min();
  const struct {
    const char* name;
    Sample sample;
    std::string expected;
  } cases[] = {
      {"all present", all,
       R"({"type":"sample","n":42,"b":true,"s":"abc","r":2.5,"j":{"k":[1]},"w":"in-place",)"
       R"("points":[{"x":1,"y":2},{"x":-3,"y":4}],"count":2,"none":null})"
       "\n"},
      // n is null, b is left out with its separator.
      {"null and left out", absent, line_with(R"("n":null,)", R"("")", std::string(kDefaultTail))},
      {"false and the smallest integer", extremes,
       line_with(R"("n":-9223372036854775808,"b":false,)", R"("")", std::string(kDefaultTail))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(emitted(c.sample), c.expected);
  }
}

TEST(JsonEmitter, StringsEscaped) {
  // Texts holding a NUL need an explicit length, because building a string from a bare literal
  // stops at the first NUL: "nul\0x" is 5 bytes. The literal after \xff is split because a hex
  // escape takes in every hex digit that follows, and b is one.
  const struct {
    std::string text;
    std::string expected;  // quotes included
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8: one U+FFFD each.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Sample s;
    s.text = c.text;
    EXPECT_EQ(emitted(s), line_with(R"("n":0,"b":false,)", c.expected, std::string(kDefaultTail)));
  }
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Strings longer than a piece are written in pieces cut between
// characters: each must come out as the whole would.
TEST(JsonEmitter, LongStringsInPieces) {
  // U+FFFD encoded as UTF-8, three bytes.
  const std::string fffd = "\xef\xbf\xbd";
  // Every text is longer than 4096 bytes, so none fits in a first piece. With 4095 letters in
  // front, the euro sign takes offsets 4095 to 4097, and a cut at exactly 4096 would split it into
  // invalid halves. The lone \xe2 is the last byte before that offset and must give one
  // replacement, not one per piece. The four \x80 bytes lie two on each side, with no lead byte to
  // step back to. The 3000 backslashes double to 6000.
  const struct {
    const char* name;
    std::string text;
    std::string expected;  // without the quotes
  } cases[] = {
      {"two-byte characters", repeated("\xc3\xa9", 5000), repeated("\xc3\xa9", 5000)},
      // The euro sign's three bytes straddle byte 4096.
      {"a character across the first cut",
       std::string(4095, 'a') + "\xe2\x82\xac" + std::string(9000, 'b'),
       std::string(4095, 'a') + "\xe2\x82\xac" + std::string(9000, 'b')},
      // A four-byte character with one, two or three of its bytes past byte 4096.
      {"a four-byte character, three bytes past the cut",
       std::string(4093, 'a') + "\xf0\x9f\x98\x80" + std::string(5000, 'b'),
       std::string(4093, 'a') + "\xf0\x9f\x98\x80" + std::string(5000, 'b')},
      {"a four-byte character, two bytes past the cut",
       std::string(4094, 'a') + "\xf0\x9f\x98\x80" + std::string(5000, 'b'),
       std::string(4094, 'a') + "\xf0\x9f\x98\x80" + std::string(5000, 'b')},
      {"a four-byte character, one byte past the cut",
       std::string(4095, 'a') + "\xf0\x9f\x98\x80" + std::string(5000, 'b'),
       std::string(4095, 'a') + "\xf0\x9f\x98\x80" + std::string(5000, 'b')},
      {"a cut lead byte stays one replacement",
       std::string(4095, 'a') + "\xe2" + std::string(5000, 'b'),
       std::string(4095, 'a') + fffd + std::string(5000, 'b')},
      {"four continuation bytes at the cut", std::string(4094, 'a') + "\x80\x80\x80\x80" + "z",
       std::string(4094, 'a') + fffd + fffd + fffd + fffd + "z"},
      {"escapes past the first piece", std::string(5000, 'q') + "\"\n" + std::string(3000, '\\'),
       std::string(5000, 'q') + "\\\"\\n" + std::string(6000, '\\')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    s.text = c.text;
    EXPECT_EQ(emitted(s), line_with(R"("n":0,"b":false,)", "\"" + c.expected + "\"",
                                    std::string(kDefaultTail)));
  }
}

TEST(JsonEmitter, RealsReadBackAsReals) {
  // A whole value keeps a fraction, so 2.0 does not turn into the integer 2, and negative zero
  // keeps its sign. A value printed with an exponent, such as 1e+300, gets no ".0".
  const struct {
    double real;
    const char* expected;
  } cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {-1.5e-7, "-1.5e-07"},
      {123456789012.0, "123456789012.0"},
      // JSON has no number for these.
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Sample s;
    s.real = c.real;
    EXPECT_EQ(emitted(s),
              line_with(R"("n":0,"b":false,)", R"("")",
                        std::string(",\"r\":") + c.expected +
                            R"(,"j":{"k":[1]},"w":"in-place","points":[],"count":0,"none":null)"));
  }
}

// Lines that fill several runs of the output buffer, and the string sink.
TEST(JsonEmitter, ManyLinesAndTheStringSink) {
  Sample s;
  s.text = "t";
  // Each line comes to about 40 KB, so the ten lines captured below make about 400 KB with a
  // single flush at the end.
  for (int i = 0; i < 2000; ++i) s.points.push_back({i, -i});
  std::string expected =
      R"({"type":"sample","n":0,"b":false,"s":"t","r":0.0,"j":{"k":[1]},"w":"in-place","points":[)";
  for (int i = 0; i < 2000; ++i) {
    expected += (i ? "," : "") + std::string(R"({"x":)") + std::to_string(i) + R"(,"y":)" +
                std::to_string(-i) + "}";
  }
  expected += R"(],"count":2000,"none":null})"
              "\n";
  std::string out, err;
  set_output_capture(&out, &err);
  for (int line = 0; line < 10; ++line) json_line<kSampleJson>(s);
  out_flush();
  set_output_capture(nullptr, nullptr);
  std::string ten;
  for (int line = 0; line < 10; ++line) ten += expected;
  EXPECT_EQ(out, ten);
  // The sink is appended to, so the earlier text must survive. It is read without out_flush, which
  // the captured output needs.
  std::string into = "before\n";
  json_line<kSampleJson>(s, &into);
  json_line<kSampleJson>(s, &into);
  EXPECT_EQ(into, "before\n" + expected + expected);
  EXPECT_EQ(err, "");
}

// Members formatted once as JSON text, kept, and written again as they
// are: after a separator only when a member came before, nothing at all
// when there is none.
struct Kept {
  bool lead = true;
  std::vector<Point> points;  // one member "p<x>":<y> each
  size_t bound = 1000;        // what the members are said to take at most
  // Mutable so that a field callback can fill it even when it is handed a const Kept.
  mutable std::string kept;   // filled as the line is written
};

void put_point_members(JsonOut& out, const std::vector<Point>& points) {
  for (const Point& p : points) {
    json_put_key(out, "p" + std::to_string(p.x));
    json_put_int(out, p.y);
  }
}

using JKept = JsonOf<Kept>;
// The order matters: the first members entry fills k.kept and the second writes it out again. If
// the text passed the bound, k.kept is empty and the second adds neither members nor a comma.
constexpr JKept::Field kKeptFields[] = {
    or_omit(JKept::integer("lead", [](auto&) -> int64_t { return 1; }),
            [](auto& k) { return k.lead; }),
    JKept::members([](JsonOut& out, auto& k) {
      json_put_members_kept(out, k.bound, k.kept,
                            [&](JsonOut& o) { put_point_members(o, k.points); });
    }),
    JKept::members([](JsonOut& out, auto& k) { json_put_raw_members(out, k.kept); }),
};

TEST(JsonEmitter, MembersKeptAndWrittenAgain) {
  std::vector<Point> many;
  std::string many_json;
  for (int i = 0; i < 3000; ++i) {
    many.push_back({i, -i});
    many_json += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":" + std::to_string(-i);
  }
  const struct {
    const char* name;
    Kept kept;
    std::string members;  // the members, each time
    bool kept_whole;      // false: more than the bound, nothing kept
  } cases[] = {
      {"after a member", {true, {{1, 2}, {3, -4}}, 1000, {}}, R"("p1":2,"p3":-4)", true},
      {"the first members", {false, {{7, 0}}, 1000, {}}, R"("p7":0)", true},
      {"none after a member", {true, {}, 1000, {}}, "", true},
      {"none at all", {false, {}, 1000, {}}, "", true},
      // Past the bound the members are written in more than one run.
      {"more than the bound", {true, many, 64, {}}, many_json, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> parts;
    // Builds the expected members from the parts that are present. The first case gives "lead":1,
    // then "p1":2,"p3":-4 twice; the case over the bound has its members once.
    if (c.kept.lead) parts.push_back(R"("lead":1)");
    if (!c.members.empty()) parts.push_back(c.members);
    if (!c.members.empty() && c.kept_whole) parts.push_back(c.members);
    std::string expected;
    for (const std::string& part : parts) expected += (expected.empty() ? "" : ",") + part;
    // A copy, because the cases are const and writing fills the kept text.
    Kept kept = c.kept;
    std::string into;
    JsonOut out;
    out.into = &into;
    json_put_object<Kept>(out, kKeptFields, kept);
    // The string is compared only after the release, once the writer is done with it.
    json_release(out);
    EXPECT_EQ(into, "{" + expected + "}");
    EXPECT_EQ(kept.kept, c.kept_whole ? c.members : "");
    // Emptied so that the second pass has to fill it again instead of finding the first pass's
    // text.
    kept.kept.clear();
    std::string line, err;
    set_output_capture(&line, &err);
    // A fresh writer has no string sink and no state left from the object, so this pass goes to
    // the captured output.
    out = JsonOut{};
    // Here the "type" member already stands in front, so even the first field written needs a
    // comma, unlike in the bare object above.
    json_begin_line(out, "kept");
    json_put_fields<Kept>(out, kKeptFields, kept);
    json_end_line(out);
    out_flush();
    set_output_capture(nullptr, nullptr);
    EXPECT_EQ(line, R"({"type":"kept")" + (expected.empty() ? "" : "," + expected) + "}\n");
  }
}

}  // namespace
}  // namespace walscope
