#include "report/value_text.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "io/text.h"

namespace walscope {
namespace {

void append_hex(std::string& out, const std::string& bytes) {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    out[at + 2 * i] = kHexDigits[b >> 4];
    out[at + 2 * i + 1] = kHexDigits[b & 15];
  }
}

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

bool is_control(uint32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

void append_escaped_text(std::string& out, const std::vector<uint32_t>& codes) {
  out += '"';
  for (uint32_t code : codes) {
    char escape[16];
    if (code & kUndecodable) {
      snprintf(escape, sizeof escape, "\\x%02x", code & 0xff);
      out += escape;
    } else if (is_control(code)) {
      snprintf(escape, sizeof escape, "\\u%04x", code);
      out += escape;
    } else if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else {
      append_utf8(out, code);
    }
  }
  out += '"';
}

std::vector<uint32_t>& scratch_codes() {
  static std::vector<uint32_t> codes;  // kept for its room across values
  return codes;
}

const char* real_name(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return nullptr;
}

}  // namespace

void append_real(std::string& out, double value) {
  if (const char* name = real_name(value)) {
    out += name;
    return;
  }
  char digits[32];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_value_text(std::string& out, const RecordValue& v, int encoding) {
  switch (v.kind) {
    case ValueKind::null:
      out += "null";
      break;
    case ValueKind::integer:
      out += "integer ";
      if (v.complete) out += std::to_string(v.integer);
      break;
    case ValueKind::real:
      out += "real ";
      if (v.complete) append_real(out, v.real);
      break;
    case ValueKind::text:
      out += "text ";
      decode_text(v.bytes, encoding, scratch_codes());
      append_escaped_text(out, scratch_codes());
      break;
    case ValueKind::blob:
      out += "blob ";
      append_hex(out, v.bytes);
      break;
    case ValueKind::reserved:
      out += "reserved";
      break;
  }
  if (!v.complete) out += " (incomplete)";
}

void json_value(JsonLine& line, const RecordValue& v, int encoding) {
  static constexpr const char* kKinds[] = {"null", "integer", "real", "text", "blob", "reserved"};
  json_open(line, "", '{');
  json_string(line, "type", kKinds[static_cast<int>(v.kind)]);
  switch (v.kind) {
    case ValueKind::null:
      break;
    case ValueKind::integer:
      if (v.complete) {
        json_int(line, "value", v.integer);
      } else {
        json_null(line, "value");
      }
      break;
    case ValueKind::real:
      if (!v.complete) {
        json_null(line, "value");
      } else if (const char* name = real_name(v.real)) {
        json_null(line, "value");
        json_string(line, "text", name);
      } else {
        json_key(line, "value");
        append_real(line.text, v.real);
      }
      break;
    case ValueKind::text: {
      std::vector<uint32_t>& codes = scratch_codes();
      decode_text(v.bytes, encoding, codes);
      std::string utf8;
      bool undecodable = false;
      for (uint32_t code : codes) {
        undecodable |= (code & kUndecodable) != 0;
        append_utf8(utf8, (code & kUndecodable) ? 0xfffd : code);
      }
      json_string(line, "value", utf8);
      if (undecodable) {
        std::string hex;
        append_hex(hex, v.bytes);
        json_string(line, "hex", hex);
      }
      break;
    }
    case ValueKind::blob: {
      std::string hex;
      append_hex(hex, v.bytes);
      json_string(line, "hex", hex);
      break;
    }
    case ValueKind::reserved:
      json_int(line, "serial_type", v.serial_type);
      break;
  }
  if (!v.complete) json_bool(line, "complete", false);
  json_close(line, '}');
}

}  // namespace walscope
