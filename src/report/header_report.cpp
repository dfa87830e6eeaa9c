#include "report/header_report.h"

#include "io/block_reader.h"
#include "io/field_line.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "io/settings.h"

namespace walscope {
namespace {

void print_header_block(const uint8_t* header) {
  out_text("WAL Header:\n");
  print_field(header, kHeaderMagic, 4, true, "Magic.  0x377f0682 (le) or 0x377f0683 (be)");
  print_field(header, kHeaderFormat, 4, false, "File format");
  print_field(header, kHeaderPageSize, 4, false, "Database page size");
  print_field(header, kHeaderCheckpoint, 4, false, "Checkpoint sequence number");
  print_field(header, kHeaderSalt1, 4, true, "Salt-1");
  print_field(header, kHeaderSalt2, 4, true, "Salt-2");
  print_field(header, kHeaderChecksum1, 4, true, "Checksum-1");
  print_field(header, kHeaderChecksum2, 4, true, "Checksum-2");
}

void print_mismatches(const ChecksumState& state, const uint8_t* header) {
  if (state.s0 != load_be32(header + kHeaderChecksum1)) {
    out_format("**** cksum-1 mismatch: 0x%08x\n", state.s0);
  }
  if (state.s1 != load_be32(header + kHeaderChecksum2)) {
    out_format("**** cksum-2 mismatch: 0x%08x\n", state.s1);
  }
}

struct HeaderField {
  int offset;
  const char* name;
};
constexpr HeaderField kHeaderFields[] = {
    {kHeaderMagic, "magic"},         {kHeaderFormat, "file_format"},
    {kHeaderPageSize, "page_size"},  {kHeaderCheckpoint, "checkpoint"},
    {kHeaderSalt1, "salt1"},         {kHeaderSalt2, "salt2"},
    {kHeaderChecksum1, "checksum1"}, {kHeaderChecksum2, "checksum2"},
};

// The fields as stored (unsigned 32-bit); the verifying form adds the byte
// order, the verdict, and the computed sums where they differ.
void print_header_json(const uint8_t* header, const ChecksumState* state) {
  JsonLine line;
  json_begin(line, "header");
  json_open(line, "fields", '[');
  for (const HeaderField& f : kHeaderFields) {
    json_open(line, "", '{');
    json_int(line, "offset", f.offset);
    json_string(line, "name", f.name);
    json_int(line, "value", load_be32(header + f.offset));
    json_close(line, '}');
  }
  json_close(line, ']');
  if (state) {
    bool first_ok = state->s0 == load_be32(header + kHeaderChecksum1);
    bool second_ok = state->s1 == load_be32(header + kHeaderChecksum2);
    json_string(line, "byte_order", state->swapped ? "swapped" : "native");
    json_bool(line, "checksum_ok", first_ok && second_ok);
    if (!first_ok) json_int(line, "computed_checksum1", state->s0);
    if (!second_ok) json_int(line, "computed_checksum2", state->s1);
  }
  json_end(line);
}

}  // namespace

bool dump_header(const LogFile& log, ChecksumState* state) {
  Block header = read_block(log, 0, kLogHeaderSize);
  if (!header.ok) return false;
  if (json_output) {
    if (state) checksum_update(*state, header.data(), kHeaderChecksummedBytes, true);
    print_header_json(header.data(), state);
    return true;
  }
  if (state) {
    checksum_update(*state, header.data(), kHeaderChecksummedBytes, true);
    out_format("Checksum byte order: %s\n", state->swapped ? "swapped" : "native");
  }
  print_header_block(header.data());
  if (state) print_mismatches(*state, header.data());
  return true;
}

}  // namespace walscope
