// The words of the command line: each a name or a prefix, what it accepts,
// its handler and its usage lines, in one table that --help prints too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "decode/log/inputs.h"
#include "io/outcome.h"

namespace walscope {

struct HistoryBatch;

struct WordRun {
  const char* program;
  const char* path;  // the log as named on the command line
  Inputs& inputs;
  HistoryBatch* history = nullptr;  // the run's history= words, found together
};

struct Word {
  const char* name;                    // a whole word, or a prefix ending in '='
  bool (*accepts)(const char* value);  // for a prefix: whether the rest is this word's
  Outcome (*handle)(WordRun& run, const char* value);
  const char* section;          // a heading printed before this word, or nullptr
  const char* usage;            // its lines of --help
  bool csv = false;             // prints CSV with --csv
  bool database_alone = false;  // runs on the database file when the log is too short
};

// The word that `text` names, or nullptr; `value` gets what follows a prefix.
const Word* find_word(const char* text, const char*& value);

// Whether `text` is a history= word; `key` is then its TABLE:KEY.
bool is_history_word(const char* text, const char*& key);

// Whether the word prints CSV with --csv.
bool word_takes_csv(const char* text);
// Whether the word reads the database file alone when the log is too short.
bool word_reads_database_alone(const char* text);

// The word rows of --help, from the table.
void append_word_usage(std::string& out);

// Every word's name, prefixes with their '=', in table order.
std::vector<std::string> word_names();

}  // namespace walscope
