#pragma once

#include "writer.hpp"

namespace talvo_runner::report {
std::unique_ptr<ReportWriter> make_junit_writer(OutputStream& out, const WriterSettings& settings);
}
