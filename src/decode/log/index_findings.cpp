/*
 * Checks a shared index against the log's frame index and collects the disagreements as findings.
 * When the index header is not trusted, only that header is reported on, and an index of another
 * generation yields a single finding, since its frame numbers mean nothing for this log. Otherwise
 * the last valid frames are compared, then the frames up to the index's last are walked in order
 * with one block of the file in memory at a time, checking page numbers and hash slots as far as
 * the file supplies them.
 */
#include "decode/log/index_findings.h"

#include <algorithm>
#include <memory>
#include <new>

#include "io/block_reader.h"

namespace walscope {
namespace {

struct KindName {
  IndexFindingKind kind;
  const char* name;
};
// A kind missing here would be named by the empty string, so a new one needs a row.
constexpr KindName kKindNames[] = {
    {IndexFindingKind::copies_differ, "copies-differ"},
    {IndexFindingKind::header_checksum, "header-checksum"},
    {IndexFindingKind::other_generation, "other-generation"},
    {IndexFindingKind::behind, "behind"},
    {IndexFindingKind::ahead, "ahead"},
    {IndexFindingKind::page_mismatch, "page-mismatch"},
    {IndexFindingKind::hash_slot, "hash-slot"},
    {IndexFindingKind::short_file, "short-file"},
};

// Only the first copy's checksum and flag are looked at, and both findings may be added for one
// header.
void header_findings(const SharedIndex& index, std::vector<IndexFinding>& findings) {
  if (!index.copies_agree) findings.push_back({IndexFindingKind::copies_differ});
  const IndexHeaderCopy& first = index.copies[0];
  if (!first.checksum_ok || first.initialised == 0) {
    IndexFinding f{IndexFindingKind::header_checksum};
    f.uninitialised = first.initialised == 0;
    findings.push_back(f);
  }
}

// Findings of one kind after the first kIndexFindingsListed are counted in
// one more finding.
struct CappedKind {
  IndexFindingKind kind;
  int64_t count = 0;
};

// Counting goes on past the limit while the list stops growing: with 25 mismatches, 20 are listed
// and close_capped adds one finding whose `more` is 5.
void add_capped(std::vector<IndexFinding>& findings, CappedKind& capped, const IndexFinding& f) {
  if (++capped.count <= kIndexFindingsListed) findings.push_back(f);
}

void close_capped(std::vector<IndexFinding>& findings, const CappedKind& capped) {
  if (capped.count <= kIndexFindingsListed) return;
  IndexFinding f{capped.kind};
  f.more = capped.count - kIndexFindingsListed;
  findings.push_back(f);
}

// One block of the file: its page numbers and its hash table, as far as the
// file holds them.
struct BlockBytes {
  std::unique_ptr<uint8_t[]> bytes;
  int64_t supplied = 0;  // bytes of the block the file holds
};

// The buffer is allocated once and reused for later blocks. A short read still succeeds, so bytes
// from `supplied` on may be left from an earlier block and must not be used.
bool read_index_block(const IndexFile& file, int64_t block, BlockBytes& out) {
  if (!out.bytes) out.bytes.reset(new (std::nothrow) uint8_t[kIndexBlockSize]);
  if (!out.bytes) {
    report_out_of_memory();
    return false;
  }
  out.supplied = read_index_file(file, out.bytes.get(), kIndexBlockSize, block * kIndexBlockSize);
  return out.supplied >= 0;
}

int block_first_position(int64_t block) {
  return block == 0 ? kIndexFixedSize / 4 : 0;
}

// Whether probing the block's hash table from `page`'s slot reaches the
// 1-based `position` + 1 before an empty slot.
bool hash_finds(const SharedIndex& index, const uint8_t* block, uint32_t page, int position) {
  const uint8_t* table = block + kIndexHashOffset;
  int slot = index_hash_start(page);
  // The bound ends the search when a table has no empty slot and lacks the value.
  for (int probes = 0; probes < kIndexHashSlots; ++probes) {
    const uint8_t* p = table + 2 * slot;
    int value = index.little_endian ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
    if (value == 0) return false;
    if (value == position + 1) return true;
    slot = (slot + 1) % kIndexHashSlots;
  }
  return false;
}

struct FrameChecks {
  CappedKind mismatches{IndexFindingKind::page_mismatch};
  CappedKind missing{IndexFindingKind::hash_slot};
  int64_t first_short = 0;  // the first frame whose page number or slot the file lacks
};

void check_frame(const SharedIndex& index, const FrameIndex& frames, const BlockBytes& block,
                 int64_t k, FrameChecks& checks, std::vector<IndexFinding>& findings) {
  IndexSlot at = index_slot_of_frame(k);
  int64_t offset = 4 * static_cast<int64_t>(block_first_position(at.block) + at.position);
  // All four bytes of the page number must be in the file before they are read.
  if (offset + 4 > block.supplied) {
    if (checks.first_short == 0) checks.first_short = k;
    return;
  }
  uint32_t page = index_u32(index, block.bytes.get() + offset);
  // The index may claim more frames than the log holds, and frame_info must not be asked for
  // those.
  if (k <= frames.frame_count && frame_info(frames, static_cast<int>(k)).page != page) {
    IndexFinding f{IndexFindingKind::page_mismatch, k, page,
                   frame_info(frames, static_cast<int>(k)).page};
    add_capped(findings, checks.mismatches, f);
  }
  // What lies past the file's end is missing, never guessed.
  if (block.supplied < kIndexBlockSize) {
    if (checks.first_short == 0) checks.first_short = k;
    return;
  }
  // The probe starts from the index's own page number, so a page mismatch alone does not cause a
  // missing slot.
  if (!hash_finds(index, block.bytes.get(), page, at.position))
    add_capped(findings, checks.missing, {IndexFindingKind::hash_slot, k, page});
}

bool frame_findings(const IndexFile& file, const SharedIndex& index, const FrameIndex& frames,
                    std::vector<IndexFinding>& findings) {
  int64_t last = index.copies[0].last_valid_frame;
  FrameChecks checks;
  BlockBytes block;
  int64_t block_number = -1;
  for (int64_t k = 1; k <= last; ++k) {
    IndexSlot at = index_slot_of_frame(k);
    if (at.block != block_number) {
      // Ends the walk at the first block beyond the file, however large a last frame the index
      // claims.
      if (at.block * kIndexBlockSize >= file.size) {
        if (checks.first_short == 0) checks.first_short = k;
        break;  // nothing more of the file to read
      }
      if (!read_index_block(file, at.block, block)) return false;
      block_number = at.block;
    }
    check_frame(index, frames, block, k, checks, findings);
  }
  close_capped(findings, checks.mismatches);
  close_capped(findings, checks.missing);
  if (checks.first_short != 0)
    findings.push_back({IndexFindingKind::short_file, checks.first_short});
  return true;
}

}  // namespace

const char* index_finding_name(IndexFindingKind kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return "";
}

const char* index_relation_name(IndexRelation relation) {
  switch (relation) {
    case IndexRelation::same:
      return "same";
    case IndexRelation::behind:
      return "behind";
    case IndexRelation::ahead:
      return "ahead";
  }
  return "";
}

IndexSlot index_slot_of_frame(int64_t k) {
  if (k <= kIndexFirstBlockFrames) return {0, static_cast<int>(k - 1)};
  // With F frames in the first block, frame F + 1 gives `after` 0 and so position 0 of block 1.
  int64_t after = k - kIndexFirstBlockFrames - 1;
  return {1 + after / kIndexBlockFrames, static_cast<int>(after % kIndexBlockFrames)};
}

int64_t index_page_number_offset(int64_t k) {
  IndexSlot at = index_slot_of_frame(k);
  return at.block * kIndexBlockSize + 4 * int64_t{block_first_position(at.block) + at.position};
}

int index_hash_start(uint32_t page) {
  // The product is taken in 64 bits, as it could wrap in 32 and give another slot.
  return static_cast<int>((uint64_t{page} * kIndexHashMultiplier) % kIndexHashSlots);
}

void compare_index_without_log(const SharedIndex& index, IndexComparison& out) {
  out = IndexComparison();
  out.log_has_header = false;
  if (!index.trusted) header_findings(index, out.findings);
}

// True means the comparison ran its course, whatever it found; false comes only from a block that
// could not be read into memory.
bool compare_index_with_log(const IndexFile& file, const SharedIndex& index,
                            const FrameIndex& frames, IndexComparison& out) {
  out = IndexComparison();
  if (!index.trusted) {
    header_findings(index, out.findings);
    return true;
  }
  out.compared = true;
  out.same_generation = index_same_generation(index, frames.salt1, frames.salt2);
  out.index_last_frame = index.copies[0].last_valid_frame;
  out.log_last_frame = frames.last_commit;
  if (!out.same_generation) {
    out.findings.push_back(
        {IndexFindingKind::other_generation, 0, index.copies[0].salts[0], frames.salt1});
    return true;
  }
  // Both are widened because one is unsigned and the other signed, and a direct comparison would
  // convert the signed one.
  int64_t index_last = out.index_last_frame, log_last = out.log_last_frame;
  out.relation = index_last == log_last  ? IndexRelation::same
                 : index_last < log_last ? IndexRelation::behind
                                         : IndexRelation::ahead;
  if (out.relation != IndexRelation::same) {
    IndexFindingKind kind =
        out.relation == IndexRelation::behind ? IndexFindingKind::behind : IndexFindingKind::ahead;
    out.findings.push_back({kind, 0, out.index_last_frame, static_cast<uint32_t>(log_last)});
  }
  return frame_findings(file, index, frames, out.findings);
}

}  // namespace walscope
