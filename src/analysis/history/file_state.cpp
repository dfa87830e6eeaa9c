#include "analysis/history/file_state.h"

#include <algorithm>
#include <cstring>

#include "decode/state/end_state.h"
#include "io/block_reader.h"

namespace walscope {
namespace {

struct FileCheck {
  const FrameIndex* index = nullptr;
  const DatabaseFile* db = nullptr;
  TextEncoding encoding = TextEncoding::utf8;
};

// Whether the database file holds exactly the state after commit K, as a
// checkpoint leaves it: every page a frame up to K wrote holds the bytes of
// its last such frame.
bool file_holds_state(const FileCheck& check, int commit, bool& holds) {
  holds = false;
  Snapshot at;
  if (!snapshot_at(*check.index, check.db, commit, check.encoding, at)) return false;
  const LogFile& log = check.index->log;
  int page_size = log.page_size;
  Block file = zero_block(page_size);
  if (!file.ok) return false;
  for (uint64_t i = 0; i < at.pages.capacity; ++i) {
    const PageEntry& entry = at.pages.slots[i];
    if (entry.count == 0 || entry.page > at.db_pages) continue;
    int64_t offset = (int64_t{entry.page} - 1) * page_size;
    if (offset + page_size > check.db->size ||
        !read_database_file(*check.db, file.data(), static_cast<size_t>(page_size), offset))
      return true;
    Block frame = read_frame_image(log, entry.last_frame);
    if (!frame.ok) return false;
    if (memcmp(frame.data(), file.data(), static_cast<size_t>(page_size)) != 0) return true;
  }
  holds = true;
  return true;
}

// Evidence that the file is newer says no more than that: one page equal to
// a later frame's copy comes as well from a page whose bytes came back, or
// from a transaction that rewrote a page unchanged. The state the file holds
// is the last commit whose every page it agrees with.
bool newest_state_in_file(const FileCheck& check, int evidence, int& newest) {
  newest = 0;
  if (evidence <= 0) return true;
  const std::vector<Transaction>& all = check.index->transactions;
  for (size_t i = all.size(); i-- > 0;) {
    const Transaction& t = all[i];
    if (t.state != TransactionState::applied || t.last_frame > check.index->last_commit) continue;
    bool holds = false;
    if (!file_holds_state(check, t.last_frame, holds)) return false;
    if (holds) {
      newest = t.last_frame;
      return true;
    }
  }
  return true;
}

// Evidence that the database file already holds later frames (a checkpoint
// ran before the files were taken): a page the file takes from a frame after
// the first commit, or page 1 equal to a frame's copy of it.
bool first_commit_evidence(const FileCheck& check, const Snapshot& full, int& newest) {
  int first = 0;
  for (const Transaction& t : check.index->transactions) {
    if (t.state == TransactionState::applied) {
      first = t.last_frame;
      break;
    }
  }
  if (first == 0) return true;
  Snapshot at_first;
  if (!snapshot_at(*check.index, check.db, first, check.encoding, at_first)) return false;
  int found = database_newer_than(at_first, full);
  if (found < 0) return false;
  newest = std::max(newest, found);
  return true;
}

bool page_one_evidence(const FileCheck& check, int& newest) {
  const LogFile& log = check.index->log;
  int page_size = log.page_size;
  if (check.db->size < page_size) return true;
  Block file = zero_block(page_size);
  if (!file.ok) return false;
  if (!read_database_file(*check.db, file.data(), static_cast<size_t>(page_size), 0)) return true;
  for (int k = check.index->last_commit; k >= 1 && k > newest; --k) {
    if (frame_info(*check.index, k).page != 1) continue;
    Block frame = read_frame_image(log, k);
    if (!frame.ok) return false;
    if (memcmp(frame.data(), file.data(), static_cast<size_t>(page_size)) == 0) {
      newest = std::max(newest, k);
      break;
    }
  }
  return true;
}

}  // namespace

bool find_newest_in_file(const FrameIndex& index, const DatabaseFile& db, TextEncoding encoding,
                         int& newest) {
  newest = 0;
  FileCheck check{&index, &db, encoding};
  Snapshot full;
  if (!snapshot_at(index, &db, index.last_commit, encoding, full)) return false;
  int evidence = 0;
  return first_commit_evidence(check, full, evidence) && page_one_evidence(check, evidence) &&
         newest_state_in_file(check, evidence, newest);
}

}  // namespace walscope
