// What a writing action ends with.
#pragma once

namespace walscope {

enum class ActionResult {
  ok,
  failed,   // reported; the run goes on and ends with status 1
  fatal,    // reported; the run ends now with status 1
  damaged,  // done, but damage left something unread (reported): status 2 unless 1
};

}  // namespace walscope
