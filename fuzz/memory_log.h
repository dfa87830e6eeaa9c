// The log and the database file as bytes in memory, served through the
// tool's system-call seam, so a fuzz input costs no file system work at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The paths that open the memory log and the memory database file; every
// other path is refused, except those allow_real_files_under lets through
// (where rebuild= and save= write). Only the log can be truncated.
extern const char* const kMemoryLogPath;
extern const char* const kMemoryDbPath;

// Installs the seam and makes these bytes the two files for the next run.
void use_memory_files(const uint8_t* log, size_t log_size, const uint8_t* db, size_t db_size);

// Paths beginning with `prefix` are opened as real files.
void allow_real_files_under(const std::string& prefix);
