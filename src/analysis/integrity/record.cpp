/*
 * Judges a gathered payload by arithmetic alone and returns the first problem as text, empty when
 * there is none. record_problem adds up the body its header's serial types call for;
 * overflow_problem compares where a chain stopped with what the payload needed. Neither reads a
 * page or keeps state.
 */
#include "analysis/integrity/record.h"

#include "decode/page/record.h"

namespace walscope {

std::string record_problem(std::string_view payload) {
  size_t pos = 0;
  int64_t header_size = 0;
  if (!read_varint_at(payload, pos, header_size)) return "the record header's size runs off it";
  auto size = static_cast<int64_t>(payload.size());
  // The size counts its own varint, so it cannot be below the bytes just read; the upper bound
  // keeps the header inside the payload.
  if (header_size < static_cast<int64_t>(pos) || header_size > size) {
    return "the record header's size " + std::to_string(header_size) + " does not fit the " +
           std::to_string(size) + "-byte payload";
  }
  int64_t body = 0;
  int column = 0;
  std::string_view header = payload.substr(0, static_cast<size_t>(header_size));
  while (pos < header.size()) {
    int64_t serial = 0;
    if (!read_varint_at(header, pos, serial)) {
      return "serial type " + std::to_string(column) + " runs past the header's " +
             std::to_string(header_size) + " bytes";
    }
    if (serial == 10 || serial == 11 || serial < 0)
      return "value " + std::to_string(column) + " has the reserved serial type " +
             std::to_string(serial);
    // Saturating, since huge serial types could otherwise wrap the sum round to a fit. Header
    // bytes 3, 1, 15 call for 3 + 1 + 1 = 5 payload bytes.
    body = add_saturating(body, serial_type_body_size(serial));
    ++column;
  }
  if (add_saturating(header_size, body) != size) {
    return "the values need " + std::to_string(add_saturating(header_size, body)) +
           " bytes, the payload holds " + std::to_string(size);
  }
  return {};
}

std::string overflow_problem(const Payload& payload, int64_t wanted, uint32_t db_pages) {
  if (payload.missing_page != 0) return {};
  if (payload.complete) {
    // A zero link after the last page taken is the chain's proper end.
    if (payload.tail_link == 0) return {};
    return "the overflow chain goes on to page " + std::to_string(payload.tail_link) +
           " after the " + std::to_string(payload.chain.size()) + " pages the " +
           std::to_string(wanted) + "-byte payload needs";
  }
  if (payload.tail_link != 0 && payload.tail_link <= db_pages) return {};  // a loop, said apart
  if (payload.tail_link != 0) return {};  // past the size: said as out of range
  return "the overflow chain ends after " + std::to_string(payload.chain.size()) + " pages with " +
         std::to_string(payload.bytes.size()) + " of the " + std::to_string(wanted) +
         " payload bytes";
}

}  // namespace walscope
