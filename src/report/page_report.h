#pragma once

namespace walscope {

struct Inputs;

// Header, cells and, by option letters, record summaries ("c") and the page
// map ("m") of frame k's page image. False when the run must end.
// Pages a record refers to come from the run's frame index when `inputs`
// is given.
bool decode_btree_page(int k, const char* letters, Inputs* inputs = nullptr);

}  // namespace walscope
