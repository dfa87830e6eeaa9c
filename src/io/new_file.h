// Files the tool creates: written beside their final name and moved there
// only when whole, never over a file that exists.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace walscope {

struct NewFile {
  std::string path;       // the final name
  std::string temp_path;  // empty once moved into place or removed
  int fd = -1;
};

// Creates a new, exclusive temporary file in the directory of `path`.
// False with errno set.
bool new_file_begin(NewFile& file, const std::string& path);
bool new_file_write(NewFile& file, const void* data, size_t size, int64_t offset);
// Sets the length, syncs, and moves the file to its final name, failing
// (EEXIST) rather than replace a file that appeared there meanwhile.
bool new_file_finish(NewFile& file, int64_t length);
// Removes the temporary file; what errno said is kept.
void new_file_abandon(NewFile& file);

// The device and inode of `path` (following links), if it exists.
bool file_identity(const char* path, dev_t& device, ino_t& inode);
// Whether anything, a dangling link included, has this name.
bool name_exists(const std::string& path);

}  // namespace walscope
