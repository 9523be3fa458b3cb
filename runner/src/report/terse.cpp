// The terse report: one character per passing or ignored check, a line per
// failure or measured benchmark, a progress counter every 87 characters, then the pretty sections
// and summary.
#include "report/terse.hpp"

#include "report/common.hpp"

namespace talvo_runner::report {
namespace {

// Result characters on a full line; the progress counter ends it.
constexpr std::size_t LINE_WIDTH = 87;

class TerseWriter final : public ReportWriter {
public:
    TerseWriter(OutputStream& out, const RunConfig& config) : out_(out), config_(config) {}

    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        write_run_header(out_, count, seed);
        total_ = count;
    }

    // Each round's characters start a line and count from zero.
    void round_start(const Round& round) override {
        if (column_ != 0) write_progress();
        written_ = 0;
        write_round_header(out_, round);
    }

    void check_start(const CheckDescriptor&) override {}

    void long_running(const CheckDescriptor& check) override { write_long_running(out_, check); }

    void result(const CheckDescriptor& check, const CheckOutcome& outcome) override {
        switch (outcome.result) {
            case ResultClass::Ok:
                write_result_character(Colour::Green, ".");
                break;
            case ResultClass::Ignored:
                write_result_character(Colour::Yellow, "i");
                break;
            case ResultClass::Failed:
            case ResultClass::FailedWithNote:
            case ResultClass::TimedOut:
                // A failure gets a line of its own, after the characters so far.
                if (column_ != 0) write_progress();
                ++written_;
                out_ << check.name << " --- ";
                write_coloured(out_, config_.colours(), Colour::Red, "FAILED");
                out_ << '\n';
                break;
            case ResultClass::Measured:
                // Figures need a line of their own, as a failure does.
                if (column_ != 0) write_progress();
                ++written_;
                out_ << "test " << check.name << " ... ";
                write_bench_result(out_, outcome.measurement);
                out_ << '\n';
                break;
        }
    }

    void run_end(const RunTotals& totals) override {
        if (config_.show_output) write_section(out_, "successes", totals.successes);
        // Written even when every failure was a time-limit failure, which
        // gets no section of its own here.
        if (totals.failed != 0) write_section(out_, "failures", totals.failures);
        if (!totals.flaky_attempts.empty()) write_section(out_, "flaky", totals.flaky_attempts);
        write_summary(out_, totals, config_.colours());
    }

    void listing_start() override {}
    void listed_check(const CheckDescriptor& check, std::string_view kind) override {
        write_listed_check(out_, check, kind);
    }
    void listing_end(const ListingCounts&) override {}

private:
    void write_result_character(Colour colour, std::string_view character) {
        write_coloured(out_, config_.colours(), colour, character);
        ++written_;
        if (++column_ == LINE_WIDTH) write_progress();
    }

    // " 87/200" and a line end.
    void write_progress() {
        out_ << ' ' << written_ << '/' << total_ << '\n';
        column_ = 0;
    }

    OutputStream& out_;
    const RunConfig& config_;
    std::size_t written_ = 0;
    std::size_t column_ = 0;
    std::size_t total_ = 0;
};

}  // namespace

std::unique_ptr<ReportWriter> make_terse_writer(OutputStream& out, const RunConfig& config) {
    return std::make_unique<TerseWriter>(out, config);
}

}  // namespace talvo_runner::report
