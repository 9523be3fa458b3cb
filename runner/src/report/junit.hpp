#pragma once

#include "report/writer.hpp"

namespace talvo_runner::report {
// The JUnit document on standard output.
std::unique_ptr<ReportWriter> make_junit_writer(OutputStream& out, const RunConfig& config);
// The JUnit document of XML_OUTPUT_FILE: the same, with each test case's
// source file and line and each failure's message, for CI annotators.
std::unique_ptr<ReportWriter> make_junit_file_writer(OutputStream& out, const RunConfig& config);
}  // namespace talvo_runner::report
