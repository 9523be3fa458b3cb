// The log file: "ok NAME", "failed: NOTE NAME", "ignored: SKIP REASON NAME", "bench NAME: 1,234
// ns/iter (+/- 56)" and, in a listing, "test NAME". No header, sections or summary.
#include "report/log.hpp"

#include "report/common.hpp"

namespace talvo_runner::report {
namespace {

// The switch names each class so that none falls through unnoticed. result() handles Measured
// before it calls this, so "bench" is not reached from there.
std::string_view result_word(const CheckOutcome& outcome) {
    switch (outcome.result) {
        case ResultClass::Ok:
            return "ok";
        case ResultClass::Failed:
        case ResultClass::FailedWithNote:
            return "failed";
        case ResultClass::Ignored:
            return "ignored";
        case ResultClass::TimedOut:
            return "failed (time limit exceeded)";
        case ResultClass::Measured:
            break;
    }
    return "bench";
}

// Keeps no state between calls, so each line depends only on its own check. round_start isn't
// overridden: the rounds of a repeated run follow one another with nothing between them.
class LogWriter final : public ReportWriter {
public:
    explicit LogWriter(OutputStream& out) : out_(out) {}

    void run_start(std::size_t, std::optional<std::uint64_t>) override {}
    void check_start(const CheckDescriptor&) override {}
    void long_running(const CheckDescriptor&) override {}

    void result(const CheckDescriptor& check, const CheckOutcome& outcome) override {
        // Returns early, so a benchmark's line carries no time suffix even when elapsed is set.
        if (outcome.result == ResultClass::Measured) {
            out_ << "bench " << check.name << ": " << format_measurement(outcome.measurement)
                 << '\n';
            return;
        }
        out_ << result_word(outcome);
        // The parts have a fixed order: word, note, skip reason, name, time. A check `a::b` that
        // failed with the note "boom" gives "failed: boom a::b", then its time if there is one.
        if (outcome.result == ResultClass::FailedWithNote) out_ << ": " << outcome.note;
        if (outcome.skip_reason) out_ << ": " << *outcome.skip_reason;
        out_ << ' ' << check.name;
        if (outcome.elapsed) out_ << " <" << format_seconds(*outcome.elapsed, 3) << "s>";
        out_ << '\n';
    }

    void run_end(const RunTotals&) override {}
    void listing_start() override {}
    void listed_check(const CheckDescriptor& check, std::string_view kind) override {
        out_ << kind << ' ' << check.name << '\n';
    }
    void listing_end(const ListingCounts&) override {}

private:
    // Borrowed, so the stream must outlive the writer.
    OutputStream& out_;
};

}  // namespace

std::unique_ptr<ReportWriter> make_log_writer(OutputStream& out) {
    return std::make_unique<LogWriter>(out);
}

}  // namespace talvo_runner::report
