// The runner's pieces from inside: registries, selection, shuffling, the
// renderings its reports use.
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/source_lines.hpp"

#include "config/selection.hpp"
#include "config/shuffle.hpp"
#include "process/crash.hpp"
#include "process/descriptors.hpp"
#include "registry.hpp"
#include "report/common.hpp"
#include "support/io.hpp"
#include "support/retry.hpp"
#include "talvo_runner/table.hpp"

namespace talvo_runner {
namespace {

// A system call that fails with `errors` in turn (0: succeeds with 7).
struct ScriptedCall {
    // One entry is used up per call. `at` throws once they run out, so a retry that goes on too
    // long ends the test instead of looping.
    std::vector<int> errors;
    std::size_t calls = 0;

    long operator()() {
        const int error = errors.at(calls++);
        if (error == 0) return 7;
        errno = error;
        return -1;
    }
};

// The process start ran before main: a step that keeps what it replaces
// (the program's broken-pipe action, the crash handlers' owner, the
// terminate handler it defers to) would lose it if engaged again.
TEST(ProcessStartDeathTest, AStepThatKeepsWhatItReplacesRunsOnce) {
    const struct {
        const char* name;
        void (*again)();
    } steps[] = {
        {"handle_broken_pipes", process::handle_broken_pipes},
        {"install_crash_handlers", process::install_crash_handlers},
        {"handle_terminate", process::handle_terminate},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // EXPECT_EXIT runs the step in a child process, so the abort ends only the child and the
        // loop goes on to the next step. The empty pattern accepts whatever the child prints.
        EXPECT_EXIT(step.again(), testing::KilledBySignal(SIGABRT), "");
    }
}

TEST(RetryInterrupted, RetriesOnlyWhatASignalInterrupted) {
    struct Case {
        std::vector<int> errors;
        std::size_t calls;
        int failure;  // 0: the call's result comes back
    };
    const Case cases[] = {
        {{0}, 1, 0},
        {{EINTR, EINTR, 0}, 3, 0},
        {{EBADF}, 1, EBADF},
        {{EINTR, EAGAIN}, 2, EAGAIN},
    };
    for (const Case& c : cases) {
        // The call is a named object because its counter is read after the retries; were a copy
        // invoked, `calls` would still be 0 here. In the last row EINTR leads to a second call,
        // whose EAGAIN comes back at once: two calls, not three.
        ScriptedCall call{c.errors};
        const auto result = retry_interrupted("read", call);
        EXPECT_EQ(call.calls, c.calls);
        if (c.failure == 0) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, 7);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_STREQ(result.error().call, "read");
            EXPECT_EQ(result.error().error, c.failure);
        }
    }
}

TEST(Registry, SelfChecksAreSortedAndUnique) {
    EXPECT_TRUE(is_sorted_registry(talvo_target::self_checks()));
    // The count is pinned: adding or removing a self-check means changing this number as well.
    EXPECT_EQ(talvo_target::self_checks().size(), 3u);
}

TEST(Registry, EachSpanHoldsTheCheckFunctionName) {
    for (const CheckDescriptor* check : talvo_target::self_checks()) {
        SCOPED_TRACE(check->name);
        // Takes what follows the last `::`, so `a::b::c` gives `c`. Each name needs a `::`:
        // without one, rfind returns npos and adding 2 wraps to 1.
        const std::string_view function = check->name.substr(check->name.rfind("::") + 2);
        EXPECT_EQ(spanned_text(*check), function);
    }
}

TEST(Registry, SortednessIsByteWise) {
    CheckDescriptor a, b, c;
    a.name = "Z";
    b.name = "a";
    // The two bytes of é in UTF-8. Taken as unsigned, 0x5a < 0x61 < 0xc3 puts Z, a and é in that
    // order; signed chars would put é first, and an order that ignores case would put a before Z.
    c.name = "\xc3\xa9";
    const CheckDescriptor* sorted[] = {&a, &b, &c};
    const CheckDescriptor* unsorted[] = {&b, &a};
    // The order has to be strict, so a name that appears twice makes a registry unsorted.
    const CheckDescriptor* twice[] = {&a, &a};
    EXPECT_TRUE(is_sorted_registry(sorted));
    EXPECT_FALSE(is_sorted_registry(unsorted));
    EXPECT_FALSE(is_sorted_registry(twice));
}

std::vector<std::string_view> names_of(const std::vector<CheckDescriptor>& checks) {
    std::vector<std::string_view> names;
    for (const auto& check : checks) names.push_back(check.name);
    return names;
}

TEST(Selection, FiltersSkipsAndIgnoredModes) {
    CheckDescriptor alpha, beta, gamma;
    alpha.name = "m::alpha";
    beta.name = "m::beta";
    beta.ignore = true;
    gamma.name = "n::gamma";
    gamma.must_fail.kind = MustFail::Kind::Yes;
    const CheckDescriptor* registry[] = {&alpha, &beta, &gamma};

    struct Case {
        const char* what;
        RunOptions options;
        std::vector<std::string_view> names;
    };
    auto with = [](auto change) {
        RunOptions options;
        change(options);
        return options;
    };
    const Case cases[] = {
        {"all", RunOptions{}, {"m::alpha", "m::beta", "n::gamma"}},
        {"substring", with([](RunOptions& o) { o.filters = {"m::"}; }), {"m::alpha", "m::beta"}},
        {"two filters, one check once",
         with([](RunOptions& o) {
             // Both filters match `m::alpha`, yet a check that matches more than one filter is
             // listed once.
             o.filters = {"alpha", "m::a"};
         }),
         {"m::alpha"}},
        {"empty filter",
         with([](RunOptions& o) { o.filters = {""}; }),
         {"m::alpha", "m::beta", "n::gamma"}},
        {"exact misses a substring",
         with([](RunOptions& o) {
             o.filters = {"m::"};
             o.exact = true;
         }),
         {}},
        {"exact keeps registry order",
         with([](RunOptions& o) {
             // Given out of order and with a repeat: the result follows the registry, not the list
             // of filters.
             o.filters = {"n::gamma", "m::alpha", "n::gamma"};
             o.exact = true;
         }),
         {"m::alpha", "n::gamma"}},
        {"skip",
         with([](RunOptions& o) {
             // Without `exact` a skip matches as a substring too: `gam` is enough to drop
             // `n::gamma`.
             o.skip = {"beta", "gam"};
         }),
         {"m::alpha"}},
        {"exact skip",
         with([](RunOptions& o) {
             // `exact` covers skips as well as filters: `beta` is not the whole of `m::beta`, so
             // nothing is skipped.
             o.skip = {"beta"};
             o.exact = true;
         }),
         {"m::alpha", "m::beta", "n::gamma"}},
        {"exclude must-fail",
         with([](RunOptions& o) { o.exclude_must_fail = true; }),
         {"m::alpha", "m::beta"}},
        {"only ignored", with([](RunOptions& o) { o.ignored = IgnoredMode::Only; }), {"m::beta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names_of(select_checks(registry, c.options)), c.names);
    }

    RunOptions include;
    include.ignored = IgnoredMode::Include;
    // Include clears the flag in the returned copies only: the same registry, selected below in
    // the default mode, still gives `m::beta` at index 1 with the flag set.
    for (const auto& check : select_checks(registry, include)) EXPECT_FALSE(check.ignore);
    RunOptions normal;
    EXPECT_TRUE(select_checks(registry, normal)[1].ignore);
}

TEST(SipHash, ReferenceVectorsOf24) {
    // The published SipHash-2-4 vectors: key 00..0f, message 00..(n-1).
    const std::pair<std::size_t, std::uint64_t> vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL},  {4, 0xcf2794e0277187b7ULL},  {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
    };
    // The sixteen key bytes as two little-endian words: byte 00 is the lowest of k0 and byte 08
    // the lowest of k1.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    for (auto [length, hash] : vectors) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> message(length);
        for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(siphash(message, 2, 4, k0, k1), hash);
    }
}

std::vector<CheckDescriptor> named(std::initializer_list<std::string_view> names) {
    std::vector<CheckDescriptor> checks;
    for (auto name : names) {
        CheckDescriptor check;
        check.name = name;
        checks.push_back(check);
    }
    return checks;
}

// A run's order: pointers into its list.
std::vector<const CheckDescriptor*> order_of(const std::vector<CheckDescriptor>& checks) {
    std::vector<const CheckDescriptor*> order;
    // The reference matters: a loop variable held by value would give the address of a copy that
    // is gone after each turn. The pointers stay good only while `checks` lives and is not
    // resized.
    for (const CheckDescriptor& check : checks) order.push_back(&check);
    return order;
}

std::vector<std::string_view> names_of(const std::vector<const CheckDescriptor*>& order) {
    std::vector<std::string_view> names;
    for (const CheckDescriptor* check : order) names.push_back(check->name);
    return names;
}

TEST(Shuffle, WorkedExampleOfTheThreeChecks) {
    constexpr std::string_view M =
        "memory::tests::randomized_spans_visit_exactly_their_physical_elements";
    constexpr std::string_view P =
        "topology::tests::randomized_paired_time_is_max_of_both_partner_lanes";
    constexpr std::string_view Q = "topology::tests::randomized_quelt_prefixes_are_permutations";
    const std::vector<CheckDescriptor> checks = named({M, P, Q});
    // Checked before any shuffle, so a change in the hashing shows up here and not only as a wrong
    // order below.
    EXPECT_EQ(names_hash(order_of(checks)), 3914138646605890790ULL);

    const std::pair<std::uint64_t, std::vector<std::string_view>> orders[] = {
        {0, {P, Q, M}}, {1, {P, M, Q}}, {42, {Q, P, M}}};
    for (const auto& [seed, expected] : orders) {
        SCOPED_TRACE(seed);
        // shuffle_checks works in place, so each seed starts from a fresh M, P, Q; otherwise seed
        // 1 would begin with the P, Q, M that seed 0 left.
        auto order = order_of(checks);
        shuffle_checks(order, seed);
        EXPECT_EQ(names_of(order), expected);
    }
}

TEST(Shuffle, EmptyAndSingleLists) {
    std::vector<const CheckDescriptor*> none;
    shuffle_checks(none, 5);
    EXPECT_TRUE(none.empty());
    const auto checks = named({"a"});
    auto one = order_of(checks);
    shuffle_checks(one, 5);
    EXPECT_EQ(names_of(one), std::vector<std::string_view>{"a"});
}

TEST(Rendering, SecondsRoundHalfToEven) {
    using std::chrono::nanoseconds;
    // At two decimals 5 ms lies halfway between 0.00 and 0.01 and goes to the even 0.00, while 15
    // ms goes up to 0.02. One nanosecond below a half is enough to go down: 314'999'999 gives
    // 0.31. At three decimals 999.5 ms rounds to 1000 and carries into the whole second.
    const std::tuple<long long, int, const char*> cases[] = {
        {0, 2, "0.00"},
        {5'000'000, 2, "0.00"},
        {15'000'000, 2, "0.02"},
        {15'000'001, 2, "0.02"},
        {314'999'999, 2, "0.31"},
        {62'400'000, 3, "0.062"},
        {62'500'000, 3, "0.062"},
        {63'500'000, 3, "0.064"},
        {999'500'000, 3, "1.000"},
        {100'000'000, 3, "0.100"},
        {61'000'000'000, 2, "61.00"},
    };
    for (auto [ns, decimals, text] : cases) {
        SCOPED_TRACE(ns);
        EXPECT_EQ(report::format_seconds(nanoseconds(ns), decimals), text);
    }
}

TEST(Rendering, OsErrors) {
    // The numbers and messages are those of Linux with glibc, which ties these strings to that
    // platform.
    EXPECT_EQ(render_os_error(EPIPE),
              "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
    EXPECT_EQ(render_os_error(ENOSPC),
              "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }");
    EXPECT_EQ(render_os_error(EISDIR),
              "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }");
    EXPECT_EQ(render_os_error(EXDEV),
              "Os { code: 18, kind: Uncategorized, message: \"Invalid cross-device link\" }");
}

}  // namespace
}  // namespace talvo_runner

namespace talvo_runner {
namespace {

TEST(TableNames, TypeListsAreCutAtTheCommasOutsideBrackets) {
    struct Case {
        std::string_view list;
        std::vector<std::string> texts;
    };
    // Depth decides where to cut. In the `std::map` row the commas inside the two levels of angle
    // brackets are passed over, and only the one after `>>` cuts. In `(3 > 2)` the `>` stands
    // inside parentheses, so it must not be taken as closing `std::array<`.
    const Case cases[] = {
        {"int", {"int"}},
        {"std::uint8_t, unsigned short", {"std::uint8_t", "unsigned short"}},
        {"std::map<int, std::pair<int, int>>, char",
         {"std::map<int, std::pair<int, int>>", "char"}},
        {"decltype(f(1, 2)), std::array<int, (3 > 2)>",
         {"decltype(f(1, 2))", "std::array<int, (3 > 2)>"}},
        {"std::function<void(int, int)>, int[2]", {"std::function<void(int, int)>", "int[2]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(detail::split_type_list(c.list), c.texts);
        EXPECT_EQ(detail::count_type_list(c.list), c.texts.size());
    }
    // The count also has to work in a constant expression, so it is checked at compile time too:
    // the comma inside the pair does not count, which gives 2 and not 3.
    static_assert(detail::count_type_list("std::pair<int, int>, long") == 2);
}

TEST(TableNames, IndexesArePaddedToTheWidthOfTheLastOne) {
    // The second argument is the number of entries, so the last index is one less: 10 entries end
    // at 9 and need one digit, 11 end at 10 and need two, 101 end at 100 and need three. With
    // equal widths, byte order is also number order: `02` sorts before `10`, where `2` would not.
    EXPECT_EQ(detail::index_label(0, 1), "0");
    EXPECT_EQ(detail::index_label(9, 10), "9");
    EXPECT_EQ(detail::index_label(0, 11), "00");
    EXPECT_EQ(detail::index_label(10, 11), "10");
    EXPECT_EQ(detail::index_label(7, 101), "007");
    EXPECT_EQ(detail::index_label(100, 101), "100");
}

}  // namespace
}  // namespace talvo_runner
