// The examples of the README and doc/examples.md are what the program prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support.h"

namespace {

struct Example {
  std::vector<std::string> args;
  std::vector<std::string> head;  // lines before a "..." line, or all of them
  std::vector<std::string> tail;  // lines after it
  bool cut = false;
  std::string pipeline;  // the whole command, when walscope's output goes through jq
};

// The command as a shell runs it, with the built walscope first on PATH.
test::RunResult run_pipeline(const Example& e) {
  std::string bin = WALSCOPE_BIN;
  std::string command = "cd '" + std::string(WALSCOPE_SOURCE_DIR) + "' && PATH='" +
                        bin.substr(0, bin.rfind('/')) + "':$PATH " + e.pipeline;
  test::RunResult r;
  FILE* shell = popen(command.c_str(), "r");
  char chunk[4096];
  for (size_t n; shell && (n = fread(chunk, 1, sizeof chunk, shell)) > 0;) r.out.append(chunk, n);
  r.status = shell ? pclose(shell) : -1;
  return r;
}

// The examples of one document of the source tree, `name` relative to its root.
void add_examples(const std::string& name, std::vector<Example>& examples) {
  std::ifstream in(std::string(WALSCOPE_SOURCE_DIR) + "/" + name);
  bool in_block = false;
  Example* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      current = nullptr;
      continue;
    }
    if (!in_block) continue;
    if (!current) {
      if (line.rfind("$ walscope ", 0) != 0) continue;
      examples.emplace_back();
      current = &examples.back();
      if (line.find(" | jq ") != std::string::npos) current->pipeline = line.substr(2);
      std::istringstream words(line.substr(2));
      for (std::string w; words >> w;) current->args.push_back(w);
    } else if (line == "...") {
      current->cut = true;
    } else {
      (current->cut ? current->tail : current->head).push_back(line);
    }
  }
}

std::vector<Example> readme_examples() {
  std::vector<Example> examples;
  add_examples("README.md", examples);
  add_examples("doc/examples.md", examples);
  return examples;
}

TEST(Readme, ExamplesMatchTheProgramOutput) {
  std::vector<Example> examples = readme_examples();
  // Files the examples write go to a scratch directory; the inputs are the
  // source tree's.
  test::TempDir scratch;
  ASSERT_EQ(chdir(scratch.path("").c_str()), 0);
  ASSERT_GE(examples.size(), 20u);
  for (Example& e : examples) {
    SCOPED_TRACE(e.args.size() > 2 ? e.args[2] : "(default report)");
    ASSERT_GE(e.args.size(), 2u);
    for (std::string& a : e.args) {
      size_t at = a.find("examples/");
      if (at != std::string::npos) a.insert(at, std::string(WALSCOPE_SOURCE_DIR) + "/");
    }
    if (!e.pipeline.empty()) {
      ASSERT_EQ(test::jq_missing(), "");
    }
    test::RunResult r = e.pipeline.empty() ? test::run_in_process(e.args) : run_pipeline(e);
    // A check that finds something ends the run with status 2.
    bool findings = std::find(e.head.begin(), e.head.end(), "check: clean") == e.head.end() &&
                    std::find(e.args.begin(), e.args.end(), "check") != e.args.end();
    EXPECT_EQ(r.status, findings ? 2 : 0);
    std::vector<std::string> lines = test::lines_of(r.out);
    // CSV lines end in CR LF; the README shows them without the CR.
    for (std::string& line : lines) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (!e.cut) {
      EXPECT_EQ(lines, e.head);
      continue;
    }
    ASSERT_GE(lines.size(), e.head.size() + e.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + e.head.size()), e.head);
    EXPECT_EQ(std::vector<std::string>(lines.end() - e.tail.size(), lines.end()), e.tail);
  }
}

}  // namespace
