// The table words: schema, pages, tables and rows=NAME, read from the
// snapshot at the commit --end leaves (else the last valid commit), as
// text, JSON Lines or CSV.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/log/inputs.h"
#include "decode/record/row_value.h"
#include "io/json.h"
#include "io/outcome.h"

namespace walscope {

// What the table words print: --csv, else --json, else text.
enum class ReportFormat : uint8_t { text, json, csv };
ReportFormat report_format(const RunOptions& options);

// The table words. failed: a missing page, an unknown name (the run goes
// on, status 1); fatal: memory ran out.
Outcome report_schema(Inputs& inputs, const char* program);
Outcome report_pages(Inputs& inputs, const char* program);
Outcome report_tables(Inputs& inputs, const char* program);
Outcome report_rows(Inputs& inputs, const char* program, const char* name);

}  // namespace walscope
