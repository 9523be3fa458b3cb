// GoogleTest-style tests built against the runner's gtest/gtest.h, run by
// tests/e2e/test_gtest.py. A test's name says its verdict: one holding
// "Fails" fails, one holding "Skips" is skipped, DISABLED_ ones are ignored,
// every other one passes. Built with strict warnings as errors; the
// companion gtest_fixture_noexcept.cpp is built without exceptions or RTTI.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Equality is memberwise and printing goes through PrintTo below, so a failed EXPECT_EQ on two
// points has a readable form to show, such as Point(1, 2).
struct Point {
    int x;
    int y;
    friend bool operator==(const Point&, const Point&) = default;
};

// Found by argument-dependent lookup, as GoogleTest's printer finds it.
void PrintTo(const Point& point, std::ostream* os) {
    *os << "Point(" << point.x << ", " << point.y << ")";
}

bool is_even(int n) {
    return n % 2 == 0;
}
bool sum_is(int a, int b, int sum) {
    return a + b == sum;
}

// The result carries its own message, so a failed EXPECT_TRUE(is_positive(-5)) can say "-5 is not
// positive" instead of reporting a bare false. Zero counts as not positive.
testing::AssertionResult is_positive(int n) {
    if (n > 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << n << " is not positive";
}

}  // namespace

// ---- booleans and comparisons

TEST(Booleans, Pass) {
    EXPECT_TRUE(true);
    EXPECT_FALSE(false);
    std::unique_ptr<int> owned = std::make_unique<int>(1);
    EXPECT_TRUE(owned);  // explicit operator bool
    const int* none = nullptr;
    EXPECT_FALSE(none);
    ASSERT_TRUE(is_positive(3));
    ASSERT_FALSE(is_positive(-3));
    // An assertion as the body of an if keeps the caller's else (and -Werror quiet).
    if (owned)
        EXPECT_TRUE(owned);
    else
        FAIL() << "the else of the caller's if";
}

TEST(Booleans, ExpectFails) {
    EXPECT_TRUE(false) << "streamed " << 42;
    // Reached, because an EXPECT_ failure is recorded and the body goes on. In AssertFails the
    // ASSERT_ ends the body before its print.
    std::printf("after a non-fatal failure\n");
}

TEST(Booleans, AssertFails) {
    ASSERT_FALSE(true);
    std::printf("never printed\n");
}

TEST(Booleans, AssertionResultFails) {
    EXPECT_TRUE(is_positive(-5));
}

TEST(Comparisons, Pass) {
    EXPECT_EQ(1, 1);
    EXPECT_EQ(2u, 2);  // plain == with the usual conversions
    EXPECT_NE(1, 2);
    EXPECT_LT(1, 2);
    EXPECT_LE(2, 2);
    EXPECT_GT(3, 2);
    EXPECT_GE(3, 3);
    // With a std::string on one side, == compares the characters. Two plain char pointers would
    // compare addresses, which is why C strings have the STREQ macros.
    ASSERT_EQ(std::string("a"), "a");
    ASSERT_NE(1.5, 2.5);
    ASSERT_LT(1, 2);
    ASSERT_LE(1, 1);
    ASSERT_GT(2, 1);
    ASSERT_GE(2, 1);
    int value = 0;
    int* pointer = nullptr;
    // NULL may be an integer constant, and once passed through a function parameter it no longer
    // converts to a pointer. This line therefore checks that the macro still compiles with NULL on
    // the left.
    EXPECT_EQ(NULL, pointer);
    EXPECT_EQ(nullptr, pointer);
    EXPECT_NE(nullptr, &value);
    // The preprocessor does not treat braces as grouping, so the comma in {1, 2} would split the
    // macro's arguments without the extra parentheses.
    EXPECT_EQ((Point{1, 2}), (Point{1, 2}));
    EXPECT_EQ(std::vector<int>({1, 2}), std::vector<int>({1, 2}));
}

TEST(Comparisons, EqFails) {
    EXPECT_EQ(Point({1, 2}), Point({3, 4}));
}

TEST(Comparisons, NeFails) {
    EXPECT_NE(5, 5);
}

TEST(Comparisons, LtFails) {
    ASSERT_LT(2, 1) << "two is not below one";
}

TEST(Comparisons, LeFails) {
    EXPECT_LE(3, 2);
}

TEST(Comparisons, GtFails) {
    EXPECT_GT(1, 2);
}

TEST(Comparisons, GeFails) {
    ASSERT_GE(1, 2);
}

TEST(Strings, Pass) {
    const char* abc = "abc";
    EXPECT_STREQ(abc, "abc");
    EXPECT_STRNE(abc, "abd");
    EXPECT_STRCASEEQ("ABC", abc);
    EXPECT_STRCASENE("ABD", abc);
    const char* none = nullptr;
    // Two null strings count as equal, and a null string differs from a non-null one, so the
    // comparison has to test for null before it reads characters.
    EXPECT_STREQ(none, nullptr);
    EXPECT_STRNE(none, abc);
    ASSERT_STREQ(L"wide", L"wide");
    ASSERT_STRNE("x", "y");
    ASSERT_STRCASEEQ("x", "X");
    ASSERT_STRCASENE("x", "Y");
}

TEST(Strings, StreqFails) {
    EXPECT_STREQ("abc", "abd");
}

TEST(Strings, StrcaseeqFails) {
    ASSERT_STRCASEEQ("abc", "ABD");
}

TEST(Floats, Pass) {
    // The float after 1.0f is about 1.19e-7 away, so adding 1e-7f rounds up to it. The operands
    // differ by one representable step, and GoogleTest's rule allows four.
    EXPECT_FLOAT_EQ(1.0f, 1.0f + 1e-7f);
    // In doubles 0.1 + 0.2 is 0.30000000000000004, one step above 0.3, so a plain == would fail
    // here.
    EXPECT_DOUBLE_EQ(0.1 + 0.2, 0.3);
    EXPECT_NEAR(1.0, 1.05, 0.1);
    // A tolerance of zero still passes for equal values: the bound is inclusive.
    ASSERT_NEAR(1.0, 1.0, 0.0);
    ASSERT_DOUBLE_EQ(2.0, 2.0);
    ASSERT_FLOAT_EQ(2.0f, 2.0f);
}

TEST(Floats, DoubleEqFails) {
    EXPECT_DOUBLE_EQ(1.0, 1.0001);
}

TEST(Floats, NanFails) {
    // NaN is not equal even to itself. A check that only measured the distance between bit
    // patterns would find zero here and pass, so NaN needs its own case.
    EXPECT_FLOAT_EQ(std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::quiet_NaN());
}

TEST(Floats, NearFails) {
    ASSERT_NEAR(1.0, 2.0, 0.5);
}

TEST(Predicates, Pass) {
    EXPECT_PRED1(is_even, 4);
    EXPECT_PRED3(sum_is, 1, 2, 3);
    ASSERT_PRED2([](int a, int b) { return a < b; }, 1, 2);
}

TEST(Predicates, Pred2Fails) {
    EXPECT_PRED2([](int a, int b) { return a > b; }, 1, 2);
}

TEST(Predicates, Pred3Fails) {
    ASSERT_PRED3(sum_is, 1, 2, 4);
}

// ---- exceptions and death

TEST(Exceptions, Pass) {
    EXPECT_THROW(throw std::runtime_error("x"), std::runtime_error);
    // The expected type may be a base of the thrown one, as in an ordinary catch clause.
    EXPECT_THROW(throw std::runtime_error("x"), std::exception);
    EXPECT_NO_THROW((void)0);
    EXPECT_ANY_THROW(throw 1);
    ASSERT_THROW(std::vector<int>().at(1), std::out_of_range);
    ASSERT_NO_THROW(std::vector<int>(1).at(0));
    ASSERT_ANY_THROW(throw 'c');
}

TEST(Exceptions, ThrowNothingFails) {
    EXPECT_THROW((void)0, std::runtime_error);
}

TEST(Exceptions, ThrowOtherFails) {
    // logic_error and runtime_error are siblings under std::exception, so the handler for one does
    // not take the other. Something was thrown, but the wrong type still fails.
    ASSERT_THROW(throw std::logic_error("wrong"), std::runtime_error);
}

TEST(Exceptions, NoThrowFails) {
    EXPECT_NO_THROW(throw std::runtime_error("thrown"));
}

TEST(Exceptions, AnyThrowFails) {
    ASSERT_ANY_THROW((void)0);
}

TEST(Exceptions, EscapesFails) {
    // No assertion is involved: the exception leaves the body, and the runner itself has to turn
    // it into a failure of this test.
    throw std::runtime_error("escaped from the body");
}

TEST(Death, Pass) {
    EXPECT_DEATH(std::abort(), "");
    // The pattern is searched for in the child's stderr and need not match all of it: "state 42"
    // is found inside "bad state 42".
    EXPECT_DEATH(
        {
            std::fprintf(stderr, "bad state 42\n");
            std::abort();
        },
        "state [0-9]+");
    EXPECT_EXIT(std::exit(3), testing::ExitedWithCode(3), "");
    ASSERT_EXIT(std::raise(SIGTERM), testing::KilledBySignal(SIGTERM), "");
    // Death includes exiting with a non-zero code, so exit(1) is enough and no signal is needed.
    ASSERT_DEATH(std::exit(1), "");
}

TEST(Death, ReturnsFails) {
    EXPECT_DEATH((void)0, "");
}

TEST(Death, WrongMessageFails) {
    // The statement does die, so this fails on the message alone: "another" does not occur in "one
    // message".
    ASSERT_DEATH(
        {
            std::fprintf(stderr, "one message\n");
            std::abort();
        },
        "another");
}

TEST(Death, WrongCodeFails) {
    EXPECT_EXIT(std::exit(2), testing::ExitedWithCode(3), "");
}

// ---- explicit results, skips and traces

TEST(Explicit, SucceedPasses) {
    SUCCEED() << "fine";
}

TEST(Explicit, FailFails) {
    FAIL() << "explicitly";
}

TEST(Explicit, AddFailureFails) {
    ADD_FAILURE() << "first";
    // Both failures are non-fatal, so both are recorded. This one reports the file and line given
    // here in place of its own position.
    ADD_FAILURE_AT("elsewhere.cpp", 7) << "second";
}

TEST(Explicit, Skips) {
    GTEST_SKIP() << "not on this machine";
}

// A skip does not cancel a failure recorded before it, so the verdict stays failed.
TEST(Explicit, SkipAfterFailureFails) {
    ADD_FAILURE() << "before the skip";
    GTEST_SKIP() << "too late";
}

TEST(Explicit, ScopedTraceFails) {
    SCOPED_TRACE("outer");
    {
        // A trace lasts until its block ends and may be a value other than a string. The failure
        // below lies inside both scopes, so it carries 7 as well as "outer".
        SCOPED_TRACE(7);
        EXPECT_EQ(1, 2);
    }
}

TEST(DISABLED_Suite, Ignored) {}
TEST(Explicit, DISABLED_Ignored) {}

// ---- fixtures

class Counter : public testing::Test {
public:
    // Counts the runs of the suite-level hook. SetUpRanPasses expects exactly 1, so the hook must
    // run before the first test and not again for each one.
    static int suite_set_ups;

protected:
    static void SetUpTestSuite() { ++suite_set_ups; }
    static void TearDownTestSuite() {}
    void SetUp() override { value = 5; }
    void TearDown() override { std::printf("TearDown ran\n"); }
    // Zero until SetUp assigns 5, so a body that reads 5 shows that SetUp ran on this object
    // first.
    int value = 0;
};
int Counter::suite_set_ups = 0;

TEST_F(Counter, SetUpRanPasses) {
    EXPECT_EQ(value, 5);
    EXPECT_EQ(suite_set_ups, 1);
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // Fatal on purpose, because the next two lines dereference info.
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->test_suite_name(), "Counter");
    EXPECT_STREQ(info->name(), "SetUpRanPasses");
}

TEST_F(Counter, BodyFails) {
    EXPECT_EQ(value, 6);
}

class FailingSetUp : public testing::Test {
protected:
    // A fatal failure here keeps the body from running, yet TearDown still runs. The prints in
    // TearDown and in the body let the output show which of them happened.
    void SetUp() override { ASSERT_TRUE(false) << "SetUp gives up"; }
    void TearDown() override { std::printf("TearDown after a failed SetUp\n"); }
};

TEST_F(FailingSetUp, BodySkippedFails) {
    std::printf("the body ran\n");
}

class LegacyNames : public testing::Test {
protected:
    // The older spelling of SetUpTestSuite. The flag starts false and is set nowhere else, so the
    // test passes only if the runner calls the hook under this name too.
    static void SetUpTestCase() { ready = true; }
    static void TearDownTestCase() {}
    static bool ready;
};
bool LegacyNames::ready = false;

TEST_F(LegacyNames, SetUpTestCaseRanPasses) {
    EXPECT_TRUE(ready);
}

class SkippingSetUp : public testing::Test {
protected:
    // Skipping in SetUp must also suppress the body, whose FAIL would otherwise turn the skip into
    // a failure.
    void SetUp() override { GTEST_SKIP() << "fixture not available"; }
};

TEST_F(SkippingSetUp, Skips) {
    FAIL() << "the body of a skipped test ran";
}

// ---- value-parameterised

class Even : public testing::TestWithParam<int> {};

TEST_P(Even, IsEven) {
    EXPECT_EQ(GetParam() % 2, 0);
}

INSTANTIATE_TEST_SUITE_P(Values, Even, testing::Values(2, 4, 6));
// The end is excluded, so this gives 0, 2 and 4.
INSTANTIATE_TEST_SUITE_P(Range, Even, testing::Range(0, 6, 2));
const std::vector<int> ODD = {1, 3};
// Both values fail, since 1 % 2 and 3 % 2 are 1. The prefix puts "Fails" into the full test names,
// which keeps the naming rule although IsEven itself does not say so.
INSTANTIATE_TEST_SUITE_P(OddFails, Even, testing::ValuesIn(ODD));
INSTANTIATE_TEST_CASE_P(Legacy, Even, testing::Values(8));

class Flags : public testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(Flags, Combined) {
    const auto [flag, number] = GetParam();
    EXPECT_TRUE(number > 0);
    (void)flag;
}

// The prefix is left empty and the lambda names the tests. Combine yields each pairing, so there
// are four: off_1, off_2, on_1 and on_2. Generated names must be unique within the instantiation.
INSTANTIATE_TEST_SUITE_P(, Flags, testing::Combine(testing::Bool(), testing::Values(1, 2)),
                         [](const testing::TestParamInfo<std::tuple<bool, int>>& info) {
                             return std::string(std::get<0>(info.param) ? "on" : "off") + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

class Small : public testing::TestWithParam<int> {};

TEST_P(Small, BelowTen) {
    EXPECT_LT(GetParam(), 10);
}

// Names each test after its printed value instead of its index.
INSTANTIATE_TEST_SUITE_P(Printed, Small, testing::Values(1, 2), testing::PrintToStringParamName());

// ---- typed

template <class T>
class Numeric : public testing::Test {
protected:
    T zero{};
};

using NumericTypes = testing::Types<int, double>;
TYPED_TEST_SUITE(Numeric, NumericTypes);

TYPED_TEST(Numeric, ZeroPasses) {
    // The base class depends on the type parameter, so its members are found only through this->.
    EXPECT_EQ(this->zero, TypeParam(0));
    testing::StaticAssertTypeEq<TestFixture, Numeric<TypeParam>>();
}

template <class T>
class Sized : public testing::Test {};

// Names the typed suites by the size of their type, here size1 and size4, and ignores the index it
// is given. Two types of equal size would get the same name.
struct SizeNames {
    template <class T>
    static std::string GetName(int) {
        return "size" + std::to_string(sizeof(T));
    }
};

using SizedTypes = testing::Types<char, std::int32_t>;
TYPED_TEST_CASE(Sized, SizedTypes, SizeNames);

TYPED_TEST(Sized, BigFails) {
    EXPECT_GT(sizeof(TypeParam), 8u);
}

template <class T>
class Container : public testing::Test {};

// Type-parameterised suites need this order: declare the suite, define its tests, register them by
// name, then instantiate with types.
TYPED_TEST_SUITE_P(Container);

TYPED_TEST_P(Container, StartsEmpty) {
    EXPECT_TRUE(TypeParam().empty());
}

TYPED_TEST_P(Container, GrowsFails) {
    TypeParam container;
    EXPECT_EQ(container.size(), 1u);
}

// Each TYPED_TEST_P of the suite has to be listed here. Two tests over two container types make
// four in all.
REGISTER_TYPED_TEST_SUITE_P(Container, StartsEmpty, GrowsFails);

using ContainerTypes = testing::Types<std::vector<int>, std::string>;
INSTANTIATE_TYPED_TEST_SUITE_P(Std, Container, ContainerTypes);

// ---- printing, output, environment, flags

TEST(Printing, Pass) {
    // A suite's PrintTo first, then the runner's renderings.
    EXPECT_EQ(testing::PrintToString(Point{1, 2}), "Point(1, 2)");
    EXPECT_EQ(testing::PrintToString(std::string("a\"b")), "\"a\\\"b\"");
    EXPECT_EQ(testing::PrintToString(3), "3");
    EXPECT_EQ(testing::PrintToString(true), "true");
    // Square brackets are the runner's own rendering; GoogleTest prints { 1, 2 }.
    EXPECT_EQ(testing::PrintToString(std::vector<int>{1, 2}), "[1, 2]");
    EXPECT_EQ(testing::PrintToString(std::make_tuple(1, 'a')), "(1, 'a')");
    EXPECT_EQ(testing::PrintToString(L"wide"), "L\"wide\"");
}

TEST(Output, CapturedPasses) {
    testing::internal::CaptureStdout();
    std::printf("to stdout\n");
    std::cout << "and cout" << std::endl;
    // printf and cout share one capture, and their order holds because the C++ streams are
    // synchronised with stdio by default.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\nand cout\n");
    testing::internal::CaptureStderr();
    std::fprintf(stderr, "to stderr\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}

TEST(Output, TempDirPasses) {
    const std::string dir = testing::TempDir();
    // Must be fatal, since back() on an empty string is undefined.
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
}

class CountingEnvironment : public testing::Environment {
public:
    static int set_ups;
    void SetUp() override { ++set_ups; }
};
int CountingEnvironment::set_ups = 0;

// The initialiser registers the environment before main starts, so it is in place when
// RUN_ALL_TESTS runs. The framework takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] testing::Environment* const counting_environment =
    testing::AddGlobalTestEnvironment(new CountingEnvironment);

TEST(Environment, SetUpOncePasses) {
    EXPECT_EQ(CountingEnvironment::set_ups, 1);
}

TEST(FlagsApi, Pass) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EQ(GTEST_FLAG_GET(death_test_style), "threadsafe");
    EXPECT_FALSE(GTEST_FLAG_GET(also_run_disabled_tests));
}

int main(int argc, char** argv) {
    // Has to come before RUN_ALL_TESTS, as it reads the runner's flags and removes them from argv.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
