// Process-wide settings fixed at start-up, and the log's geometry.
#pragma once

#include <cstdint>

namespace walscope {

extern int log_fd;
extern int page_size;     // 1 to 0xFFFFFF
extern int frame_count;   // whole frames in the file at start-up
extern int64_t log_size;  // bytes in the file at start-up

// Options from the command line, fixed before the log is opened.
extern bool json_output;     // --json
extern bool csv_output;      // --csv: standard output holds only CSV
extern int end_frame;        // --end=N: the recovery words look at frames 1..N; -1: all
extern const char* db_path;  // --db=PATH, or nullptr
extern int db_fd;            // the database file, opened read-only, or -1
extern int64_t db_size;      // its size when opened

// Byte offset of frame k's header (frames count from 1).
int64_t frame_offset(int64_t k);

// From header bytes 8 to 11: byte 8 is ignored, and 0 means 1024.
int page_size_from_header(const uint8_t bytes[4]);

// Whole frames in a file of `file_size` bytes, capped at the largest int.
int frame_count_for_size(int64_t file_size, int frame_page_size);

// The last frame the recovery words look at: --end, or the frame count.
int last_frame_looked_at();

}  // namespace walscope
