// A cell's record and overflow chain: the header's size and serial types
// fit the payload, the values fill it exactly, and the chain is as long as
// the payload needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "decode/record/values.h"

namespace walscope {

// Empty when the record is sound; else what is wrong with it.
std::string record_problem(std::string_view payload);

// Empty when the chain that gathered `payload` (complete or not, for a
// payload of `wanted` bytes) has the length it needs; else what is wrong.
// A chain that stops at a page the snapshot lacks, past the size or at a
// page it already took is not judged here.
std::string overflow_problem(const Payload& payload, int64_t wanted, uint32_t db_pages);

}  // namespace walscope
