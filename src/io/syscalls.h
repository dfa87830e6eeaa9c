// The system calls through which every read and write passes. Tests swap
// them to interrupt, shorten or fail calls that a real machine rarely does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace walscope {

using PreadCall = ssize_t (*)(int fd, void* buffer, size_t size, off_t offset);
using WriteCall = ssize_t (*)(int fd, const void* buffer, size_t size);
using OpenCall = int (*)(const char* path, int flags, mode_t mode);
using FstatCall = int (*)(int fd, struct stat* st);
using CloseCall = int (*)(int fd);
using TruncateCall = int (*)(const char* path, off_t length);
using PwriteCall = ssize_t (*)(int fd, const void* buffer, size_t size, off_t offset);
using ReadCall = ssize_t (*)(int fd, void* buffer, size_t size);
using MkstempCall = int (*)(char* name_template);
using UnlinkCall = int (*)(const char* path);
extern PreadCall sys_pread;
extern ReadCall sys_read;
extern MkstempCall sys_mkstemp;
extern UnlinkCall sys_unlink;
extern WriteCall sys_write;
extern OpenCall sys_open;
extern FstatCall sys_fstat;
extern CloseCall sys_close;
extern TruncateCall sys_truncate;
extern PwriteCall sys_pwrite;

// The calls of the actions that write files.
using StatCall = int (*)(const char* path, struct stat* st);
using MkdirCall = int (*)(const char* path, mode_t mode);
using RmdirCall = int (*)(const char* path);
using FsyncCall = int (*)(int fd);
using FtruncateCall = int (*)(int fd, off_t length);
// Fails rather than replace `to`: EEXIST, or EINVAL/ENOSYS/ENOTSUP where the
// file system has no such rename (then a hard link serves).
using RenameNoReplaceCall = int (*)(const char* from, const char* to);
using LinkCall = int (*)(const char* from, const char* to);
// Copies in the kernel from one file to another at the given offsets.
using CopyRangeCall = ssize_t (*)(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset,
                                  size_t size);
extern StatCall sys_stat;
extern StatCall sys_lstat;
extern MkdirCall sys_mkdir;
extern RmdirCall sys_rmdir;
extern FsyncCall sys_fsync;
// Flushes the whole file system holding the open file.
extern FsyncCall sys_syncfs;
extern FtruncateCall sys_ftruncate;
extern RenameNoReplaceCall sys_rename_noreplace;
extern LinkCall sys_link;
extern CopyRangeCall sys_copy_range;

// Reads until `size` bytes, end of file or an error, retrying interrupted
// calls. Returns the bytes read, or -1 (errno set) if an error came first.
int64_t pread_fully(int fd, void* buffer, size_t size, int64_t offset);

// The same, telling an error apart from the end of the file: false (errno
// set) when a call failed, `got` the bytes read before it or before the end.
bool pread_to_end(int fd, void* buffer, size_t size, int64_t offset, size_t& got);

// Writes all of `size` bytes, retrying interrupted calls; false with errno set.
bool write_fully(int fd, const void* buffer, size_t size);
bool pwrite_fully(int fd, const void* buffer, size_t size, int64_t offset);

}  // namespace walscope
