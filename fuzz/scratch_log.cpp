/*
 * Truncates and rewrites one file per process for each input; its path is built once, from TMPDIR
 * or else /tmp, and a short write counts as failure just as a failed open does.
 */
#include "scratch_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

const std::string& scratch_log_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/walscope-fuzz-" + std::to_string(getpid()) +
           ".wal";
  }();
  return path;
}

bool write_scratch_log(const uint8_t* data, size_t size) {
  int fd = open(scratch_log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  return ok;
}

void remove_scratch_log() {
  unlink(scratch_log_path().c_str());
}
