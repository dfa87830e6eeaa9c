// Files the tool creates: a file written beside its final name and moved
// there only when whole, or a file made under its final name; never over a
// file that exists. Each is entered in the interrupt table while it is being
// written (action/interrupt.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace walscope {

struct NewFile {
  std::string path;       // the final name
  std::string temp_path;  // empty once moved into place or removed
  int fd = -1;
  int slot = -1;  // its entry in the interrupt table, or -1
  // Once in place it stays in the table, removed if a signal ends the word
  // (save's files, which stand or fall together).
  bool stays_pending = false;
};

// Creates a new, exclusive temporary file in the directory of `path`, of
// mode 0666 minus the umask. False with errno set.
bool new_file_begin(NewFile& file, const std::string& path);
bool new_file_write(NewFile& file, const void* data, size_t size, int64_t offset);
// Sets the length, syncs, and moves the file to its final name, failing
// (EEXIST) rather than replace a file that appeared there meanwhile.
bool new_file_finish(NewFile& file, int64_t length);
// Removes the temporary file; what errno said is kept.
void new_file_abandon(NewFile& file);

// Opens `path` for writing, creating it: fails (EEXIST) if anything has the
// name. Mode 0666 minus the umask. A descriptor, or -1 with errno set.
int create_exclusive(const std::string& path);
// Flushes a file already written and closed to the disk.
bool sync_file(const std::string& path);
// Flushes the directory holding `path`: the entries made in it.
bool sync_directory_of(const std::string& path);
// Flushes the whole file system holding the directory of `path`: every file
// written there and every entry made, in one call.
bool sync_file_system_of(const std::string& path);

// The device and inode of `path` (following links), if it exists.
bool file_identity(const char* path, dev_t& device, ino_t& inode);
// Whether anything, a dangling link included, has this name.
bool name_exists(const std::string& path);

}  // namespace walscope
