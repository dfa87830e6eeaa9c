/*
 * Reads the log header and prints its stored fields as text or as one JSON object. Given a
 * ChecksumState, it first runs the header through the checksum and then compares the resulting
 * sums with the stored ones. A mismatch is printed but does not change the return value, which is
 * false only when the block could not be read.
 */
#include "report/header_report.h"

#include "io/block_reader.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "report/field_line.h"

namespace walscope {
namespace {

// Shows stored values only; what was computed is left to print_mismatches, which runs after this
// block.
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

// The two sums are compared separately, so none, one or both lines can appear. Only the computed
// value is printed, as the stored one already stands in the block above.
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
// The order here is the order of the elements in the JSON array "fields".
constexpr HeaderField kHeaderFields[] = {
    {kHeaderMagic, "magic"},         {kHeaderFormat, "file_format"},
    {kHeaderPageSize, "page_size"},  {kHeaderCheckpoint, "checkpoint"},
    {kHeaderSalt1, "salt1"},         {kHeaderSalt2, "salt2"},
    {kHeaderChecksum1, "checksum1"}, {kHeaderChecksum2, "checksum2"},
};

// The fields as stored (unsigned 32-bit); the verifying form adds the byte
// order, the verdict, and the computed sums where they differ.
struct HeaderLine {
  // Borrowed from the block that dump_header holds until the line is written.
  const uint8_t* header;
  const ChecksumState* state;  // null: the fields alone
  // Both flags are false when state is null, so false means a mismatch only when there is a state.
  bool first_ok;
  bool second_ok;
};

// One element of the "fields" array: the table entry and the header its value is loaded from.
struct HeaderFieldLine {
  const HeaderField& field;
  const uint8_t* header;
};
using JHeaderField = JsonOf<HeaderFieldLine>;
// The value is widened without a sign, unlike the decimal text form: a stored ffffffff is
// 4294967295 here and -1 there.
constexpr JHeaderField::Field kHeaderFieldJsonFields[] = {
    JHeaderField::integer("offset", [](auto& l) -> int64_t { return l.field.offset; }),
    JHeaderField::string("name", [](auto& l) -> std::string_view { return l.field.name; }),
    JHeaderField::integer("value",
                          [](auto& l) -> int64_t { return load_be32(l.header + l.field.offset); }),
};

// Array elements have no name, hence the empty key before each object.
void put_header_fields(JsonOut& out, const HeaderLine& l) {
  json_open(out, '[');
  for (const HeaderField& f : kHeaderFields) {
    json_put_key(out, {});
    json_put_object<HeaderFieldLine>(out, kHeaderFieldJsonFields, {f, l.header});
  }
  json_close(out, ']');
}

using JHeader = JsonOf<HeaderLine>;
// Guards the fields that need a state; byte_order would otherwise read through a null pointer.
constexpr bool verified(const HeaderLine& l) {
  return l.state != nullptr;
}
constexpr JHeader::Field kHeaderJsonFields[] = {
    JHeader::nested("fields", put_header_fields),
    or_omit(JHeader::string("byte_order",
                            [](auto& l) -> std::string_view {
                              return l.state->swapped ? "swapped" : "native";
                            }),
            verified),
    or_omit(JHeader::boolean("checksum_ok", [](auto& l) { return l.first_ok && l.second_ok; }),
            verified),
    // The computed sums only where they differ from the stored ones.
    or_omit(JHeader::integer("computed_checksum1", [](auto& l) -> int64_t { return l.state->s0; }),
            [](auto& l) { return l.state && !l.first_ok; }),
    or_omit(JHeader::integer("computed_checksum2", [](auto& l) -> int64_t { return l.state->s1; }),
            [](auto& l) { return l.state && !l.second_ok; }),
};
constexpr JsonObject<HeaderLine> kHeaderJson{"header", kHeaderJsonFields};

// The test of state comes first in each && so that a null state is never dereferenced.
void print_header_json(const uint8_t* header, const ChecksumState* state) {
  bool first_ok = state && state->s0 == load_be32(header + kHeaderChecksum1);
  bool second_ok = state && state->s1 == load_be32(header + kHeaderChecksum2);
  json_line<kHeaderJson>(HeaderLine{header, state, first_ok, second_ok});
}

}  // namespace

bool dump_header(const LogFile& log, ChecksumState* state, bool json) {
  Block header = read_block(log, 0, kLogHeaderSize);
  if (!header.ok) return false;
  if (json) {
    // Must run before print_header_json, which compares the sums this leaves in the state.
    if (state) checksum_update(*state, header.data(), kHeaderChecksummedBytes, true);
    print_header_json(header.data(), state);
    return true;
  }
  if (state) {
    checksum_update(*state, header.data(), kHeaderChecksummedBytes, true);
    out_format("Checksum byte order: %s\n", state->swapped ? "swapped" : "native");
  }
  print_header_block(header.data());
  // Relies on the checksum_update above having put the computed sums in the state.
  if (state) print_mismatches(*state, header.data());
  return true;
}

}  // namespace walscope
