// The schema text as any bytes: the tokenizer, both parsers and the row
// builders they feed must never read outside their input nor crash.
#include <cstddef>
#include <cstdint>

#include "decode/schema/table_row.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  walscope::fuzz_sql_schema(data, size);
  return 0;
}
