// What a writing action ends with.
#pragma once

namespace walscope {

enum class ActionResult {
  ok,
  damaged,  // reported; damage kept something from being read: status 2 unless an error came too
  failed,   // reported; the run goes on and ends with status 1
  fatal,    // reported; the run ends now with status 1
};

}  // namespace walscope
