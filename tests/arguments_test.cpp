/*
 * Checks how a command-line word is sorted into header, range, b-tree, truncate or unknown, and
 * which frame numbers come out of it. One table drives classify_argument and, for ranges,
 * range_is_valid on the result; a second drives parse_int_base0, including how much text it
 * consumes. Classifying and checking are apart: a word can be a well-formed range and still fail
 * against the log's length.
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using walscope::ArgumentKind;
using walscope::classify_argument;
using walscope::PageArgument;
using walscope::parse_int_base0;
using walscope::range_is_valid;

namespace {

// The kind decides which fields are compared: none of the others for header and unknown, `last`
// and `valid` for ranges only, `letters` for b-tree words only. Zeros and empty strings elsewhere
// are fillers.
struct ArgumentCase {
  const char* text;
  ArgumentKind kind;
  int first;
  int last;
  const char* letters;
  bool valid;  // the range check, on a log of 5 frames
};

constexpr int kFrames = 5;

// Text after a number is ignored, so 5x is frame 5, while truncate must end the word: 5truncatex
// is a range again. A leading 0 means octal, so 010 is 8 and 08 stops after the 0. In 0x1b the b
// is a hex digit, giving 27, not a b-tree report of frame 1.
const ArgumentCase kCases[] = {
    {"header", ArgumentKind::header, 0, 0, "", false},
    {"Header", ArgumentKind::unknown, 0, 0, "", false},
    {"-1", ArgumentKind::unknown, 0, 0, "", false},
    {" 1", ArgumentKind::unknown, 0, 0, "", false},
    {"+1", ArgumentKind::unknown, 0, 0, "", false},
    {"", ArgumentKind::unknown, 0, 0, "", false},
    {"3", ArgumentKind::range, 3, 3, "", true},
    {"0", ArgumentKind::range, 0, 0, "", false},
    {"0x10", ArgumentKind::range, 16, 16, "", false},
    {"0x4", ArgumentKind::range, 4, 4, "", true},
    {"010", ArgumentKind::range, 8, 8, "", false},
    {"04", ArgumentKind::range, 4, 4, "", true},
    {"08", ArgumentKind::range, 0, 0, "", false},
    {"5x", ArgumentKind::range, 5, 5, "", true},
    {"5.", ArgumentKind::range, 5, 5, "", true},
    {"2..0x3", ArgumentKind::range, 2, 3, "", true},
    {"1..end", ArgumentKind::range, 1, kFrames, "", true},
    {"1..END", ArgumentKind::range, 1, 0, "", false},
    {"1..+2", ArgumentKind::range, 1, 2, "", true},
    {"1.. \t4xyz", ArgumentKind::range, 1, 4, "", true},
    {"1..-2", ArgumentKind::range, 1, -2, "", false},
    {"1..", ArgumentKind::range, 1, 0, "", false},
    {"1..0x", ArgumentKind::range, 1, 0, "", false},
    {"1..99999999999", ArgumentKind::range, 1, INT_MAX, "", false},
    {"1..-99999999999", ArgumentKind::range, 1, INT_MIN, "", false},
    {"3..2", ArgumentKind::range, 3, 2, "", false},
    {"5..end", ArgumentKind::range, 5, 5, "", true},
    {"2..endx", ArgumentKind::range, 2, 0, "", false},
    {"0x1b", ArgumentKind::range, 27, 27, "", false},
    {"0x", ArgumentKind::range, 0, 0, "", false},
    {"99999999999", ArgumentKind::range, INT_MAX, INT_MAX, "", false},
    {"2147483647", ArgumentKind::range, INT_MAX, INT_MAX, "", false},
    // Past 2^64 the magnitude still saturates; it must not wrap round to 1.
    {"0x10000000000000001", ArgumentKind::range, INT_MAX, INT_MAX, "", false},
    {"1..0x10000000000000001", ArgumentKind::range, 1, INT_MAX, "", false},
    {"0b1", ArgumentKind::btree, 0, 0, "1", false},
    {"0b", ArgumentKind::btree, 0, 0, "", false},
    {"2b", ArgumentKind::btree, 2, 2, "", false},
    {"2bxcm", ArgumentKind::btree, 2, 2, "xcm", false},
    {"012bc", ArgumentKind::btree, 10, 10, "c", false},
    {"5truncate", ArgumentKind::truncate, 5, 5, "", false},
    {"0truncate", ArgumentKind::truncate, 0, 0, "", false},
    {"5truncatex", ArgumentKind::range, 5, 5, "", true},
};

TEST(PageArguments, ClassifyLikeTheCommandLineRules) {
  for (const ArgumentCase& c : kCases) {
    SCOPED_TRACE(std::string("argument [") + c.text + "]");
    PageArgument a = classify_argument(c.text, kFrames);
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == ArgumentKind::header || c.kind == ArgumentKind::unknown) continue;
    EXPECT_EQ(a.first, c.first);
    if (c.kind == ArgumentKind::range) {
      EXPECT_EQ(a.last, c.last);
      // The parsed `a` is passed on, not the expected numbers, so the check sees just what the
      // program would.
      EXPECT_EQ(range_is_valid(a, kFrames), c.valid);
    }
    if (c.kind == ArgumentKind::btree) {
      EXPECT_STREQ(a.letters, c.letters);
    }
  }
}

TEST(PageArguments, EndOnAnEmptyLogFailsTheRangeCheck) {
  // "end" becomes the frame count, here 0, which leaves the backward range 1 to 0.
  PageArgument a = classify_argument("1..end", 0);
  EXPECT_EQ(a.last, 0);
  EXPECT_FALSE(range_is_valid(a, 0));
}

// `consumed` counts blanks, sign and prefix too: "  -0x10z" uses 2 + 1 + 4 = 7 characters. With no
// digit, as in "-" or blanks alone, the end goes back to the start. 0x without a hex digit is just
// the 0, and a value too large saturates but still uses up all its digits.
TEST(PageArguments, Base0ConversionStopsWhereTheLibraryWould) {
  struct {
    const char* text;
    int value;
    size_t consumed;
  } cases[] = {
      {"0b1", 0, 1},
      {"0x", 0, 1},
      {"0xg", 0, 1},
      {"0x1fz", 31, 4},
      {"0X1F", 31, 4},
      {"0777", 511, 4},
      {"089", 0, 1},
      {"  -0x10z", -16, 7},
      {"+12", 12, 3},
      {"-", 0, 0},
      {"  ", 0, 0},
      {"abc", 0, 0},
      {"-2147483648", INT_MIN, 11},
      {"2147483648", INT_MAX, 10},
      {"0x7fffffffffffffffffff", INT_MAX, 22},
      {"\n\v\f\r 7", 7, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_int_base0(c.text, &end), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
  }
}

}  // namespace
