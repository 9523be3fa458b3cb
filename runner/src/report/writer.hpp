// The report writer interface: one writer per format, driven by the runner's
// main thread. Operations are declared in the order the runner calls them.
// Every write goes to an OutputStream that keeps its first error; the runner
// flushes after each operation and stops at the first failed write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.hpp"
#include "config/run_config.hpp"
#include "model/result.hpp"
#include "support/io.hpp"
#include "talvo_runner/check.hpp"

namespace talvo_runner {

// The selected checks of a listing, by kind.
struct ListingCounts {
    std::size_t tests = 0;
    std::size_t benchmarks = 0;
    std::size_t ignored = 0;
};

// One round of a repeated run.
struct Round {
    std::size_t number = 1;  // counting from 1
    std::size_t most = 1;    // the rounds asked for; until-fail may stop before
    bool until_fail = false;
    std::optional<std::uint64_t> shuffle_seed;  // of this round's order
};

class ReportWriter {
public:
    virtual ~ReportWriter() = default;

    //! Once, before the first check starts.
    virtual void run_start(std::size_t count, std::optional<std::uint64_t> shuffle_seed) = 0;
    //! Repeated runs only: before each round's first check. A format that
    //! can say which round a result belongs to says it from here on.
    virtual void round_start(const Round& round) { (void)round; }
    //! When a check is taken up: with one thread just before it runs, else when it starts.
    virtual void check_start(const CheckDescriptor& check) = 0;
    //! Several threads only: a check still running 60 seconds after its start.
    virtual void long_running(const CheckDescriptor& check) = 0;
    //! Once per check, in completion order, before the totals count it.
    virtual void result(const CheckDescriptor& check, const CheckOutcome& outcome) = 0;
    //! Once, after the last result.
    virtual void run_end(const RunTotals& totals) = 0;
    //! Listing only: before the first listed check.
    virtual void listing_start() = 0;
    //! Listing only: once per selected check; `kind` is "test" or "benchmark".
    virtual void listed_check(const CheckDescriptor& check, std::string_view kind) = 0;
    //! Listing only: once, after the last listed check.
    virtual void listing_end(const ListingCounts& counts) = 0;
};

// The writer of a run in `format`; it reads `config`, which outlives it.
std::unique_ptr<ReportWriter> make_writer(Format format, OutputStream& out,
                                          const RunConfig& config);
// Which result lists' captured output the writer of `format` shows at run
// end; the totals drop the rest (JUnit keeps what it shows itself).
KeptOutput kept_output(Format format, const RunConfig& config);

// The writer of a listing in `format`; a listing has no colour.
std::unique_ptr<ReportWriter> make_listing_writer(Format format, OutputStream& out);

}  // namespace talvo_runner
