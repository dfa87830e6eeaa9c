// The page image of every frame, each in a new file, with a manifest and the
// inputs' hashes. Neither the log nor the database file is written.
#pragma once

#include "io/outcome.h"

namespace walscope {

struct Inputs;

// Writes each frame's page image into DIR, then inputs.sha256 (the hashes of
// the log at `log_path` and of the --db file), then the manifest. States
// come from the run's frame index.
Outcome save_frames(const char* program, const char* log_path, const char* dir, Inputs& inputs);

}  // namespace walscope
