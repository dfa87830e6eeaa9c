/*
 * Builds an output file under a hidden temporary name beside its final one, then moves it into
 * place. The order is begin, writes at explicit offsets, then finish, which abandons the file
 * itself when one of its steps fails; after a failed write the caller abandons. A NewFile carries
 * the descriptor, both names and the interrupt-table slot, and the table follows each change of
 * name while signals are held.
 */
#include "action/new_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "action/interrupt.h"
#include "io/syscalls.h"

namespace walscope {
namespace {

constexpr int kTempNameAttempts = 100;

// A bare "a.db" gives ".", "/a.db" gives "/", and "dir/a.db" gives "dir".
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Six letters or digits that another run is unlikely to pick: the name
// is then taken exclusively, so a clash only costs another try.
std::string random_suffix() {
  static uint64_t state = 0;
  if (state == 0) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    state = (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_nsec) ^ uint64_t(now.tv_sec) << 20;
  }
  state += 0x9e3779b97f4a7c15;  // splitmix64
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  z ^= z >> 31;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i, z /= 62) suffix += kAlphabet[z % 62];
  return suffix;
}

// Into place without replacing: a no-replace rename where the file system
// has one, else a hard link (which never replaces) and the temporary's removal.
bool move_without_replacing(const std::string& from, const std::string& to) {
  if (sys_rename_noreplace(from.c_str(), to.c_str()) == 0) return true;
  // These three mean the no-replace rename is not available here, so a link is tried; any other
  // error, such as EEXIST, is the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  if (sys_link(from.c_str(), to.c_str()) != 0) return false;
  sys_unlink(from.c_str());
  return true;
}

// Opens a new temporary name and enters it in the interrupt table at once.
bool open_temporary(NewFile& file) {
  // The temporary shares the target's directory because neither rename nor link crosses file
  // systems: "dir/out.db" is written as "dir/.out.db." plus six characters.
  std::string prefix = directory_of(file.path) + "/." + base_of(file.path) + ".";
  SignalHold hold;
  file.slot = pending_file_take();
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    file.temp_path = prefix + random_suffix();
    file.fd = create_exclusive(file.temp_path);
    if (file.fd >= 0) {
      pending_file_set(file.slot, file.temp_path.c_str());
      return true;
    }
    if (errno != EEXIST) break;
  }
  int saved = errno;
  file.temp_path.clear();
  pending_file_release(file.slot);
  file.slot = -1;
  errno = saved;
  return false;
}

}  // namespace

bool new_file_begin(NewFile& file, const std::string& path) {
  file.path = path;
  return open_temporary(file);
}

bool new_file_write(NewFile& file, const void* data, size_t size, int64_t offset) {
  return pwrite_fully(file.fd, data, size, offset);
}

bool new_file_finish(NewFile& file, int64_t length) {
  if (sys_ftruncate(file.fd, static_cast<off_t>(length)) != 0 || sys_fsync(file.fd) != 0) {
    new_file_abandon(file);
    return false;
  }
  // Forgotten before the close, so that new_file_abandon does not close the same number a second
  // time when the close reports an error.
  int fd = file.fd;
  file.fd = -1;
  if (sys_close(fd) != 0) {
    new_file_abandon(file);
    return false;
  }
  {
    SignalHold hold;
    if (!move_without_replacing(file.temp_path, file.path)) {
      new_file_abandon(file);
      return false;
    }
    // The table points at temp_path's characters, so the slot is repointed or released before that
    // string is cleared.
    if (file.stays_pending) {
      pending_file_set(file.slot, file.path.c_str());
    } else {
      pending_file_release(file.slot);
      file.slot = -1;
    }
    file.temp_path.clear();
  }
  sync_directory_of(file.path);  // the entry's durability only; the file is synced
  return true;
}

// A second call changes nothing, as fd is -1 and temp_path empty after the first; rebuild_database
// relies on this when new_file_finish has already cleaned up.
void new_file_abandon(NewFile& file) {
  int saved = errno;
  if (file.fd >= 0) sys_close(file.fd);
  file.fd = -1;
  // When new_file_finish calls this with the signals already held, the inner hold puts back that
  // same mask, so they stay held until the outer one ends.
  SignalHold hold;
  if (!file.temp_path.empty()) {
    sys_unlink(file.temp_path.c_str());
    pending_file_set(file.slot, nullptr);
    if (!file.stays_pending) {
      pending_file_release(file.slot);
      file.slot = -1;
    }
  }
  file.temp_path.clear();
  errno = saved;
}

int create_exclusive(const std::string& path) {
  return sys_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

bool sync_file(const std::string& path) {
  int fd = sys_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = sys_fsync(fd) == 0;
  int saved = errno;
  sys_close(fd);
  errno = saved;
  return ok;
}

namespace {

bool sync_directory_with(const std::string& path, FsyncCall call) {
  int fd = sys_open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = call(fd) == 0;
  // The close may overwrite errno, which has to keep the reason the flush failed.
  int saved = errno;
  sys_close(fd);
  errno = saved;
  return ok;
}

}  // namespace

bool sync_directory_of(const std::string& path) {
  return sync_directory_with(path, sys_fsync);
}

bool sync_file_system_of(const std::string& path) {
  return sync_directory_with(path, sys_syncfs);
}

bool file_identity(const char* path, dev_t& device, ino_t& inode) {
  struct stat st;
  if (sys_stat(path, &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

bool name_exists(const std::string& path) {
  struct stat st;
  return sys_lstat(path.c_str(), &st) == 0;
}

}  // namespace walscope
