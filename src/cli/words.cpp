/*
 * Turns the text of one argument into the table row that handles it, and keeps each row's help
 * lines beside its handler. find_word is the one lookup, scanning the rows in order; the CSV,
 * database-alone and history= questions go through it too, so they agree with what would run. A
 * handler gets the WordRun and the value find_word cut out, and mostly passes both on to a report
 * or action whose Outcome it returns unchanged. The table is constant and no state is kept between
 * calls.
 */
#include "cli/words.h"

#include <cstring>
#include <string>

#include "action/rebuild.h"
#include "action/save.h"
#include "cli/options.h"
#include "io/output.h"
#include "report/carve_report.h"
#include "report/change_report.h"
#include "report/index_report.h"
#include "report/integrity_report.h"
#include "report/recovery_report.h"
#include "report/table_report.h"

namespace walscope {
namespace {

// Takes even an empty rest, so a bare "page=" still reaches page_word, which judges the value and
// prints its own message.
bool any_value(const char*) {
  return true;
}
// Refuses an empty rest: a bare "rows=" then matches no row at all and find_word returns nullptr,
// so these handlers get at least one character.
bool some_value(const char* value) {
  return value[0] != '\0';
}

Outcome frames_word(WordRun& run, const char*) {
  return report_frames(run.inputs);
}
Outcome commits_word(WordRun& run, const char*) {
  return report_commits(run.inputs);
}
Outcome stats_word(WordRun& run, const char*) {
  return report_stats(run.inputs);
}
// Joins two reports into one Outcome. The log is checked first, and the index file is looked at
// only when one was given.
Outcome check_word(WordRun& run, const char*) {
  Outcome log = report_check(run.inputs);
  if (log == Outcome::fatal || !run.inputs.shared.present) return log;
  Outcome index = report_index_findings(run.inputs);
  if (index == Outcome::fatal) return index;
  // The log's outcome wins unless it is ok, so a finding in the log is not hidden by a clean
  // index, and an ok log still yields the index's result. A fatal index has already returned
  // above, whatever the log gave.
  return log == Outcome::ok ? index : log;
}
Outcome index_word(WordRun& run, const char*) {
  // Unlike check, which passes over an absent index file silently, this word has nothing to report
  // without one, so it fails with a message.
  if (!run.inputs.shared.present) {
    err_format("%s: index needs --index=FILE, the index file beside the log\n", run.program);
    return Outcome::failed;
  }
  return report_index(run.inputs);
}

Outcome page_word(WordRun& run, const char* value) {
  int64_t page = 0;
  // Zero needs its own test because database pages count from 1. The UINT32_MAX limit is what lets
  // the cast below keep the number whole: page=4294967295 is the last one accepted.
  if (!parse_strict_number(value, UINT32_MAX, page) || page == 0) {
    err_format("%s: page=%s: expected a database page number from 1 to %u\n", run.program, value,
               UINT32_MAX);
    return Outcome::fatal;
  }
  return report_page(run.inputs, static_cast<uint32_t>(page));
}

Outcome rebuild_word(WordRun& run, const char* value) {
  return rebuild_database(run.program, value, run.inputs);
}
Outcome save_word(WordRun& run, const char* value) {
  return save_frames(run.program, run.path, value, run.inputs);
}
Outcome schema_word(WordRun& run, const char*) {
  return report_schema(run.inputs, run.program);
}
Outcome pages_word(WordRun& run, const char*) {
  return report_pages(run.inputs, run.program);
}
Outcome tables_word(WordRun& run, const char*) {
  return report_tables(run.inputs, run.program);
}
Outcome integrity_word(WordRun& run, const char*) {
  return report_integrity(run.inputs, run.program);
}
Outcome rows_word(WordRun& run, const char* name) {
  return report_rows(run.inputs, run.program, name);
}
// A null table asks for every table; carve_table_word makes the same call with a name. The changes
// pair works the same way.
Outcome carve_word(WordRun& run, const char*) {
  return report_carve(run.inputs, run.program, nullptr);
}
Outcome carve_table_word(WordRun& run, const char* table) {
  return report_carve(run.inputs, run.program, table);
}
Outcome changes_word(WordRun& run, const char*) {
  return report_changes(run.inputs, run.program, nullptr);
}
Outcome changes_table_word(WordRun& run, const char* table) {
  return report_changes(run.inputs, run.program, table);
}
// Its address also marks the history= row for is_history_word, so no other row may use this
// handler. run.history is null unless the caller filled it in.
Outcome history_word(WordRun& run, const char* key) {
  return report_row_history(run.inputs, run.program, key, run.history);
}

// Hangs on the "changes" row and is printed just before it. Its first paragraph closes the table
// words above, so moving that row, or putting another word between, would separate the notes from
// what they describe.
const char kHistorySection[] =
    "Tree findings (a page reached twice, a loop, cells sharing bytes, ...) go to\n"
    "standard error; rows= then says how many cells it could not read and ends\n"
    "with status 2. A row whose record or overflow chain does not give all its\n"
    "values is shown as far as it reads, with a damaged-record finding (status\n"
    "2). A page the snapshot lacks is named there and ends the run with status\n"
    "1.\n"
    "\n"
    "History words, from the database file and each applied transaction in turn:\n";

// Hangs on the "schema" row, the first of the table words, and so must move with whichever word
// comes first in that group.
const char kTableSection[] =
    "\n"
    "Table words, read from the database as of the last valid commit (with --end=N,\n"
    "the last commit up to frame N): the --db file with the applied frames over it:\n";

// In the order --help shows them.
const Word kWords[] = {
    {"frames", nullptr, frames_word, nullptr,
     "  frames        each frame's salt-1, recovery state and reason, then a\n"
     "                summary of what recovery applies\n"},
    {"commits", nullptr, commits_word, nullptr,
     "  commits       each transaction: first and last frame, database size,\n"
     "                distinct pages, state\n"},
    {"stats", nullptr, stats_word, nullptr,
     "  stats         frames and transactions by state, most rewritten pages,\n"
     "                bytes recovery does not use, database size after recovery\n"},
    {"page=", any_value, page_word, nullptr,
     "  page=P        every frame carrying database page P, and which frame a\n"
     "                reader takes it from (none past the end of the database)\n"},
    {"check", nullptr, check_word, nullptr,
     "  check         one line: clean, or what recovery would find; status 2 if\n"
     "                anything is found\n"},
    {"index", nullptr, index_word, nullptr,
     "  index         with --index=FILE: both header copies of the index file,\n"
     "                the checkpoint information (backfill, read marks, locks),\n"
     "                then the index against the log: generation, last valid\n"
     "                frame, page numbers, hash slots; status 2 on findings\n"},
    {"rebuild=", some_value, rebuild_word, nullptr,
     "  rebuild=OUT   write OUT, a new file: the database as a reader sees it after\n"
     "                recovery (with --end=N, as of the last commit up to frame N):\n"
     "                the --db file with each current frame's page written over it,\n"
     "                cut or zero-filled to the committed size\n"},
    {"save=", some_value, save_word, nullptr,
     "  save=DIR      write each frame's page image to its own file in DIR (made\n"
     "                if missing), with manifest.tsv (manifest.jsonl under --json)\n"},
    {"schema", nullptr, schema_word, kTableSection,
     "  schema        each object of the schema: kind, name, table, root page, key,\n"
     "                column names\n",
     true, true},
    {"pages", nullptr, pages_word, nullptr,
     "  pages         each page's role (table-leaf, index-interior, overflow,\n"
     "                freelist-trunk, pointer-map, unreachable, missing, ...), owner\n"
     "                and the frame it comes from\n",
     true, true},
    {"tables", nullptr, tables_word, nullptr,
     "  tables        pages, entries, payload and unused bytes of each table and\n"
     "                index, then the file's pages by use\n",
     true, true},
    {"rows=", some_value, rows_word, nullptr,
     "  rows=NAME     the rows of table NAME in b-tree order (an index: its entries)\n", true,
     true},
    {"integrity", nullptr, integrity_word, nullptr,
     "  integrity     the snapshot checked as the engine's integrity check would:\n"
     "                every page used once, b-tree pages, key order, records,\n"
     "                overflow chains, freelist, pointer map, header, indexes\n"
     "                against rows, NOT NULL, STRICT; one line per finding, then\n"
     "                the verdict; status 2 on a problem, 1 with pages missing\n",
     false, true},
    {"carve", nullptr, carve_word, nullptr,
     "  carve         rows no longer live whose bytes survive, from every frame (1..N\n"
     "                with --end=N, whatever its state) and every --db page: older\n"
     "                images' cells, freeblocks, the gap, freelist pages, overflow\n"
     "                tails; each record once with its places, its best area\n"
     "                (older-version, freeblock, gap, freelist, overflow-tail) and\n"
     "                complete false when cut; live rows of the snapshot left out;\n"
     "                a page read by its owner at that copy's time; under a tree\n"
     "                page that cannot be read, live unknown (status 2)\n",
     false, true},
    {"carve=", some_value, carve_table_word, nullptr,
     "  carve=TABLE   the same for one table of the snapshot (--csv allowed)\n", true, true},
    {"changes", nullptr, changes_word, kHistorySection,
     "  changes       every row each applied transaction inserted, updated or\n"
     "                deleted (the snapshot after its commit against the one before),\n"
     "                table by table, and the schema objects it created, dropped or\n"
     "                altered (a table's columns added, dropped, renamed: matched by\n"
     "                name, no row change); then what the uncommitted tail would have\n"
     "                changed. Pages damage leaves unreadable are findings (status 2)\n"
     "                and values it cut short are said on standard error (status 2)\n"},
    {"changes=", some_value, changes_table_word, nullptr,
     "  changes=TABLE the same for one table\n", true},
    {"history=", some_value, history_word, nullptr,
     "  history=TABLE:KEY\n"
     "                every version of one row: the database file's, each applied\n"
     "                change, then versions in frames no commit shows (uncommitted,\n"
     "                stale, invalid, superseded); KEY a rowid, or for a WITHOUT\n"
     "                ROWID table its key as a JSON array: history=kv:[\"alice\"];\n"
     "                committed versions whose values damage cut short, status 2\n"},
};

// The trailing '=' alone decides how find_word compares a row: "pages" must match whole, "page="
// only at the start. The length test keeps an empty name from being read at index -1.
bool is_prefix(const char* name) {
  size_t n = strlen(name);
  return n > 0 && name[n - 1] == '=';
}

}  // namespace

// `text` must not be null. For "carve=t1" the row "carve" fails the whole comparison, then
// "carve=" matches its six characters and `value` points at "t1". `value` points into `text`, so
// it lives no longer than that string, and it is left untouched when nothing matches.
const Word* find_word(const char* text, const char*& value) {
  for (const Word& word : kWords) {
    size_t n = strlen(word.name);
    if (!is_prefix(word.name)) {
      if (strcmp(text, word.name) == 0) {
        // A whole word has no rest, so its value is the word itself rather than null or empty.
        value = text;
        return &word;
      }
      // A whole word must not fall through to the prefix test: its `accepts` is nullptr and would
      // be called.
      continue;
    }
    // The comparison runs first, which proves `text` has at least n characters, so text + n is at
    // worst its terminating zero. A refused value does not end the search; later rows are still
    // tried.
    if (strncmp(text, word.name, n) == 0 && word.accepts(text + n)) {
      value = text + n;
      return &word;
    }
  }
  return nullptr;
}

// The answer belongs to the row, not the word's stem: "carve" gives false while "carve=t1" gives
// true. Text that names no word gives false.
bool word_takes_csv(const char* text) {
  const char* value = nullptr;
  const Word* word = find_word(text, value);
  return word && word->csv;
}

// True for the words whose row sets the last flag, such as "schema" or "rows=t1"; false for
// "changes", and for text that names no word.
bool word_reads_database_alone(const char* text) {
  const char* value = nullptr;
  const Word* word = find_word(text, value);
  return word && word->database_alone;
}

// Adds to what `out` already holds. Headings and usage lines carry their own line breaks, so
// nothing is put between them.
void append_word_usage(std::string& out) {
  for (const Word& word : kWords) {
    if (word.section) out += word.section;
    out += word.usage;
  }
}

// A word with both forms is listed twice, as "carve" and "carve=".
std::vector<std::string> word_names() {
  std::vector<std::string> names;
  for (const Word& word : kWords) names.emplace_back(word.name);
  return names;
}

// Compares the handler rather than the name. `key` is also overwritten when `text` is some other
// word, so it means something only when this returns true; a bare "history=" gives false.
bool is_history_word(const char* text, const char*& key) {
  const Word* word = find_word(text, key);
  return word && word->handle == history_word;
}

}  // namespace walscope
