// The best copies' bytes, in memory chunks while the budget lasts, then in
// a temporary file.

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "analysis/carving/carve_candidates.h"
#include "io/output.h"
#include "io/private_copy.h"
#include "io/syscalls.h"

namespace walscope::candidates {

uint8_t rank_of(bool complete, CarveArea area) {
  return static_cast<uint8_t>((complete ? 0 : 8) + static_cast<int>(area));
}

RecordStore::~RecordStore() {
  if (fd >= 0) sys_close(fd);
}

std::string_view stored_record(RecordStore& st, const Entry& e) {
  if (st.chunks[e.stored_chunk])
    return std::string_view(st.chunks[e.stored_chunk].get() + e.stored_offset, e.stored_length);
  st.read.resize(e.stored_length);
  auto length = static_cast<int64_t>(e.stored_length);
  if (pread_fully(st.fd, st.read.data(), e.stored_length,
                  st.file_at[e.stored_chunk] + e.stored_offset) != length) {
    if (!st.failed)
      err_format("walscope: can't read the temporary file of carved records: %s\n",
                 strerror(errno));
    st.failed = true;
    return {};
  }
  return st.read;
}

namespace {

// The chunk filled last, once the memory part is spent, goes to the file.
bool spill_full_chunk(RecordStore& st) {
  if (st.chunks.empty() || st.held <= st.memory) return true;
  size_t last = st.chunks.size() - 1;
  std::string error;
  if (st.fd < 0) st.fd = open_private_file(error);
  if (st.fd < 0 || !pwrite_fully(st.fd, st.chunks[last].get(), st.chunk_used, st.file_end))
    return false;
  st.file_at[last] = st.file_end;
  st.file_end += static_cast<int64_t>(st.chunk_used);
  st.chunks[last].reset();
  st.held -= st.chunk_size;
  return true;
}

// Room for `size` more bytes: within the budget, the last chunk written
// out when the memory part is spent, a new chunk when the last is full.
bool make_room(RecordStore& st, size_t size) {
  if (st.used + size > kStoreBudget) return false;
  if (!st.chunks.empty() && st.chunk_used + size <= st.chunk_size) return true;
  if (!spill_full_chunk(st)) return false;
  size_t chunk_size = std::max(st.chunk, size);
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[chunk_size]);
  if (!chunk) return false;
  st.chunks.push_back(std::move(chunk));
  st.file_at.push_back(-1);
  st.chunk_size = chunk_size;
  st.chunk_used = 0;
  st.used += chunk_size;
  st.held += chunk_size;
  return true;
}

}  // namespace

void store_record(RecordStore& st, Entry& e, std::string_view bytes) {
  e.stored = false;
  // Once one copy is refused (the budget spent, the file or memory failed)
  // none after it is stored: stored records are printed before the others
  // of their source, so all of them must have been found before all of
  // those. The second pass finds the others again, so nothing is lost.
  if (st.refused) return;
  if (!make_room(st, bytes.size())) {
    st.refused = true;
    return;
  }
  memcpy(st.chunks.back().get() + st.chunk_used, bytes.data(), bytes.size());
  e.stored_chunk = static_cast<uint32_t>(st.chunks.size() - 1);
  e.stored_offset = static_cast<uint32_t>(st.chunk_used);
  e.stored_length = static_cast<uint32_t>(bytes.size());
  st.chunk_used += bytes.size();
  e.stored = true;
}

}  // namespace walscope::candidates
