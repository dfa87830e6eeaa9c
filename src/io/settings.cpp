/*
 * Defines the process-wide options and the defaults they start with.
 */
#include "io/settings.h"

namespace walscope {

bool json_output = false;
bool csv_output = false;
int end_frame = -1;
const char* db_path = nullptr;
int text_encoding_option = 0;
const char* program_name = "walscope";

}  // namespace walscope
