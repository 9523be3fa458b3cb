// The pieces of isolation and hard limits that need no process: the two
// settings and the worker marker, the outcome a worker sends, and stop
// requests on the completion channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "check_run.hpp"
#include "settings.hpp"
#include "worker.hpp"

namespace talvo_runner {
namespace {

using namespace std::chrono_literals;

Settings with(std::map<std::string, std::string, std::less<>> variables) {
    return Settings([variables = std::move(variables)](std::string_view name) {
        auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional(found->second);
    });
}

TEST(IsolationSettings, ValuesAndMessages) {
    EXPECT_EQ(with({}).isolation(), Isolation::Thread);
    EXPECT_EQ(with({{"TALVO_TEST_ISOLATION", "thread"}}).isolation(), Isolation::Thread);
    EXPECT_EQ(with({{"TALVO_TEST_ISOLATION", "process"}}).isolation(), Isolation::Process);
    for (std::string bad : {"", "Process", "process ", "threads", "bad \xff"}) {
        SCOPED_TRACE(bad);
        auto read = with({{"TALVO_TEST_ISOLATION", bad}}).isolation();
        ASSERT_FALSE(read);
        const std::string shown = bad == "bad \xff" ? "bad \xef\xbf\xbd" : bad;
        EXPECT_EQ(read.error(),
                  "TALVO_TEST_ISOLATION is `" + shown + "`, should be `thread` or `process`.");
    }
}

TEST(TimeoutSettings, ValuesAndMessages) {
    EXPECT_EQ(with({}).timeout(), std::nullopt);
    EXPECT_EQ(with({{"TALVO_TEST_TIMEOUT", "30"}}).timeout(), 30s);
    EXPECT_EQ(with({{"TALVO_TEST_TIMEOUT", "+1"}}).timeout(), 1s);
    EXPECT_EQ(with({{"TALVO_TEST_TIMEOUT", "4294967295"}}).timeout(), 2147483647s);
    for (std::string bad : {"", "0", "-1", "1.5", "1s", " 1", "4294967296", "ten"}) {
        SCOPED_TRACE(bad);
        auto read = with({{"TALVO_TEST_TIMEOUT", bad}}).timeout();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(),
                  "TALVO_TEST_TIMEOUT is `" + bad + "`, should be a positive integer.");
    }
}

TEST(WorkerMarker, OnlyTheShapeARunWrites) {
    EXPECT_EQ(with({}).worker(), std::nullopt);
    auto marker = with({{"TALVO_WORKER_CHANNEL", "1234:3:1"}}).worker();
    ASSERT_TRUE(marker && *marker);
    EXPECT_EQ((*marker)->parent, 1234);
    EXPECT_EQ((*marker)->outcome_fd, 3);
    EXPECT_TRUE((*marker)->measure_benchmarks);
    for (std::string bad : {"", "1", "1:2", "1:2:", "1:2:3", "1:2:0:", "a:2:0", "1::0",
                            "99999999999:3:0", "1:2:0 "}) {
        SCOPED_TRACE(bad);
        auto read = with({{"TALVO_WORKER_CHANNEL", bad}}).worker();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(),
                  "TALVO_WORKER_CHANNEL is `" + bad + "`, which no run of this program sets.");
    }
}

TEST(WorkerOutcome, RoundTripsEveryField) {
    CheckEnd failed;
    failed.failure = std::string("a message\nwith \0 bytes", 22);
    failed.failed_elsewhere = true;
    failed.elapsed = 1234567ns;
    CheckEnd exited;
    exited.stop = CheckEnd::Stop::Exited;
    exited.stop_code = 3;
    exited.failed_after_result = true;
    CheckEnd measured;
    measured.measurement = Measurement{1234, 56};
    CheckEnd skipped;
    skipped.skipped = "no device";
    CheckEnd skipped_after_failure = failed;
    skipped_after_failure.skipped = "";
    for (const CheckEnd& end :
         {CheckEnd{}, failed, exited, measured, skipped, skipped_after_failure}) {
        std::optional<CheckEnd> back = decode_outcome(encode_outcome(end));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->failure, end.failure);
        EXPECT_EQ(back->failed_elsewhere, end.failed_elsewhere);
        EXPECT_EQ(back->failed_after_result, end.failed_after_result);
        EXPECT_EQ(back->stop, end.stop);
        EXPECT_EQ(back->stop_code, end.stop_code);
        EXPECT_EQ(back->elapsed, end.elapsed);
        EXPECT_EQ(back->skipped, end.skipped);
        EXPECT_EQ(back->measurement.has_value(), end.measurement.has_value());
        if (end.measurement) {
            EXPECT_EQ(back->measurement->median, end.measurement->median);
            EXPECT_EQ(back->measurement->deviation, end.measurement->deviation);
        }
    }
}

TEST(WorkerOutcome, APartOrMoreIsNoOutcome) {
    CheckEnd failed;
    failed.failure = "boom";
    CheckEnd skipped = failed;
    skipped.skipped = "no device";
    for (const CheckEnd& end : {failed, skipped}) {
        const std::string whole = encode_outcome(end);
        EXPECT_FALSE(decode_outcome(""));
        EXPECT_FALSE(decode_outcome(whole.substr(0, whole.size() - 1)));
        EXPECT_FALSE(decode_outcome(whole + "x"));
        EXPECT_FALSE(decode_outcome("x" + whole));
    }
}

TEST(CompletionChannel, AStopRequestEndsAWaitOnce) {
    int stops[2];
    ASSERT_EQ(::pipe(stops), 0);
    CompletionChannel channel;
    channel.watch_stops(stops[0]);
    std::thread stopper([&] {
        std::this_thread::sleep_for(10ms);
        const char requests[] = {15, 2};  // the first request counts
        ASSERT_EQ(::write(stops[1], requests, sizeof requests), 2);
    });
    EXPECT_FALSE(channel.receive_until(std::nullopt));
    stopper.join();
    EXPECT_EQ(channel.take_stop(), 15);
    EXPECT_EQ(channel.take_stop(), 0);
    // Taken: waits run to their deadline again, and completions still arrive.
    EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now() + 1ms));
    EXPECT_EQ(channel.take_stop(), 0);
    std::thread sender([&] {
        std::this_thread::sleep_for(10ms);
        channel.send(Completion{7, {}});
    });
    auto completion = channel.receive_until(std::nullopt);
    sender.join();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->position, 7u);
    ::close(stops[0]);
    ::close(stops[1]);
}

}  // namespace
}  // namespace talvo_runner
