/*
 * Turns the format flags into one choice, testing CSV first.
 */
#include "report/table_report.h"

namespace walscope {

ReportFormat report_format(const RunOptions& options) {
  if (options.csv) return ReportFormat::csv;
  return options.json ? ReportFormat::json : ReportFormat::text;
}

}  // namespace walscope
