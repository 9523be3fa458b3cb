// The JUnit report: an XML document on one line. The declaration goes out at
// run start; the results are kept, with copies of their output, and the rest
// of the document is written at run end.
//
// The file form (XML_OUTPUT_FILE) is the same document with what CI
// annotators read besides: `file` and `line` on each test case and a
// `message` on each failure.
#include "junit.hpp"

#include <vector>

#include "common.hpp"
#include "escape.hpp"

namespace talvo_runner::report {
namespace {

struct CollectedResult {
    CheckDescriptor check;
    ResultClass result;
    std::string note;
    std::optional<std::string> skip_reason;
    std::chrono::nanoseconds elapsed;  // zero when not measured
    std::string output;
    std::size_t round;  // 0: the run is not repeated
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

// The line after a failure report's "thread 'NAME' (TID) panicked at FILE:LINE:COL:"
// line, from the first report in `output`; empty when there is none.
std::string_view first_report_message(std::string_view output) {
    constexpr std::string_view REPORT_START = "thread '";
    constexpr std::string_view PANICKED = ") panicked at ";
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) break;  // no message line follows
        const std::string_view line = output.substr(start, end - start);
        if (line.starts_with(REPORT_START) && line.ends_with(':') &&
            line.find(PANICKED) != std::string_view::npos) {
            const std::size_t message_end = output.find('\n', end + 1);
            return output.substr(end + 1, message_end == std::string_view::npos
                                              ? std::string_view::npos
                                              : message_end - end - 1);
        }
        start = end + 1;
    }
    return {};
}

// Which of the two documents a writer writes.
enum class JunitForm { Stdout, File };

class JunitWriter final : public ReportWriter {
public:
    JunitWriter(OutputStream& out, const WriterSettings& settings, JunitForm form)
        : out_(out), settings_(settings), form_(form) {}

    void run_start(std::size_t, std::optional<std::uint64_t>) override {
        out_ << R"(<?xml version="1.0" encoding="UTF-8"?>)";
    }

    void round_start(const Round& round) override { round_ = round.number; }
    void check_start(const CheckDescriptor&) override {}
    void long_running(const CheckDescriptor&) override {}

    void result(const CheckDescriptor& check, const CheckOutcome& outcome) override {
        // A measured benchmark's time is its median iteration.
        const std::chrono::nanoseconds elapsed =
            outcome.result == ResultClass::Measured
                ? std::chrono::nanoseconds(
                      static_cast<std::chrono::nanoseconds::rep>(outcome.measurement.median))
                : outcome.elapsed.value_or(std::chrono::nanoseconds{0});
        results_.push_back({check, outcome.result, outcome.note, outcome.skip_reason, elapsed,
                            outcome.output, round_});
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
                if (entry.output.empty() || !settings_.show_output) {
                    out_ << "/>";
                    return;
                }
                out_ << '>';
                write_output(entry.output);
                break;
            case ResultClass::Failed:
                out_ << "><failure";
                if (form_ == JunitForm::File) {
                    const std::string_view message = first_report_message(entry.output);
                    if (!message.empty())
                        out_ << R"( message=")" << xml_escape_attribute(message) << '"';
                }
                out_ << R"( type="assert"/>)";
                if (!entry.output.empty()) write_output(entry.output);
                break;
            case ResultClass::FailedWithNote:
                out_ << R"(><failure message=")" << xml_escape_attribute(entry.note)
                     << R"(" type="assert"/>)";
                if (!entry.output.empty()) write_output(entry.output);
                break;
            case ResultClass::TimedOut:
                out_ << "><failure";
                if (form_ == JunitForm::File) out_ << R"( message="time limit exceeded")";
                out_ << R"( type="timeout"/>)";
                break;
            case ResultClass::Ignored:
                out_ << R"(><skipped message=")" << xml_escape_attribute(*entry.skip_reason)
                     << R"("/>)";
                break;
        }
        out_ << "</testcase>";
    }

    void write_output(std::string_view output) {
        out_ << "<system-out>" << write_cdata(output) << "</system-out>";
    }

    OutputStream& out_;
    WriterSettings settings_;
    JunitForm form_;
    std::vector<CollectedResult> results_;
    std::size_t round_ = 0;
};

}  // namespace

std::unique_ptr<ReportWriter> make_junit_writer(OutputStream& out, const WriterSettings& settings) {
    return std::make_unique<JunitWriter>(out, settings, JunitForm::Stdout);
}

std::unique_ptr<ReportWriter> make_junit_file_writer(OutputStream& out,
                                                     const WriterSettings& settings) {
    return std::make_unique<JunitWriter>(out, settings, JunitForm::File);
}

}  // namespace talvo_runner::report
