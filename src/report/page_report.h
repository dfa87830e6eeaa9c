#pragma once

namespace walscope {

struct Inputs;

// Header, cells and, by option letters, record summaries ("c") and the page
// map ("m") of frame k's page image. False when the run must end. Pages a
// record refers to come from the run's frame index.
bool decode_btree_page(Inputs& inputs, int k, const char* letters);

}  // namespace walscope
