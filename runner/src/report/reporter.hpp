// The run's reports as one: the chosen format on standard output and, with
// --logfile, the log file. Each event goes to every report in turn and is
// flushed at once; a failed write stops the event there and its errno is
// returned, for the entry to report.
#pragma once

#include <memory>
#include <vector>

#include "report/writer.hpp"

namespace talvo_runner {

class Reporter {
public:
    // Adds a report that `writer` writes to `out`; reports get events in the order added.
    void add(std::unique_ptr<ReportWriter> writer, OutputStream& out);

    // Each returns 0, or the errno of the first failed write.
    [[nodiscard]] int run_start(std::size_t count, std::optional<std::uint64_t> shuffle_seed);
    [[nodiscard]] int round_start(const Round& round);
    [[nodiscard]] int check_start(const CheckDescriptor& check);
    [[nodiscard]] int long_running(const CheckDescriptor& check);
    [[nodiscard]] int result(const CheckDescriptor& check, const CheckOutcome& outcome);
    [[nodiscard]] int run_end(const RunTotals& totals);
    [[nodiscard]] int listing_start();
    [[nodiscard]] int listed_check(const CheckDescriptor& check, std::string_view kind);
    [[nodiscard]] int listing_end(const ListingCounts& counts);

private:
    template <class Event>
    int to_each(Event&& event);

    struct Report {
        std::unique_ptr<ReportWriter> writer;
        OutputStream* out;
    };
    std::vector<Report> reports_;
};

}  // namespace talvo_runner
