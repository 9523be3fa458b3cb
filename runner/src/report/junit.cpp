// The JUnit report: an XML document on one line. The declaration goes out at
// run start; the results are kept, with copies of their output, and the rest
// of the document is written at run end. A result keeps its output only
// when the document will show it.
//
// The file form (XML_OUTPUT_FILE) is the same document with what CI
// annotators read besides: `file` and `line` on each test case and a
// `message` on each failure.
#include "report/junit.hpp"

#include <algorithm>
#include <vector>

#include "report/common.hpp"
#include "report/escape.hpp"

namespace talvo_runner::report {
namespace {

struct CollectedResult {
    CheckDescriptor check;
    ResultClass result;
    std::string note;
    std::chrono::nanoseconds elapsed;   // zero when not measured
    talvo_base::CapturedOutput output;  // empty unless the test case shows it
    std::string message;                // the file form's failure message
    std::optional<std::string> skip_reason;
    std::size_t round;                           // 0: the run is not repeated
    std::vector<FailedAttempt> failed_attempts;  // before the one reported, oldest first
};

struct CaseName {
    std::string_view class_name;
    std::string_view name;
};

std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// The class name and name a check's test case carries, by its kind.
CaseName split_name(const CheckDescriptor& check) {
    const std::string_view name = check.name;
    switch (check.check_kind) {
        case CheckKind::Unit: {
            // Without "::" the whole name is the test name and the class name is empty.
            const std::size_t cut = name.rfind("::");
            if (cut == std::string_view::npos) return {{}, name};
            return {name.substr(0, cut), name.substr(cut + 2)};
        }
        case CheckKind::Integration:
            return {"integration", name};
        case CheckKind::DocExample: {
            // "path - item": cut at the first " - "; without one, no class name.
            const std::size_t cut = name.find(" - ");
            if (cut == std::string_view::npos) return {{}, trim(name)};
            return {trim(name.substr(0, cut)), trim(name.substr(cut + 3))};
        }
        case CheckKind::Unknown:
            break;
    }
    return {"unknown", name};
}

// A failure's message as an annotation shows it: its first line.
std::string_view first_line(std::string_view message) {
    return message.substr(0, message.find('\n'));
}

// Which of the two documents a writer writes.
enum class JunitForm { Stdout, File };

class JunitWriter final : public ReportWriter {
public:
    JunitWriter(OutputStream& out, const RunConfig& config, JunitForm form)
        : out_(out), config_(config), form_(form) {}

    void run_start(std::size_t, std::optional<std::uint64_t>) override {
        out_ << R"(<?xml version="1.0" encoding="UTF-8"?>)";
    }

    void round_start(const Round& round) override { round_ = round.number; }
    void check_start(const CheckDescriptor&) override {}
    void long_running(const CheckDescriptor&) override {}

    void result(const CheckDescriptor& check, const CheckOutcome& outcome) override {
        // A measured benchmark's time is its median iteration. The engines'
        // file always carries how long a check ran; standard output only
        // with time reporting.
        const std::chrono::nanoseconds elapsed =
            outcome.result == ResultClass::Measured
                ? std::chrono::nanoseconds(
                      static_cast<std::chrono::nanoseconds::rep>(outcome.measurement.median))
            : form_ == JunitForm::File ? outcome.ran_for
                                       : outcome.elapsed.value_or(std::chrono::nanoseconds{0});
        CollectedResult& kept = results_.emplace_back(CollectedResult{check,
                                                                      outcome.result,
                                                                      outcome.note,
                                                                      elapsed,
                                                                      {},
                                                                      {},
                                                                      outcome.skip_reason,
                                                                      round_,
                                                                      outcome.failed_attempts});
        if (shows_output(outcome.result)) {
            kept.output = outcome.output;
            keep_for_later(kept.output, kept_in_memory_);
        }
        if (form_ == JunitForm::File && outcome.result == ResultClass::Failed)
            kept.message = first_line(outcome.failure_message);
        for (FailedAttempt& attempt : kept.failed_attempts)
            keep_for_later(attempt.output, kept_in_memory_);
    }

    void run_end(const RunTotals& totals) override {
        out_ << "<testsuites>"
             << R"(<testsuite name="test" package="test" id="0" errors="0" failures=")"
             << totals.failed << R"(" tests=")" << totals.total << R"(" skipped=")"
             << totals.ignored << R"(" >)";
        for (const CollectedResult& entry : results_) write_test_case(entry);
        out_ << "<system-out/><system-err/></testsuite></testsuites>\n";
    }

    // A listing in this format is written by the pretty writer.
    void listing_start() override {}
    void listed_check(const CheckDescriptor&, std::string_view) override {}
    void listing_end(const ListingCounts&) override {}

private:
    bool shows_output(ResultClass result) const {
        switch (result) {
            case ResultClass::Ok:
            case ResultClass::Measured:
                return config_.show_output;
            case ResultClass::Failed:
            case ResultClass::FailedWithNote:
                return true;
            case ResultClass::TimedOut:
            case ResultClass::Ignored:
                break;
        }
        return false;
    }

    void write_test_case(const CollectedResult& entry) {
        // Counted in "skipped" only, unless a skip inside the check gave a reason.
        if (entry.result == ResultClass::Ignored && !entry.skip_reason) return;
        const CaseName split = split_name(entry.check);
        out_ << R"(<testcase classname=")" << xml_escape_attribute(split.class_name)
             << R"(" name=")" << xml_escape_attribute(split.name) << R"(" time=")"
             << format_json_seconds(entry.elapsed) << '"';
        if (entry.round != 0) out_ << R"( round=")" << entry.round << '"';
        if (form_ == JunitForm::File && entry.check.site.start_line != 0) {
            out_ << R"( file=")" << xml_escape_attribute(entry.check.site.source_path)
                 << R"(" line=")" << entry.check.site.start_line << '"';
        }
        switch (entry.result) {
            case ResultClass::Ok:
            case ResultClass::Measured:
                if ((entry.output.empty() || !config_.show_output) &&
                    entry.failed_attempts.empty()) {
                    out_ << "/>";
                    return;
                }
                out_ << '>';
                // A flaky check: each failed attempt, as JUnit readers know them.
                write_attempts(entry, "flakyFailure");
                if (!entry.output.empty() && config_.show_output) write_output(entry.output);
                break;
            case ResultClass::Failed:
                out_ << "><failure";
                if (form_ == JunitForm::File && !entry.message.empty())
                    out_ << R"( message=")" << xml_escape_attribute(entry.message) << '"';
                out_ << R"( type="assert"/>)";
                write_attempts(entry, "rerunFailure");
                if (!entry.output.empty()) write_output(entry.output);
                break;
            case ResultClass::FailedWithNote:
                out_ << R"(><failure message=")" << xml_escape_attribute(entry.note)
                     << R"(" type="assert"/>)";
                write_attempts(entry, "rerunFailure");
                if (!entry.output.empty()) write_output(entry.output);
                break;
            case ResultClass::TimedOut:
                out_ << "><failure";
                if (form_ == JunitForm::File) out_ << R"( message="time limit exceeded")";
                out_ << R"( type="timeout"/>)";
                write_attempts(entry, "rerunFailure");
                break;
            case ResultClass::Ignored:
                out_ << R"(><skipped message=")" << xml_escape_attribute(*entry.skip_reason)
                     << R"("/>)";
                break;
        }
        out_ << "</testcase>";
    }

    // The failed attempts before the reported one, each an `element` with
    // its message, kind and output.
    void write_attempts(const CollectedResult& entry, std::string_view element) {
        for (const FailedAttempt& attempt : entry.failed_attempts) {
            out_ << '<' << element << R"( message=")"
                 << xml_escape_attribute(first_line(attempt.message)) << R"(" type=")"
                 << (attempt.result == ResultClass::TimedOut ? "timeout" : "assert") << '"';
            if (attempt.output.empty()) {
                out_ << "/>";
                continue;
            }
            out_ << '>';
            write_output(attempt.output);
            out_ << "</" << element << '>';
        }
    }

    void write_output(const talvo_base::CapturedOutput& output) {
        out_ << "<system-out>";
        CdataWriter cdata;
        std::string sections;
        for_each_repaired_piece(output, [&](std::string_view piece) {
            sections.clear();
            cdata.feed(piece, sections);
            out_ << sections;
        });
        sections.clear();
        cdata.finish(sections);
        out_ << sections << "</system-out>";
    }

    OutputStream& out_;
    const RunConfig& config_;
    JunitForm form_;
    std::vector<CollectedResult> results_;
    std::size_t kept_in_memory_ = 0;
    std::size_t round_ = 0;
};

}  // namespace

std::unique_ptr<ReportWriter> make_junit_writer(OutputStream& out, const RunConfig& config) {
    return std::make_unique<JunitWriter>(out, config, JunitForm::Stdout);
}

std::unique_ptr<ReportWriter> make_junit_file_writer(OutputStream& out, const RunConfig& config) {
    return std::make_unique<JunitWriter>(out, config, JunitForm::File);
}

}  // namespace talvo_runner::report
