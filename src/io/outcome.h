// How a word, a report or an action ended; the run's status follows from it.
// Decoders below them return false only when memory ran out, which they
// have already reported: their callers turn that into `fatal`.
#pragma once

namespace walscope {

enum class Outcome {
  ok,
  findings,  // damage or a failed check was reported: status 2 unless an error came too
  failed,    // reported; the run goes on and ends with status 1
  fatal,     // reported (memory exhausted among others); the run ends now, status 1
};

}  // namespace walscope
