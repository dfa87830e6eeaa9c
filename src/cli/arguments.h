// Classification of one page argument.
#pragma once

namespace walscope {

// Base-0 conversion like the C library's string-to-long (leading white space,
// a sign, "0x" hexadecimal, leading-zero octal) with no binary prefix,
// saturating at the 32-bit limits. `end` gets the first unparsed character;
// text without digits gives 0 with `end` at `text`.
int parse_int_base0(const char* text, const char** end);

enum class ArgumentKind { header, unknown, range, btree, truncate };

struct PageArgument {
  ArgumentKind kind = ArgumentKind::unknown;
  int first = 0;             // N
  int last = 0;              // upper bound of a range
  const char* letters = "";  // option letters after "b"
};

PageArgument classify_argument(const char* argument, int frames);

// The range's bounds hold: 1 <= first <= last <= frames.
bool range_is_valid(const PageArgument& argument, int frames);

}  // namespace walscope
