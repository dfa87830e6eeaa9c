// The log as bytes in memory, served through the tool's system-call seam,
// so a fuzz input costs no file system work at all.
#pragma once

#include <cstddef>
#include <cstdint>

// The paths that open the memory log, and the same bytes as a database
// file; every other path is refused.
extern const char* const kMemoryLogPath;
extern const char* const kMemoryDbPath;

// Installs the seam once and makes `data` the log for the next run.
void use_memory_log(const uint8_t* data, size_t size);
