/*
 * Declares the terse report's factory; its writer class stays in terse.cpp.
 */
#pragma once

#include "report/writer.hpp"

namespace talvo_runner::report {
std::unique_ptr<ReportWriter> make_terse_writer(OutputStream& out, const RunConfig& config);
}
