// A per-process scratch file that fuzz inputs are written to as logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

const std::string& scratch_log_path();
bool write_scratch_log(const uint8_t* data, size_t size);
// The file gone; a log already opened is still read through its descriptor.
void remove_scratch_log();
