// A check's scope from inside: what a thread takes on entering it and gives
// back on leaving, and that a check's end is taken once, by whichever comes
// first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "run/check_scope.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "talvo_runner/skip.hpp"

namespace talvo_runner {
namespace {

CheckDescriptor named(std::string_view name) {
    CheckDescriptor check;
    check.name = name;
    return check;
}

// Each test declares its check before the scope made from it, so the check is destroyed after that
// variable; keep that order.
std::shared_ptr<CheckScope> scope_of(const CheckDescriptor& check,
                                     std::shared_ptr<CompletionChannel> channel) {
    CheckRunSettings settings;
    settings.capture = true;
    // The 7 is the check's position, which comes back in the Completion and tells its receiver
    // which check has ended.
    return std::make_shared<CheckScope>(check, 7, settings, std::move(channel));
}

TEST(CheckScope, AnEntryTakesTheChecksNameAndCaptureAndGivesThemBack) {
    const CheckDescriptor check = named("scope::entered");
    auto scope = scope_of(check, std::make_shared<CompletionChannel>());
    scope->run_inline([](CheckEnd) {});
    // The thread gets a name of its own first, so that there is a known value to see restored.
    talvo_base::set_thread_name("main");
    {
        // The inner block bounds the entry: its destructor gives the name and the capture back, so
        // the checks for that have to stand after the closing brace.
        ScopeEntry entry(scope, ScopeEntry::Role::Own);
        EXPECT_EQ(check_scope::current(), &entry);
        EXPECT_EQ(talvo_base::thread_name(), "scope::entered");
        EXPECT_EQ(talvo_base::thread_capture(), scope->capture().get());
    }
    EXPECT_EQ(check_scope::current(), nullptr);
    EXPECT_EQ(talvo_base::thread_name(), "main");
    EXPECT_EQ(talvo_base::thread_capture(), nullptr);
}

TEST(CheckScope, AStartedThreadsFailureFailsTheCheckUntilItsEnd) {
    const CheckDescriptor check = named("scope::elsewhere");
    auto channel = std::make_shared<CompletionChannel>();
    auto scope = scope_of(check, channel);
    std::thread started([scope] {
        ScopeEntry entry(scope, ScopeEntry::Role::Started);
        // Printed under the entry, this lands in the scope's capture and travels with the end as
        // its `output`.
        talvo_base::print_stdout("from the started thread\n");
        scope->observe_failure(false, "first\nsecond line", talvo_base::FailureKind::Fatal);
        scope->observe_failure(false, "later", talvo_base::FailureKind::NonFatal);
    });
    // Joined before the end is taken: once conclude has run, the capture refuses more text, so a
    // thread still printing would lose its output.
    started.join();
    // The default CheckEnd reports no failure of its own, so the mark and the message read below
    // come from what the scope observed.
    scope->conclude(CheckEnd{});
    const Completion sent = channel->receive();
    EXPECT_EQ(sent.position, 7U);
    EXPECT_TRUE(sent.end.failed_elsewhere);
    EXPECT_EQ(sent.end.first_failure, "first\nsecond line");
    EXPECT_EQ(sent.end.output.to_string(), "from the started thread\n");
    // Taken: a stop from outside finds nothing, and later output is refused.
    EXPECT_FALSE(scope->claim_end());
    EXPECT_FALSE(scope->capture()->append("too late"));
}

TEST(CheckScope, OnlyAFailureTheFunctionDoesNotReportIsMarked) {
    using talvo_base::FailureKind;
    struct Row {
        bool own_thread;
        FailureKind kind;
        bool marked;  // the function's own end does not say it failed
    };
    // A fatal failure on the check's own thread ends the function, whose own end then says so: not
    // marked. After a nonfatal one, or a failure on another thread, the function can still return
    // normally, so the scope has to mark the end.
    for (const Row row :
         {Row{true, FailureKind::Fatal, false}, Row{true, FailureKind::NonFatal, true},
          Row{false, FailureKind::Fatal, true}, Row{false, FailureKind::NonFatal, true}}) {
        SCOPED_TRACE(testing::Message() << row.own_thread << static_cast<int>(row.kind));
        const CheckDescriptor check = named("scope::kinds");
        auto channel = std::make_shared<CompletionChannel>();
        auto scope = scope_of(check, channel);
        scope->observe_failure(row.own_thread, "first", row.kind);
        scope->observe_failure(row.own_thread, "second", row.kind);
        scope->conclude(CheckEnd{});
        const CheckEnd end = channel->receive().end;
        EXPECT_EQ(end.failed_elsewhere, row.marked);
        EXPECT_EQ(end.first_failure, "first");
    }
}

TEST(CheckScope, AnExpectationInAnAfterResultActionFailsIt) {
    const CheckDescriptor check = named("scope::after_expect");
    auto channel = std::make_shared<CompletionChannel>();
    auto scope = scope_of(check, channel);
    int calls = 0;
    // Captured by reference because the scope keeps the action: a copied shared_ptr in it would
    // make the scope own itself. The locals live long enough, since conclude runs the action
    // before it returns.
    scope->add_after_result([&] {
        scope->observe_failure(true, "after", talvo_base::FailureKind::NonFatal);
        ++calls;
    });
    scope->conclude(CheckEnd{});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(channel->receive().end.failed_after_result);
}

TEST(CheckScope, AClaimedEndIsNotSentAgain) {
    const CheckDescriptor check = named("scope::claimed");
    auto channel = std::make_shared<CompletionChannel>();
    auto scope = scope_of(check, channel);
    ASSERT_TRUE(scope->capture()->append("so far"));
    // claim_end takes the end and yields the output so far, which leaves conclude with nothing to
    // send.
    EXPECT_EQ(scope->claim_end()->to_string(), "so far");
    scope->conclude(CheckEnd{});  // the function returned after the stop: nothing goes out
    // The deadline has already come, so this looks into the channel without waiting for a
    // completion that is not due.
    EXPECT_FALSE(channel->receive_until(std::chrono::steady_clock::now()));
}

TEST(CheckScope, AfterResultActionsRunOnceAndTheirFailureIsInTheEnd) {
    const CheckDescriptor check = named("scope::after");
    auto channel = std::make_shared<CompletionChannel>();
    auto scope = scope_of(check, channel);
    int calls = 0;
    scope->add_after_result([&calls] { ++calls; });
    // conclude has to catch this: an exception that left it would fail the test before the
    // completion is read.
    scope->add_after_result([] { throw talvo_base::Failure{"after"}; });
    scope->conclude(CheckEnd{});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(channel->receive().end.failed_after_result);
}

TEST(CheckScope, ASkipInAnAfterResultActionEndsThatActionAndIsInTheEnd) {
    const CheckDescriptor check = named("scope::after_skip");
    auto channel = std::make_shared<CompletionChannel>();
    auto scope = scope_of(check, channel);
    int calls = 0;
    scope->add_after_result([] { TALVO_SKIP("no device after all"); });
    // The count shows that a skip ends only the action it happens in: this one still runs.
    scope->add_after_result([&calls] { ++calls; });
    scope->conclude(CheckEnd{});
    EXPECT_EQ(calls, 1);
    const CheckEnd end = channel->receive().end;
    EXPECT_EQ(end.skipped, "no device after all");
    EXPECT_FALSE(end.failed_after_result);
}

}  // namespace
}  // namespace talvo_runner
