/*
 * Sorts the command line into options, the log path and the remaining arguments, and builds the
 * help text. The reader goes through argv once: a bare option followed by a usable value takes
 * both arguments, anything else that begins with "--" is matched by name, and what is left fills
 * the log path first and the argument list after it. Nothing is printed here: a malformed option
 * leaves its message in the command line's error for the caller. Stored values are pointers into
 * argv, so argv must outlive the result. The strict number parser serves both the test for a bare
 * --end value and the later reading of --end.
 */
#include "cli/options.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cli/words.h"

namespace walscope {
namespace {

// A text shorter than the prefix differs at its terminating zero, so the comparison never runs
// past its end.
bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Matches the bare names only: "--end=5" fails here and goes to read_option. A name added here
// needs its own branch in read_valued_option, whose last branch treats whatever remains as
// --encoding.
bool takes_a_value(const char* argument) {
  return strcmp(argument, "--end") == 0 || strcmp(argument, "--db") == 0 ||
         strcmp(argument, "--encoding") == 0 || strcmp(argument, "--index") == 0;
}

// The encoding of a name in any case; unknown for no such name.
TextEncoding encoding_named(const char* name) {
  struct Named {
    const char* name;
    TextEncoding encoding;
  };
  constexpr Named kNames[] = {{"utf-8", TextEncoding::utf8},
                              {"utf-16le", TextEncoding::utf16le},
                              {"utf-16be", TextEncoding::utf16be}};
  for (const Named& n : kNames) {
    if (strcasecmp(name, n.name) == 0) return n.encoding;
  }
  return TextEncoding::unknown;
}

// Stores the encoding even when it is unknown; the error text is what tells the caller that the
// name was bad.
void read_encoding(CommandLine& line, const char* name) {
  line.options.encoding = encoding_named(name);
  if (line.options.encoding == TextEncoding::unknown)
    line.error = std::string("--encoding=") + name + ": expected utf-8, utf-16le or utf-16be";
}

// Whether `next` can be the value of `option` written as its own argument.
// A value that could not be the option's is left as an argument and the
// option reported as missing its value, as before: a forgotten number
// never swallows the word after it, nor a forgotten path the next option.
bool takes_as_value(const char* option, const char* next) {
  // The option was the last argument; read_option then reports the missing value.
  if (!next) return false;
  if (strcmp(option, "--encoding") == 0) return encoding_named(next) != TextEncoding::unknown;
  if (strcmp(option, "--end") == 0) {
    int64_t ignored = 0;
    // The limit leaves room for one more hexadecimal digit: at most 2^59 - 1 before a step, times
    // 16 plus 15 is 2^63 - 1, which still fits. The frame count is not known yet, so only the form
    // is tested.
    return parse_strict_number(next, INT64_MAX / 16, ignored);
  }
  // One leading dash is allowed in a path, so "--db -x" takes "-x", while "--db --json" leaves
  // --json to be read as an option.
  return *next != '\0' && !starts_with(next, "--");
}

// `--end 30` read as `--end=30`, `--index FILE` as `--index=FILE`.
void read_valued_option(CommandLine& line, const char* option, const char* value) {
  if (strcmp(option, "--end") == 0) {
    // Kept as text, because its upper bound is the frame count, known only once the log is open. A
    // repeated option replaces the earlier value.
    line.end = value;
  } else if (strcmp(option, "--db") == 0) {
    line.options.db_path = value;
  } else if (strcmp(option, "--index") == 0) {
    line.options.index_path = value;
  } else {
    read_encoding(line, value);
  }
}

// True when `argument` is one of ours; unknown options are left to the caller.
bool read_option(CommandLine& line, const char* argument) {
  // The assignment's own value, true, is returned, so the flag is set and the argument counts as
  // handled in one step.
  if (strcmp(argument, "--help") == 0) return line.help = true;
  if (strcmp(argument, "--version") == 0) return line.version = true;
  if (strcmp(argument, "--json") == 0) return line.options.json = true;
  if (strcmp(argument, "--csv") == 0) return line.options.csv = true;
  if (strcmp(argument, "--follow") == 0) return line.follow = true;
  if (starts_with(argument, "--end=")) {
    // Skips the 6 characters of "--end=". An empty value is not refused here; parse_strict_number
    // refuses it when the number is read.
    line.end = argument + 6;
    return true;
  }
  if (starts_with(argument, "--db=")) {
    line.options.db_path = argument + 5;
    if (*line.options.db_path == '\0') line.error = "--db= needs the path of the database file";
    return true;
  }
  if (starts_with(argument, "--index=")) {
    line.options.index_path = argument + 8;
    if (*line.options.index_path == '\0') line.error = "--index= needs the path of the index file";
    return true;
  }
  if (starts_with(argument, "--encoding=")) {
    read_encoding(line, argument + 11);
    return true;
  }
  // Reached with a bare name only after takes_as_value refused the next argument. For "--end
  // frames" the error is set and "frames" is then read as an argument of its own.
  if (takes_a_value(argument)) {
    line.error = std::string(argument) + " needs a value: " + argument + "=...";
    return true;
  }
  return false;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base used, so the caller's digit >= base test also rejects signs, spaces and
  // other characters.
  return 99;
}

}  // namespace

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // Only the first "--" is dropped; a later one is an ordinary argument, as is anything after it
    // that begins with "--".
    if (!options_end && strcmp(argument, "--") == 0) {
      options_end = true;
      continue;
    }
    bool option = !options_end && starts_with(argument, "--");
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // Must come before read_option, which would report the bare name as missing its value.
    if (option && takes_a_value(argument) && takes_as_value(argument, next)) {
      read_valued_option(line, argument, next);
      ++i;
      continue;
    }
    if (option && read_option(line, argument)) continue;
    // An unknown option never becomes the log path: in "--bogus a.wal" the first goes to the
    // arguments and a.wal is still the path.
    if (!option && !line.log_path) {
      line.log_path = argument;
    } else {
      line.arguments.push_back(argument);
    }
  }
  return line;
}

// On failure `value` may be untouched or hold the digits read so far, so use it only after true.
// `limit` must be at most INT64_MAX / 16, or the step before the limit test could overflow.
bool parse_strict_number(const char* text, int64_t limit, int64_t& value) {
  const char* p = text;
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    // The leading zero is not skipped, so "0" alone still has a digit and gives 0. "012" gives 1 *
    // 8 + 2 = 10, and "08" is refused because 8 is no octal digit.
    base = 8;
  }
  // Refuses empty text and a bare "0x", which have no digits.
  if (*p == '\0') return false;
  value = 0;
  for (; *p; ++p) {
    int digit = digit_value(*p);
    if (digit >= base) return false;
    value = value * base + digit;
    // Tested after each digit, so the next multiplication starts from a value within the limit,
    // however long the text is.
    if (value > limit) return false;
  }
  return true;
}

namespace {

// The text before the words and after them; the words' rows come from
// their table.
constexpr const char kUsageHead[] = R"(Usage: walscope [OPTION]... FILENAME [ARGUMENT]...
Inspect the write-ahead log of a paged b-tree database. The log is only read,
except by Ntruncate.

Arguments, carried out in order (numbers: decimal, 0x hexadecimal, 0 octal):
  (none)        the log header with its checksum verdict, then one line per
                frame with the running checksum chain's verdict
  header        the 32-byte log header, unverified
  N  N..M  N..end
                full dumps of frames N to M
  Nb[cmv]       frame N's page decoded as a b-tree page; c: a summary of each
                record, m: a map of the page's layout, v: each record's values
                in full, overflow pages followed (from the frame's own
                transaction and earlier frames of its generation, else --db)
  Ntruncate     CHANGES THE FILE: cut (or zero-extend) the log after frame N;
                a file that does not begin with a log magic is refused
)";
constexpr const char kUsageTail[] =
    R"(Pages whose earlier state is unknown (no --db, or a file that already holds
later frames) are named on standard error; their rows are not reported.

Neither the log nor the database file is ever written by these words, and
no existing file is ever replaced: an existing OUT or file name in DIR stops
the word before it writes anything.

Options, anywhere on the line ("--" ends them); a value may also be the
next argument (--db PATH, --end N) when that argument can be one:
  --end=N       the recovery words read frames 1..N only, as recovery would
                read the log had it ended after frame N (dumps unaffected)
  --db=PATH     the database file the log belongs to, opened read-only: the
                base of rebuild and of the table words, and pages the log
                lacks for v; when the log header counts, another page size
                ends the run at start-up, as does a file without a database
                header unless the log supplies page 1; signs of another
                database are a warning
  --encoding=E  text encoding for v, the table, carving and history words:
                utf-8, utf-16le or utf-16be (any case), over what page 1 says
  --index=FILE  the shared index file beside a live log (or a copy of it),
                read-only: for index; frames and commits mark frames 1..its
                backfill in-db, --end=N below the backfill names it, check
                adds its findings; no index file, or a trusted one of
                another page size, ends the run at start-up
  --follow      with frames or commits alone: then keep reading the log,
                every 100 ms at the latest (at once when inotify reports a
                change), printing each new frame once it chains, commit
                lines, restarts and truncations, until the file is removed
                or replaced or a signal (status 0)
  --json        JSON Lines on standard output, one object a line with a
                "type": log, header, chain, dump, btree_page, cell, map_row,
                truncate, frame, recovery, transaction, stats, page, check,
                rebuild, save, schema_object, page_owner, table_stats,
                file_stats, row, tree_finding, carved, change, schema_change,
                finding, row_version, index_header, index_checkpoint,
                index_vs_log, index_finding, commit, log_event; diagnostics
                stay text on standard error
  --csv         CSV (RFC 4180, a header row) of exactly one of schema, pages,
                tables, rows=NAME, carve=TABLE, changes=TABLE, and nothing
                else; no start-up lines; not with --json
  --help        this text
  --version     the version

A log or --db file that is a pipe, socket or character device is read from
a private temporary copy (in $TMPDIR, else /tmp); standard input is
/dev/stdin.

Exit status: 0 when all was printed; 1 on a fatal error (no file, a pipe
that cannot be copied, an argument out of range, a malformed option, memory
exhausted, a failed or refused truncation, a failed write); 2 when no error
occurred but a check or index found something, or rows= met damage that
kept part of a tree from being read. A follow ends with 0 on SIGINT,
SIGTERM or SIGHUP.
)";

}  // namespace

const char* usage_text() {
  // Built on the first call and kept until the program ends, so the returned pointer stays valid
  // after the function returns.
  static const std::string text = [] {
    std::string t = kUsageHead;
    append_word_usage(t);
    t += kUsageTail;
    return t;
  }();
  return text.c_str();
}

}  // namespace walscope
