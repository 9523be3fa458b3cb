/*
 * Passes run and listing events on to the added reports. Each public method wraps one ReportWriter
 * call in a lambda, and to_each runs it over reports_. The writers return nothing, so an error
 * shows only when the stream is flushed after the call.
 */
#include "report/reporter.hpp"

#include <utility>

namespace talvo_runner {

// Takes ownership of the writer but keeps only the stream's address, so the stream must outlive
// its use here.
void Reporter::add(std::unique_ptr<ReportWriter> writer, OutputStream& out) {
    reports_.push_back({std::move(writer), &out});
}

// The lambdas capture by reference, which holds because each is called before to_each returns.
template <class Event>
int Reporter::to_each(Event&& event) {
    for (Report& report : reports_) {
        event(*report.writer);
        // Reports later in the list don't get this event once one has failed.
        if (!report.out->flush()) return report.out->error();
    }
    return 0;
}

int Reporter::run_start(std::size_t count, std::optional<std::uint64_t> shuffle_seed) {
    return to_each([&](ReportWriter& writer) { writer.run_start(count, shuffle_seed); });
}

int Reporter::round_start(const Round& round) {
    return to_each([&](ReportWriter& writer) { writer.round_start(round); });
}

int Reporter::check_start(const CheckDescriptor& check) {
    return to_each([&](ReportWriter& writer) { writer.check_start(check); });
}

int Reporter::long_running(const CheckDescriptor& check) {
    return to_each([&](ReportWriter& writer) { writer.long_running(check); });
}

int Reporter::result(const CheckDescriptor& check, const CheckOutcome& outcome) {
    return to_each([&](ReportWriter& writer) { writer.result(check, outcome); });
}

int Reporter::run_end(const RunTotals& totals) {
    return to_each([&](ReportWriter& writer) { writer.run_end(totals); });
}

int Reporter::listing_start() {
    return to_each([&](ReportWriter& writer) { writer.listing_start(); });
}

int Reporter::listed_check(const CheckDescriptor& check, std::string_view kind) {
    return to_each([&](ReportWriter& writer) { writer.listed_check(check, kind); });
}

int Reporter::listing_end(const ListingCounts& counts) {
    return to_each([&](ReportWriter& writer) { writer.listing_end(counts); });
}

}  // namespace talvo_runner
