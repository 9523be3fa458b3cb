// The pieces of isolation and hard limits that need no process: the two
// settings and the worker marker, the outcome a worker sends, the stacks it
// leaves when asked, and stop requests on the completion channel.
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "process/stacks.hpp"
#include "run/check_run.hpp"
#include "worker/worker.hpp"

namespace talvo_runner {
namespace {

using namespace std::chrono_literals;

// Builds settings over a fixed map instead of the process's variables. The closure takes the map
// by move, so it stays alive as long as the returned object uses it. A name that is absent reads
// as unset, while one set to an empty string is still a value; the tests below rely on that
// difference. The std::less<> comparator lets find take the string_view without building a string.
Settings with(std::map<std::string, std::string, std::less<>> variables) {
    return Settings([variables = std::move(variables)](std::string_view name) {
        auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional(found->second);
    });
}

// Unset means Thread; otherwise the value must match one of the two words exactly. An empty value,
// another letter case or a trailing space is refused rather than falling back to the default.
TEST(IsolationSettings, ValuesAndMessages) {
    EXPECT_EQ(with({}).get(ISOLATION_SETTING), Isolation::Thread);
    EXPECT_EQ(with({{"TALVO_TEST_ISOLATION", "thread"}}).get(ISOLATION_SETTING), Isolation::Thread);
    EXPECT_EQ(with({{"TALVO_TEST_ISOLATION", "process"}}).get(ISOLATION_SETTING),
              Isolation::Process);
    for (std::string bad : {"", "Process", "process ", "threads", "bad \xff"}) {
        SCOPED_TRACE(bad);
        auto read = with({{"TALVO_TEST_ISOLATION", bad}}).get(ISOLATION_SETTING);
        ASSERT_FALSE(read);
        // Only the row with a byte that is not UTF-8 is shown differently from how it was set:
        // \xff becomes the three bytes of U+FFFD, so the message itself stays valid UTF-8.
        const std::string shown = bad == "bad \xff" ? "bad \xef\xbf\xbd" : bad;
        EXPECT_EQ(read.error(),
                  "TALVO_TEST_ISOLATION is `" + shown + "`, should be `thread` or `process`.");
    }
}

TEST(TimeoutSettings, ValuesAndMessages) {
    EXPECT_EQ(with({}).get(TIMEOUT_SETTING), std::nullopt);
    EXPECT_EQ(with({{"TALVO_TEST_TIMEOUT", "30"}}).get(TIMEOUT_SETTING), 30s);
    EXPECT_EQ(with({{"TALVO_TEST_TIMEOUT", "+1"}}).get(TIMEOUT_SETTING), 1s);
    // The accepted range and the resulting value differ. 4294967295, the largest unsigned 32-bit
    // number, is read but capped to 2147483647 seconds, the largest signed one; one more,
    // 4294967296, is refused below.
    EXPECT_EQ(with({{"TALVO_TEST_TIMEOUT", "4294967295"}}).get(TIMEOUT_SETTING), 2147483647s);
    for (std::string bad : {"", "0", "-1", "1.5", "1s", " 1", "4294967296", "ten"}) {
        SCOPED_TRACE(bad);
        auto read = with({{"TALVO_TEST_TIMEOUT", bad}}).get(TIMEOUT_SETTING);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(),
                  "TALVO_TEST_TIMEOUT is `" + bad + "`, should be a positive integer.");
    }
}

// The marker is a descriptor number, a colon and exactly 32 lowercase hex digits.
TEST(WorkerMarker, OnlyTheShapeARunWrites) {
    EXPECT_EQ(with({}).get(WORKER_SETTING), std::nullopt);
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    auto marker = with({{"TALVO_WORKER_CHANNEL", "3:" + nonce}}).get(WORKER_SETTING);
    // Two layers are checked: the outer one says the value could be read, the inner one that a
    // marker was set at all, since an unset variable reads as success holding nothing.
    ASSERT_TRUE(marker && *marker);
    EXPECT_EQ((*marker)->fd, 3);
    EXPECT_EQ((*marker)->nonce, nonce);
    // The elements must all be std::string, because the loop deduces the list's type from them.
    // Among the refusals are descriptors 2 and 1024, nonces of 31 and 33 digits, an uppercase
    // digit, and a missing or malformed number.
    for (std::string bad : {std::string(), std::string("1"), std::string("1234:3:1"), "2:" + nonce,
                            "1024:" + nonce, "3:" + nonce.substr(1), "3:" + nonce + "0",
                            "3:" + nonce.substr(1) + "A", ":" + nonce, "x3:" + nonce}) {
        SCOPED_TRACE(bad);
        auto read = with({{"TALVO_WORKER_CHANNEL", bad}}).get(WORKER_SETTING);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(),
                  "TALVO_WORKER_CHANNEL is set, but this process was not started by the runner.");
    }
}

TEST(WorkerOutcome, RoundTripsEveryField) {
    CheckEnd failed;
    // The length is given because the text holds a zero byte: 22 counts all of it, while reading
    // it as a C string would stop after 15 characters. The record must therefore carry lengths and
    // not rely on terminators.
    failed.failure = std::string("a message\nwith \0 bytes", 22);
    failed.first_failure = "raised first, on another thread";
    failed.failed_elsewhere = true;
    failed.elapsed = 1234567ns;
    CheckEnd first_only;
    // Present but empty must not come back as absent; the empty failure and the empty skip reason
    // below test the same for their fields.
    first_only.first_failure = "";
    CheckEnd exited;
    exited.stop = CheckEnd::Exited{3};
    exited.failed_after_result = true;
    CheckEnd measured;
    measured.measurement = Measurement{1234, 56};
    CheckEnd empty_failure;
    empty_failure.failure = "";
    CheckEnd skipped;
    skipped.skipped = "no device";
    CheckEnd skipped_after_failure = failed;
    skipped_after_failure.skipped = "";
    for (const CheckEnd& end : {CheckEnd{}, failed, first_only, exited, measured, empty_failure,
                                skipped, skipped_after_failure}) {
        auto back = decode_outcome(encode_outcome(end));
        // The outer layer fails on a record that cannot be read and the inner one is empty when
        // nothing was written, so both must hold before the double dereference.
        ASSERT_TRUE(back && *back) << (back ? "" : back.error());
        const CheckEnd& got = **back;
        EXPECT_EQ(got.failure, end.failure);
        EXPECT_EQ(got.first_failure, end.first_failure);
        EXPECT_EQ(got.failed_elsewhere, end.failed_elsewhere);
        EXPECT_EQ(got.failed_after_result, end.failed_after_result);
        EXPECT_EQ(got.stop, end.stop);
        EXPECT_EQ(got.elapsed, end.elapsed);
        EXPECT_EQ(got.skipped, end.skipped);
        EXPECT_EQ(got.measurement.has_value(), end.measurement.has_value());
        if (end.measurement) {
            EXPECT_EQ(got.measurement->median, end.measurement->median);
            EXPECT_EQ(got.measurement->deviation, end.measurement->deviation);
        }
    }
}

// Zero bytes of the header's size decode as a success that holds nothing. That keeps a worker that
// wrote no outcome apart from one whose record cannot be read.
TEST(WorkerOutcome, ARegionNeverWrittenIsNoOutcome) {
    const auto none = decode_outcome(std::string(sizeof(OutcomeHeader), '\0'));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Anything else than a whole record fails loudly, naming the bytes: a new
// kind of ending cannot pass for no outcome at all.
TEST(WorkerOutcome, AnUnknownRecordNamesItsBytes) {
    CheckEnd failed;
    failed.failure = "boom";
    failed.first_failure = "bang";
    // A valid record with both texts is the starting point, so each refusal below comes from the
    // one change made to it. The lambda edits a copy and leaves this one intact.
    const std::string whole = encode_outcome(failed);
    auto changed = [&](std::size_t offset, char byte) {
        std::string bytes = whole;
        bytes[offset] = byte;
        return bytes;
    };
    const std::size_t flags = offsetof(OutcomeHeader, flags);
    const std::size_t stop = offsetof(OutcomeHeader, stop);
    // Covers a record one byte short, one byte long and shifted by one, then single header bytes
    // changed, and last a piece that ends inside the header. A flag removed while its text remains
    // must fail too: the length no longer agrees with the flags.
    for (const std::string& bad :
         {whole.substr(0, whole.size() - 1), whole + "x", "x" + whole, changed(0, 'T'),
          changed(offsetof(OutcomeHeader, version), 1), changed(flags, 64),
          changed(flags, static_cast<char>(
                             OutcomeFlag::HasFirstFailure)) /* a failure text without its flag */,
          changed(flags,
                  static_cast<char>(
                      OutcomeFlag::HasFailure)) /* a first failure's text without its flag */,
          changed(stop, static_cast<char>(CheckEnd::Stop(CheckEnd::NotStarted{}).index())),
          changed(offsetof(OutcomeHeader, reserved), 1), whole.substr(0, 8)}) {
        SCOPED_TRACE(bad.size());
        auto read = decode_outcome(bad);
        ASSERT_FALSE(read);
        EXPECT_TRUE(
            read.error().starts_with("the worker's outcome record is not one this runner writes: " +
                                     std::to_string(bad.size()) + " bytes: "))
            << read.error();
    }
    auto read = decode_outcome(changed(stop, 9));
    ASSERT_FALSE(read);
    // The message lists the bytes in hex, two digits each; the 09 is the stop byte just written,
    // so an unknown ending can be read off the report.
    EXPECT_NE(read.error().find(" 74 61 6c 76 6f 75 74 31 02 00 00 00 11 09 00 00 "),
              std::string::npos)
        << read.error();
}

// Threads asked at once, each answering as soon as it is asked (often before
// the next is asked): every one answers in its own place, in every round.
TEST(ThreadStacks, EveryThreadAskedAnswersInItsOwnPlace) {
    constexpr int THREADS = 8;
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<pid_t> tids(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            tids[static_cast<std::size_t>(i)] = ::gettid();
            // Counted only after the thread has stored its id in its own element. Once the main
            // thread sees the full count, all ids are in place and can be read without a lock.
            started.fetch_add(1);
            while (!done.load()) ::usleep(1000);
        });
    }
    while (started.load() != THREADS) ::usleep(1000);
    for (int round = 0; round < 50; ++round) {
        const std::string text = process::thread_stacks(tids, process::StacksMoment::TimeLimit);
        for (const pid_t tid : tids) {
            const std::string heading =
                "\nthread '<unnamed>' (" + std::to_string(tid) + ") when the time limit passed:\n";
            const std::size_t at = text.find(heading);
            EXPECT_NE(at, std::string::npos) << "round " << round << ":\n" << text;
            // The heading must appear exactly once, so the search goes on just past the first hit.
            // If there was none, npos + 1 wraps to 0 and this search finds nothing either, leaving
            // one failure reported instead of two.
            EXPECT_EQ(text.find(heading, at + 1), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("could not be reached"), std::string::npos) << text;
        // Leaves the loop instead of returning: the threads must still be released and joined,
        // since destroying a joinable std::thread ends the process.
        if (::testing::Test::HasFailure()) break;
    }
    // Must come before the joins, because the threads loop until they see it.
    done = true;
    for (std::thread& thread : threads) thread.join();
}

// Only the address is used: it goes into the dump, and the stack text must turn it back into this
// name.
[[gnu::noinline]] void where_the_worker_hangs() {
    asm volatile("");
}

// A dump as a worker whose program was loaded `shift` bytes above this
// process's copy leaves it: one thread, hung in where_the_worker_hangs.
process::StackDump hung_worker(std::uintptr_t shift) {
    std::uintptr_t program_base = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* base) {
            *static_cast<std::uintptr_t*>(base) = info->dlpi_addr;
            return 1;  // the first is the program
        },
        &program_base);
    // Value-initialised, so whatever is not set below is zero. The second thread gets nothing but
    // an id and therefore counts as one that did not answer.
    process::StackDump dump{};
    dump.magic = process::DUMP_MAGIC;
    dump.version = process::DUMP_VERSION;
    dump.moment = static_cast<std::uint8_t>(process::StacksMoment::TimeLimit);
    dump.threads = 2;
    dump.modules = 1;
    dump.module[0].base = program_base + shift;
    process::DumpedThread& hung = dump.thread[0];
    hung.tid = 41;
    hung.answered = 1;
    hung.exact = 1;
    hung.name_size = 4;
    std::memcpy(hung.name, "hung", 4);
    hung.frames = 1;
    // Moved by the same shift as the module's base, so the offset inside the module stays the
    // same: with a shift of 0x7f0000 both addresses grow by it and their difference does not
    // change.
    hung.pcs[0] = reinterpret_cast<std::uintptr_t>(&where_the_worker_hangs) + shift;
    hung.modules[0] = 0;
    dump.thread[1].tid = 42;
    return dump;
}

std::string bytes_of(const process::StackDump& dump) {
    return {reinterpret_cast<const char*>(&dump), sizeof dump};
}

// Each address maps to this process's copy of its module, wherever the
// worker had it: a fork has the runner's layout, a worker started again not.
TEST(WorkerStacks, NameTheFunctionWhereverTheWorkerLoadedIt) {
    for (const std::uintptr_t shift : {std::uintptr_t{0}, std::uintptr_t{0x7f0000}}) {
        SCOPED_TRACE(shift);
        const std::string text =
            process::worker_stacks(bytes_of(hung_worker(shift)), process::StacksMoment::TimeLimit);
        EXPECT_TRUE(
            text.starts_with("\nthread 'hung' (41) when the time limit passed:\n"
                             "stack backtrace:\n  0: "))
            << text;
        EXPECT_NE(text.find("where_the_worker_hangs"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\nthread 42 could not be reached\n")) << text;
    }
}

TEST(WorkerStacks, NoneWrittenOrNotOneThisRunnerWrites) {
    EXPECT_EQ(process::worker_stacks(std::string(sizeof(process::StackDump), '\0'),
                                     process::StacksMoment::Stop),
              "\nno thread of the worker could be reached when the run was asked to stop\n");
    using Change = void (*)(process::StackDump&);
    // The list's type is spelled out because each lambda has a type of its own; without captures
    // they all convert to the function pointer. Counts are set one past their limit, while a path
    // size equal to DUMP_PATH is already too large. Module index 1 is refused because the dump
    // declares one module, leaving only index 0.
    for (const Change change : std::initializer_list<Change>{
             [](process::StackDump& d) { d.version = 2; },
             [](process::StackDump& d) { d.moment = 3; },
             [](process::StackDump& d) { d.threads = process::DUMP_THREADS + 1; },
             [](process::StackDump& d) { d.modules = process::DUMP_MODULES + 1; },
             [](process::StackDump& d) { d.module[0].path_size = process::DUMP_PATH; },
             [](process::StackDump& d) { d.thread[0].frames = process::DUMP_FRAMES + 1; },
             [](process::StackDump& d) { d.thread[0].name_size = process::DUMP_NAME + 1; },
             [](process::StackDump& d) { d.thread[0].answered = 2; },
             [](process::StackDump& d) { d.thread[0].modules[0] = 1; }}) {
        // A new dump for each change, so no two faults are ever combined.
        process::StackDump dump = hung_worker(0);
        change(dump);
        EXPECT_EQ(process::worker_stacks(bytes_of(dump), process::StacksMoment::TimeLimit),
                  "\nthe worker's stacks are not a record this runner writes\n");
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
    // There is no deadline and nothing has been sent, so only the stop request can end this wait;
    // it returns without a completion.
    EXPECT_FALSE(channel.receive_until(std::nullopt));
    stopper.join();
    EXPECT_EQ(channel.take_stop(), 15);
    // Taking the stop clears it, and the second byte written with the first is not kept as a
    // further request.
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
    // The earlier stop leaves the channel usable: a wait without a deadline now ends with the
    // completion sent from the other thread.
    EXPECT_EQ(completion->position, 7u);
    ::close(stops[0]);
    ::close(stops[1]);
}

}  // namespace
}  // namespace talvo_runner
