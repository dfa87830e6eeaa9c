#include "decode/record/values.h"

#include <algorithm>
#include <cstring>

#include "decode/page/record.h"
#include "io/format.h"
#include "io/text.h"

namespace walscope {
namespace {

// The local part, read through the image's bounds.
void append_local(const PageView& view, const CellLayout& layout, std::string& out) {
  int64_t local = layout.local_size < layout.payload_size ? layout.local_size : layout.payload_size;
  if (local <= 0) return;
  // Outside the image the page reads as zeros, as everywhere else.
  int64_t start = layout.payload_start;
  int64_t size = view.image.size;
  int64_t from = std::clamp<int64_t>(start, 0, size);
  int64_t to = std::clamp<int64_t>(start + local, 0, size);
  if (start < 0) out.append(static_cast<size_t>(std::min(local, from - start)), '\0');
  if (to > from) out.append(reinterpret_cast<const char*>(view.image.data()) + from, to - from);
  if (static_cast<int64_t>(out.size()) < local)
    out.append(static_cast<size_t>(local) - out.size(), '\0');
}

}  // namespace

bool gather_payload(const PageView& view, const CellLayout& layout, PageSource& source,
                    Payload& payload, int usable_size) {
  payload.bytes.clear();
  payload.chain.clear();
  payload.missing_page = 0;
  page_set_clear(payload.visited);
  payload.complete = true;
  if (!layout.has_payload || layout.payload_size <= 0) return true;
  append_local(view, layout, payload.bytes);
  if (!layout.has_overflow) return true;
  uint32_t next = static_cast<uint32_t>(layout.overflow_page);
  int content = (usable_size > 0 ? usable_size : view.page_size) - 4;
  auto read = [&source](uint32_t page, Block& image, bool& found, int& frame) {
    SourcedPage sourced;
    if (!page_source_read(source, page, sourced)) return false;
    found = sourced.found;
    frame = sourced.frame;
    image = std::move(sourced.image);
    return true;
  };
  if (!follow_overflow_chain(next, static_cast<uint64_t>(layout.payload_size), content, UINT32_MAX,
                             read, payload))
    return false;
  if (!payload.complete) return true;
  // A chain that goes on past the payload is damaged, whatever it supplied.
  if (next != 0) payload.complete = false;
  return true;
}

bool follow_overflow_chain(uint32_t& next, uint64_t wanted, int64_t content, uint32_t last_page,
                           const OverflowPageReader& read, Payload& payload) {
  while (payload.bytes.size() < wanted) {
    payload.tail_link = next;
    if (next == 0 || next > last_page || content <= 0 || !page_set_add(payload.visited, next)) {
      if (payload.visited.failed) return false;
      payload.complete = false;
      return true;
    }
    Block image;
    bool found = false;
    int frame = 0;
    if (!read(next, image, found, frame)) return false;
    if (!found) {
      payload.missing_page = next;
      payload.complete = false;
      return true;
    }
    payload.chain.push_back({next, frame});
    size_t take = static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(content), wanted - payload.bytes.size()));
    payload.bytes.append(reinterpret_cast<const char*>(image.data()) + 4, take);
    next = load_be32(image.data());
  }
  payload.tail_link = next;
  return true;
}

void decode_record(const Payload& payload, std::vector<RecordValue>& values) {
  decode_record_span(payload.bytes, values);
}

void decode_text(std::string_view bytes, TextEncoding encoding, std::vector<uint32_t>& out) {
  out.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  if (is_utf16(encoding)) {
    bool little = encoding == TextEncoding::utf16le;
    auto unit = [&](size_t i) {
      return little ? uint32_t(p[i] | (p[i + 1] << 8)) : uint32_t((p[i] << 8) | p[i + 1]);
    };
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
      uint32_t u = unit(i);
      if (u >= 0xd800 && u <= 0xdbff && i + 3 < n) {
        uint32_t low = unit(i + 2);
        if (low >= 0xdc00 && low <= 0xdfff) {
          out.push_back(0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
          i += 2;
          continue;
        }
      }
      if (u >= 0xd800 && u <= 0xdfff) {
        out.push_back(kUndecodable | p[i]);
        out.push_back(kUndecodable | p[i + 1]);
        continue;
      }
      out.push_back(u);
    }
    if (i < n) out.push_back(kUndecodable | p[i]);  // an odd byte at the end
    return;
  }
  for (size_t i = 0; i < n;) {
    uint32_t code = 0;
    size_t len = utf8_decode(p + i, n - i, code);
    if (len == 0) {
      out.push_back(kUndecodable | p[i]);
      ++i;
      continue;
    }
    out.push_back(code);
    i += len;
  }
}

}  // namespace walscope
