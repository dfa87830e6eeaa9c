// Inputs that can be read only once and in order (pipes, sockets,
// terminals), copied to a private temporary file so that every reader can
// read them at any offset, as it reads a regular file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace walscope {

// A FIFO, a socket or a character device; regular files and block devices
// are read in place.
bool needs_private_copy(const struct stat& st);

struct PrivateCopy {
  int fd = -1;         // the copy, open for reading and writing; -1 on failure
  int64_t size = 0;    // bytes copied
  std::string error;   // why it failed, or empty when already reported (memory)
  bool tried = false;  // a copy was begun
};

// A new file made by mkstemp in $TMPDIR (else /tmp), unlinked as soon as it
// is open, for reading and writing: -1 with `error` set on failure.
int open_private_file(std::string& error);

// Copies all that `from` yields to a new file made by mkstemp in $TMPDIR
// (else /tmp), unlinked as soon as it is open so that nothing is left
// however the run ends. `from` stays open; `path` names it in messages.
PrivateCopy copy_to_private_file(int from, const char* path);

}  // namespace walscope
