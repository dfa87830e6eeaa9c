#include "decode/log/follow.h"

#include <cerrno>

#include "io/block_reader.h"
#include "io/syscalls.h"

namespace walscope {
namespace {

struct Identity {
  uint32_t salt1, salt2, checkpoint_seq;
  int page_size;
};

Identity identity_of(const uint8_t* header) {
  return {load_be32(header + kHeaderSalt1), load_be32(header + kHeaderSalt2),
          load_be32(header + kHeaderCheckpoint), page_size_from_header(header + kHeaderPageSize)};
}

bool same_generation(const Follower& f, const Identity& id) {
  return f.salt1 == id.salt1 && f.salt2 == id.salt2 && f.checkpoint_seq == id.checkpoint_seq &&
         f.log.page_size == id.page_size;
}

ChecksumState stored_sums(const uint8_t* fields, bool swapped) {
  ChecksumState sums;
  sums.swapped = swapped;
  sums.s0 = load_be32(fields);
  sums.s1 = load_be32(fields + 4);
  return sums;
}

int64_t frame_bytes(const Follower& f) {
  return kFrameHeaderSize + int64_t{f.log.page_size};
}

bool frame_complete(const Follower& f, int64_t k) {
  return frame_offset(f.log, k) + frame_bytes(f) <= f.log.size;
}

Block read_frame(const Follower& f, int64_t k) {
  return read_block(f.log, frame_offset(f.log, k), static_cast<int>(frame_bytes(f)));
}

// Recovery's test of one frame: the header's salts, a page, and sums that
// continue `sums`, which then go on from it.
bool frame_continues(const Follower& f, const uint8_t* frame, ChecksumState& sums) {
  if (load_be32(frame + kFrameSalt1) != f.salt1 || load_be32(frame + kFrameSalt2) != f.salt2)
    return false;
  if (load_be32(frame + kFramePageNumber) == 0) return false;
  ChecksumState next = sums;
  checksum_update(next, frame, kFrameChecksummedBytes, false);
  checksum_update(next, frame + kFrameHeaderSize, f.log.page_size, false);
  if (next.s0 != load_be32(frame + kFrameChecksum1) ||
      next.s1 != load_be32(frame + kFrameChecksum2))
    return false;
  sums = next;
  return true;
}

ValidFrame valid_of(const uint8_t* frame) {
  return {load_be32(frame + kFramePageNumber), load_be32(frame + kFrameDbSize),
          load_be32(frame + kFrameChecksum1), load_be32(frame + kFrameChecksum2)};
}

FollowEvent event_of(const Follower& f, FollowEventKind kind) {
  FollowEvent e;
  e.kind = kind;
  e.checkpoint_seq = f.checkpoint_seq;
  e.header_salt1 = f.salt1;
  e.header_known = f.have_header;
  e.size = f.log.size;
  return e;
}

// A frame is uncommitted until its commit arrives; a commit frame is the
// last to carry its page, so current unless its page lies past the size.
FrameRecord record_of(int k, const uint8_t* frame) {
  FrameRecord r = frame_record_of(frame, k);
  if (r.db_size == 0) {
    r.state = FrameState::uncommitted;
  } else if (r.page > r.db_size) {
    r.state = FrameState::superseded;
    r.reason = FrameReason::past_end;
  } else {
    r.state = FrameState::current;
  }
  return r;
}

void start_generation(Follower& f, const uint8_t* header) {
  Identity id = identity_of(header);
  f.salt1 = id.salt1;
  f.salt2 = id.salt2;
  f.checkpoint_seq = id.checkpoint_seq;
  f.log.page_size = id.page_size;
  f.log.swapped = magic_swaps_words(header + kHeaderMagic);
  keep_valid(f.frames, 0);
  f.commit = 0;
  f.pending = false;
  f.commit_sums = stored_sums(header + kHeaderChecksum1, f.log.swapped);
  f.chain = f.commit_sums;
  f.consumed = kLogHeaderSize;
  f.have_header = true;
  f.seen_header = true;
}

// The sums stored in frame k's header, as the file holds it now.
bool sums_of_frame(const Follower& f, int64_t k, ChecksumState& sums) {
  Block header = read_block(f.log, frame_offset(f.log, k), kFrameHeaderSize);
  if (!header.ok) return false;
  sums = stored_sums(header.data() + kFrameChecksum1, f.log.swapped);
  return true;
}

// What was taken past the new end is gone; the chain goes on from the
// last frame kept.
bool cut_to(Follower& f, int64_t size) {
  if (size < kLogHeaderSize) {
    f.have_header = false;
    keep_valid(f.frames, 0);
    f.commit = 0;
    f.pending = false;
    f.consumed = 0;
    return true;
  }
  int64_t whole = frame_count_for_size(size, f.log.page_size);
  if (whole < f.frames.count) keep_valid(f.frames, whole);
  int count = static_cast<int>(f.frames.count);
  while (f.commit > count) {
    --f.commit;
    while (f.commit > 0 && valid_at(f.frames, f.commit - 1).db_size == 0) --f.commit;
  }
  f.pending = false;
  f.consumed = frame_offset(f.log, int64_t{count} + 1);
  Block header = read_block(f.log, 0, kLogHeaderSize);
  if (!header.ok) return false;
  f.commit_sums = stored_sums(header.data() + kHeaderChecksum1, f.log.swapped);
  if (f.commit > 0 && !sums_of_frame(f, f.commit, f.commit_sums)) return false;
  f.chain = f.commit_sums;
  return count == 0 || sums_of_frame(f, count, f.chain);
}

// Whether frame k's header is no longer what was taken.
bool header_changed(const Follower& f, int64_t k, bool& changed) {
  Block header = read_block(f.log, frame_offset(f.log, k), kFrameHeaderSize);
  if (!header.ok) return false;
  const uint8_t* h = header.data();
  const ValidFrame& v = valid_at(f.frames, k - 1);
  ValidFrame now = valid_of(h);
  changed = now.page != v.page || now.db_size != v.db_size || now.checksum1 != v.checksum1 ||
            now.checksum2 != v.checksum2 || load_be32(h + kFrameSalt1) != f.salt1 ||
            load_be32(h + kFrameSalt2) != f.salt2;
  return true;
}

// The open transaction's frames again, from the last commit: a writer that
// rewrites a page of its open transaction in place sums the later frames
// again when it commits (meanwhile they need not chain: wait), and one that
// rolled back writes new frames over them (another page or size: the
// frames from there on are new, and taken again).
bool recheck_open_frames(Follower& f) {
  ChecksumState sums = f.commit_sums;
  for (int64_t j = f.commit + 1; j <= f.frames.count; ++j) {
    Block frame = read_frame(f, j);
    if (!frame.ok) return false;
    ValidFrame& v = valid_at(f.frames, j - 1);
    ValidFrame now = valid_of(frame.data());
    if (now.page != v.page || now.db_size != v.db_size) {
      keep_valid(f.frames, j - 1);
      f.consumed = frame_offset(f.log, j);
      break;
    }
    if (!frame_continues(f, frame.data(), sums)) {
      f.pending = true;
      return true;
    }
    v.checksum1 = now.checksum1;
    v.checksum2 = now.checksum2;
  }
  f.pending = false;
  f.chain = sums;
  return true;
}

// Whether the open transaction's taken frames must be read again: they no
// longer chained at the last poll, or their first or last header changed.
bool open_frames_moved(const Follower& f, bool& moved) {
  moved = f.pending;
  if (moved || f.frames.count <= f.commit) return true;
  if (!header_changed(f, f.commit + 1, moved)) return false;
  return moved || header_changed(f, f.frames.count, moved);
}

enum class Take : uint8_t { taken, none, failed };

Take take_next(Follower& f, const FollowSink& sink) {
  int64_t k = f.frames.count + 1;
  if (k > INT32_MAX || !frame_complete(f, k)) return Take::none;
  Block frame = read_frame(f, k);
  if (!frame.ok) return Take::failed;
  ChecksumState sums = f.chain;
  if (!frame_continues(f, frame.data(), sums)) return Take::none;
  if (!push_valid(f.frames, valid_of(frame.data()))) return Take::failed;
  f.chain = sums;
  f.consumed = frame_offset(f.log, k + 1);
  FollowEvent e = event_of(f, FollowEventKind::frame);
  e.record = record_of(static_cast<int>(k), frame.data());
  if (!sink(e)) return Take::failed;
  if (e.record.db_size == 0) return Take::taken;
  FollowEvent c = event_of(f, FollowEventKind::commit);
  c.first_frame = f.commit + 1;
  c.commit_frame = static_cast<int>(k);
  c.db_size = e.record.db_size;
  f.commit = static_cast<int>(k);
  f.commit_sums = f.chain;
  return sink(c) ? Take::taken : Take::failed;
}

bool take_frames(Follower& f, const FollowSink& sink) {
  bool moved = false;
  if (!open_frames_moved(f, moved)) return false;
  if (moved && !recheck_open_frames(f)) return false;
  bool rechecked = moved;
  while (!f.pending) {
    Take take = take_next(f, sink);
    if (take == Take::failed) return false;
    if (take == Take::taken) continue;
    // A whole frame that does not chain may follow frames of the open
    // transaction summed again since: they are read once more.
    if (rechecked || f.frames.count <= f.commit || !frame_complete(f, f.frames.count + 1)) break;
    rechecked = true;
    if (!recheck_open_frames(f)) return false;
  }
  return true;
}

// The file as it stands at the path: gone, another file, or ours.
FollowPoll check_path(Follower& f, const FollowSink& sink) {
  struct stat st;
  if (sys_stat(f.path, &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return FollowPoll::go_on;
    FollowEvent e = event_of(f, FollowEventKind::removed);
    e.size = -1;
    return sink(e) ? FollowPoll::ended : FollowPoll::failed;
  }
  if (st.st_dev == f.device && st.st_ino == f.inode) return FollowPoll::go_on;
  FollowEvent e = event_of(f, FollowEventKind::replaced);
  e.size = st.st_size;
  return sink(e) ? FollowPoll::ended : FollowPoll::failed;
}

// The header read again: a new one (a restart rewrites it in place) starts
// a new generation; one that does not count yet is waited for.
FollowPoll read_header(Follower& f, const FollowSink& sink, bool& counts) {
  counts = false;
  if (f.log.size < kLogHeaderSize) return FollowPoll::go_on;
  Block header = read_block(f.log, 0, kLogHeaderSize);
  if (!header.ok) return FollowPoll::failed;
  if (check_log_header(header.data()) != HeaderVerdict::ok) return FollowPoll::go_on;
  counts = true;
  Identity id = identity_of(header.data());
  if (f.have_header && same_generation(f, id)) return FollowPoll::go_on;
  bool restarted = f.seen_header && !same_generation(f, id);
  start_generation(f, header.data());
  if (restarted && !sink(event_of(f, FollowEventKind::restarted))) return FollowPoll::failed;
  return FollowPoll::go_on;
}

}  // namespace

const char* follow_event_name(FollowEventKind kind) {
  switch (kind) {
    case FollowEventKind::restarted:
      return "restarted";
    case FollowEventKind::truncated:
      return "truncated";
    case FollowEventKind::replaced:
      return "replaced";
    case FollowEventKind::removed:
      return "removed";
    case FollowEventKind::frame:
    case FollowEventKind::commit:
      break;
  }
  return "";
}

bool follow_begin(Follower& f, const LogFile& opened, const FrameIndex* index) {
  f = Follower();
  int fd = opened.fd;
  f.path = opened.path;
  f.fd = fd;
  f.log.fd = fd;
  f.log.path = opened.path;
  f.log.program = opened.program;
  struct stat st;
  if (sys_fstat(fd, &st) == 0) {
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.log.size = st.st_size;
  }
  if (!index || index->summary.header != HeaderVerdict::ok) return true;
  f.salt1 = index->salt1;
  f.salt2 = index->salt2;
  f.checkpoint_seq = index->checkpoint_seq;
  f.log.page_size = index->log.page_size;
  f.log.swapped = index->log.swapped;
  f.have_header = f.seen_header = true;
  int valid = index->break_frame - 1;
  if (valid > index->frame_count) valid = index->frame_count;
  for (int k = 1; k <= valid; ++k) {
    const FrameInfo& info = frame_info(*index, k);
    if (!push_valid(f.frames, {info.page, info.db_size, 0, 0})) return false;
  }
  f.commit = index->last_commit;
  // The open transaction's headers, to notice when they are written again.
  for (int k = f.commit + 1; k <= valid; ++k) {
    ChecksumState sums;
    if (!sums_of_frame(f, k, sums)) return false;
    valid_at(f.frames, k - 1).checksum1 = sums.s0;
    valid_at(f.frames, k - 1).checksum2 = sums.s1;
  }
  return cut_to(f, frame_offset(f.log, int64_t{valid} + 1));
}

FollowPoll follow_poll(Follower& f, const FollowSink& sink) {
  FollowPoll path = check_path(f, sink);
  if (path != FollowPoll::go_on) return path;
  struct stat st;
  if (sys_fstat(f.fd, &st) != 0) return FollowPoll::go_on;
  f.log.size = st.st_size;
  if (f.log.size < f.consumed) {
    if (!cut_to(f, f.log.size)) return FollowPoll::failed;
    if (!sink(event_of(f, FollowEventKind::truncated))) return FollowPoll::failed;
  }
  bool counts = false;
  FollowPoll header = read_header(f, sink, counts);
  if (header != FollowPoll::go_on || !counts) return header;
  return take_frames(f, sink) ? FollowPoll::go_on : FollowPoll::failed;
}

}  // namespace walscope
