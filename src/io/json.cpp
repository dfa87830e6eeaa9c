#include "io/json.h"

#include <algorithm>
#include <cstring>

#include "io/format.h"
#include "io/output.h"
#include "io/text.h"

namespace walscope {

bool is_utf8(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  uint32_t code;
  for (size_t left = value.size(); left > 0;) {
    // ASCII, by far the most common, needs no decoding.
    size_t n = *p < 0x80 ? 1 : utf8_decode(p, left, code);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

char* put_json_string(char* out, std::string_view value) {
  *out++ = '"';
  out = put_json_chars(out, value);
  *out++ = '"';
  return out;
}

char* put_json_chars(char* out, std::string_view value) {
  // Most strings are plain ASCII that needs no escaping: copied in one go.
  size_t plain = 0;
  while (plain < value.size()) {
    auto c = static_cast<unsigned char>(value[plain]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
    ++plain;
  }
  out = put_text(out, value.substr(0, plain));
  value.remove_prefix(plain);
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  size_t left = value.size();
  uint32_t code;
  while (left > 0) {
    unsigned char c = *p;
    size_t n = utf8_decode(p, left, code);
    if (n == 0) {
      out = put_text(out, "\xef\xbf\xbd");  // U+FFFD
      n = 1;
    } else if (c == '"' || c == '\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kShort[] = "btn.fr";
      *out++ = '\\';
      if (c >= '\b' && c <= '\r' && c != '\v') {
        *out++ = kShort[c - '\b'];
      } else {
        out = put_text(out, "u00");
        out = put_hex(out, c, 2);
      }
    } else {
      out = put_text(out, std::string_view(reinterpret_cast<const char*>(p), n));
    }
    p += n;
    left -= n;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view value) {
  size_t at = out.size();
  out.resize(at + json_string_bound(value.size()));
  char* end = put_json_string(out.data() + at, value);
  out.resize(static_cast<size_t>(end - out.data()));
}

namespace {

// The run asked of the output buffer: a frame's line fits in one.
constexpr size_t kRun = 512;

// Stored bytes of a string written in one go; longer ones go in pieces.
constexpr size_t kPiece = 4096;
static_assert(json_string_bound(kPiece) <= kJsonMostRoom);

// The end of the piece from `from`: never inside a well-formed UTF-8
// sequence, so each piece escapes as the whole would.
size_t piece_end(std::string_view value, size_t from) {
  size_t end = std::min(value.size(), from + kPiece);
  if (end == value.size()) return end;
  size_t cut = end;
  // A continuation byte at the cut may belong to a sequence begun before it.
  for (int i = 0; i < 3 && cut > from && (static_cast<uint8_t>(value[cut]) & 0xc0) == 0x80; ++i)
    --cut;
  return cut > from ? cut : end;
}

}  // namespace

char* json_more_room(JsonOut& out, size_t size) {
  json_release(out);
  ++out.runs;
  size_t run = std::max(size, kRun);
  if (out.into) {
    size_t used = out.into->size();
    out.into->resize(used + run);
    out.start = out.at = out.into->data() + used;
  } else {
    out.start = out.at = out_reserve(run);
  }
  out.end = out.start + run;
  return out.at;
}

void json_release(JsonOut& out) {
  if (out.start && out.into) out.into->resize(static_cast<size_t>(out.at - out.into->data()));
  if (out.start && !out.into) out_commit(static_cast<size_t>(out.at - out.start));
  out.start = out.at = out.end = nullptr;
}

void json_put_string(JsonOut& out, std::string_view value) {
  if (value.size() <= kPiece) {
    out.at = put_json_string(json_room(out, json_string_bound(value.size())), value);
    return;
  }
  json_put_raw(out, "\"");
  for (size_t at = 0; at < value.size();) {
    size_t end = piece_end(value, at);
    out.at =
        put_json_chars(json_room(out, json_string_bound(end - at)), value.substr(at, end - at));
    at = end;
  }
  json_put_raw(out, "\"");
}

void json_put_strings(JsonOut& out, const std::vector<std::string>& values) {
  json_open(out, '[');
  for (const std::string& value : values) {
    json_put_key(out, {});
    json_put_string(out, value);
  }
  json_close(out, ']');
}

void json_put_real(JsonOut& out, double value) {
  if (real_name(value)) return json_put_null(out);
  out.at = put_real(json_room(out, 40), value);
}

void json_put_raw(JsonOut& out, std::string_view json) {
  while (json.size() > kPiece) {
    json_put_raw(out, json.substr(0, kPiece));
    json.remove_prefix(kPiece);
  }
  out.at = put_text(json_room(out, json.size()), json);
}

void json_put_raw_members(JsonOut& out, std::string_view members) {
  if (members.empty()) return;  // no members, no separator
  json_put_key(out, {});
  json_put_raw(out, members);
}

void json_open(JsonOut& out, char bracket) {
  *json_room(out, 1) = bracket;
  ++out.at;
  out.first = true;
}

void json_close(JsonOut& out, char bracket) {
  *json_room(out, 1) = bracket;
  ++out.at;
  out.first = false;
}

void json_put_frame_header(JsonOut& out, const uint8_t* header) {
  for (const FrameField& f : kFrameFields) {
    json_put_key(out, f.name);
    json_put_int(out, load_be32(header + f.offset));
  }
}

void json_begin_line(JsonOut& out, std::string_view type) {
  char* p = put_text(json_room(out, type.size() + 10), "{\"type\":\"");
  p = put_text(p, type);
  *p++ = '"';
  out.at = p;
  out.first = false;
}

void json_end_line(JsonOut& out) {
  // After a nested field that wrote through the output, no run is held:
  // the close goes straight to the writer.
  if (!out.start && !out.into) return out_text("}\n");
  out.at = put_text(json_room(out, 2), "}\n");
  json_release(out);
}

}  // namespace walscope
