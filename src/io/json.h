// JSON Lines: one object a line. Each object type has one table of its
// fields, declared beside its report; one emitter writes an object from its
// table and the plain struct it reads, in place in the output buffer.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/text.h"

namespace walscope {

// `value` as a JSON string, quotes included, appended to `out`; bytes that
// are not UTF-8 become U+FFFD, one for each.
void append_json_string(std::string& out, std::string_view value);
// The same, written in place; it takes at most json_string_bound bytes.
char* put_json_string(char* out, std::string_view value);
// The characters alone, without the quotes, for a string written in pieces.
char* put_json_chars(char* out, std::string_view value);
constexpr size_t json_string_bound(size_t size) {
  return 6 * size + 2;
}
// Whether every byte of `value` belongs to a well-formed UTF-8 sequence.
bool is_utf8(std::string_view value);

// ---- the emitter

// A run of the output buffer a line is written into, renewed as it fills
// (or of a string).
// Nothing else may write to the output while a run is held: a nested field
// that writes through the output writer calls json_release first.
struct JsonOut {
  char* start = nullptr;
  char* at = nullptr;
  char* end = nullptr;
  bool first = true;            // no member written yet in the innermost object or array
  std::string* into = nullptr;  // the string written to instead of the output
  uint64_t runs = 0;            // runs renewed so far: a piece written in one run is whole
};

// Room for `size` more bytes at out.at; `size` at most kJsonMostRoom.
// A piece of a long value takes up to 8 x 4096 bytes and a little more.
inline constexpr size_t kJsonMostRoom = 40 * 1024;
char* json_more_room(JsonOut& out, size_t size);
inline char* json_room(JsonOut& out, size_t size) {
  // Inline: a frame's line asks for room a dozen times.
  if (static_cast<size_t>(out.end - out.at) >= size) return out.at;
  return json_more_room(out, size);
}
// Hands what is written to the output writer.
void json_release(JsonOut& out);

// The pieces a nested field writes with. A key is the program's own name,
// written as it is; an empty key writes only the separator, for a member of
// an array.
inline void json_put_key(JsonOut& out, std::string_view key) {
  char* p = json_room(out, key.size() + 4);
  if (!out.first) *p++ = ',';
  out.first = false;
  if (!key.empty()) {
    *p++ = '"';
    p = put_text(p, key);
    *p++ = '"';
    *p++ = ':';
  }
  out.at = p;
}
inline void json_put_int(JsonOut& out, int64_t value) {
  char* p = json_room(out, 24);
  out.at = std::to_chars(p, p + 24, value).ptr;
}
inline void json_put_bool(JsonOut& out, bool value) {
  out.at =
      put_text(json_room(out, 5), value ? std::string_view("true") : std::string_view("false"));
}
inline void json_put_null(JsonOut& out) {
  out.at = put_text(json_room(out, 4), "null");
}
// Escaped, in pieces when long: memory never grows with its size.
void json_put_string(JsonOut& out, std::string_view value);
// An array of strings.
void json_put_strings(JsonOut& out, const std::vector<std::string>& values);
// A word of the program's own, which needs no escaping, in quotes.
inline void json_put_word(JsonOut& out, std::string_view word) {
  char* p = json_room(out, word.size() + 2);
  *p++ = '"';
  p = put_text(p, word);
  *p++ = '"';
  out.at = p;
}
// The shortest digits that read back to the same double, as a real; null
// for NaN and the infinities, which JSON has no number for.
void json_put_real(JsonOut& out, double value);
// Text that is JSON already (a name escaped once for many lines).
void json_put_raw(JsonOut& out, std::string_view json);
// Members that are JSON already ("a":1,"b":[2]), after a separator as
// `out.first` says: members formatted once and copied for many lines.
void json_put_raw_members(JsonOut& out, std::string_view members);
// '{' or '[', and its close.
void json_open(JsonOut& out, char bracket);
void json_close(JsonOut& out, char bracket);

// The six fields of a frame header as members, named as kFrameFields names
// them, each as stored (unsigned 32-bit).
void json_put_frame_header(JsonOut& out, const uint8_t* header);

enum class JsonKind : uint8_t {
  integer,
  boolean,
  string,  // escaped
  word,    // a word of the program's own (a state's name): quoted as it is
  real,
  raw,      // JSON text as it is
  nested,   // a value (array or object) the field's own emitter writes
  members,  // members of this object the field's own emitter writes
};

// One field: its key, its kind, how it reads its value from T (one reader,
// of the kind's type), when it is null and when it is left out.
template <typename T>
struct JsonField {
  std::string_view key;
  JsonKind kind = JsonKind::integer;
  bool (*present)(const T&) = nullptr;  // false: "key":null; none: never null
  bool (*shown)(const T&) = nullptr;    // false: not written at all; none: always
  int64_t (*integer)(const T&) = nullptr;
  bool (*boolean)(const T&) = nullptr;
  std::string_view (*string)(const T&) = nullptr;
  double (*real)(const T&) = nullptr;
  void (*nested)(JsonOut&, const T&) = nullptr;
};

template <typename T>
using JsonFields = std::span<const JsonField<T>>;

// An object type: the "type" member each line starts with, and its fields.
template <typename T>
struct JsonObject {
  std::string_view type;
  JsonFields<T> fields;
};

// ---- building a table

// The fields of T's table are made with these; a reader is a function or a
// captureless lambda, or a member of T named by its pointer:
//   using J = JsonOf<Transaction>;
//   J::integer<&Transaction::pages>("pages"),
//   or_null(J::integer("checkpoint", [](auto& t) -> int64_t { ... }), has_checkpoint)
template <typename T>
struct JsonOf {
  using Field = JsonField<T>;

  static constexpr Field integer(std::string_view key, int64_t (*get)(const T&)) {
    Field f{key};
    f.integer = get;
    return f;
  }
  static constexpr Field boolean(std::string_view key, bool (*get)(const T&)) {
    Field f{key, JsonKind::boolean};
    f.boolean = get;
    return f;
  }
  static constexpr Field string(std::string_view key, std::string_view (*get)(const T&)) {
    Field f{key, JsonKind::string};
    f.string = get;
    return f;
  }
  static constexpr Field word(std::string_view key, std::string_view (*get)(const T&)) {
    Field f{key, JsonKind::word};
    f.string = get;
    return f;
  }
  static constexpr Field real(std::string_view key, double (*get)(const T&)) {
    Field f{key, JsonKind::real};
    f.real = get;
    return f;
  }
  static constexpr Field raw(std::string_view key, std::string_view (*get)(const T&)) {
    Field f{key, JsonKind::raw};
    f.string = get;
    return f;
  }
  static constexpr Field nested(std::string_view key, void (*put)(JsonOut&, const T&)) {
    Field f{key, JsonKind::nested};
    f.nested = put;
    return f;
  }
  // Members without a key of their own: `put` writes "key":value pairs.
  static constexpr Field members(void (*put)(JsonOut&, const T&)) {
    Field f{{}, JsonKind::members};
    f.nested = put;
    return f;
  }
  // A field whose value is always null.
  static constexpr Field null(std::string_view key) {
    Field f{key};
    f.present = [](const T&) { return false; };
    return f;
  }

  template <auto Member>
  static int64_t read_integer(const T& value) {
    return static_cast<int64_t>(value.*Member);
  }
  template <auto Member>
  static bool read_boolean(const T& value) {
    return value.*Member;
  }
  template <auto Member>
  static std::string_view read_string(const T& value) {
    return value.*Member;
  }
  template <auto Member>
  static double read_real(const T& value) {
    return value.*Member;
  }
  template <auto Member>
  static constexpr Field integer(std::string_view key) {
    return integer(key, &read_integer<Member>);
  }
  template <auto Member>
  static constexpr Field boolean(std::string_view key) {
    return boolean(key, &read_boolean<Member>);
  }
  template <auto Member>
  static constexpr Field string(std::string_view key) {
    return string(key, &read_string<Member>);
  }
  template <auto Member>
  static constexpr Field real(std::string_view key) {
    return real(key, &read_real<Member>);
  }
};

// The field, null when `present` says its value is absent.
template <typename T>
constexpr JsonField<T> or_null(JsonField<T> f, std::type_identity_t<bool (*)(const T&)> present) {
  f.present = present;
  return f;
}
// The field, left out when `shown` says so.
template <typename T>
constexpr JsonField<T> or_omit(JsonField<T> f, std::type_identity_t<bool (*)(const T&)> shown) {
  f.shown = shown;
  return f;
}

// ---- writing

// One field of `value`, after a separator as `out.first` says.
// Inlined always, so that in a table known when compiling each field's kind
// and readers are constants.
template <typename T>
[[gnu::always_inline]] inline void json_put_field(JsonOut& out, const JsonField<T>& f,
                                                  const T& value) {
  if (f.shown && !f.shown(value)) return;
  if (f.kind == JsonKind::members) return f.nested(out, value);
  json_put_key(out, f.key);
  if (f.present && !f.present(value)) return json_put_null(out);
  switch (f.kind) {
    case JsonKind::integer:
      return json_put_int(out, f.integer(value));
    case JsonKind::boolean:
      return json_put_bool(out, f.boolean(value));
    case JsonKind::string:
      return json_put_string(out, f.string(value));
    case JsonKind::word:
      return json_put_word(out, f.string(value));
    case JsonKind::real:
      return json_put_real(out, f.real(value));
    case JsonKind::raw:
      return json_put_raw(out, f.string(value));
    case JsonKind::nested:
    case JsonKind::members:
      return f.nested(out, value);
  }
}

template <typename T>
void json_put_fields(JsonOut& out, JsonFields<T> fields, const T& value) {
  for (const JsonField<T>& f : fields) json_put_field(out, f, value);
}

// {...}: an object without a type, as a member of an array or a value.
template <typename T>
void json_put_object(JsonOut& out, JsonFields<T> fields, const T& value) {
  json_open(out, '{');
  json_put_fields(out, fields, value);
  json_close(out, '}');
}

// [{...},...] of every element of `items`.
template <typename T, typename Items>
void json_put_array(JsonOut& out, JsonFields<T> fields, const Items& items) {
  json_open(out, '[');
  for (const T& item : items) {
    json_put_key(out, {});
    json_put_object(out, fields, item);
  }
  json_close(out, ']');
}

// Members of the object being written, put by `put(out)` in place, and a
// copy of them as JSON text in `kept`, for json_put_raw_members to write
// again: members formatted once for many lines. `bound` (at most
// kJsonMostRoom) is what they take at most; should they take more, they are
// written all the same and `kept` is left empty.
template <typename Put>
void json_put_members_kept(JsonOut& out, size_t bound, std::string& kept, Put put) {
  bool first = out.first;
  char* p = json_room(out, bound + 1);
  if (!first) *p++ = ',';
  uint64_t runs = out.runs;
  out.at = p;
  out.first = true;
  put(out);
  bool whole = out.runs == runs;
  kept.assign(whole ? p : out.at, whole ? static_cast<size_t>(out.at - p) : 0);
  if (whole && out.at == p) {  // no member: no separator either
    out.at = p - (first ? 0 : 1);
    out.first = first;
  }
}

void json_begin_line(JsonOut& out, std::string_view type);
void json_end_line(JsonOut& out);

// The fields of a table known when compiling, one after another: each
// field's kind and readers are then constants, and a line of a dozen fields
// costs no more than one written by hand.
template <const auto& Object, typename T, size_t... I>
void json_put_each(JsonOut& out, const T& value, std::index_sequence<I...>) {
  (json_put_field(out, Object.fields[I], value), ...);
}
template <const auto& Fields, typename T, size_t... I>
void json_put_each_field(JsonOut& out, const T& value, std::index_sequence<I...>) {
  (json_put_field(out, Fields[I], value), ...);
}

// Every field of `Fields`, a table known when compiling, as members.
template <const auto& Fields, typename T>
void json_put_members(JsonOut& out, const T& value) {
  json_put_each_field<Fields>(out, value, std::make_index_sequence<std::size(Fields)>{});
}

// {"type":"<type>",...}\n of the object type `Object` (a JsonObject<T>)
// written to standard output, or appended to `into` when it is given.
template <const auto& Object, typename T>
void json_line(const T& value, std::string* into = nullptr) {
  JsonOut out;
  out.into = into;
  json_begin_line(out, Object.type);
  json_put_each<Object>(out, value, std::make_index_sequence<Object.fields.size()>{});
  json_end_line(out);
}

}  // namespace walscope
