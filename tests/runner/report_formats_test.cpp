// Writer paths the fixture cannot reach from outside: check kinds other than
// unit, the long-running warning, which comes only after 60 seconds, and
// earlier attempts of every kind of failure in one event.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "report/writer.hpp"

namespace talvo_runner {
namespace {

// What one writer wrote, read back from a temporary file.
class Captured {
public:
    // Members are initialised in declaration order, so file_ must stay declared before out_, which
    // takes its descriptor.
    Captured() : file_(std::tmpfile()), out_(fileno(file_)) {}
    // A copy would hold the same FILE pointer and close it a second time.
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    ~Captured() { std::fclose(file_); }

    OutputStream& out() { return out_; }

    // The stream writes through the descriptor, so its buffer must be flushed before the file
    // holds everything. Descriptor and FILE share one offset, left at the end by the writing,
    // hence the rewind before reading.
    std::string text() {
        EXPECT_TRUE(out_.flush());
        std::rewind(file_);
        std::string text;
        char buffer[4096];
        // Appending by count keeps zero bytes, which a C string read would cut at.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            text.append(buffer, n);
        return text;
    }

private:
    std::FILE* file_;
    OutputStream out_;
};

CheckDescriptor check_named(std::string_view name, CheckKind kind = CheckKind::Unit) {
    CheckDescriptor check;
    check.name = name;
    check.check_kind = kind;
    return check;
}

TEST(FormatWriters, JunitClassNamePerCheckKind) {
    // A unit name splits at its last "::", so a::b::c gives a::b and c, and without one the class
    // is empty. A doc example splits at its first " - " with the spaces around both parts trimmed,
    // so later dashes stay in the name. One row needs the x delimiter because its text contains a
    // parenthesis followed by a quote, which would end a plain raw string.
    const struct {
        CheckKind kind;
        std::string_view name;
        std::string_view expected;
    } rows[] = {
        {CheckKind::Unit, "a::b::c", R"(classname="a::b" name="c")"},
        {CheckKind::Unit, "plain", R"(classname="" name="plain")"},
        {CheckKind::Integration, "suite::x", R"(classname="integration" name="suite::x")"},
        {CheckKind::DocExample, "src/lib.rs - foo::bar (line 3)",
         R"x(classname="src/lib.rs" name="foo::bar (line 3)")x"},
        {CheckKind::DocExample, "  a  -  b - c ", R"(classname="a" name="b - c")"},
        {CheckKind::DocExample, " lonely ", R"(classname="" name="lonely")"},
        {CheckKind::Unknown, "x::y", R"(classname="unknown" name="x::y")"},
        {CheckKind::Unit, "a<b>::c&d", R"(classname="a&lt;b&gt;" name="c&amp;d")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Captured captured;
        const RunConfig config;
        auto writer = make_writer(Format::Junit, captured.out(), config);
        const CheckDescriptor check = check_named(row.name, row.kind);
        RunTotals totals;
        totals.total = 1;
        writer->run_start(1, std::nullopt);
        writer->result(check, CheckOutcome{});
        // The totals handed to run_end must agree with the one result reported above.
        totals.passed = 1;
        writer->run_end(totals);
        // Text is read only after run_end, so a writer may hold results back until then. The
        // element closes itself with time 0 because a default outcome is a pass without a measured
        // duration.
        EXPECT_NE(captured.text().find("<testcase " + std::string(row.expected) + R"( time="0"/>)"),
                  std::string::npos);
    }
}

TEST(FormatWriters, LongRunningWarning) {
    // The quotes in the name show which formats escape it: the two text formats print it as it is,
    // JSON puts a backslash before each quote. JUnit writes nothing, as a loose line does not
    // belong in its XML.
    const CheckDescriptor check = check_named("slow \"one\"");
    const struct {
        Format format;
        std::string_view expected;
    } rows[] = {
        {Format::Pretty, "test slow \"one\" has been running for over 60 seconds\n"},
        {Format::Terse, "test slow \"one\" has been running for over 60 seconds\n"},
        {Format::Json, R"({ "type": "test", "event": "timeout", "name": "slow \"one\"" })"
                       "\n"},
        {Format::Junit, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.format));
        Captured captured;
        RunConfig config;
        config.threads = 2;
        // Calling the method directly avoids any real wait. The writer is a temporary, gone before
        // the text is read.
        make_writer(row.format, captured.out(), config)->long_running(check);
        EXPECT_EQ(captured.text(), row.expected);
    }
}

TEST(FormatWriters, JsonEarlierAttemptsInOrderEscapedBeforeTheRound) {
    const CheckDescriptor check = check_named("m::flaky");
    CheckOutcome outcome;
    outcome.output = talvo_base::CapturedOutput("passed at last\n");
    outcome.failed_attempts = {
        {ResultClass::Failed, "said \"no\"", talvo_base::CapturedOutput("a\tb\x01\xff\n")},
        {ResultClass::FailedWithNote, "check did not fail as expected", {}},
        {ResultClass::TimedOut, "time limit exceeded", talvo_base::CapturedOutput("slow\n")},
    };
    // The same earlier failures make a check flaky only if its last attempt passes. When the last
    // attempt fails, its own stdout appears as well, ahead of the attempt count.
    for (const bool flaky : {true, false}) {
        SCOPED_TRACE(flaky);
        outcome.result = flaky ? ResultClass::Ok : ResultClass::Failed;
        Captured captured;
        const RunConfig config;
        auto writer = make_writer(Format::Json, captured.out(), config);
        Round round;
        round.number = 2;
        // Starting a round writes a line of its own and makes the result that follows carry
        // "round": 2.
        writer->round_start(round);
        writer->result(check, outcome);
        const std::string event = captured.text();
        const std::string head = flaky ? R"("event": "ok", "attempts": 4, "flaky": true, )"
                                       : R"("event": "failed", "stdout": "passed at last\n", )"
                                         R"("attempts": 4, "flaky": false, )";
        // Skips the first line, which belongs to round_start, and compares the whole rest, so key
        // order and the closing newline are checked too.
        EXPECT_EQ(event.substr(event.find('\n') + 1),
                  R"({ "type": "test", "name": "m::flaky", )" + head +
                      R"("earlier_attempts": [)"
                      R"({ "attempt": 1, "message": "said \"no\"", "stdout": "a\tb\u0001)"
                      "\xEF\xBF\xBD"  // the byte that is no UTF-8, replaced
                      R"(\n" }, )"
                      R"({ "attempt": 2, "message": "check did not fail as expected" }, )"
                      R"({ "attempt": 3, "message": "time limit exceeded", "stdout": "slow\n" }], )"
                      R"("round": 2 })"
                      "\n");
    }
}

}  // namespace
}  // namespace talvo_runner
