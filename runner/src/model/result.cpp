/*
 * Turns the recorded facts of how a check ended into the outcome that is reported, and adds
 * outcomes to the run's totals. classify hands the end to classify_end, which tests ignored,
 * stopped, skipped and failed ends in that order and asks judge whether the function ended as its
 * marker demands. Benchmarks, time limits and after-result failures can then change a passing
 * result, never a failing one. failed_attempt reduces an outcome to what the final report needs of
 * a retry, and RunTotals::add counts an outcome and files it in a list. Captured output is moved
 * along this path rather than copied.
 */
#include "model/result.hpp"

#include <string.h>

#include <utility>

#include "support/io.hpp"

namespace talvo_runner {
namespace {

std::string signal_name(int number) {
    // The abbreviation comes without its prefix and is null for a number that has none: SIGKILL
    // arrives as "KILL", while an unknown 200 becomes "signal 200".
    const char* abbreviation = ::sigabbrev_np(number);
    return abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                   : "signal " + std::to_string(number);
}

// The note of a check stopped from outside its function.
std::string stop_note(const CheckEnd& end) {
    // Visitor with one overload per alternative of Stop, so that an alternative added there does
    // not compile until it has a text here. It refers to the whole end because the text for
    // BadOutcome is in the end's failure, not in the alternative.
    struct Note {
        const CheckEnd& end;
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(CheckEnd::Exited exited) const {
            return "exited with status " + std::to_string(exited.status) +
                   " while the check was running";
        }
        std::string operator()(CheckEnd::Signalled signalled) const {
            return "terminated by signal " + std::to_string(signalled.signal) + " (" +
                   signal_name(signalled.signal) + ")";
        }
        std::string operator()(CheckEnd::TimedOut timed_out) const {
            return "timed out after " + std::to_string(timed_out.limit.count()) + "s";
        }
        std::string operator()(CheckEnd::Interrupted interrupted) const {
            return "interrupted by " + signal_name(interrupted.signal);
        }
        std::string operator()(CheckEnd::NotStarted not_started) const {
            return "could not start its process: " + render_os_error(not_started.error);
        }
        std::string operator()(CheckEnd::BadOutcome) const { return end.failure.value_or(""); }
    };
    return std::visit(Note{end}, end.stop);
}

// The verdict on the check's function alone: did it end as it had to?
CheckOutcome judge(const MustFail& must_fail, const std::optional<std::string>& failure) {
    // Starts as Ok, so a bare return of it below means the check passed.
    CheckOutcome outcome;
    const bool failed = failure.has_value();
    switch (must_fail.kind) {
        case MustFail::Kind::No:
            outcome.result = failed ? ResultClass::Failed : ResultClass::Ok;
            return outcome;
        case MustFail::Kind::Yes:
            if (failed) return outcome;
            break;
        case MustFail::Kind::YesWithText:
            // A plain, case-sensitive substring search: an empty expected text accepts any failure
            // message.
            if (failed && failure->find(must_fail.expected_text) != std::string::npos)
                return outcome;
            if (failed) {
                outcome.result = ResultClass::FailedWithNote;
                outcome.note = "check failed without the expected text in its message";
                return outcome;
            }
            break;
    }
    // Reached by both must-fail kinds when the function ended without a failure.
    outcome.result = ResultClass::FailedWithNote;
    outcome.note = "check did not fail as expected";
    return outcome;
}

}  // namespace

// The result refers into `time`, which must outlive it.
const TimeThreshold& threshold_for(const TimeOptions& time, CheckKind kind) {
    switch (kind) {
        case CheckKind::Unit:
            return time.unit;
        case CheckKind::Integration:
            return time.integration;
        case CheckKind::DocExample:
            return time.doc_example;
        case CheckKind::Unknown:
            break;
    }
    return time.unknown;
}

namespace {

// How a check ended, but for how long it ran.
CheckOutcome classify_end(const CheckDescriptor& check, CheckEnd end, const TimeOptions* time) {
    CheckOutcome outcome;
    if (!end.ran) {
        outcome.result = ResultClass::Ignored;
        outcome.output = std::move(end.output);
        return outcome;
    }
    // A stop is decided before the marker is looked at, so a must-fail check that exits or is
    // killed still fails.
    if (end.stopped()) {
        outcome.result = ResultClass::FailedWithNote;
        outcome.note = stop_note(end);
    } else if (end.skipped && !end.failure && !end.failed_elsewhere && !end.failed_after_result) {
        // A skip counts only while nothing failed: it must not hide a failure.
        outcome.result = ResultClass::Ignored;
        outcome.skip_reason = std::move(end.skipped);
        outcome.output = std::move(end.output);
        return outcome;
    } else if (!end.failure && end.failed_elsewhere) {
        // Its function returned; the first failure it raised is the one judged.
        outcome = judge(check.must_fail, end.first_failure.value_or(std::string()));
    } else {
        outcome = judge(check.must_fail, end.failure);
    }
    // Moved only now, because the assignments from judge replace the whole outcome.
    outcome.output = std::move(end.output);
    // Prefers the first failure raised on any thread. A returned error or escaped exception is
    // recorded only in `failure`, which is the fallback.
    if (outcome.result == ResultClass::Failed)
        outcome.failure_message = std::move(end.first_failure).value_or(end.failure.value_or(""));

    // Timed for about a second on purpose: no time limit or elapsed time.
    if (end.measurement && outcome.result == ResultClass::Ok && !end.failed_after_result) {
        outcome.result = ResultClass::Measured;
        outcome.measurement = *end.measurement;
        return outcome;
    }
    if (time != nullptr) {
        outcome.elapsed = end.elapsed;
        // The limit itself is already too long: with the default unit threshold, a check that took
        // exactly 100ms times out. Without `enforce` the time is only reported.
        if (time->enforce && outcome.result == ResultClass::Ok &&
            end.elapsed >= threshold_for(*time, check.check_kind).critical)
            outcome.result = ResultClass::TimedOut;
    }
    // Last, so that a check already failed or timed out keeps that verdict and its note.
    if (end.failed_after_result && outcome.result == ResultClass::Ok) {
        outcome.result = ResultClass::FailedWithNote;
        outcome.note = "panicked after reporting success";
    }
    return outcome;
}

}  // namespace

CheckOutcome classify(const CheckDescriptor& check, CheckEnd end, const TimeOptions* time) {
    // Read before `end` is moved from in the next statement.
    const std::chrono::nanoseconds ran_for = end.ran ? end.elapsed : std::chrono::nanoseconds{0};
    CheckOutcome outcome = classify_end(check, std::move(end), time);
    outcome.ran_for = ran_for;
    return outcome;
}

FailedAttempt failed_attempt(CheckOutcome outcome) {
    FailedAttempt attempt;
    attempt.result = outcome.result;
    // The message depends on the class: a note, a fixed text for a time limit, or the failure's
    // own message.
    attempt.message = outcome.result == ResultClass::FailedWithNote ? std::move(outcome.note)
                      : outcome.result == ResultClass::TimedOut
                          ? "time limit exceeded"
                          : std::move(outcome.failure_message);
    attempt.output = std::move(outcome.output);
    return attempt;
}

void keep_for_later(talvo_base::CapturedOutput& output, std::size_t& in_memory) {
    // An output is kept whole in one place. With 3 MiB kept, one of 2 MiB would make 5 MiB and
    // goes to disk, while one of 1 MiB still fits.
    if (in_memory + output.memory_size() > KEPT_IN_MEMORY) output.move_to_disk();
    // Measured again after the possible move, so that only what is still in memory is charged.
    in_memory += output.memory_size();
}

void RunTotals::add(const CheckDescriptor& check, CheckOutcome outcome) {
    // Only the lists a report shows keep their output.
    auto listed = [&](bool keep) {
        // The entry points at the descriptor, which must outlive the totals. Output that is not
        // kept stays in `outcome` and goes away with it.
        if (!keep) return ListedResult{&check, {}};
        keep_for_later(outcome.output, kept_in_memory);
        return ListedResult{&check, std::move(outcome.output)};
    };
    switch (outcome.result) {
        case ResultClass::Ok:
            ++passed;
            if (outcome.flaky()) {
                ++flaky;
                for (std::size_t n = 0; n < outcome.failed_attempts.size(); ++n) {
                    FailedAttempt& attempt = outcome.failed_attempts[n];
                    // Attempts are numbered from 1, since 0 marks an entry that is no failed
                    // attempt.
                    ListedResult entry{&check, {}, n + 1};
                    if (kept.failures) {
                        entry.output = std::move(attempt.output);
                        // The note is appended before keep_for_later, so that its bytes count
                        // towards the limit.
                        if (attempt.result == ResultClass::FailedWithNote)
                            entry.output.append("note: " + attempt.message);
                        keep_for_later(entry.output, kept_in_memory);
                    }
                    flaky_attempts.push_back(std::move(entry));
                }
            }
            if (kept.successes) successes.push_back(listed(true));
            break;
        case ResultClass::Ignored:
            ++ignored;
            // Skipped checks are a part of the ignored ones, not a count beside them.
            if (outcome.skip_reason) ++skipped;
            break;
        case ResultClass::Failed:
            ++failed;
            failures.push_back(listed(kept.failures));
            break;
        case ResultClass::FailedWithNote:
            ++failed;
            failures.push_back(listed(kept.failures));
            if (kept.failures) failures.back().output.append("note: " + outcome.note);
            break;
        case ResultClass::TimedOut:
            ++failed;
            // Counted with the failures but listed apart from them.
            time_failures.push_back(listed(kept.time_failures));
            break;
        case ResultClass::Measured:
            // Not a failure; --show-output shows its output with the successes.
            ++measured;
            if (kept.successes) successes.push_back(listed(true));
            break;
    }
}

}  // namespace talvo_runner
