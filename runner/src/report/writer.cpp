/*
 * Maps a Format to its writer, for a run or for a listing, and tells which captured output a run's
 * totals must keep for it. The choices in kept_output have to agree with what each writer prints
 * in run_end.
 */
#include "report/writer.hpp"

#include "report/json.hpp"
#include "report/junit.hpp"
#include "report/pretty.hpp"
#include "report/terse.hpp"

namespace talvo_runner {

std::unique_ptr<ReportWriter> make_writer(Format format, OutputStream& out,
                                          const RunConfig& config) {
    switch (format) {
        case Format::Pretty:
            return report::make_pretty_writer(out, config);
        case Format::Terse:
            return report::make_terse_writer(out, config);
        case Format::Json:
            return report::make_json_writer(out, config);
        case Format::Junit:
            return report::make_junit_writer(out, config);
    }
    // Reached only by a value outside the enumerators above; the switch has no default case.
    return nullptr;
}

KeptOutput kept_output(Format format, const RunConfig& config) {
    switch (format) {
        case Format::Pretty:
            // Successes are kept only if they will be shown; both kinds of failure always have a
            // section.
            return {config.show_output, true, true};
        case Format::Terse:
            // Its failures section leaves out time-limit failures.
            return {config.show_output, true, false};
        case Format::Json:  // shows output with each result as it comes
        case Format::Junit:
            break;
    }
    return {};
}

std::unique_ptr<ReportWriter> make_listing_writer(Format format, OutputStream& out) {
    // Static because the writers keep a reference to it: a local would be gone once this function
    // returned.
    static const RunConfig plain;  // a listing has no colour
    switch (format) {
        case Format::Pretty:
        case Format::Junit:  // JUnit has no listing form of its own
            return report::make_pretty_writer(out, plain);
        case Format::Terse:
            return report::make_terse_writer(out, plain);
        case Format::Json:
            return report::make_json_writer(out, plain);
    }
    return nullptr;
}

}  // namespace talvo_runner
