/*
 * Turns one decoded schema-table record into a SchemaObject. The five values are read by position
 * through value_as_text, which yields some text for whatever kind it meets and says apart from
 * that whether the value was proper, so a damaged row still gives a usable object with well_formed
 * false.
 */
#include "decode/schema/schema_object.h"

#include "decode/record/text_encoding.h"
#include "decode/schema/affinity.h"

namespace walscope {
namespace {

// Fills out in all cases; true is returned just for complete text.
bool value_as_text(const RecordValue& v, TextEncoding encoding, std::string& out) {
  switch (v.kind) {
    case ValueKind::text:
    case ValueKind::blob:
      out = text_to_utf8(v.bytes, encoding);
      return v.kind == ValueKind::text && v.complete;
    case ValueKind::integer:
      out = std::to_string(v.integer);
      return false;
    case ValueKind::real:
      out = real_text(v.real);
      return false;
    case ValueKind::null:
    case ValueKind::reserved:
      out.clear();
      return false;
  }
  return false;
}

}  // namespace

SchemaObject schema_object_from_record(const std::vector<RecordValue>& values,
                                       TextEncoding encoding) {
  SchemaObject object;
  static const RecordValue kMissing;
  // Lets a record with fewer than five values be read without going past its end.
  auto at = [&](size_t i) -> const RecordValue& {
    return i < values.size() ? values[i] : kMissing;
  };
  bool sound = value_as_text(at(0), encoding, object.type);
  // Uses &= and not &&, so the remaining fields are read even after one has proved unsound.
  sound &= value_as_text(at(1), encoding, object.name);
  sound &= value_as_text(at(2), encoding, object.table);
  const RecordValue& root = at(3);
  if (root.kind == ValueKind::integer && root.complete) object.root_page = root.integer;
  sound &= root.kind == ValueKind::integer && root.complete;
  const RecordValue& sql = at(4);
  object.sql_null = sql.kind == ValueKind::null || sql.kind == ValueKind::reserved;
  // A null SQL is sound when the record really holds a fifth value; one that is merely absent is
  // not.
  bool sql_sound = value_as_text(sql, encoding, object.sql) ||
                   (sql.kind == ValueKind::null && values.size() > 4);
  object.well_formed = sound && sql_sound;
  return object;
}

}  // namespace walscope
