#include "report/header_report.h"

#include "io/field_line.h"
#include "io/output.h"
#include "io/block_reader.h"
#include "io/format.h"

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

}  // namespace

bool dump_header(ChecksumState* state) {
  Block header = read_block(0, kLogHeaderSize);
  if (!header.ok) return false;
  if (state) {
    checksum_update(*state, header.data(), kHeaderChecksummedBytes, true);
    out_format("Checksum byte order: %s\n", state->swapped ? "swapped" : "native");
  }
  print_header_block(header.data());
  if (state) print_mismatches(*state, header.data());
  return true;
}

}  // namespace walscope
