// The --logfile format: one line per result, or per listed check.
#pragma once

#include <memory>

#include "report/writer.hpp"

namespace talvo_runner::report {

std::unique_ptr<ReportWriter> make_log_writer(OutputStream& out);

}  // namespace talvo_runner::report
