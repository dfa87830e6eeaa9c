// The one buffered writer for standard output, and the diagnostic stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace walscope {

void out_bytes(const char* data, size_t size);
inline void out_text(std::string_view text) {
  out_bytes(text.data(), text.size());
}
void out_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Room for `size` bytes written in place; out_commit says how many were used.
char* out_reserve(size_t size);
void out_commit(size_t used);

void out_flush();
// True once a write to standard output has failed; reports stop early then.
bool out_failed();
// The errno of the first failed write, 0 if none.
int out_error();
// True once standard output has failed, or is a pipe whose reader has gone
// (then recorded as EPIPE): a follow that prints nothing for a while still
// ends as soon as its reader does.
bool out_reader_gone();

// Flushes standard output first so a terminal shows events in order.
void err_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes exactly these bytes to standard error, unformatted.
void err_text(std::string_view text);

// Tests and fuzzers collect the output in memory instead of writing fd 1 and 2.
void set_output_capture(std::string* out, std::string* err);
// Fuzzers drop all output, standard error included.
void set_output_discard(bool discard);
// Forgets a previous failure, for a fresh in-process run.
void reset_output();

}  // namespace walscope
