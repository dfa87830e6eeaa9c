// Text between the database's encoding (1 UTF-8, 2 UTF-16le, 3 UTF-16be)
// and the UTF-8 the schema is read in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace walscope {

void append_utf8(std::string& out, uint32_t code_point);

// Bytes that decode to nothing become U+FFFD.
std::string text_to_utf8(std::string_view bytes, int encoding);

// UTF-8 in the given encoding; any other encoding number reads as UTF-8.
std::string utf8_to_text(std::string_view utf8, int encoding);

}  // namespace walscope
