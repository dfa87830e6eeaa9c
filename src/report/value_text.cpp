#include "report/value_text.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "io/json.h"
#include "io/text.h"

namespace walscope {
namespace {

char* put_bytes_hex(char* out, std::string_view bytes) {
  for (char c : bytes) out = put_hex(out, static_cast<uint8_t>(c), 2);
  return out;
}

char* put_utf8(char* out, uint32_t code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xc0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (code & 0x3f));
  } else {
    *out++ = static_cast<char>(0xf0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (code & 0x3f));
  }
  return out;
}

bool is_control(uint32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

// Printable ASCII other than the quote and the backslash: shown as it is.
bool plain_ascii(std::string_view bytes) {
  for (char c : bytes) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

std::vector<uint32_t>& scratch_codes() {
  static std::vector<uint32_t> codes;  // kept for its room across values
  return codes;
}

// At most 6 bytes per stored byte: \u00NN for a one-byte control character.
char* put_escaped_text(char* out, std::string_view bytes, int encoding) {
  *out++ = '"';
  // Most text is plain ASCII in UTF-8: no decoding needed to show it.
  if (encoding == 1 && plain_ascii(bytes)) {
    out = put_text(out, bytes);
    *out++ = '"';
    return out;
  }
  std::vector<uint32_t>& codes = scratch_codes();
  decode_text(bytes, encoding, codes);
  for (uint32_t code : codes) {
    if (code & kUndecodable) {
      out = put_text(out, "\\x");
      out = put_hex(out, code & 0xff, 2);
    } else if (is_control(code)) {
      out = put_text(out, "\\u");
      out = put_hex(out, code, 4);
    } else if (code == '"' || code == '\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(code);
    } else {
      out = put_utf8(out, code);
    }
  }
  *out++ = '"';
  return out;
}

// As JSON: undecodable bytes become U+FFFD, and then the stored bytes
// follow as "hex".
char* put_json_text(char* out, std::string_view bytes, int encoding) {
  bool undecodable = false;
  if (encoding == 1) {
    // The JSON writer maps each byte that is not UTF-8 to U+FFFD itself.
    out = put_json_string(out, bytes);
    undecodable = !is_utf8(bytes);
  } else {
    std::vector<uint32_t>& codes = scratch_codes();
    decode_text(bytes, encoding, codes);
    std::string utf8(4 * codes.size(), '\0');
    char* end = utf8.data();
    for (uint32_t code : codes) {
      undecodable |= (code & kUndecodable) != 0;
      end = put_utf8(end, (code & kUndecodable) ? 0xfffd : code);
    }
    out =
        put_json_string(out, std::string_view(utf8.data(), static_cast<size_t>(end - utf8.data())));
  }
  if (undecodable) {
    out = put_text(out, R"(,"hex":")");
    out = put_bytes_hex(out, bytes);
    *out++ = '"';
  }
  return out;
}

const char* real_name(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return nullptr;
}

char* put_number(char* out, int64_t value) {
  return std::to_chars(out, out + 24, value).ptr;
}

}  // namespace

char* put_real(char* out, double value) {
  if (const char* name = real_name(value)) return put_text(out, name);
  return std::to_chars(out, out + 32, value).ptr;
}

char* put_value_text(char* out, const RecordValue& v, int encoding) {
  switch (v.kind) {
    case ValueKind::null:
      out = put_text(out, "null");
      break;
    case ValueKind::integer:
      out = put_text(out, "integer ");
      if (v.complete) out = put_number(out, v.integer);
      break;
    case ValueKind::real:
      out = put_text(out, "real ");
      if (v.complete) out = put_real(out, v.real);
      break;
    case ValueKind::text:
      out = put_text(out, "text ");
      out = put_escaped_text(out, v.bytes, encoding);
      break;
    case ValueKind::blob:
      out = put_text(out, "blob ");
      out = put_bytes_hex(out, v.bytes);
      break;
    case ValueKind::reserved:
      out = put_text(out, "reserved");
      break;
  }
  if (!v.complete) out = put_text(out, " (incomplete)");
  return out;
}

char* put_json_value(char* out, const RecordValue& v, int encoding) {
  switch (v.kind) {
    case ValueKind::null:
      out = put_text(out, R"({"type":"null")");
      break;
    case ValueKind::integer:
      out = put_text(out, R"({"type":"integer","value":)");
      out = v.complete ? put_number(out, v.integer) : put_text(out, "null");
      break;
    case ValueKind::real:
      out = put_text(out, R"({"type":"real","value":)");
      if (!v.complete) {
        out = put_text(out, "null");
      } else if (const char* name = real_name(v.real)) {
        out = put_text(out, R"(null,"text":")");
        out = put_text(out, name);
        *out++ = '"';
      } else {
        out = put_real(out, v.real);
      }
      break;
    case ValueKind::text:
      out = put_text(out, R"({"type":"text","value":)");
      out = put_json_text(out, v.bytes, encoding);
      break;
    case ValueKind::blob:
      out = put_text(out, R"({"type":"blob","hex":")");
      out = put_bytes_hex(out, v.bytes);
      *out++ = '"';
      break;
    case ValueKind::reserved:
      out = put_text(out, R"({"type":"reserved","serial_type":)");
      out = put_number(out, v.serial_type);
      break;
  }
  if (!v.complete) out = put_text(out, R"(,"complete":false)");
  *out++ = '}';
  return out;
}

}  // namespace walscope
