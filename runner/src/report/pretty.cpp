// The default report: one line per check, then sections and a summary.
#include "report/pretty.hpp"

#include "report/common.hpp"

namespace talvo_runner::report {
namespace {

// A result line has two halves, the name from write_line_start and the verdict from result(). The
// thread count decides which event writes the first half, so check_start and result must keep
// testing it in opposite ways.
class PrettyWriter final : public ReportWriter {
public:
    PrettyWriter(OutputStream& out, const RunConfig& config) : out_(out), config_(config) {}

    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        write_run_header(out_, count, seed);
    }

    void round_start(const Round& round) override { write_round_header(out_, round); }

    void check_start(const CheckDescriptor& check) override {
        // With one thread the line's first half shows while the check runs.
        if (config_.threads == 1) write_line_start(check);
    }

    void long_running(const CheckDescriptor& check) override { write_long_running(out_, check); }

    void result(const CheckDescriptor& check, const CheckOutcome& outcome) override {
        // With several threads other checks may start or finish in between, so the name waits
        // until here and the line is written whole.
        if (config_.threads > 1) write_line_start(check);
        // May be null, which means no colour; write_time_suffix tests for that itself before it
        // paints.
        const Palette* palette = config_.colours();
        switch (outcome.result) {
            case ResultClass::Ok:
                write_coloured(out_, palette, Colour::Green, "ok");
                // A check that passed on its third attempt reads "ok (flaky: passed on attempt
                // 3)".
                if (outcome.flaky()) {
                    out_ << ' ';
                    write_coloured(
                        out_, palette, Colour::Yellow,
                        "(flaky: passed on attempt " + std::to_string(outcome.attempts()) + ")");
                }
                break;
            case ResultClass::Failed:
            case ResultClass::FailedWithNote:
                write_coloured(out_, palette, Colour::Red, "FAILED");
                // A single attempt adds nothing; three failed ones give "FAILED (on all 3
                // attempts)". Time-limit failures below don't mention attempts.
                if (outcome.attempts() > 1)
                    out_ << " (on all " << outcome.attempts() << " attempts)";
                break;
            case ResultClass::Ignored:
                write_coloured(out_, palette, Colour::Yellow, "ignored");
                if (outcome.skip_reason) out_ << ", " << *outcome.skip_reason;
                break;
            case ResultClass::TimedOut:
                write_coloured(out_, palette, Colour::Red, "FAILED (time limit exceeded)");
                break;
            case ResultClass::Measured:
                write_bench_result(out_, outcome.measurement);
                break;
        }
        // Comes after the switch so that each kind of result, benchmarks included, can carry a
        // time; the line end follows it.
        if (outcome.elapsed) write_time_suffix(check, *outcome.elapsed);
        out_ << '\n';
    }

    // What is printed here depends on the output the totals kept, so a section added or dropped
    // must be matched in kept_output() in writer.cpp.
    void run_end(const RunTotals& totals) override {
        if (config_.show_output) write_section(out_, "successes", totals.successes);
        if (totals.failed != 0) {
            // Both lists are tested on their own, because a run may have failed only through time
            // limits, or without any; no heading appears over an empty list.
            if (!totals.failures.empty()) write_section(out_, "failures", totals.failures);
            if (!totals.time_failures.empty())
                write_section(out_, "failures (time limit exceeded)", totals.time_failures);
        }
        if (!totals.flaky_attempts.empty()) write_section(out_, "flaky", totals.flaky_attempts);
        write_summary(out_, totals, config_.colours());
    }

    void listing_start() override {}
    void listed_check(const CheckDescriptor& check, std::string_view kind) override {
        write_listed_check(out_, check, kind);
    }
    void listing_end(const ListingCounts& counts) override { write_listing_counts(out_, counts); }

private:
    void write_line_start(const CheckDescriptor& check) {
        out_ << "test " << check.name << " ... ";
    }

    void write_time_suffix(const CheckDescriptor& check, std::chrono::nanoseconds elapsed) {
        const std::string suffix = " <" + format_seconds(elapsed, 3) + "s>";
        const Palette* palette = config_.colours();
        // This also guards the dereference of config_.time below: without thresholds, or without
        // colours, the time is written plain.
        if (palette == nullptr || !config_.time) {
            out_ << suffix;
            return;
        }
        const TimeThreshold& limits = threshold_for(*config_.time, check.check_kind);
        // The higher limit is tested first, since a time past it is normally past the warning too.
        // Both bounds are inclusive: with limits of 50 and 100 ms, 100 ms is red, 50 ms yellow and
        // 49 ms plain.
        if (elapsed >= limits.critical) {
            palette->paint(out_, Colour::Red, suffix);
        } else if (elapsed >= limits.warn) {
            palette->paint(out_, Colour::Yellow, suffix);
        } else {
            out_ << suffix;
        }
    }

    OutputStream& out_;
    // Held by reference and read at every event, so the configuration must outlive the writer.
    const RunConfig& config_;
};

}  // namespace

std::unique_ptr<ReportWriter> make_pretty_writer(OutputStream& out, const RunConfig& config) {
    return std::make_unique<PrettyWriter>(out, config);
}

}  // namespace talvo_runner::report
