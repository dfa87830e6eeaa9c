/*
 * Prints text tables in two passes: print_table measures the widest cell of each column, then
 * print_columns pads each row to those widths. Widths count bytes, not displayed characters. The
 * digit count and the padding into a caller's buffer stand apart from that path.
 */
#include "report/text_table.h"

#include <algorithm>
#include <utility>

#include "io/output.h"
#include "io/text.h"

namespace walscope {

// Starting at 1 gives zero its one digit; 1234 is divided three times and gives 4.
size_t digits(uint64_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Text longer than the width is written whole, so the buffer must hold the larger of the two.
char* put_padded(char* p, std::string_view text, size_t width) {
  p = put_text(p, text);
  for (size_t i = text.size(); i < width; ++i) *p++ = ' ';
  return p;
}

void print_columns(const std::vector<Column>& columns, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) line += "  ";
    // Compared before subtracting, because a cell wider than its column would wrap the unsigned
    // difference.
    size_t pad = widths[i] > columns[i].text.size() ? widths[i] - columns[i].text.size() : 0;
    if (columns[i].number) line.append(pad, ' ');
    line += columns[i].text;
    if (!columns[i].number && i + 1 < columns.size()) line.append(pad, ' ');
  }
  line += '\n';
  out_text(line);
}

void print_table(const std::vector<std::vector<Column>>& rows) {
  if (rows.empty()) return;
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    // The first row fixes the number of columns; a longer row must not index past widths.
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], row[i].text.size());
  }
  for (const auto& row : rows) print_columns(row, widths);
}

Column text_column(std::string text) {
  return {std::move(text), false};
}

Column number_column(int64_t n) {
  return {std::to_string(n), true};
}

}  // namespace walscope
