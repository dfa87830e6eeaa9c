#pragma once

namespace walscope {

// The whole program: start-up, the default report or each page argument.
// Returns the exit status; never exits, so tests and fuzzers can call it.
int run_walscope(int argc, char** argv);

}  // namespace walscope
