#include "decode/log/recovery.h"

#include <new>

#include "io/block_reader.h"
#include "io/checksum.h"
#include "io/format.h"

namespace walscope {
namespace {

constexpr const char* kStateNames[kFrameStates] = {"current", "superseded", "uncommitted", "stale",
                                                   "invalid"};
constexpr const char* kReasonNames[] = {
    nullptr,       "salt",   "page-zero", "checksum",         "earlier-generation",
    "after-break", "header", "past-end",  "checksums-pending"};
constexpr const char* kVerdictNames[] = {"ok", "magic", "format", "page-size", "header-checksum"};
constexpr const char* kTransactionStateNames[kTransactionStates] = {"applied", "uncommitted",
                                                                    "stale", "invalid"};

bool page_size_field_counts(uint32_t field) {
  return field >= 512 && field <= 65536 && (field & (field - 1)) == 0;
}

// The first failing test of a frame, or none when it is valid; `sums` run
// on by the frame's own sums from zero, carried over it by `jump`.
FrameReason check_frame(const RecoveryScan& scan, const uint8_t* frame, ChecksumState& sums,
                        const ChecksumJump& jump, const FrameSums& own) {
  if (load_be32(frame + kFrameSalt1) != scan.salt1 || load_be32(frame + kFrameSalt2) != scan.salt2)
    return FrameReason::salt;
  if (load_be32(frame + kFramePageNumber) == 0) return FrameReason::page_zero;
  checksum_join(sums, jump, own.s0, own.s1);
  if (sums.s0 != load_be32(frame + kFrameChecksum1) ||
      sums.s1 != load_be32(frame + kFrameChecksum2))
    return FrameReason::checksum;
  return FrameReason::none;
}

// Walks the frames from 1 until the break, keeping the valid ones. The
// stream sums each frame apart (with a helper, ahead on a second thread);
// the chain is joined here in order.
bool find_break(RecoveryScan& scan, const uint8_t* header) {
  ChecksumState sums;
  checksum_update(sums, header, kHeaderChecksummedBytes, true);
  // The word order the start-up read from the same magic.
  if (!stream_open_summed(scan.stream, scan.log, 1, scan.summary.frames, scan.log.swapped,
                          scan.helper_thread))
    return false;
  const ChecksumJump jump = frame_jump(scan.log.page_size);
  int k = 0;
  FrameSums own;
  while (const uint8_t* frame = stream_next_summed(scan.stream, k, own)) {
    FrameReason reason = check_frame(scan, frame, sums, jump, own);
    if (reason != FrameReason::none) {
      scan.break_frame = k;
      scan.break_reason = reason;
      scan.held = frame;
      return true;
    }
    ValidFrame valid{load_be32(frame + kFramePageNumber), load_be32(frame + kFrameDbSize),
                     load_be32(frame + kFrameChecksum1), load_be32(frame + kFrameChecksum2)};
    if (!push_valid(scan.valid, valid)) return false;
    if (valid.db_size != 0) scan.summary.applied_frames = k;
  }
  if (scan.stream.failed) return false;  // reported
  scan.break_frame = scan.summary.frames + 1;
  return true;
}

// Pages of 1..M, the transactions there and the database size after recovery.
bool summarise_applied(RecoveryScan& scan) {
  RecoverySummary& s = scan.summary;
  for (int64_t i = 0; i < s.applied_frames; ++i) {
    const ValidFrame& frame = valid_at(scan.valid, i);
    page_table_add(scan.pages, frame.page, static_cast<uint32_t>(i + 1));
    if (frame.db_size != 0) ++s.applied_transactions;
  }
  if (scan.pages.failed) return false;
  if (s.applied_frames > 0) s.db_size = valid_at(scan.valid, s.applied_frames - 1).db_size;
  for (uint64_t i = 0; i < scan.pages.capacity; ++i) {
    const PageEntry& e = scan.pages.slots[i];
    if (e.count != 0 && !past_end(scan, e.page)) ++s.pages;
  }
  return true;
}

int64_t trailing_bytes(const LogFile& log, int last) {
  // Bytes past the frames looked at are no torn write when --end stops early.
  if (last != log.frame_count || log.size < kLogHeaderSize) return 0;
  return log.size - frame_offset(log, int64_t{log.frame_count} + 1);
}

// What a writer leaves in a frame of its open transaction once it has
// rewritten an earlier frame of that transaction in place.
bool checksums_pending(const FrameRecord& r) {
  return r.page != 0 && r.salt1 == 0 && r.salt2 == 0 && r.checksum1 == 0 && r.checksum2 == 0;
}

// Whether frame r, from the break on, still belongs to the open transaction
// of the current generation: the break itself when it is one of the
// transaction's rewritten frames (the checksum fails, the salts hold) or a
// frame whose checksums are pending, and then every frame until one of
// another salt.
void follow_open_transaction(RecoveryScan& scan, const FrameRecord& r, FrameReason reason) {
  bool ours = r.salt1 == scan.salt1 && r.salt2 == scan.salt2;
  if (r.frame == scan.break_frame)
    scan.open_transaction = (ours && reason == FrameReason::checksum) || checksums_pending(r);
  else if (!ours && !checksums_pending(r))
    scan.open_transaction = false;
}

// A frame from the break on: the open transaction's, an earlier generation,
// or nothing recovery knows.
void classify_after_break(RecoveryScan& scan, FrameRecord& r, FrameReason reason) {
  if (scan.summary.header != HeaderVerdict::ok) {
    r.state = FrameState::invalid;
    r.reason = FrameReason::header;
    return;
  }
  follow_open_transaction(scan, r, reason);
  if (scan.open_transaction && checksums_pending(r)) {
    // Recovery applies none of them; they are the transaction's own pages.
    r.state = FrameState::uncommitted;
    r.reason = FrameReason::checksums_pending;
    return;
  }
  bool stale = r.page != 0 && r.salt1 != scan.salt1;
  r.state = stale ? FrameState::stale : FrameState::invalid;
  if (reason == FrameReason::none)
    reason = stale ? FrameReason::earlier_generation : FrameReason::after_break;
  r.reason = reason;
}

FrameRecord valid_record(const RecoveryScan& scan, int k) {
  const ValidFrame& v = valid_at(scan.valid, k - 1);
  FrameRecord r{k, v.page, v.db_size, scan.salt1, scan.salt2, v.checksum1, v.checksum2};
  if (k > scan.summary.applied_frames) {
    r.state = FrameState::uncommitted;
  } else {
    bool latest = page_table_find(scan.pages, v.page)->last_frame == static_cast<uint32_t>(k);
    r.state = latest ? FrameState::current : FrameState::superseded;
    if (latest && past_end(scan, v.page)) {
      r.state = FrameState::superseded;
      r.reason = FrameReason::past_end;
    }
  }
  return r;
}

}  // namespace

FrameRecord frame_record_of(const uint8_t* frame, int k) {
  FrameRecord r;
  r.frame = k;
  r.page = load_be32(frame + kFramePageNumber);
  r.db_size = load_be32(frame + kFrameDbSize);
  r.salt1 = load_be32(frame + kFrameSalt1);
  r.salt2 = load_be32(frame + kFrameSalt2);
  r.checksum1 = load_be32(frame + kFrameChecksum1);
  r.checksum2 = load_be32(frame + kFrameChecksum2);
  return r;
}

ValidFrame& valid_at(const ValidFrames& frames, int64_t i) {
  return frames.blocks[i / ValidFrames::kBlock][i % ValidFrames::kBlock];
}

bool push_valid(ValidFrames& frames, const ValidFrame& frame) {
  if (frames.count % ValidFrames::kBlock == 0 &&
      static_cast<size_t>(frames.count / ValidFrames::kBlock) == frames.blocks.size()) {
    std::unique_ptr<ValidFrame[]> block(new (std::nothrow) ValidFrame[ValidFrames::kBlock]);
    if (!block) {
      report_out_of_memory();
      return false;
    }
    frames.blocks.push_back(std::move(block));
  }
  valid_at(frames, frames.count++) = frame;
  return true;
}

void keep_valid(ValidFrames& frames, int64_t count) {
  if (count >= frames.count) return;
  frames.count = count < 0 ? 0 : count;
  frames.blocks.resize(
      static_cast<size_t>((frames.count + ValidFrames::kBlock - 1) / ValidFrames::kBlock));
}

const char* state_name(FrameState state) {
  return kStateNames[static_cast<int>(state)];
}
const char* reason_name(FrameReason reason) {
  return kReasonNames[static_cast<int>(reason)];
}
const char* header_verdict_name(HeaderVerdict verdict) {
  return kVerdictNames[static_cast<int>(verdict)];
}
const char* transaction_state_name(TransactionState state) {
  return kTransactionStateNames[static_cast<int>(state)];
}

HeaderVerdict check_log_header(const uint8_t* header) {
  uint32_t magic = load_be32(header + kHeaderMagic);
  if (magic != kLogMagicLittle && magic != kLogMagicBig) return HeaderVerdict::magic;
  if (load_be32(header + kHeaderFormat) != kRecoveryFileFormat) return HeaderVerdict::format;
  if (!page_size_field_counts(load_be32(header + kHeaderPageSize))) return HeaderVerdict::page_size;
  ChecksumState sums;
  checksum_update(sums, header, kHeaderChecksummedBytes, true);
  if (sums.s0 != load_be32(header + kHeaderChecksum1) ||
      sums.s1 != load_be32(header + kHeaderChecksum2))
    return HeaderVerdict::header_checksum;
  return HeaderVerdict::ok;
}

bool recovery_begin(RecoveryScan& scan, const LogFile& log, int last) {
  scan.log = log;
  scan.summary.frames = last;
  scan.summary.trailing_bytes = trailing_bytes(log, last);
  scan.next = 1;
  Block header = read_block(log, 0, kLogHeaderSize);
  if (!header.ok) return false;
  scan.summary.header = check_log_header(header.data());
  scan.salt1 = load_be32(header.data() + kHeaderSalt1);
  scan.salt2 = load_be32(header.data() + kHeaderSalt2);
  scan.checkpoint = load_be32(header.data() + kHeaderCheckpoint);
  if (scan.summary.header != HeaderVerdict::ok) {
    // No frame is valid: every one is streamed as it is handed out.
    scan.break_frame = 1;
    return stream_open(scan.stream, log, 1, last);
  }
  // The stream the search for the break opens hands out the frames after it.
  return find_break(scan, header.data()) && summarise_applied(scan);
}

FrameRecord recovery_valid_frame(const RecoveryScan& scan, int k) {
  return valid_record(scan, k);
}

void recovery_release_valid(RecoveryScan& scan, int k) {
  scan.valid.blocks[static_cast<size_t>((k - 1) / ValidFrames::kBlock)].reset();
}

void recovery_pass_valid(RecoveryScan& scan, FrameState state) {
  ++scan.next;
  ++scan.summary.states[static_cast<int>(state)];
}

bool recovery_next(RecoveryScan& scan, FrameRecord& record) {
  int k = scan.next;
  if (k > scan.summary.frames) return false;
  if (k < scan.break_frame) {
    record = valid_record(scan, k);
  } else if (k == scan.break_frame && scan.held) {
    record = frame_record_of(scan.held, k);
    classify_after_break(scan, record, scan.break_reason);
  } else {
    int streamed = 0;
    const uint8_t* frame = stream_next(scan.stream, streamed);
    if (!frame) return false;
    record = frame_record_of(frame, streamed);
    classify_after_break(scan, record, FrameReason::none);
  }
  ++scan.next;
  ++scan.summary.states[static_cast<int>(record.state)];
  return true;
}

bool past_end(const RecoveryScan& scan, uint32_t page) {
  return scan.summary.applied_frames > 0 && page > scan.summary.db_size;
}

TransactionState transaction_group(FrameState state) {
  switch (state) {
    case FrameState::current:
    case FrameState::superseded:
      return TransactionState::applied;
    case FrameState::uncommitted:
      return TransactionState::uncommitted;
    case FrameState::stale:
      return TransactionState::stale;
    case FrameState::invalid:
      break;
  }
  return TransactionState::invalid;
}

bool transaction_add(TransactionCutter& cutter, const FrameRecord& record, Transaction& done) {
  TransactionState group = transaction_group(record.state);
  bool finished = cutter.open &&
                  (cutter.ended || group != cutter.current.state || record.salt1 != cutter.salt1);
  if (finished) {
    done = cutter.current;
    cutter.open = false;
  }
  if (!cutter.open) {
    cutter.current = Transaction{record.frame, record.frame, 0, 0, record.salt1, group};
    cutter.salt1 = record.salt1;
    cutter.open = true;
    page_set_clear(cutter.pages);
  }
  if (page_set_add(cutter.pages, record.page)) ++cutter.current.pages;
  cutter.current.last_frame = record.frame;
  cutter.current.db_size = record.db_size;
  cutter.ended = record.db_size != 0;
  return finished;
}

bool transaction_finish(TransactionCutter& cutter, Transaction& done) {
  if (!cutter.open) return false;
  done = cutter.current;
  cutter.open = false;
  return true;
}

}  // namespace walscope
