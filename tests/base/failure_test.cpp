#include "talvo_base/failure.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/failure_capture.hpp"
#include "failure_internal.hpp"
#include "talvo_base/output.hpp"

namespace talvo_base {
namespace {

const std::string NOTE =
    "note: run with `TALVO_BACKTRACE=1` environment variable to display a backtrace\n";

// Sets a backtrace style for one test and puts the previous one back.
class StyleFixture : public ::testing::Test {
protected:
    void TearDown() override { set_backtrace_style(previous_); }

private:
    BacktraceStyle previous_ = backtrace_style();
};

// Points descriptor 2 at a temporary file while alive; `text` reads it back.
class StderrToFile {
public:
    StderrToFile() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), STDERR_FILENO);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    ~StderrToFile() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }
    bool ok() const { return file_ != nullptr && saved_ >= 0; }
    // Restores descriptor 2 and returns what was written to it.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

// Splits standard error's text into reports, each from its "\nthread '" on.
std::vector<std::string> split_reports(std::string_view text) {
    std::vector<std::string> reports;
    std::size_t at = text.find("\nthread '");
    while (at != std::string_view::npos) {
        std::size_t next = text.find("\nthread '", at + 1);
        reports.emplace_back(text.substr(at, next - at));
        at = next;
    }
    return reports;
}

using BacktraceNote = StyleFixture;

TEST_F(BacktraceNote, FollowsTheFirstReportOfConcurrentFailuresAndNoOther) {
    // Threads fail together on standard error, round after round, each round
    // as if in a fresh process. The report written first must carry the note.
    constexpr int ROUNDS = 200;
    constexpr int THREADS = 8;
    constexpr std::string_view ROUND_END = "-- round end\n";
    set_backtrace_style(BacktraceStyle::Off);
    std::string text;
    {
        StderrToFile stderr_file;
        ASSERT_TRUE(stderr_file.ok());
        for (int round = 0; round < ROUNDS; ++round) {
            detail::rearm_backtrace_note();
            std::latch start(THREADS);
            std::vector<std::jthread> threads;
            for (int t = 0; t < THREADS; ++t) {
                threads.emplace_back([&start, t] {
                    const std::string name = "racer " + std::to_string(t);
                    set_thread_name(name);
                    start.arrive_and_wait();
                    try {
                        fail("racer " + std::to_string(t) + " gives up");
                    } catch (const Failure&) {
                    }
                });
            }
            threads.clear();
            (void)write_all(STDERR_FILENO, ROUND_END);
        }
        text = stderr_file.text();
    }
    std::size_t round_start = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::size_t round_end = text.find(ROUND_END, round_start);
        ASSERT_NE(round_end, std::string::npos) << "round " << round;
        const auto reports =
            split_reports(std::string_view(text).substr(round_start, round_end - round_start));
        round_start = round_end + ROUND_END.size();
        ASSERT_EQ(reports.size(), std::size_t{THREADS}) << "round " << round;
        ASSERT_TRUE(reports.front().ends_with(" gives up\n" + NOTE)) << "round " << round << ":\n"
                                                                     << reports.front();
        for (std::size_t i = 1; i < reports.size(); ++i)
            ASSERT_EQ(reports[i].find("note: "), std::string::npos) << "round " << round << ":\n"
                                                                    << reports[i];
    }
}

// Whether thread `tid` of this process sleeps on a futex: waits for a lock.
bool waits_on_lock(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t state = line.rfind(") ");
    if (state == std::string::npos || line.substr(state + 2, 1) != "S") return false;
    std::ifstream wchan_file(task + "/wchan");
    std::string wchan;
    wchan_file >> wchan;
    // Without the kernel's symbols wchan reads "0": the sleep alone must do.
    // Kernels name the wait futex_wait_queue or __futex_wait.
    return wchan == "0" || wchan.find("futex") != std::string::npos;
}

// Keeps the calling thread on one processor while alive.
class PinnedToOneCpu {
public:
    PinnedToOneCpu() {
        ok_ = ::pthread_getaffinity_np(::pthread_self(), sizeof saved_, &saved_) == 0;
        while (ok_ && cpu_ < CPU_SETSIZE && !CPU_ISSET(static_cast<std::size_t>(cpu_), &saved_))
            ++cpu_;
        ok_ = ok_ && cpu_ < CPU_SETSIZE && pin_caller_to(cpu_);
    }
    PinnedToOneCpu(const PinnedToOneCpu&) = delete;
    PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
    ~PinnedToOneCpu() {
        if (ok_) ::pthread_setaffinity_np(::pthread_self(), sizeof saved_, &saved_);
    }
    bool ok() const { return ok_; }
    int cpu() const { return cpu_; }

    static bool pin_caller_to(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(cpu), &one);
        return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
    }

private:
    cpu_set_t saved_{};
    int cpu_ = 0;
    bool ok_ = false;
};

TEST_F(BacktraceNote, GoesWithTheReportWrittenFirstNotTheOneRaisedFirst) {
    // An early thread raises its failure first but waits for the report lock
    // this thread holds; this thread then lets go of the lock and raises its
    // own. Both run on one processor and the early thread at idle priority,
    // so this thread's report is nearly always written first (a sanitizer's
    // runtime may still let the early one through). Whichever is written
    // first carries the note, and only that one.
    set_backtrace_style(BacktraceStyle::Off);
    detail::rearm_backtrace_note();
    PinnedToOneCpu pinned;
    ASSERT_TRUE(pinned.ok());
    std::string text;
    std::atomic<bool> early_ready{false};
    {
        StderrToFile stderr_file;
        ASSERT_TRUE(stderr_file.ok());
        std::unique_lock hold(detail::report_lock());
        std::atomic<pid_t> early_tid{0};
        std::jthread early([&early_tid, &early_ready, cpu = pinned.cpu()] {
            const sched_param idle{};
            early_ready = PinnedToOneCpu::pin_caller_to(cpu) &&
                          ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle) == 0;
            early_tid = ::gettid();
            if (!early_ready) return;
            try {
                fail("raised early");
            } catch (const Failure&) {
            }
        });
        while (early_tid == 0 || (early_ready && !waits_on_lock(early_tid)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hold.unlock();
        if (early_ready) {
            try {
                fail("raised late");
            } catch (const Failure&) {
            }
        }
        early.join();
        text = stderr_file.text();
    }
    ASSERT_TRUE(early_ready) << "cannot place the early thread";
    const auto reports = split_reports(text);
    ASSERT_EQ(reports.size(), 2u) << text;
    EXPECT_TRUE(reports[0].ends_with(":\nraised late\n" + NOTE) ||
                reports[0].ends_with(":\nraised early\n" + NOTE))
        << text;
    EXPECT_EQ(reports[1].find("note: "), std::string::npos) << text;
}

TEST_F(BacktraceNote, GoesIntoTheFirstReportEvenWhenCaptured) {
    set_backtrace_style(BacktraceStyle::Off);
    detail::rearm_backtrace_note();
    const auto first = talvo_test::capture_failure([] { fail("first"); });
    const auto second = talvo_test::capture_failure([] { fail("second"); });
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->report.ends_with(":\nfirst\n" + NOTE)) << first->report;
    EXPECT_TRUE(second->report.ends_with(":\nsecond\n")) << second->report;
}

TEST_F(BacktraceNote, StackTraceStylesReplaceIt) {
    for (BacktraceStyle style : {BacktraceStyle::Short, BacktraceStyle::Full}) {
        SCOPED_TRACE(static_cast<int>(style));
        set_backtrace_style(style);
        detail::rearm_backtrace_note();
        const auto failure = talvo_test::capture_failure([] { fail("traced"); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_NE(failure->report.find(":\ntraced\nstack backtrace:\n  0: "), std::string::npos)
            << failure->report;
        EXPECT_EQ(failure->report.find("note: "), std::string::npos) << failure->report;
    }
}

// A holder that holds every report back, for one test.
class HeldReports : public StyleFixture {
protected:
    void SetUp() override {
        set_failure_hold([] { return std::make_shared<HeldReport>(); });
    }
    void TearDown() override {
        set_failure_hold(nullptr);
        StyleFixture::TearDown();
    }
};

TEST_F(HeldReports, TravelWithTheFailureUnwrittenUntilWritten) {
    set_backtrace_style(BacktraceStyle::Off);
    detail::rearm_backtrace_note();
    std::shared_ptr<HeldReport> held;
    const auto failure = talvo_test::capture_failure([&] {
        try {
            fail("held back");
        } catch (const Failure& raised) {
            held = raised.held;
            throw;
        }
    });
    ASSERT_TRUE(failure.has_value());
    ASSERT_NE(held, nullptr);
    // Nothing written where it was raised; the report, note included, is kept.
    EXPECT_EQ(failure->report, "");
    EXPECT_EQ(held->message, "held back");
    EXPECT_TRUE(held->report.starts_with("\nthread '")) << held->report;
    EXPECT_TRUE(held->report.ends_with(":\nheld back\n" + NOTE)) << held->report;
    // Written later, as the writing thread's own.
    const auto written = talvo_test::capture_failure([&] {
        write_report(held->report);
        throw Failure{"written"};
    });
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->report, held->report);
}

TEST_F(HeldReports, WrittenAtOnceWithoutAHolder) {
    set_failure_hold(nullptr);
    const auto failure = talvo_test::capture_failure([] { fail("written at once"); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->report.find(":\nwritten at once\n") != std::string::npos)
        << failure->report;
}

// Every failure the observer saw on this thread, in order.
thread_local std::vector<std::pair<std::string, FailureKind>> observed;

TEST_F(StyleFixture, ANonFatalFailureReportsAsAFatalOneAndReturns) {
    set_backtrace_style(BacktraceStyle::Off);
    set_failure_observer(
        [](std::string_view message, FailureKind kind) { observed.emplace_back(message, kind); });
    observed.clear();
    const SourcePosition here{"src/x.cpp", 12, 5};
    const auto fatal = talvo_test::capture_failure([&] { fail("fell\nover", here); });
    std::string nonfatal_report;
    const auto nonfatal = talvo_test::capture_failure([&] {
        fail_nonfatal("fell\nover", here);
        nonfatal_report = take_captured_failure().report;
    });
    set_failure_observer(nullptr);
    ASSERT_TRUE(fatal.has_value());
    EXPECT_EQ(fatal->message, "fell\nover");
    EXPECT_FALSE(nonfatal.has_value());  // it returned
    // The same report, but for the backtrace note the first one took.
    const std::string tail = ") panicked at src/x.cpp:12:5:\nfell\nover\n";
    EXPECT_TRUE(fatal->report.find(tail) != std::string::npos) << fatal->report;
    EXPECT_TRUE(nonfatal_report.ends_with(tail)) << nonfatal_report;
    const std::vector<std::pair<std::string, FailureKind>> expected = {
        {"fell\nover", FailureKind::Fatal}, {"fell\nover", FailureKind::NonFatal}};
    EXPECT_EQ(observed, expected);
}

TEST(BacktraceSetting, ValuesSelectStyles) {
    struct Case {
        std::optional<std::string_view> value;
        BacktraceStyle style;
    };
    const Case cases[] = {
        {std::nullopt, BacktraceStyle::Off}, {"0", BacktraceStyle::Off},
        {"full", BacktraceStyle::Full},      {"1", BacktraceStyle::Short},
        {"short", BacktraceStyle::Short},    {"", BacktraceStyle::Short},
        {"FULL", BacktraceStyle::Short},     {"00", BacktraceStyle::Short},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backtrace_style_from_setting(c.value), c.style) << c.value.value_or("(absent)");
    }
}

[[gnu::noinline]] void innermost_of_another_stack() {
    asm volatile("");
}

[[gnu::noinline]] void outer_of_another_stack() {
    asm volatile("");
}

// Addresses taken elsewhere come out in a report's form, numbered from the
// first frame kept; the innermost ones the caller rejects are left out.
TEST(BacktraceOf, GivenAddressesInTheReportForm) {
    const std::uintptr_t addresses[] = {
        reinterpret_cast<std::uintptr_t>(&innermost_of_another_stack),
        reinterpret_cast<std::uintptr_t>(&outer_of_another_stack)};
    std::string all;
    append_backtrace_of(all, addresses, BacktraceStyle::Short);
    EXPECT_TRUE(all.starts_with("stack backtrace:\n  0: ")) << all;
    EXPECT_LT(all.find("innermost_of_another_stack"), all.find("\n  1: ")) << all;
    EXPECT_NE(all.find("outer_of_another_stack"), std::string::npos) << all;

    std::string skipped;
    append_backtrace_of(skipped, addresses, BacktraceStyle::Full, [](std::string_view function) {
        return function.find("innermost_of_another_stack") != std::string_view::npos;
    });
    EXPECT_EQ(skipped.find("innermost_of_another_stack"), std::string::npos) << skipped;
    EXPECT_TRUE(skipped.starts_with("stack backtrace:\n  0: ")) << skipped;
    EXPECT_EQ(skipped.find("\n  1: "), std::string::npos) << skipped;
}

}  // namespace
}  // namespace talvo_base
