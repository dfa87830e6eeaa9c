// New files made from the log: the database a reader would see, and the
// page image of every frame. Neither the log nor the database file is written.
#pragma once

namespace walscope {

enum class ActionResult {
  ok,
  failed,  // reported; the run goes on and ends with status 1
  fatal,   // reported; the run ends now with status 1
};

// Writes OUT: the --db file (or zeros) with each current frame's image
// written over its page, cut or filled to the size of the last applied commit.
ActionResult rebuild_database(const char* program, const char* out);

// Writes each frame's page image into DIR, with a manifest.
ActionResult save_frames(const char* program, const char* dir);

}  // namespace walscope
