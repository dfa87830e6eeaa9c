/*
 * Builds a file under a temporary name and gives it the final name only after its length is set
 * and its bytes are synced. A caller begins, writes at chosen offsets, then finishes or abandons,
 * with NewFile carrying the descriptor and temporary name between calls. A failed begin or finish
 * cleans up after itself; a failed write leaves the temporary for the caller to abandon.
 */
#include "io/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "io/syscalls.h"

namespace walscope {
namespace {

std::string directory_of(const std::string& path) {
  // "a/b" gives "a", "/b" keeps the root as "/", and a bare "b" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mode a plain open(..., 0666) would give, which mkstemp does not.
mode_t creation_mode() {
  // The mask can be read only by setting it, so it is put back at once; a mask of 022 gives 0644.
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Into place without replacing: a no-replace rename where the file system
// has one, else a hard link (which never replaces) and the temporary's removal.
bool move_without_replacing(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these errors mean the rename is unsupported; another, such as EEXIST, is final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
#endif
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

void sync_directory(const std::string& path) {
  int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);  // the entry's durability only; the file itself is already synced
  close(fd);
}

}  // namespace

bool new_file_begin(NewFile& file, const std::string& path) {
  file.path = path;
  // The same directory keeps both names on one file system, which rename and link need: "out/a"
  // gives "out/.a.XXXXXX".
  std::string pattern = directory_of(path) + "/." + base_of(path) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  file.fd = mkstemp(name.data());
  if (file.fd < 0) return false;
  file.temp_path = name.data();
  if (fchmod(file.fd, creation_mode()) != 0) {
    new_file_abandon(file);
    return false;
  }
  return true;
}

bool new_file_write(NewFile& file, const void* data, size_t size, int64_t offset) {
  return pwrite_fully(file.fd, data, size, offset);
}

bool new_file_finish(NewFile& file, int64_t length) {
  if (ftruncate(file.fd, static_cast<off_t>(length)) != 0 || fsync(file.fd) != 0) {
    new_file_abandon(file);
    return false;
  }
  int fd = file.fd;
  // Cleared before close, so that new_file_abandon can't close the descriptor a second time.
  file.fd = -1;
  if (close(fd) != 0 || !move_without_replacing(file.temp_path, file.path)) {
    new_file_abandon(file);
    return false;
  }
  // The temporary name is gone; emptying it makes a later abandon harmless.
  file.temp_path.clear();
  sync_directory(file.path);
  return true;
}

void new_file_abandon(NewFile& file) {
  int saved = errno;
  if (file.fd >= 0) close(file.fd);
  file.fd = -1;
  if (!file.temp_path.empty()) unlink(file.temp_path.c_str());
  file.temp_path.clear();
  errno = saved;
}

bool file_identity(const char* path, dev_t& device, ino_t& inode) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

bool name_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace walscope
