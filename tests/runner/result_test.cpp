// The one classification of how a check ended, and the totals it feeds.
#include "model/result.hpp"

#include <gtest/gtest.h>

#include "attempts.hpp"

#include <csignal>
#include <string>
#include <vector>

namespace talvo_runner {
namespace {

using namespace std::chrono_literals;

// With the default argument the check is an ordinary one, for which returning is success.
CheckDescriptor check_that(MustFail must_fail = {}) {
    CheckDescriptor check;
    check.name = "m::c";
    check.must_fail = must_fail;
    return check;
}

TEST(Classify, EveryWayACheckEnds) {
    const MustFail ANY{MustFail::Kind::Yes, {}};
    const MustFail SAYS_BOOM{MustFail::Kind::YesWithText, "boom"};
    // The critical time is left at its default, which the rows pin down as inclusive: 100ms times
    // out and 99ms passes.
    const TimeOptions ENFORCED{.enforce = true};
    const TimeOptions REPORTED{};
    // The time field points at one of the constants above, which must outlive the rows. Null means
    // time reporting is off, which differs from REPORTED: there the time is shown but never fails
    // a check.
    struct Row {
        const char* what;
        MustFail must_fail;
        CheckEnd end;
        const TimeOptions* time;
        ResultClass result;
        std::string note;
    };
    // Applies the setters from left to right to a default CheckEnd, so ended(failing("x"), late)
    // describes a failure followed by a late one. Without setters the result is a check that
    // simply returned.
    auto ended = [](auto... set) {
        CheckEnd end;
        (set(end), ...);
        return end;
    };
    // The inner lambda copies the message, because it runs after this call has returned and the
    // parameter is gone.
    auto failing = [](std::string message) { return [=](CheckEnd& e) { e.failure = message; }; };
    auto lasting = [](std::chrono::nanoseconds t) { return [=](CheckEnd& e) { e.elapsed = t; }; };
    auto stopped = [](CheckEnd::Stop stop) { return [=](CheckEnd& e) { e.stop = stop; }; };
    auto late = [](CheckEnd& e) { e.failed_after_result = true; };
    // A failure that let the function go on, or one on a thread it started.
    auto going_on = [](std::string message) {
        // Leaves e.failure unset, so the classification has to find the message in first_failure.
        // The rows expect the text match to work on it just as on an ordinary failure.
        return [=](CheckEnd& e) {
            e.failed_elsewhere = true;
            e.first_failure = message;
        };
    };
    auto skipping = [](CheckEnd& e) { e.skipped = "later"; };
    auto unrun = [](CheckEnd& e) { e.ran = false; };
    auto measured = [](CheckEnd& e) { e.measurement = Measurement{1234, 56}; };

    // The rows fix which cause wins when several apply. A stopped process fails even a check that
    // must fail, since an exit is not the failure it asked for. A late failure beats both a skip
    // and a measurement, but an ordinary failure beats a late one and keeps its empty note.
    // Failure also beats the critical time: failing at 200ms gives Failed, not TimedOut. Being
    // stopped at a time limit gives FailedWithNote with its text, while TimedOut is for a check
    // that finished too slowly.
    const std::vector<Row> rows = {
        {"returned", {}, ended(), nullptr, ResultClass::Ok, ""},
        {"failed", {}, ended(failing("x")), nullptr, ResultClass::Failed, ""},
        {"ignored", {}, ended(unrun), nullptr, ResultClass::Ignored, ""},
        {"must fail, failed", ANY, ended(failing("x")), nullptr, ResultClass::Ok, ""},
        {"must fail, returned", ANY, ended(), nullptr, ResultClass::FailedWithNote,
         "check did not fail as expected"},
        {"must say boom, said it", SAYS_BOOM, ended(failing("a boom b")), nullptr, ResultClass::Ok,
         ""},
        {"must say boom, said else", SAYS_BOOM, ended(failing("bang")), nullptr,
         ResultClass::FailedWithNote, "check failed without the expected text in its message"},
        {"must say boom, returned", SAYS_BOOM, ended(), nullptr, ResultClass::FailedWithNote,
         "check did not fail as expected"},
        {"failed going on", {}, ended(going_on("x")), nullptr, ResultClass::Failed, ""},
        {"must say boom, said it going on", SAYS_BOOM, ended(going_on("a boom")), nullptr,
         ResultClass::Ok, ""},
        {"must say boom, said else going on", SAYS_BOOM, ended(going_on("bang")), nullptr,
         ResultClass::FailedWithNote, "check failed without the expected text in its message"},
        {"failure after success",
         {},
         ended(late),
         nullptr,
         ResultClass::FailedWithNote,
         "panicked after reporting success"},
        {"skipped after its result", {}, ended(skipping), nullptr, ResultClass::Ignored, ""},
        {"skipped after a failure after its result",
         {},
         ended(late, skipping),
         nullptr,
         ResultClass::FailedWithNote,
         "panicked after reporting success"},
        {"failure after a failure",
         {},
         ended(failing("x"), late),
         nullptr,
         ResultClass::Failed,
         ""},
        {"over the critical time", {}, ended(lasting(100ms)), &ENFORCED, ResultClass::TimedOut, ""},
        {"just under it", {}, ended(lasting(99ms)), &ENFORCED, ResultClass::Ok, ""},
        {"over it, not enforced", {}, ended(lasting(200ms)), &REPORTED, ResultClass::Ok, ""},
        {"over it, and failed",
         {},
         ended(failing("x"), lasting(200ms)),
         &ENFORCED,
         ResultClass::Failed,
         ""},
        {"measured", {}, ended(measured), &ENFORCED, ResultClass::Measured, ""},
        {"measured, then failed",
         {},
         ended(measured, late),
         nullptr,
         ResultClass::FailedWithNote,
         "panicked after reporting success"},
        {"exited",
         {},
         ended(stopped(CheckEnd::Exited{0})),
         nullptr,
         ResultClass::FailedWithNote,
         "exited with status 0 while the check was running"},
        {"exited, must fail", ANY, ended(stopped(CheckEnd::Exited{3})), nullptr,
         ResultClass::FailedWithNote, "exited with status 3 while the check was running"},
        {"signalled",
         {},
         ended(stopped(CheckEnd::Signalled{SIGSEGV})),
         nullptr,
         ResultClass::FailedWithNote,
         "terminated by signal 11 (SIGSEGV)"},
        {"timed out",
         {},
         ended(stopped(CheckEnd::TimedOut{std::chrono::seconds(30)})),
         &ENFORCED,
         ResultClass::FailedWithNote,
         "timed out after 30s"},
        {"interrupted",
         {},
         ended(stopped(CheckEnd::Interrupted{SIGTERM})),
         nullptr,
         ResultClass::FailedWithNote,
         "interrupted by SIGTERM"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const CheckDescriptor check = check_that(row.must_fail);
        // The row's time pointer does double duty: it decides whether a slow check fails and
        // whether the outcome carries its duration.
        const CheckOutcome outcome = classify(check, row.end, row.time);
        EXPECT_EQ(outcome.result, row.result);
        EXPECT_EQ(outcome.note, row.note);
        // The time shows while time reporting is on, for a check that ran and
        // was not measured.
        EXPECT_EQ(outcome.elapsed.has_value(),
                  row.time != nullptr && row.end.ran && row.result != ResultClass::Measured);
    }
}

TEST(Classify, KeepsTheOutputAndTheMeasurement) {
    CheckEnd end;
    end.output = talvo_base::CapturedOutput("printed\n");
    end.measurement = Measurement{1234, 56};
    // Uses a check without special demands and no time options, so output and numbers must come
    // through whatever else is off.
    const CheckOutcome outcome = classify(check_that(), end, nullptr);
    EXPECT_EQ(outcome.output.to_string(), "printed\n");
    EXPECT_EQ(outcome.measurement.median, 1234u);
    EXPECT_EQ(outcome.measurement.deviation, 56u);
}

TEST(RunTotals, CountsEachClassInItsList) {
    const CheckDescriptor check = check_that();
    // Each list keeps its output only when a report shows it at the end.
    for (const KeptOutput kept :
         {KeptOutput{true, true, true}, KeptOutput{false, true, false}, KeptOutput{}}) {
        // Prints the three flags as digits, so 010 marks the case that keeps only the output of
        // failures.
        SCOPED_TRACE(testing::Message() << kept.successes << kept.failures << kept.time_failures);
        RunTotals totals;
        totals.kept = kept;
        // Every outcome gets the same output, so a difference in the lists below can come only
        // from the kept flags and the note.
        auto add = [&](ResultClass result, std::string note = {}) {
            CheckOutcome outcome;
            outcome.result = result;
            outcome.note = std::move(note);
            outcome.output = talvo_base::CapturedOutput("out\n");
            totals.add(check, std::move(outcome));
        };
        add(ResultClass::Ok);
        // Checked while only a pass has been counted, so that the later EXPECT_FALSE shows the
        // failures changed the answer.
        EXPECT_TRUE(totals.all_passed());
        add(ResultClass::Ignored);
        add(ResultClass::Measured);
        add(ResultClass::Failed);
        add(ResultClass::FailedWithNote, "why");
        add(ResultClass::TimedOut);
        EXPECT_FALSE(totals.all_passed());
        EXPECT_EQ(totals.passed, 1u);
        EXPECT_EQ(totals.ignored, 1u);
        EXPECT_EQ(totals.measured, 1u);
        // The count covers all three failing classes, while the lists split them: two entries in
        // failures and the TimedOut one in time_failures.
        EXPECT_EQ(totals.failed, 3u);
        ASSERT_EQ(totals.failures.size(), 2u);
        // The measured benchmark shows with them; unshown, none is kept.
        ASSERT_EQ(totals.successes.size(), kept.successes ? 2u : 0u);
        ASSERT_EQ(totals.time_failures.size(), 1u);
        // Unlike successes, a failure stays listed when its output is not kept; only the text is
        // dropped.
        EXPECT_EQ(totals.failures[0].output.to_string(), kept.failures ? "out\n" : "");
        // The note is joined to the output on a line of its own, and goes away with it when
        // failures are not kept.
        EXPECT_EQ(totals.failures[1].output.to_string(), kept.failures ? "out\nnote: why" : "");
        for (const ListedResult& success : totals.successes)
            EXPECT_EQ(success.output.to_string(), "out\n");
        EXPECT_EQ(totals.time_failures[0].output.to_string(), kept.time_failures ? "out\n" : "");
    }
}

TEST(RunTotals, OutputKeptForTheEndGoesToDiskPastItsBound) {
    const CheckDescriptor check = check_that();
    RunTotals totals;
    totals.kept = KeptOutput{true, true, true};
    const std::string printed(60 * 1024, 'p');
    // Enough outputs of 60 KiB to come to nearly twice the memory bound, so about half of them
    // cannot stay in memory. The division rounds down, and the index added to each output makes up
    // only a few bytes.
    constexpr std::size_t CHECKS = 2 * KEPT_IN_MEMORY / (60 * 1024);
    for (std::size_t i = 0; i < CHECKS; ++i) {
        CheckOutcome outcome;
        outcome.result = ResultClass::Failed;
        // The index makes each output different, so one read back from the wrong place on disk
        // would show.
        outcome.output = talvo_base::CapturedOutput(printed + std::to_string(i));
        totals.add(check, std::move(outcome));
    }
    std::size_t in_memory = 0;
    for (std::size_t i = 0; i < CHECKS; ++i) {
        const talvo_base::CapturedOutput& kept = totals.failures[i].output;
        // Summed over all entries, because the bound holds for the totals as a whole and not for
        // one output. Reading each one back as well proves that moving it to disk lost nothing.
        in_memory += kept.memory_size();
        ASSERT_EQ(kept.to_string(), printed + std::to_string(i)) << i;
    }
    EXPECT_LE(in_memory, KEPT_IN_MEMORY);
    // The last output arrives when the earlier ones have already used up the bound, so it must be
    // on disk.
    EXPECT_TRUE(totals.failures.back().output.spilled());
}

TEST(Attempts, KeepsEveryFailedAttemptInOrderWithItsOutputInBoundedMemory) {
    // Checks 0 and 2 of three fail on every attempt of a large retry count,
    // printing much each time; check 1 passes at once and keeps nothing.
    const std::string printed(60 * 1024, 'p');
    // One check's failed attempts alone come to nearly twice the bound, and two checks fail, so
    // most of the output has to leave memory.
    constexpr std::size_t RETRIES = 2 * KEPT_IN_MEMORY / (60 * 1024);
    Attempts attempts;
    // The message carries the attempt and the output carries the position, so a mix-up of order or
    // of checks shows in one or the other.
    auto failed = [&](std::size_t position, std::size_t attempt) {
        CheckOutcome outcome;
        outcome.result = ResultClass::Failed;
        outcome.failure_message = "run " + std::to_string(attempt);
        outcome.output = talvo_base::CapturedOutput(printed + std::to_string(position));
        return outcome;
    };
    CheckOutcome passed;
    // A pass needs no further attempt, so retry answers false, and with no failures before it the
    // outcome's list stays empty.
    EXPECT_FALSE(attempts.retry(1, 3, RETRIES, passed));
    EXPECT_TRUE(passed.failed_attempts.empty());
    std::vector<CheckOutcome> last(3);
    // A limit of RETRIES allows one attempt more than that, the first run not being a retry. The
    // two positions take turns, so their histories grow side by side and must stay apart.
    for (std::size_t attempt = 1; attempt <= RETRIES + 1; ++attempt) {
        for (const std::size_t position : {std::size_t{0}, std::size_t{2}}) {
            // Attempts count from 1, and each check has its own count. It moves on only after
            // retry has taken the failure, so next is asked first.
            ASSERT_EQ(attempts.next(position), attempt);
            last[position] = failed(position, attempt);
            // True means the failure was stored and the check runs again. On attempt RETRIES + 1
            // the answer is false, and the outcome passed in receives the failures stored before
            // it.
            ASSERT_EQ(attempts.retry(position, 3, RETRIES, last[position]), attempt <= RETRIES);
            // The bound covers both checks together and must hold after every step, not just at
            // the end.
            ASSERT_LE(attempts.in_memory(), KEPT_IN_MEMORY);
        }
    }
    // Both checks have had their last attempt, so their histories now belong to the outcomes and
    // nothing is left to count here.
    EXPECT_EQ(attempts.in_memory(), 0U);
    for (const std::size_t position : {std::size_t{0}, std::size_t{2}}) {
        const CheckOutcome& outcome = last[position];
        // The final failure stays in the outcome itself and is not in failed_attempts, which is
        // why attempts() is one more than the list's length.
        EXPECT_EQ(outcome.failure_message, "run " + std::to_string(RETRIES + 1));
        ASSERT_EQ(outcome.attempts(), RETRIES + 1);
        for (std::size_t n = 0; n < RETRIES; ++n) {
            // Index n holds attempt n + 1: the first entry says "run 1".
            ASSERT_EQ(outcome.failed_attempts[n].message, "run " + std::to_string(n + 1));
            ASSERT_EQ(outcome.failed_attempts[n].output.to_string(),
                      printed + std::to_string(position));
        }
        // The last stored attempt came long after the bound was reached, so it lies on disk, yet
        // the loop above read it back whole.
        EXPECT_TRUE(outcome.failed_attempts.back().output.spilled());
    }
}

}  // namespace
}  // namespace talvo_runner
