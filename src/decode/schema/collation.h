// The collations the engine builds in, as text compares under them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/database_header.h"

namespace walscope {

// BINARY compares the stored bytes; NOCASE (ASCII letters folded) and
// RTRIM (trailing spaces ignored) the text as UTF-8.
enum class Collation : uint8_t { binary, nocase, rtrim, other };

// From a COLLATE name, letters in any case; empty is binary.
Collation collation_named(std::string_view name);

// Text as a collation compares it: the bytes for BINARY, else UTF-8 with
// ASCII letters folded (NOCASE) or trailing spaces cut (RTRIM).
std::string collation_key(std::string_view bytes, Collation collation, TextEncoding encoding);

}  // namespace walscope
