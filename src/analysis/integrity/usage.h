// Who uses each page: the page walk's findings as integrity findings,
// pages no one uses, the pointer map against what the walk found, and the
// header's page count and largest root page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/integrity/finding.h"
#include "decode/schema/database_schema.h"
#include "decode/state/snapshot.h"
#include "decode/tree/btree_walk.h"

namespace walscope {

// The name of each walk owner: [kSchemaOwner] "schema", [root_owner(i)]
// entry i's name; [kNoOwner] empty.
std::vector<std::string> walk_owner_names(const DatabaseSchema& schema);

// "tree t", "an overflow chain of t", "the freelist", ...
std::string page_user_name(const std::vector<std::string>& owners, uint32_t owner, PageRole role);

// The walk's finding as its integrity kind; none for a damaged page, which
// the b-tree page checks say themselves.
void take_walk_finding(const TreeFinding& finding, const DatabaseWalk& walk,
                       const std::vector<std::string>& owners, const IntegritySink& sink);

// Unused pages (but the `refused` ones, sorted: reached and of the wrong
// kind), the pointer map, the header's page count and largest root page.
// False when memory ran out (reported).
bool check_page_usage(const Snapshot& snapshot, const DatabaseSchema& schema,
                      const DatabaseWalk& walk, const std::vector<uint32_t>& refused,
                      const IntegritySink& sink);

}  // namespace walscope
