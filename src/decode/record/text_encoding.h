// Text between the database's encoding and the UTF-8 the schema is read in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/database_header.h"

namespace walscope {

void append_utf8(std::string& out, uint32_t code_point);

// Bytes that decode to nothing become U+FFFD.
std::string text_to_utf8(std::string_view bytes, TextEncoding encoding);

// UTF-8 in the given encoding; unknown leaves it UTF-8.
std::string utf8_to_text(std::string_view utf8, TextEncoding encoding);

}  // namespace walscope
