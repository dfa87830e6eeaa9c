// What a writing action ends with.
#pragma once

namespace walscope {

enum class ActionResult {
  ok,
  failed,    // reported; the run goes on and ends with status 1
  findings,  // all printed, but something could not be read: status 2 unless an error came
  fatal,     // reported; the run ends now with status 1
};

}  // namespace walscope
