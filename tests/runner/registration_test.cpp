// The registration markers and the process-wide registry. CTest runs each
// test in a process of its own, so each starts with a registry not yet fixed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/source_lines.hpp"

#include "talvo_base/failure.hpp"
#include "talvo_runner/check.hpp"
#include "talvo_runner/runner.hpp"

namespace sample {

// A registered name is this module path, "::" and the function name, so plain becomes
// sample::nested::plain. The tests below spell the full names out and must change together with
// this string.
TALVO_CHECK_MODULE("sample::nested");

// The name has to start in column 13: TWO_OF_ONE_NAME leaves the line number open but not the
// column. The empty body is the passing case for AdaptersRunTheFunctions.
TALVO_CHECK(plain) {}

TALVO_CHECK_IGNORED(ignored_bare) {}

TALVO_CHECK_IGNORED(ignored_with_reason, "too slow") {}

TALVO_CHECK_MUST_FAIL(must_fail_bare) {
    talvo_base::fail("boom");
}

/* not at the line start */ TALVO_CHECK_MUST_FAIL(must_fail_with_text, "boom") {
    talvo_base::fail("boom");
}

// Kept outside the benchmark so that AdaptersRunTheFunctions can read how often the measured
// closure ran.
int bench_calls = 0;

TALVO_BENCH(bench_counts) {
    bencher.iter([] { ++bench_calls; });
}

}  // namespace sample

namespace talvo_runner {
namespace {

// The rows stand in the byte order of the full names, not in the order of the markers: plain is
// declared first but comes last. A new marker above needs a row at its sorted place.
TEST(Markers, RegisterSortedDescriptorsWithTheirOptions) {
    struct Expected {
        std::string_view name;
        bool ignore;
        std::optional<std::string_view> ignore_message;
        MustFail::Kind must_fail;
        std::string_view expected_text;
        bool benchmark = false;
    };
    const Expected expected[] = {
        {"sample::nested::bench_counts", false, std::nullopt, MustFail::Kind::No, "", true},
        {"sample::nested::ignored_bare", true, std::nullopt, MustFail::Kind::No, ""},
        {"sample::nested::ignored_with_reason", true, "too slow", MustFail::Kind::No, ""},
        {"sample::nested::must_fail_bare", false, std::nullopt, MustFail::Kind::Yes, ""},
        {"sample::nested::must_fail_with_text", false, std::nullopt, MustFail::Kind::YesWithText,
         "boom"},
        {"sample::nested::plain", false, std::nullopt, MustFail::Kind::No, ""},
    };
    const Registry registry = registered_checks();
    EXPECT_TRUE(is_sorted_registry(registry));
    // This has to be an ASSERT, because the loop uses the registry's size to index expected and
    // would run past its end if the registry were larger.
    ASSERT_EQ(registry.size(), std::size(expected));
    for (std::size_t i = 0; i < registry.size(); ++i) {
        const CheckDescriptor& check = *registry[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(check.name, expected[i].name);
        EXPECT_EQ(check.ignore, expected[i].ignore);
        EXPECT_EQ(check.ignore_message, expected[i].ignore_message);
        EXPECT_EQ(check.must_fail.kind, expected[i].must_fail);
        EXPECT_EQ(check.must_fail.expected_text, expected[i].expected_text);
        // A benchmark carries the kind Unit too. What tells it apart is which of the two function
        // pointers is set.
        EXPECT_EQ(check.check_kind, CheckKind::Unit);
        // A benchmark has only its driver-taking function; a check only its own.
        EXPECT_EQ(check.check_fn == nullptr, expected[i].benchmark);
        EXPECT_EQ(check.bench_fn != nullptr, expected[i].benchmark);
    }
}

// The span must cover just the name inside the marker, wherever the marker stands on its line;
// must_fail_with_text, which follows a block comment, tests that. In sample::nested::plain the
// last "::" is at index 14, so the text compared starts at 16 and is "plain".
TEST(Markers, SpansHoldTheFunctionNames) {
    for (const CheckDescriptor* check : registered_checks()) {
        SCOPED_TRACE(check->name);
        EXPECT_EQ(check->site.source_path, "tests/runner/registration_test.cpp");
        EXPECT_EQ(spanned_text(*check), check->name.substr(check->name.rfind("::") + 2));
    }
}

TEST(Markers, AdaptersRunTheFunctions) {
    const Registry registry = registered_checks();
    // Pass only names that are registered, as the iterator found is dereferenced at once. The
    // registry holds pointers, and the projection reads the name through them.
    auto find = [&](std::string_view name) {
        return *std::ranges::find(registry, name, &CheckDescriptor::name);
    };
    EXPECT_TRUE(find("sample::nested::plain")->check_fn().has_value());
    testing::internal::CaptureStderr();  // the failure report
    // The adapter lets the Failure through to its caller; it does not turn it into a return value.
    EXPECT_THROW((void)find("sample::nested::must_fail_bare")->check_fn(), talvo_base::Failure);
    (void)testing::internal::GetCapturedStderr();
    // In Once mode iter calls its closure a single time. The count of 1 below also relies on
    // nothing else in this process having run the benchmark.
    Bencher once(Bencher::Mode::Once);
    find("sample::nested::bench_counts")->bench_fn(once);
    EXPECT_EQ(sample::bench_calls, 1);
}

void by_hand(Bencher& bencher) {
    bencher.iter([] {});
}

// The checks are static_asserts, so a break shows up as a compile error and not as a failed test.
// They also keep describe_bench and ignored usable in constant expressions.
TEST(Markers, DescribeBenchMakesABenchmarkDescriptor) {
    // The end column is exclusive: 6 to 13 covers the seven characters of by_hand.
    constexpr CheckSite site{"x.cpp", 3, 6, 3, 13};
    constexpr CheckDescriptor bench = describe_bench("x::by hand", by_hand, site);
    static_assert(bench.bench_fn == by_hand && bench.check_fn == nullptr);
    static_assert(bench.name == "x::by hand" && bench.site.source_path == "x.cpp");
    static_assert(bench.site.start_line == 3 && bench.site.start_col == 6 &&
                  bench.site.end_col == 13);
    static_assert(!bench.ignore && bench.must_fail.kind == MustFail::Kind::No);
    // Marking a benchmark as ignored must keep its function.
    static_assert(ignored(bench, "slow").bench_fn == by_hand);
}

TEST(Registry, IsFixedByTheFirstHandOver) {
    const Registry first = registered_checks();
    const Registry second = registered_checks();
    // Equal data pointers show that the second call hands out the same storage and not an equal
    // copy.
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first.size(), second.size());
}

TEST(Registry, HasNoErrorWhenEveryNameIsOnce) {
    EXPECT_EQ(registry_error(), std::nullopt);
    (void)registered_checks();
    EXPECT_EQ(registry_error(), std::nullopt);
}

// A second "sample::nested::plain", registered by hand.
CheckDescriptor twin() {
    CheckDescriptor twin;
    twin.name = "sample::nested::plain";
    twin.site.source_path = "elsewhere.cpp";
    twin.site.start_line = 7;
    twin.site.start_col = 3;
    return twin;
}

// A regular expression, not plain text: the line number is left open so that edits above plain do
// not break the death tests. The marker's check is named first and the twin second.
constexpr std::string_view TWO_OF_ONE_NAME =
    "two checks are named `sample::nested::plain`: "
    "tests/runner/registration_test.cpp:[0-9]+:13 and elsewhere.cpp:7:3";

TEST(RegistryDeathTest, RejectsTwoChecksOfOneName) {
    char program[] = "talvo_registration_tests";
    char* argv[] = {program, nullptr};
    // The statement runs in a child process, so the twin never enters this process's registry. The
    // anchors demand that the error is all that the child writes to stderr.
    EXPECT_EXIT(
        {
            register_check(twin());
            std::exit(run(registered_checks(), 1, argv));
        },
        testing::ExitedWithCode(101), "^error: " + std::string(TWO_OF_ONE_NAME) + "\n$");
}

// Only the runner's entry ends the process: the registry keeps both checks
// and the error for it.
TEST(RegistryDeathTest, KeepsTwoChecksOfOneNameAndTheirError) {
    // Seven is the six markers plus the twin. The order counts as unsorted because equal
    // neighbours break the strict order that is_sorted_registry asks for. Exit code 0 shows that
    // neither the registration nor the hand-over ended the process.
    EXPECT_EXIT(
        {
            register_check(twin());
            const Registry registry = registered_checks();
            std::fprintf(stderr, "%zu checks, %s: %s\n", registry.size(),
                         is_sorted_registry(registry) ? "sorted" : "unsorted",
                         registry_error().value_or("no error").c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^7 checks, unsorted: " + std::string(TWO_OF_ONE_NAME));
}

TEST(RegistryDeathTest, RejectsARegistrationAfterTheHandOver) {
    CheckDescriptor late;
    late.name = "sample::late";
    // Nothing here calls exit, so the code 101 must come from register_check itself. The name is
    // one no marker uses, which keeps the duplicate error out of play.
    EXPECT_EXIT(
        {
            (void)registered_checks();
            register_check(late);
        },
        testing::ExitedWithCode(101),
        "error: check `sample::late` .* was registered after the registry was handed to the "
        "runner");
}

}  // namespace
}  // namespace talvo_runner
