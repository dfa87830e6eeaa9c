/*
 * Prints the shared index, its checkpoint block and its standing against the log, as text or as
 * JSON objects. compare fills an IndexComparison first; report_index then prints the head, the
 * comparison and the findings, while report_index_findings prints the findings alone. Both take
 * the index from inputs.shared and end with the same outcome: fatal when the comparison failed,
 * findings when there is at least one, ok otherwise.
 */
#include "report/index_report.h"

#include <string>

#include "decode/log/inputs.h"
#include "io/format.h"
#include "io/json.h"
#include "io/output.h"
#include "report/field_line.h"

namespace walscope {
namespace {

// Writes the values as a JSON array; elements carry no name, so each gets an empty key.
void put_u32s(JsonOut& out, const uint32_t* values, int count) {
  json_open(out, '[');
  for (int i = 0; i < count; ++i) {
    json_put_key(out, {});
    json_put_int(out, values[i]);
  }
  json_close(out, ']');
}

// Holds a reference to the copy inside the SharedIndex, so it must not outlive that index.
struct CopyLine {
  int copy;
  const IndexHeaderCopy& header;
};
using JCopy = JsonOf<CopyLine>;
// The unused word and the computed sums of a failed checksum are not among these fields; only the
// text form shows them.
constexpr JCopy::Field kCopyJsonFields[] = {
    JCopy::integer<&CopyLine::copy>("copy"),
    JCopy::integer("version", [](auto& l) -> int64_t { return l.header.version; }),
    JCopy::integer("change_counter", [](auto& l) -> int64_t { return l.header.change_counter; }),
    JCopy::integer("initialised", [](auto& l) -> int64_t { return l.header.initialised; }),
    JCopy::integer("big_endian_checksums",
                   [](auto& l) -> int64_t { return l.header.big_endian_checksums; }),
    // As stored: 1 stands for 65536.
    JCopy::integer("page_size", [](auto& l) -> int64_t { return l.header.page_size; }),
    JCopy::integer("last_valid_frame",
                   [](auto& l) -> int64_t { return l.header.last_valid_frame; }),
    JCopy::integer("database_pages", [](auto& l) -> int64_t { return l.header.database_pages; }),
    JCopy::nested("frame_checksums",
                  [](JsonOut& out, auto& l) { put_u32s(out, l.header.frame_checksums, 2); }),
    JCopy::nested("salts", [](JsonOut& out, auto& l) { put_u32s(out, l.header.salts, 2); }),
    JCopy::nested("checksum", [](JsonOut& out, auto& l) { put_u32s(out, l.header.checksum, 2); }),
    JCopy::boolean("checksum_ok", [](auto& l) { return l.header.checksum_ok; }),
};
constexpr JsonObject<CopyLine> kCopyJson{"index_header", kCopyJsonFields};

using JCheckpoint = JsonOf<IndexCheckpoint>;
// Read marks go out as stored, including the marker value of an unused one; the remarks about what
// a reader holds back exist only in text.
constexpr JCheckpoint::Field kCheckpointJsonFields[] = {
    JCheckpoint::integer<&IndexCheckpoint::backfill>("backfill"),
    JCheckpoint::nested(
        "read_marks", [](JsonOut& out, auto& c) { put_u32s(out, c.read_marks, kIndexReadMarks); }),
    JCheckpoint::nested("locks",
                        [](JsonOut& out, auto& c) {
                          // put_u32s takes 32-bit values, so each lock is widened into a temporary
                          // array and becomes its own element. The text form shows the same bytes
                          // as two 4-byte words.
                          uint32_t locks[kIndexLockBytes];
                          for (int i = 0; i < kIndexLockBytes; ++i) locks[i] = c.locks[i];
                          put_u32s(out, locks, kIndexLockBytes);
                        }),
    JCheckpoint::integer<&IndexCheckpoint::attempted>("attempted"),
};
constexpr JsonObject<IndexCheckpoint> kCheckpointJson{"index_checkpoint", kCheckpointJsonFields};

using JVersus = JsonOf<IndexComparison>;
constexpr JVersus::Field kVersusJsonFields[] = {
    JVersus::boolean<&IndexComparison::same_generation>("same_generation"),
    JVersus::integer<&IndexComparison::index_last_frame>("index_last_frame"),
    JVersus::integer<&IndexComparison::log_last_frame>("log_last_frame"),
    // Compared only within one generation.
    or_null(
        JVersus::word("relation",
                      [](auto& c) -> std::string_view { return index_relation_name(c.relation); }),
        [](auto& c) { return c.same_generation; }),
};
constexpr JsonObject<IndexComparison> kVersusJson{"index_vs_log", kVersusJsonFields};

// Both members are references: the detail string has to live until the line is written, as the
// local in print_finding does.
struct FindingLine {
  const IndexFinding& finding;
  const std::string& detail;
};
using JFinding = JsonOf<FindingLine>;
// Frame numbers start at 1, so a frame of 0 marks a finding tied to no single frame and is written
// as null.
constexpr JFinding::Field kFindingJsonFields[] = {
    JFinding::word("kind",
                   [](auto& l) -> std::string_view { return index_finding_name(l.finding.kind); }),
    or_null(JFinding::integer("frame", [](auto& l) -> int64_t { return l.finding.frame; }),
            [](auto& l) { return l.finding.frame != 0; }),
    JFinding::string("detail", [](auto& l) -> std::string_view { return l.detail; }),
};
constexpr JsonObject<FindingLine> kFindingJson{"index_finding", kFindingJsonFields};

// 0x, eight digits and the terminator take 11 of the 16 bytes.
std::string hex32(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Wording for a finding that sums up several frames: more = 1 gives "and 1 more frame", more = 5
// gives "and 5 more frames", each followed by what is wrong with them.
std::string more_text(const IndexFinding& f, const char* what) {
  return "and " + std::to_string(f.more) + " more frame" + (f.more == 1 ? "" : "s") + " " + what;
}

// Builds the sentence for one finding. What index_value and log_value hold depends on the kind:
// salt-1 for other_generation, last valid frames for behind and ahead, page numbers for
// page_mismatch. hash_slot uses index_value alone, as the page that was probed. A new kind needs
// its own case here.
std::string finding_detail(const IndexFinding& f, const SharedIndex& index) {
  const std::string index_last = std::to_string(f.index_value);
  const std::string log_last = std::to_string(f.log_value);
  switch (f.kind) {
    case IndexFindingKind::copies_differ:
      return "the two header copies differ (a writer was interrupted, or the copy was taken "
             "while one wrote)";
    case IndexFindingKind::header_checksum:
      // One kind covers two causes; the flag decides which is named.
      return f.uninitialised ? "the header's initialised flag is not set"
                             : "the header checksum does not hold";
    case IndexFindingKind::other_generation:
      return "the index's salt-1 " + hex32(f.index_value) + " is not the log header's " +
             hex32(f.log_value) + ": it belongs to another generation of the log";
    case IndexFindingKind::behind:
      return "the index's last valid frame is " + index_last + ", recovery's " + log_last +
             ": the log holds commits the index never saw";
    case IndexFindingKind::ahead:
      return "the index's last valid frame is " + index_last + ", recovery's " + log_last +
             ": the index knew frames the log no longer holds as valid";
    case IndexFindingKind::page_mismatch:
      // A nonzero count marks a summary of further frames, so no single pair of page numbers can
      // be quoted. hash_slot follows the same rule.
      if (f.more) return more_text(f, "whose page numbers differ");
      return "the index gives page " + index_last + ", the frame header page " + log_last;
    case IndexFindingKind::hash_slot:
      if (f.more) return more_text(f, "that the hash slots do not find");
      return "probing the hash slots of page " + index_last + " does not find the frame";
    case IndexFindingKind::short_file:
      return "the file (" + std::to_string(index.file_size) +
             " bytes) ends before this frame's page number or hash table";
  }
  // Each case above returns, so only a value outside the listed kinds gets here.
  return "";
}

// Text lines name the frame only when there is one: "at frame 12" for frame 12, nothing for frame
// 0.
void print_finding(const IndexFinding& f, const SharedIndex& index, bool json) {
  std::string detail = finding_detail(f, index);
  if (json) return json_line<kFindingJson>(FindingLine{f, detail});
  std::string at = f.frame ? " at frame " + std::to_string(f.frame) : "";
  out_format("index: %s%s: %s\n", index_finding_name(f.kind), at.c_str(), detail.c_str());
}

// Prints one header copy: the raw bytes come from index.fixed, the values from the decoded copy.
void print_copy_text(const SharedIndex& index, int copy) {
  const uint8_t* b = index.fixed;
  const IndexHeaderCopy& h = index.copies[copy];
  // The copies lie back to back, so copy 0 starts at 0 and copy 1 at kIndexHeaderSize; the offsets
  // printed count from the start of the index.
  int base = copy * kIndexHeaderSize;
  out_format("Index header copy %d (%s-endian):\n", copy, index.little_endian ? "little" : "big");
  // Uses print_field_value because print_field would read the bytes as big-endian: in a
  // little-endian index 01 00 00 00 is 1, not 16777216.
  auto field = [&](int offset, int width, uint32_t value, bool hex, const char* label) {
    print_field_value(b, base + offset, width, value, hex, label);
  };
  field(kIndexVersionField, 4, h.version, false, "Version");
  field(kIndexUnusedField, 4, h.unused, true, "Unused");
  field(kIndexChangeField, 4, h.change_counter, false, "Change counter");
  field(kIndexInitField, 1, h.initialised, false, "Initialised");
  field(kIndexBigEndianField, 1, h.big_endian_checksums, false,
        "Checksum byte order (1: big-endian words)");
  field(kIndexPageSizeField, 2, h.page_size, false, "Page size (1 means 65536)");
  field(kIndexLastFrameField, 4, h.last_valid_frame, false, "Last valid frame");
  field(kIndexDbPagesField, 4, h.database_pages, false, "Database size in pages");
  field(kIndexFrameChecksumField, 4, h.frame_checksums[0], true, "Last frame's checksum-1");
  field(kIndexFrameChecksumField + 4, 4, h.frame_checksums[1], true, "Last frame's checksum-2");
  field(kIndexSaltField, 4, h.salts[0], true, "Salt-1");
  field(kIndexSaltField + 4, 4, h.salts[1], true, "Salt-2");
  field(kIndexChecksumField, 4, h.checksum[0], true, "Header checksum-1");
  field(kIndexChecksumField + 4, 4, h.checksum[1], true, "Header checksum-2");
  // The computed sums are worth showing only when they differ from the stored ones printed just
  // above.
  if (h.checksum_ok) {
    out_format("Copy %d checksum: ok\n", copy);
  } else {
    out_format("Copy %d checksum: mismatch, computed 0x%08x 0x%08x\n", copy, h.computed[0],
               h.computed[1]);
  }
}

// The verdict is index.trusted; the conditions below only explain a refusal. Several can hold at
// once, as in "not trusted (the copies differ, not initialised)". The checksum and the initialised
// flag are looked up in copy 0 alone.
std::string trust_text(const SharedIndex& index) {
  if (index.trusted) return "trusted";
  std::string why;
  // The separator goes in front of each reason but the first, so the list never ends in a comma.
  auto add = [&why](const char* reason) { why += (why.empty() ? "" : ", ") + std::string(reason); };
  if (!index.copies_agree) add("the copies differ");
  if (!index.copies[0].checksum_ok) add("the checksum does not hold");
  if (index.copies[0].initialised == 0) add("not initialised");
  return "not trusted (" + why + ")";
}

// Explains each mark against the backfill count. With backfill 10, a mark of 15 holds back frames
// 11..15, while a mark of 10 or less holds back nothing and is printed plainly.
void print_read_marks(const IndexCheckpoint& c) {
  for (int i = 0; i < kIndexReadMarks; ++i) {
    uint32_t mark = c.read_marks[i];
    // Has to be tested first: the marker is not a frame number and must not be compared with the
    // backfill.
    if (mark == kIndexMarkUnused) {
      out_format("Read mark %d: unused\n", i);
    } else if (mark > c.backfill) {
      out_format(
          "Read mark %d: %u: a reader of this snapshot would keep frames %u..%u from being copied "
          "and the log from being restarted\n",
          i, mark, c.backfill + 1, mark);
    } else {
      out_format("Read mark %d: %u\n", i, mark);
    }
  }
}

// Lists the stored fields in the layout of the header copies, then lets print_read_marks say what
// the marks mean.
void print_checkpoint_text(const SharedIndex& index) {
  const uint8_t* b = index.fixed;
  const IndexCheckpoint& c = index.checkpoint;
  out_text("Checkpoint information:\n");
  print_field_value(b, kIndexBackfillField, 4, c.backfill, false,
                    "Backfill: frames copied into the database file");
  // The marks are consecutive 4-byte words, so mark 2 lies 8 bytes after kIndexReadMarkField.
  for (int i = 0; i < kIndexReadMarks; ++i) {
    std::string label = "Read mark " + std::to_string(i);
    print_field_value(b, kIndexReadMarkField + 4 * i, 4, c.read_marks[i], false, label.c_str());
  }
  for (int half = 0; half < 2; ++half) {
    int offset = kIndexLockField + 4 * half;
    // Locks are single bytes without a byte order, so they are loaded big-endian whatever the
    // index uses, which keeps the digits in file order: 00 01 00 00 prints as 0x00010000.
    print_field_value(b, offset, 4, load_be32(b + offset), true,
                      half == 0 ? "Lock bytes 0-3" : "Lock bytes 4-7");
  }
  print_field_value(b, kIndexAttemptedField, 4, c.attempted, false,
                    "Frames a checkpoint attempted");
  print_field_value(b, kIndexCheckpointUnusedField, 4, c.unused, true, "Unused");
  print_read_marks(c);
}

// The order of the tests matters: the generation means something only once a comparison was made,
// and the last valid frames can be set against each other only within one generation. The first
// test that fails gives the reason and ends the text.
void print_versus_text(const IndexComparison& c) {
  if (!c.log_has_header) {
    out_text("Against the log: not compared, the log is too short for a header\n");
    return;
  }
  if (!c.compared) {
    out_text("Against the log: not compared, the header is not trusted\n");
    return;
  }
  if (!c.same_generation) {
    out_text("Generation: the salts differ from the log header's: another generation of the log\n");
    return;
  }
  out_text("Generation: the salts match the log header's: this generation of the log\n");
  // Whatever is neither same nor behind is worded as ahead, so a further relation would need its
  // own branch.
  const char* relation = c.relation == IndexRelation::same ? "same"
                         : c.relation == IndexRelation::behind
                             ? "behind (the log holds commits the index never saw)"
                             : "ahead (the index knew frames the log no longer holds as valid)";
  out_format("Last valid frame: index %u, log %d: %s\n", c.index_last_frame, c.log_last_frame,
             relation);
}

// JSON gives three objects, one per header copy and one for the checkpoint block. Whether the
// copies agree and whether the header is trusted is stated only in text.
void print_index_head(const SharedIndex& index, bool json) {
  if (json) {
    for (int copy = 0; copy < 2; ++copy) json_line<kCopyJson>(CopyLine{copy, index.copies[copy]});
    json_line<kCheckpointJson>(index.checkpoint);
    return;
  }
  print_copy_text(index, 0);
  print_copy_text(index, 1);
  out_format("Header copies: %s\n", index.copies_agree ? "agree" : "differ");
  out_format("Index header: %s\n", trust_text(index).c_str());
  print_checkpoint_text(index);
}

// False means the comparison could not be made and the run is fatal. A log too short for a header
// is not such a failure: it takes the separate path, without asking for a frame index, and returns
// true.
bool compare(Inputs& inputs, IndexComparison& comparison) {
  if (inputs.log.size < kLogHeaderSize) {
    compare_index_without_log(inputs.shared, comparison);
    return true;
  }
  const FrameIndex* frames = need_frame_index(inputs);
  // The null test must come first, as the call dereferences frames.
  return frames && compare_index_with_log(inputs.index_file, inputs.shared, *frames, comparison);
}

void print_findings(const IndexComparison& comparison, const SharedIndex& index, bool json) {
  for (const IndexFinding& f : comparison.findings) print_finding(f, index, json);
}

// A finding is not a failure of the run, so it has an outcome of its own, apart from fatal.
Outcome outcome_of(const IndexComparison& comparison) {
  return comparison.findings.empty() ? Outcome::ok : Outcome::findings;
}

}  // namespace

Outcome report_index(Inputs& inputs) {
  IndexComparison comparison;
  // Done before any printing, so a failed comparison does not leave half a report behind.
  if (!compare(inputs, comparison)) return Outcome::fatal;
  const SharedIndex& index = inputs.shared;
  bool json = inputs.options.json;
  print_index_head(index, json);
  if (json) {
    // Without a comparison JSON leaves the index_vs_log object out, where the text form prints the
    // reason.
    if (comparison.compared) json_line<kVersusJson>(comparison);
  } else {
    print_versus_text(comparison);
    // Said in text only; in JSON the lack of index_finding objects tells the same.
    if (comparison.findings.empty()) out_text("Index findings: none\n");
  }
  print_findings(comparison, index, json);
  return outcome_of(comparison);
}

// Prints nothing of the index itself, and with no findings nothing at all, so the outcome is then
// the only result.
Outcome report_index_findings(Inputs& inputs) {
  IndexComparison comparison;
  if (!compare(inputs, comparison)) return Outcome::fatal;
  print_findings(comparison, inputs.shared, inputs.options.json);
  return outcome_of(comparison);
}

}  // namespace walscope
