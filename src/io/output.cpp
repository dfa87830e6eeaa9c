#include "io/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "io/syscalls.h"

namespace walscope {
namespace {

// Large enough that a dump of a big log costs few write calls, small enough
// that memory use does not grow with the size of the log.
constexpr size_t kBufferSize = 64 * 1024;
char buffer[kBufferSize];
size_t used = 0;
int first_error = 0;
std::string* capture_out = nullptr;
std::string* capture_err = nullptr;
bool discard_all = false;

void drain(const char* data, size_t size) {
  // Nothing more is sent after a failure.
  if (first_error != 0 || discard_all) return;
  if (capture_out) {
    capture_out->append(data, size);
  } else if (!write_fully(STDOUT_FILENO, data, size)) {
    first_error = errno != 0 ? errno : EIO;
  }
}

}  // namespace

void out_flush() {
  if (used > 0) drain(buffer, used);
  used = 0;
}

char* out_reserve(size_t size) {
  if (size > kBufferSize - used) out_flush();
  if (size > kBufferSize) return nullptr;
  return buffer + used;
}

void out_commit(size_t count) {
  used += count;
}

void out_bytes(const char* data, size_t size) {
  if (size == 0) return;  // an empty view may carry no pointer at all
  if (size > kBufferSize - used) {
    out_flush();
    if (size > kBufferSize) {
      drain(data, size);
      return;
    }
  }
  memcpy(buffer + used, data, size);
  used += size;
}

namespace {

// Formats into `small` when it fits, else into `large`.
std::string_view format_text(char* small, size_t room, std::string& large, const char* format,
                             va_list args) {
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, room, format, args);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= room) {
    large.assign(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(large.data(), large.size(), format, again);
    large.resize(static_cast<size_t>(n));
    small = large.data();
  }
  va_end(again);
  return std::string_view(small, static_cast<size_t>(n));
}

// Formats and hands the text to `sink`, standard output's or standard error's.
void format_to(void (*sink)(std::string_view), const char* format, va_list args) {
  char line[512];
  std::string longer;
  sink(format_text(line, sizeof line, longer, format, args));
}

}  // namespace

void out_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_to(out_text, format, args);
  va_end(args);
}

bool out_failed() {
  return first_error != 0;
}
int out_error() {
  return first_error;
}

bool out_reader_gone() {
  if (first_error != 0) return true;
  if (capture_out || discard_all) return false;
  // The writing end of a pipe whose reader has closed polls as an error.
  pollfd p{STDOUT_FILENO, 0, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) first_error = EPIPE;
  return first_error != 0;
}

void err_text(std::string_view text) {
  out_flush();
  if (discard_all) return;
  if (capture_err) {
    capture_err->append(text);
  } else {
    write_fully(STDERR_FILENO, text.data(), text.size());
  }
}

void err_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_to(err_text, format, args);
  va_end(args);
}

void set_output_capture(std::string* out, std::string* err) {
  out_flush();
  capture_out = out;
  capture_err = err;
}

void set_output_discard(bool discard) {
  out_flush();
  discard_all = discard;
}

void reset_output() {
  used = 0;
  first_error = 0;
}

}  // namespace walscope
