#pragma once

namespace walscope {

// Header, cells and, by option letters, record summaries ("c") and the page
// map ("m") of frame k's page image. False when the run must end.
bool decode_btree_page(int k, const char* letters);

}  // namespace walscope
