/*
 * Draws a page as one character per byte and prints it in rows. create_page_map must come first,
 * as it allocates the characters and lays down the background, header and pointer array; mark_cell
 * then draws cells over that, and print_page_map writes the result. Later marks overwrite earlier
 * ones, so overlapping parts show whichever was drawn last.
 */
#include "report/page_map.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "io/block_reader.h"
#include "io/json.h"
#include "io/output.h"
#include "io/text.h"

namespace walscope {
namespace {

constexpr int kRowChars = 64;

// The text is a view into the map's own characters, so a row must be printed while the map is
// alive.
struct MapRow {
  int offset;
  std::string_view text;
};
using JMapRow = JsonOf<MapRow>;
constexpr JMapRow::Field kMapRowJsonFields[] = {
    JMapRow::integer<&MapRow::offset>("offset"),
    // The map's characters need no escaping.
    JMapRow::word("text", [](auto& r) { return r.text; }),
};
constexpr JsonObject<MapRow> kMapRowJson{"map_row", kMapRowJsonFields};

// Writes that a damaged page would place outside the map are dropped.
void fill(PageMap& map, int64_t from, int64_t count, char c) {
  // The range is clipped in 64 bits: with a size of 4096, from 4090 and count 10 end at 4096 and
  // write 6 characters. A zero or negative count writes nothing.
  int64_t begin = std::max<int64_t>(from, 0);
  int64_t end = std::min<int64_t>(from + count, map.size);
  if (begin < end) memset(map.chars.get() + begin, c, static_cast<size_t>(end - begin));
}

void put(PageMap& map, int64_t pos, char c) {
  fill(map, pos, 1, c);
}

}  // namespace

bool create_page_map(PageMap& map, const PageView& view, int page_bytes) {
  map.chars.reset(new (std::nothrow) char[page_bytes > 0 ? page_bytes : 1]);
  if (!map.chars) {
    report_out_of_memory();
    return false;
  }
  map.size = page_bytes;
  fill(map, 0, map.size, '.');
  fill(map, 0, view.skip, '1');
  fill(map, view.skip, view.header_size, 'H');
  // Each cell pointer takes two bytes, so 3 cells give six 'P's right after the header.
  fill(map, view.skip + view.header_size, 2 * int64_t{view.cell_count}, 'P');
  return true;
}

// Draws a cell as brackets around its index, padded with stars: index 12 with an extent of 13
// gives "[12*********]".
void mark_cell(PageMap& map, int64_t cell_offset, int index, const CellLayout& layout) {
  int64_t extent = layout.prefix_bytes + layout.local_size;
  // A negative payload size leaves nothing of the cell to show.
  if (extent < 1) return;
  int64_t last = cell_offset + extent - 1;
  fill(map, cell_offset, extent, '*');
  put(map, cell_offset, '[');
  // Written after '[', so a cell of one byte shows as ']' alone.
  put(map, last, ']');
  char digits[16];
  int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, index).ptr - digits);
  // The index is drawn only if it fits whole between the brackets: with an extent of 4, index 12
  // gives "[12]", but 123 leaves "[**]".
  if (n < extent - 1) {
    for (int i = 0; i < n; ++i) put(map, cell_offset + 1 + i, digits[i]);
  }
}

void print_page_map(const PageMap& map, bool json) {
  // The json flag sits in both loop conditions, so just one of the two loops runs. The last row is
  // shorter when the size is not a multiple of 64.
  for (int v = 0; v < map.size && json; v += kRowChars) {
    int count = std::min(kRowChars, map.size - v);
    json_line<kMapRowJson>(
        MapRow{v, std::string_view(map.chars.get() + v, static_cast<size_t>(count))});
  }
  for (int v = 0; v < map.size && !json; v += kRowChars) {
    // " %03x: %.64s\n"
    int count = std::min(kRowChars, map.size - v);
    // Beyond the row's characters, a line needs at most 12: a space, 8 hex digits, a colon and
    // space, and the newline.
    char* start = out_reserve(16 + kRowChars);
    char* p = put_text(start, " ");
    p = put_hex_min(p, static_cast<uint32_t>(v), 3);
    p = put_text(p, ": ");
    p = put_text(p, std::string_view(map.chars.get() + v, static_cast<size_t>(count)));
    *p++ = '\n';
    out_commit(static_cast<size_t>(p - start));
  }
}

}  // namespace walscope
