// Text tables of the table words: columns padded to their widths, numbers
// right-aligned, two spaces between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace walscope {

// Decimal digits of `n`.
size_t digits(uint64_t n);

// `text`, then spaces up to `width`.
char* put_padded(char* p, std::string_view text, size_t width);

struct Column {
  std::string text;
  bool number = false;
};

Column text_column(std::string text);
Column number_column(int64_t n);

// A line of columns, each padded to its width; the last column is not padded.
void print_columns(const std::vector<Column>& columns, const std::vector<size_t>& widths);

// Rows of columns with a header, each column as wide as its widest cell.
void print_table(const std::vector<std::vector<Column>>& rows);

}  // namespace walscope
