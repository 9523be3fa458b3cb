// What became of a check, and of the whole run: the result model shared by
// the code that runs checks and the report writers, below both.
//
// A check's thread (or the scheduler, for what it sees from outside) records
// how the check ended as a `CheckEnd`; `classify` turns that into the one
// `CheckOutcome` every writer reports; `RunTotals::add` counts it; the entry
// takes the run's verdict from the totals.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/bench.hpp"
#include "talvo_base/captured_output.hpp"
#include "talvo_runner/check.hpp"

namespace talvo_runner {

// Measured: a benchmark timed under --bench; it counts as neither passed nor failed.
enum class ResultClass { Ok, Failed, FailedWithNote, Ignored, TimedOut, Measured };

// True for the classes that fail the run.
constexpr bool is_failure(ResultClass result) {
    return result == ResultClass::Failed || result == ResultClass::FailedWithNote ||
           result == ResultClass::TimedOut;
}

// Warn and critical durations of one check kind; warn <= critical.
struct TimeThreshold {
    std::chrono::nanoseconds warn;
    std::chrono::nanoseconds critical;
};

// Present while time reporting is on.
struct TimeOptions {
    bool enforce = false;  // --ensure-time
    TimeThreshold unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    TimeThreshold integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeThreshold doc_example{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeThreshold unknown{std::chrono::seconds(60), std::chrono::seconds(120)};
};

const TimeThreshold& threshold_for(const TimeOptions& time, CheckKind kind);

// How a check's run ended: the facts, before any verdict.
struct CheckEnd {
    // What stopped the check before its function could end by itself.
    struct Exited {  // it, or a thread it started, called exit or quick_exit
        int status = 0;
        friend bool operator==(const Exited&, const Exited&) = default;
    };
    struct Signalled {  // its worker process died by a signal
        int signal = 0;
        friend bool operator==(const Signalled&, const Signalled&) = default;
    };
    struct TimedOut {  // still running when the hard time limit passed
        std::chrono::seconds limit{0};
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    struct Interrupted {  // still running when the run was asked to stop
        int signal = 0;
        friend bool operator==(const Interrupted&, const Interrupted&) = default;
    };
    struct NotStarted {  // no worker process could be started
        int error = 0;   // the errno
        friend bool operator==(const NotStarted&, const NotStarted&) = default;
    };
    struct BadOutcome {  // its worker left a record this runner does not write;
                         // `failure` names its bytes
        friend bool operator==(const BadOutcome&, const BadOutcome&) = default;
    };
    // monostate: nothing stopped it. The order is the outcome record's.
    using Stop = std::variant<std::monostate, Exited, Signalled, TimedOut, Interrupted, NotStarted,
                              BadOutcome>;

    bool ran = true;                     // false: ignored, never started
    std::optional<std::string> failure;  // the message of the failure that ended its function
    // The message of the first failure raised on any of the check's threads
    // while it ran; none when no failure was raised (a returned error or an
    // escaped exception is only in `failure`).
    std::optional<std::string> first_failure;
    // A failure that did not end the check's function: raised on a thread the
    // check started, or one that let the check go on (an expectation).
    bool failed_elsewhere = false;
    bool failed_after_result = false;  // a failure in its after-result actions
    Stop stop;
    std::chrono::nanoseconds elapsed{0};
    std::optional<Measurement> measurement;  // a benchmark timed under --bench
    std::optional<std::string> skipped;      // the reason of the skip that ended it
    talvo_base::CapturedOutput output;       // captured bytes

    bool stopped() const { return !std::holds_alternative<std::monostate>(stop); }
};

// An attempt of a check that failed, after which the check ran again.
struct FailedAttempt {
    ResultClass result = ResultClass::Failed;  // a failure: Failed, FailedWithNote, TimedOut
    std::string message;                       // the note, else the failure's message
    talvo_base::CapturedOutput output;         // captured bytes
};

// What became of one check, as every writer reports it.
struct CheckOutcome {
    ResultClass result = ResultClass::Ok;
    std::string note;  // FailedWithNote only
    // Failed only: the message of the failure that failed it, for the writers
    // that show it apart from the output; empty when it is not known.
    std::string failure_message;
    std::optional<std::chrono::nanoseconds> elapsed;  // with time reporting, for a check that ran
    std::chrono::nanoseconds ran_for{0};              // always; zero for a check that did not run
    talvo_base::CapturedOutput output;                // captured bytes
    Measurement measurement;                          // Measured only
    std::optional<std::string> skip_reason;           // Ignored by a skip inside the check
    // The failed attempts before this one, oldest first: a retried check.
    std::vector<FailedAttempt> failed_attempts;

    std::size_t attempts() const { return failed_attempts.size() + 1; }
    // Passed after failing: reported passed, and counted apart.
    bool flaky() const { return !failed_attempts.empty() && result == ResultClass::Ok; }
};

// What a failed attempt's outcome leaves for the check's final report.
FailedAttempt failed_attempt(CheckOutcome outcome);

// The one classification of how a check ended. `time` is null while time
// reporting is off.
CheckOutcome classify(const CheckDescriptor& check, CheckEnd end, const TimeOptions* time);

// A check in one of the run's result lists, with its captured output.
struct ListedResult {
    const CheckDescriptor* check;
    talvo_base::CapturedOutput output;  // empty when no report shows it
    std::size_t attempt = 0;            // of a failed attempt of a flaky check; else 0
};

// Captured output kept for the end of the run stays in memory up to this
// much in all; later output kept goes to disk.
inline constexpr std::size_t KEPT_IN_MEMORY = std::size_t{4} << 20;

// Keeps `output` for later: in memory while `in_memory`, the bytes kept so
// far, stays within KEPT_IN_MEMORY, else on disk.
void keep_for_later(talvo_base::CapturedOutput& output, std::size_t& in_memory);

// Which result lists' captured output the run's reports show at its end.
// The rest is dropped once the result is written, so that a long run keeps
// no output that nobody will read.
struct KeptOutput {
    bool successes = false;  // passed and measured checks
    bool failures = false;
    bool time_failures = false;
};

// The run's counts and result lists, grown one result at a time.
struct RunTotals {
    std::size_t total = 0;  // checks to run, ignored ones included
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t skipped = 0;  // of the ignored, those skipped inside the check
    std::size_t measured = 0;
    std::size_t filtered_out = 0;
    std::vector<ListedResult> successes;  // only when a report shows them
    std::vector<ListedResult> failures;
    std::vector<ListedResult> time_failures;
    // The checks that passed on a later attempt, of the passed, and their
    // failed attempts (with output when failures are shown).
    std::size_t flaky = 0;
    std::vector<ListedResult> flaky_attempts;
    bool flaky_fails = false;  // a flaky check fails the run
    std::chrono::nanoseconds elapsed{0};
    KeptOutput kept;
    std::size_t kept_in_memory = 0;  // bytes of the kept output still in memory

    // Counts `outcome`. Failures are always listed, successes only when a
    // report shows them; a listed result keeps its output only when shown.
    void add(const CheckDescriptor& check, CheckOutcome outcome);
    bool all_passed() const { return failed == 0 && (!flaky_fails || flaky == 0); }
    // Nothing passed, failed or was measured, and a check skipped itself.
    bool only_skipped() const {
        return passed == 0 && failed == 0 && measured == 0 && skipped != 0;
    }
};

}  // namespace talvo_runner
