// How the checks hand their findings on: one call a finding, gathered and
// put in order by the caller.
#pragma once

#include <functional>

#include "analysis/integrity/integrity.h"

namespace walscope {

using IntegritySink = std::function<void(IntegrityFinding&&)>;

// A finding about page `page` (cell -1: the page as a whole).
IntegrityFinding page_finding(IntegrityKind kind, uint32_t page, int cell, std::string detail);

}  // namespace walscope
