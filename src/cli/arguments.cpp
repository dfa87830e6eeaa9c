/*
 * Turns one page argument into a kind and its frame numbers. A leading number is parsed first, and
 * the text left after it picks the kind. Bounds are stored as read and checked by a separate call,
 * so the caller decides what to report.
 */
#include "cli/arguments.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace walscope {
namespace {

// The default POSIX locale's tests, free of the process locale.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every base in use, so the digit loop also stops at the closing NUL.
  return 99;
}

int choose_base(const char*& p) {
  // The prefix counts only before a hexadecimal digit: "0xg" parses as octal 0 and leaves "xg".
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
    p += 2;
    return 16;
  }
  return p[0] == '0' ? 8 : 10;
}

}  // namespace

int parse_int_base0(const char* text, const char** end) {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int base = choose_base(p);
  const char* digits = p;
  // Kept just above the 32-bit range, which is all the saturation needs.
  constexpr uint64_t kCap = uint64_t{1} << 33;
  uint64_t magnitude = 0;
  for (; digit_value(*p) < base; ++p) {
    magnitude = magnitude * base + digit_value(*p);
    // Clamping at each digit keeps the next multiplication, by 16 at most, within 64 bits however
    // long the number is.
    if (magnitude > kCap) magnitude = kCap;
  }
  if (p == digits) {
    *end = text;
    return 0;
  }
  *end = p;
  if (negative)
    return magnitude > uint64_t{INT_MAX} + 1 ? INT_MIN
                                             : static_cast<int>(-static_cast<int64_t>(magnitude));
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

PageArgument classify_argument(const char* argument, int frames) {
  PageArgument result;
  if (strcmp(argument, "header") == 0) {
    result.kind = ArgumentKind::header;
    return result;
  }
  if (!is_digit(argument[0])) return result;
  const char* rest;
  result.first = parse_int_base0(argument, &rest);
  result.last = result.first;
  result.kind = ArgumentKind::range;
  // Must come before the plain ".." test, which would also match and read "end" as 0.
  if (strcmp(rest, "..end") == 0) {
    result.last = frames;
  } else if (strncmp(rest, "..", 2) == 0) {
    const char* ignored;
    result.last = parse_int_base0(rest + 2, &ignored);
  } else if (rest[0] == 'b') {
    result.kind = ArgumentKind::btree;
    result.letters = rest + 1;
  } else if (strcmp(rest, "truncate") == 0) {
    result.kind = ArgumentKind::truncate;
  }
  return result;
}

bool range_is_valid(const PageArgument& argument, int frames) {
  return argument.first >= 1 && argument.first <= argument.last && argument.last <= frames;
}

}  // namespace walscope
