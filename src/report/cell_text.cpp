/*
 * Builds the text of one b-tree cell in the global buffer cell_text. format_cell_items starts the
 * text anew and format_summary appends to it, so they must run in that order. Both write through
 * cell_text_append, which enforces the capacity; the next cell overwrites the text.
 */
#include "report/cell_text.h"

#include <charconv>
#include <cstring>

namespace walscope {

CellText cell_text;

void cell_text_clear() {
  cell_text.length = 0;
  cell_text.bytes[0] = '\0';
}

void cell_text_append(std::string_view text) {
  // One byte is kept for the terminator. At length 990 the room is 9, so a 20-byte text is cut to
  // 9 bytes and length becomes 999, where full() is true.
  size_t room = CellText::kCapacity - 1 - cell_text.length;
  size_t n = text.size() < room ? text.size() : room;
  memcpy(cell_text.bytes + cell_text.length, text.data(), n);
  cell_text.length += n;
  cell_text.bytes[cell_text.length] = '\0';
}

void cell_text_append_number(int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  cell_text_append(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

namespace {

void append_item(std::string_view label, int64_t value) {
  cell_text_append(label);
  cell_text_append_number(value);
  cell_text_append(" ");
}

void append_summary_value(const SummaryItem& item) {
  switch (item.kind) {
    // Adds no text, but the comma from format_summary still marks its place.
    case ValueKind::reserved:
      return;
    case ValueKind::null:
      return cell_text_append("*");
    case ValueKind::integer:
      return cell_text_append_number(item.integer);
    case ValueKind::real:
      return cell_text_append("real");
    case ValueKind::text:
    case ValueKind::blob:
      cell_text_append(item.kind == ValueKind::blob ? "blob(" : "txt(");
      cell_text_append_number(serial_type_body_size(item.serial_type));
      return cell_text_append(")");
  }
}

}  // namespace

void format_cell_items(const CellLayout& layout) {
  cell_text_clear();
  if (layout.has_left_child) append_item("lx: ", layout.left_child);
  if (layout.has_payload) append_item("n: ", layout.payload_size);
  if (layout.has_rowid) append_item("r: ", layout.rowid);
  if (layout.has_overflow) append_item("ov: ", layout.overflow_page);
}

void format_summary(const std::vector<SummaryItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    // Nothing more fits in a full buffer, so the remaining items are skipped.
    if (i > 0 && cell_text.full()) break;
    if (i > 0) cell_text_append(",");
    append_summary_value(items[i]);
  }
}

}  // namespace walscope
