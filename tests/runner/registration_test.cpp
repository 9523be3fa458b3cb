// The registration markers and the process-wide registry. CTest runs each
// test in a process of its own, so each starts with a registry not yet fixed.
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/source_lines.hpp"

#include "talvo_base/failure.hpp"
#include "talvo_runner/check.hpp"

namespace sample {

TALVO_CHECK_MODULE("sample::nested");

TALVO_CHECK(plain) {}

TALVO_CHECK_IGNORED(ignored_bare) {}

TALVO_CHECK_IGNORED(ignored_with_reason, "too slow") {}

TALVO_CHECK_MUST_FAIL(must_fail_bare) {
    talvo_base::fail("boom");
}

/* not at the line start */ TALVO_CHECK_MUST_FAIL(must_fail_with_text, "boom") {
    talvo_base::fail("boom");
}

int bench_calls = 0;

TALVO_BENCH(bench_counts) {
    bencher.iter([] { ++bench_calls; });
}

}  // namespace sample

namespace talvo_runner {
namespace {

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
    ASSERT_EQ(registry.size(), std::size(expected));
    for (std::size_t i = 0; i < registry.size(); ++i) {
        const CheckDescriptor& check = *registry[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(check.name, expected[i].name);
        EXPECT_EQ(check.ignore, expected[i].ignore);
        EXPECT_EQ(check.ignore_message, expected[i].ignore_message);
        EXPECT_EQ(check.must_fail.kind, expected[i].must_fail);
        EXPECT_EQ(check.must_fail.expected_text, expected[i].expected_text);
        EXPECT_EQ(check.check_kind, CheckKind::Unit);
        // A benchmark has only its driver-taking function; a check only its own.
        EXPECT_EQ(check.check_fn == nullptr, expected[i].benchmark);
        EXPECT_EQ(check.bench_fn != nullptr, expected[i].benchmark);
    }
}

TEST(Markers, SpansHoldTheFunctionNames) {
    for (const CheckDescriptor* check : registered_checks()) {
        SCOPED_TRACE(check->name);
        EXPECT_EQ(check->source_path, "tests/runner/registration_test.cpp");
        const auto lines = source_lines(check->source_path);
        ASSERT_EQ(check->start_line, check->end_line);
        ASSERT_GE(check->start_line, 1u);
        ASSERT_LE(check->start_line, lines.size());
        const std::string& line = lines[check->start_line - 1];
        ASSERT_GE(check->start_col, 1u);
        ASSERT_LE(check->end_col - 1, line.size());
        EXPECT_EQ(line.substr(check->start_col - 1, check->end_col - check->start_col),
                  check->name.substr(check->name.rfind("::") + 2));
    }
}

TEST(Markers, AdaptersRunTheFunctions) {
    const Registry registry = registered_checks();
    auto find = [&](std::string_view name) {
        return *std::ranges::find(registry, name, &CheckDescriptor::name);
    };
    EXPECT_TRUE(find("sample::nested::plain")->check_fn().has_value());
    testing::internal::CaptureStderr();  // the failure report
    EXPECT_THROW((void)find("sample::nested::must_fail_bare")->check_fn(), talvo_base::Failure);
    (void)testing::internal::GetCapturedStderr();
    Bencher once(Bencher::Mode::Once);
    find("sample::nested::bench_counts")->bench_fn(once);
    EXPECT_EQ(sample::bench_calls, 1);
}

void by_hand(Bencher& bencher) {
    bencher.iter([] {});
}

TEST(Markers, DescribeBenchMakesABenchmarkDescriptor) {
    constexpr CheckSite site{"x.cpp", 3, 6, 3, 13};
    constexpr CheckDescriptor bench = describe_bench("x::by hand", by_hand, site);
    static_assert(bench.bench_fn == by_hand && bench.check_fn == nullptr);
    static_assert(bench.name == "x::by hand" && bench.source_path == "x.cpp");
    static_assert(bench.start_line == 3 && bench.start_col == 6 && bench.end_col == 13);
    static_assert(!bench.ignore && bench.must_fail.kind == MustFail::Kind::No);
    static_assert(ignored(bench, "slow").bench_fn == by_hand);
}

TEST(Registry, IsFixedByTheFirstHandOver) {
    const Registry first = registered_checks();
    const Registry second = registered_checks();
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first.size(), second.size());
}

TEST(RegistryDeathTest, RejectsTwoChecksOfOneName) {
    CheckDescriptor twin;
    twin.name = "sample::nested::plain";
    twin.source_path = "elsewhere.cpp";
    twin.start_line = 7;
    twin.start_col = 3;
    EXPECT_EXIT(
        {
            register_check(twin);
            (void)registered_checks();
        },
        testing::ExitedWithCode(101),
        "error: two checks are named `sample::nested::plain`: "
        "tests/runner/registration_test.cpp:[0-9]+:13 and elsewhere.cpp:7:3");
}

TEST(RegistryDeathTest, RejectsARegistrationAfterTheHandOver) {
    CheckDescriptor late;
    late.name = "sample::late";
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
