// Layout of the shared index file that the connections of an open database
// keep beside its log: two header copies, the checkpoint information, then
// blocks of page numbers each followed by its hash table.
#pragma once

#include <cstdint>

namespace walscope {

constexpr uint32_t kIndexVersion = 3007000;

constexpr int kIndexHeaderSize = 48;  // one copy; the second follows the first
constexpr int kIndexHeaderChecksummed = 40;
constexpr int kIndexCheckpointOffset = 96;
constexpr int kIndexCheckpointSize = 40;
constexpr int kIndexFixedSize = 136;  // both copies and the checkpoint information
constexpr int kIndexReadMarks = 5;
constexpr int kIndexLockBytes = 8;
constexpr uint32_t kIndexMarkUnused = 0xffffffff;

// Header copy field offsets.
constexpr int kIndexVersionField = 0;
constexpr int kIndexUnusedField = 4;
constexpr int kIndexChangeField = 8;
constexpr int kIndexInitField = 12;
constexpr int kIndexBigEndianField = 13;
constexpr int kIndexPageSizeField = 14;
constexpr int kIndexLastFrameField = 16;
constexpr int kIndexDbPagesField = 20;
constexpr int kIndexFrameChecksumField = 24;
constexpr int kIndexSaltField = 32;  // the log header's bytes 16-23, as they are
constexpr int kIndexChecksumField = 40;

// Checkpoint information offsets, from the start of the file.
constexpr int kIndexBackfillField = 96;
constexpr int kIndexReadMarkField = 100;
constexpr int kIndexLockField = 120;
constexpr int kIndexAttemptedField = 128;
constexpr int kIndexCheckpointUnusedField = 132;

// Blocks of page numbers: block 0 starts after the fixed part, so it holds
// fewer frames; each block's second half is its hash table.
constexpr int64_t kIndexBlockSize = 32768;
constexpr int kIndexFirstBlockFrames = 4062;
constexpr int kIndexBlockFrames = 4096;
constexpr int kIndexHashOffset = 16384;
constexpr int kIndexHashSlots = 8192;
constexpr uint32_t kIndexHashMultiplier = 383;

}  // namespace walscope
