/*
 * Turns the result of match_database into messages and a three-way verdict for the caller. An
 * unusable file stops the check with one message, while mismatches are reported one by one and
 * still leave the verdict usable.
 */
#include "report/database_match_report.h"

#include "decode/state/database_match.h"
#include "io/json.h"
#include "io/output.h"

namespace walscope {
namespace {

struct MismatchLine {
  std::string_view detail;
};
using JMismatch = JsonOf<MismatchLine>;
constexpr JMismatch::Field kMismatchJsonFields[] = {
    JMismatch::string("kind", [](auto&) -> std::string_view { return "db_mismatch"; }),
    JMismatch::string<&MismatchLine::detail>("detail"),
};
constexpr JsonObject<MismatchLine> kMismatchJson{"finding", kMismatchJsonFields};

}  // namespace

DatabaseCheck check_database_file(const char* program, const char* path, Inputs& inputs) {
  DatabaseMatch match;
  if (!match_database(inputs, match)) return DatabaseCheck::failed;
  // Tested before the mismatches, so an unusable file gives this one message and no findings, as
  // plain text even under --json.
  if (!match.unusable.empty()) {
    err_format("%s: the database file %s is not a database file: %s\n", program, path,
               match.unusable.c_str());
    return DatabaseCheck::unusable;
  }
  // These are warnings: however many there are, the verdict below stays usable.
  for (const std::string& detail : match.mismatches) {
    if (inputs.options.json) {
      json_line<kMismatchJson>(MismatchLine{detail});
    } else {
      err_format("%s: the database file %s may belong to another database: %s\n", program, path,
                 detail.c_str());
    }
  }
  return DatabaseCheck::usable;
}

}  // namespace walscope
