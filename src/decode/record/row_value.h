// A value of a table row, owning its bytes, and the column affinities that
// shape how stored values read back.
#pragma once

#include <cstdint>
#include <string>

#include "decode/record/values.h"

namespace walscope {

enum class Affinity : uint8_t { integer, text, blob, real, numeric };

struct RowValue {
  ValueKind kind = ValueKind::null;
  int64_t serial_type = 0;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;        // text (in the database's encoding) or blob
  bool complete = true;     // every byte of the value was found
  bool is_default = false;  // a column the record lacks, filled from its DEFAULT
  bool generated = false;   // a virtual generated column: not stored, shown as null
};

// The same value seen as a record value, for the value printers; the view
// points into `value`, which must outlive it.
inline RecordValue record_view(const RowValue& value) {
  RecordValue view;
  view.kind = value.kind;
  view.serial_type = value.serial_type;
  view.integer = value.integer;
  view.real = value.real;
  view.bytes = value.bytes;
  view.complete = value.complete;
  return view;
}

// A record value copied into `to`, as stored: not a default, not generated.
// Assigned field by field so that a reused element's string keeps its room.
inline void assign_row_value(const RecordValue& from, RowValue& to) {
  to.kind = from.kind;
  to.serial_type = from.serial_type;
  to.integer = from.integer;
  to.real = from.real;
  to.bytes.assign(from.bytes.data(), from.bytes.size());
  to.complete = from.complete;
  to.is_default = false;
  to.generated = false;
}

}  // namespace walscope
