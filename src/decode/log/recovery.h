// Which frames recovery applies, and why: the rules the database follows
// when it opens a log, applied frame by frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/page/page_table.h"
#include "io/log_file.h"
#include "io/stream_reader.h"

namespace walscope {

enum class FrameState : uint8_t { current, superseded, uncommitted, stale, invalid };
constexpr int kFrameStates = 5;

enum class FrameReason : uint8_t {
  none,
  salt,
  page_zero,
  checksum,
  earlier_generation,
  after_break,
  header,
  past_end,  // a valid frame whose page lies past the size the last commit gives
  // A frame of the open transaction written after it rewrote one of its own
  // frames in place: salts and checksums zero until the commit fills them.
  checksums_pending,
};

enum class HeaderVerdict : uint8_t { ok, magic, format, page_size, header_checksum };

// The words used in text and JSON; a reason of none has no name (nullptr).
const char* state_name(FrameState state);
const char* reason_name(FrameReason reason);
const char* header_verdict_name(HeaderVerdict verdict);

constexpr uint32_t kRecoveryFileFormat = 3007000;

// Whether the 32-byte log header counts, and if not the first failing test.
HeaderVerdict check_log_header(const uint8_t* header);

struct FrameRecord {
  int frame = 0;
  uint32_t page = 0;
  uint32_t db_size = 0;
  uint32_t salt1 = 0;
  uint32_t salt2 = 0;
  uint32_t checksum1 = 0;
  uint32_t checksum2 = 0;
  FrameState state = FrameState::invalid;
  FrameReason reason = FrameReason::none;
};

// Frame k's header fields, from the 24 header bytes at `frame`; its state
// is left for recovery to decide.
FrameRecord frame_record_of(const uint8_t* frame, int k);

struct RecoverySummary {
  HeaderVerdict header = HeaderVerdict::magic;
  int frames = 0;          // frames looked at: 1..frames
  int applied_frames = 0;  // M, the last valid commit frame; 0 if none
  int64_t applied_transactions = 0;
  int64_t pages = 0;                  // distinct pages in 1..M within db_size
  uint32_t db_size = 0;               // frame M's database size, when M > 0
  int64_t states[kFrameStates] = {};  // counted as frames are handed out
  int64_t trailing_bytes = 0;         // after the last whole frame
};

// A frame before the break: its salts are the header's.
struct ValidFrame {
  uint32_t page;
  uint32_t db_size;
  uint32_t checksum1;
  uint32_t checksum2;
};

// Frames before the break, kept in fixed blocks so that growing never copies.
struct ValidFrames {
  static constexpr int64_t kBlock = 1 << 16;
  std::vector<std::unique_ptr<ValidFrame[]>> blocks;
  int64_t count = 0;
};
// The frame at 0-based `i` < count.
ValidFrame& valid_at(const ValidFrames& frames, int64_t i);
// Appends one; false when memory ran out (reported).
bool push_valid(ValidFrames& frames, const ValidFrame& frame);
// Keeps the first `count` frames only.
void keep_valid(ValidFrames& frames, int64_t count);

struct RecoveryScan {
  LogFile log;
  RecoverySummary summary;
  uint32_t salt1 = 0;  // the header's salts
  uint32_t salt2 = 0;
  uint32_t checkpoint = 0;  // the header's checkpoint sequence number
  FrameStream stream;
  ValidFrames valid;
  PageTable pages;      // pages of 1..M: last frame and count
  int break_frame = 1;  // the first frame that is not valid
  FrameReason break_reason = FrameReason::header;
  const uint8_t* held = nullptr;  // the break frame's bytes, in the stream's chunk
  int next = 1;                   // frame that recovery_next hands out next
  bool helper_thread = false;     // the frames may be summed on a second thread
  // From the break on, the frames are still those of the current
  // generation's open transaction: nothing of another salt came between.
  bool open_transaction = false;
};

// Classifies frames 1..last of `log`: reads the header, then the frames up
// to the break in one pass. False when memory cannot be had or the log
// could not be read (already reported).
bool recovery_begin(RecoveryScan& scan, const LogFile& log, int last);

// Frame k before the break, from what recovery_begin kept, without handing
// it out: its state is final once recovery_begin has returned.
FrameRecord recovery_valid_frame(const RecoveryScan& scan, int k);

// For a caller that keeps what it needs of the frames before the break:
// frees the kept frames of k's block (k the last of its block, or the last
// before the break), which recovery_valid_frame then no longer serves; and
// counts frame `next` before the break as handed out, as recovery_next
// would, from what the caller kept.
void recovery_release_valid(RecoveryScan& scan, int k);
void recovery_pass_valid(RecoveryScan& scan, FrameState state);

// The next frame in order with its state and reason; false after the last,
// or at a frame the log could not supply (scan.stream.failed, reported).
// The summary's state counts are complete once this has returned false.
bool recovery_next(RecoveryScan& scan, FrameRecord& record);

// Whether `page` lies past the database size of the last applied commit:
// no reader sees it, and the checkpoint does not copy it.
bool past_end(const RecoveryScan& scan, uint32_t page);

// Transactions: frames cut after every frame with a nonzero database size,
// wherever salt-1 changes and wherever the state's group changes.
enum class TransactionState : uint8_t { applied, uncommitted, stale, invalid };
constexpr int kTransactionStates = 4;
const char* transaction_state_name(TransactionState state);
TransactionState transaction_group(FrameState state);

struct Transaction {
  int first_frame = 0;
  int last_frame = 0;
  uint32_t db_size = 0;  // of its last frame
  int64_t pages = 0;     // distinct pages
  uint32_t salt1 = 0;    // of its frames
  TransactionState state = TransactionState::invalid;
};

struct TransactionCutter {
  Transaction current;
  uint32_t salt1 = 0;
  bool open = false;
  bool ended = false;  // the last frame added had a nonzero database size
  PageSet pages;
};

// Adds the next frame. True when that finished a transaction, given in `done`.
bool transaction_add(TransactionCutter& cutter, const FrameRecord& record, Transaction& done);
// The last transaction, if one is open.
bool transaction_finish(TransactionCutter& cutter, Transaction& done);

}  // namespace walscope
