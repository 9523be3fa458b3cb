// GoogleTest's documented API on the runner: a suite written for GoogleTest
// builds against this header unchanged, and each of its tests is a check of
// the runner, named by its full name with the first `.` as `::`:
//
//   TEST(UriSuite, TestParse) { EXPECT_EQ(parse("a:b").scheme, "a"); }   // UriSuite::TestParse
//   TEST_P(Codec, RoundTrips) { ... }                                     //
//   Prefix/Codec::RoundTrips/0 INSTANTIATE_TEST_SUITE_P(Prefix, Codec, ::testing::Values(1, 2));
//
// EXPECT_* report a failure and let the test go on; ASSERT_*, FAIL and a
// failing death assertion report it and return from the enclosing function,
// as GoogleTest's do, so that code built with -fno-exceptions works alike.
// A test fails when any of its failures was reported; GTEST_SKIP() reports
// it ignored with its message. A `main` calling InitGoogleTest and
// RUN_ALL_TESTS (or the gtest_main library) hands the process arguments to
// the runner, whose command line, settings and formats apply unchanged.
//
// Not here: gMock, the --gtest_* flags, event listeners, and the
// GoogleTestVerification checks of uninstantiated parameterised suites.
#pragma once

#include <sys/types.h>

// The standard headers that suites rely on this header to bring, as GoogleTest's brings them.
#include <array>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "talvo_base/render.hpp"

// The feature macros are constants here, so a suite's `#if GTEST_HAS_DEATH_TEST` or `#if
// GTEST_HAS_TYPED_TEST` sections are compiled in. The exception and RTTI macros below follow the
// compiler's settings instead.
#define GTEST_HAS_DEATH_TEST 1
#define GTEST_HAS_PARAM_TEST 1
#define GTEST_HAS_TYPED_TEST 1
#define GTEST_HAS_TYPED_TEST_P 1
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
// Besides informing suites, this decides whether the THROW assertions near the end of the header
// exist at all: their bodies use `try` and `catch`, which do not compile under -fno-exceptions.
#define GTEST_HAS_EXCEPTIONS 1
#else
#define GTEST_HAS_EXCEPTIONS 0
#endif
#if defined(__cpp_rtti) || defined(__GXX_RTTI)
#define GTEST_HAS_RTTI 1
#else
#define GTEST_HAS_RTTI 0
#endif

namespace testing {

class Test;
class TestInfo;

namespace internal {
// Test makes this a friend, since SetUp and TearDown are protected and TestBody is private.
struct TestAccess;  // runs a test's phases
}  // namespace internal

// Text streamed after an assertion, or built by hand.
class Message {
public:
    Message() = default;
    // An ostringstream cannot be copied, so a copy starts a fresh stream with the same text.
    // Formatting state such as std::hex or a precision set on the original does not come along.
    Message(const Message& other) { stream_ << other.GetString(); }
    // `text` must not be null: it goes straight to the stream, without the null check that
    // operator<< makes.
    explicit Message(const char* text) { stream_ << text; }
    // Streams any value that has an ostream operator. Inserting a null `char*` into a stream is
    // undefined, so null pointers of any type become "(null)" first. A string literal arrives as
    // an array, not as a pointer, and skips that check.
    template <class T>
    Message& operator<<(const T& value) {
        if constexpr (std::is_pointer_v<T>) {
            if (value == nullptr) {
                stream_ << "(null)";
                return *this;
            }
        }
        stream_ << value;
        return *this;
    }
    // std::endl and std::flush are function templates, from which the template above cannot deduce
    // a type. This signature picks the right specialisation for them.
    Message& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        stream_ << manipulator;
        return *this;
    }
    // A plain function wins over the template on an equal match, so a bool reads "true" or "false"
    // instead of the 1 or 0 that a stream prints by default.
    Message& operator<<(bool value) {
        stream_ << (value ? "true" : "false");
        return *this;
    }
    // std::nullptr_t is not a pointer type to std::is_pointer, so the template's check would miss
    // it. This gives a literal nullptr the same "(null)" as a null pointer variable.
    Message& operator<<(std::nullptr_t) {
        stream_ << "(null)";
        return *this;
    }
    Message& operator<<(const wchar_t* text);
    // Without this overload a non-const `wchar_t*` would match the template exactly and be
    // preferred over the conversion to `const wchar_t*`, so it would not be treated as text.
    Message& operator<<(wchar_t* text) { return *this << static_cast<const wchar_t*>(text); }
    // Passing c_str() means the text ends at the first null character inside the string.
    Message& operator<<(const std::wstring& text) { return *this << text.c_str(); }
    std::string GetString() const { return stream_.str(); }

private:
    std::ostringstream stream_;
};

inline std::ostream& operator<<(std::ostream& os, const Message& message) {
    return os << message.GetString();
}

// A predicate's verdict with its explanation; tests as bool.
class AssertionResult {
public:
    // Declaring the copy operations leaves the class without implicit moves, so a result passed on
    // by value copies its message unless the copy is elided.
    AssertionResult(const AssertionResult& other)
        : success_(other.success_), message_(other.message_) {}
    AssertionResult& operator=(const AssertionResult& other) = default;
    // Anything that converts to bool, explicitly or not; not another AssertionResult.
    template <class T, class = std::enable_if_t<!std::is_convertible_v<T, AssertionResult>>>
    explicit AssertionResult(const T& value) : success_(static_cast<bool>(value)) {}
    // The assertion macros test a result in an `if` condition, where an explicit conversion is
    // allowed. Being explicit keeps a result from turning into an integer in arithmetic or in a
    // comparison.
    explicit operator bool() const { return success_; }
    // EXPECT_FALSE relies on this to keep the explanation. If a predicate returns
    // `AssertionSuccess() << "4 is even"`, the negation is a failure that still says "4 is even".
    // The operand itself is left unchanged.
    AssertionResult operator!() const {
        AssertionResult negated(!success_);
        negated << message_;
        return negated;
    }
    // The pointer belongs to this result: it is good until the result is destroyed or more text is
    // appended to it.
    const char* message() const { return message_.c_str(); }
    const char* failure_message() const { return message(); }
    // Renders through a temporary Message, so nulls, bools and wide strings look the same as in a
    // streamed message. The temporary lasts for one `<<`, so std::hex has no effect on the next
    // value. The reference returned may point to a temporary: `return AssertionFailure() << x`
    // copies it out in time, while keeping the reference would leave it dangling.
    template <class T>
    AssertionResult& operator<<(const T& value) {
        message_ += (Message() << value).GetString();
        return *this;
    }
    AssertionResult& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        message_ += (Message() << manipulator).GetString();
        return *this;
    }

private:
    bool success_ = false;
    std::string message_;
};

inline AssertionResult AssertionSuccess() {
    return AssertionResult(true);
}
inline AssertionResult AssertionFailure() {
    return AssertionResult(false);
}
// The message is appended as finished text, through Message's own stream operator, so the result
// holds no reference to `message`.
inline AssertionResult AssertionFailure(const Message& message) {
    return AssertionFailure() << message;
}

// ---------------------------------------------------------------- printing

template <class T>
void PrintTo(const T& value, std::ostream* os);

namespace internal {

// The name of T as the compiler spells it, without RTTI.
template <class T>
std::string type_name() {
    // GCC spells the function along the lines of `... [with T = int; ...]` and Clang `... [T =
    // int]`. Taking what stands between "T = " and the first ';' or ']' gives "int" in both cases.
    // The template parameter must therefore stay named T, as the key looks for that letter.
    std::string_view text = __PRETTY_FUNCTION__;
    const std::string_view key = "T = ";
    std::size_t start = text.find(key);
    // A compiler that spells its parameters differently gets a placeholder, so a typed test still
    // registers.
    if (start == std::string_view::npos) return "<type>";
    start += key.size();
    // If neither terminator is found, `end` is npos and `end - start` is still a huge count, which
    // substr cuts to the rest of the text.
    std::size_t end = text.find_first_of(";]", start);
    return std::string(text.substr(start, end - start));
}

void print_wide_string(const wchar_t* text, std::ostream* os);

// GoogleTest's customisation point first: a PrintTo found by argument-dependent lookup.
template <class T>
void universal_print(const T& value, std::ostream* os) {
    // The call is unqualified on purpose. For a suite's own type the lookup at instantiation also
    // searches that type's namespace, and a non-template PrintTo there beats the generic one.
    // Built-in types have no such namespace, which is why the generic PrintTo has to be declared
    // before this point.
    PrintTo(value, os);
}

// The runner's renderings, but for wide strings, which they leave to the suite.
template <class T>
void print_value(const T& value, std::ostream* os) {
    using U = std::remove_cv_t<T>;
    // Values arrive by reference, so arrays do not decay: L"ab" has the type wchar_t[3] here and
    // needs the array test beside the two pointer tests.
    constexpr bool WIDE_C_STRING =
        std::is_same_v<U, const wchar_t*> || std::is_same_v<U, wchar_t*> ||
        (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, wchar_t>);
    // The branches have to be `if constexpr`: print_wide_string(value, os) does not compile for an
    // int, and a discarded branch is not instantiated.
    if constexpr (WIDE_C_STRING) {
        print_wide_string(value, os);
    } else if constexpr (std::is_same_v<U, std::wstring>) {
        print_wide_string(value.c_str(), os);
    } else {
        *os << talvo_base::rendered(value);
    }
}

}  // namespace internal

// The default printer: a suite overloads PrintTo for its own types.
template <class T>
void PrintTo(const T& value, std::ostream* os) {
    // Reached when no overload of the suite's own fits better. The call goes to print_value and
    // not back to universal_print, which would look up PrintTo again and recurse without end.
    internal::print_value(value, os);
}

// Failure messages, the value_param of parameterised tests and the labels of
// PrintToStringParamName take their text from here, so one PrintTo overload changes how a type
// looks in each of them.
template <class T>
std::string PrintToString(const T& value) {
    std::ostringstream os;
    internal::universal_print(value, &os);
    return os.str();
}

// ---------------------------------------------------------------- failures

namespace internal {

// The enumerator names are part of the macros' spelling: TALVO_GTEST_REPORTER_(Fatal, text) writes
// `FailureType::Fatal` from its argument. Renaming one means changing the macros that name it.
enum class FailureType { NonFatal, Fatal, Skip, Success };

// Reports a failure (or a skip) of the running test at FILE:LINE with the
// assertion's text and the streamed message; SCOPED_TRACE's lines follow.
void report(FailureType type, const char* file, int line, const std::string& text,
            const std::string& message);

// What the assertion macros finish with: `reporter = Message() << ...`, so
// that a fatal one can `return` it from a void function.
class Reporter {
public:
    // `file` is kept as a bare pointer, so it has to outlive the Reporter. __FILE__ is a literal,
    // and in the macros a Reporter lives for a single statement.
    Reporter(FailureType type, const char* file, int line, std::string text)
        : type_(type), file_(file), line_(line), text_(std::move(text)) {}
    // Assignment binds more loosely than `<<`, so in `Reporter(...) = Message() << a << b` the
    // whole message is built before it is reported. A Reporter that is never assigned to reports
    // nothing. Returning void is what makes `return reporter = message` legal in a void function,
    // and it also means that a fatal assertion does not compile in a function returning a value.
    void operator=(const Message& message) const {
        report(type_, file_, line_, text_, message.GetString());
    }

private:
    FailureType type_;
    const char* file_;
    int line_;
    std::string text_;
};

// SCOPED_TRACE's entry on the calling thread's stack of traces.
class ScopedTrace {
public:
    // The message is rendered at once, so a trace shows the variables as they were when the scope
    // was entered, not as they are when a failure happens.
    template <class T>
    ScopedTrace(const char* file, int line, const T& message) {
        push(file, line, (Message() << message).GetString());
    }
    ~ScopedTrace();
    // A copy would run the destructor a second time for a single push.
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;

private:
    static void push(const char* file, int line, const std::string& message);
};

// An assertion's own text, then the explanation its result carries.
std::string failure_text(const char* text, const AssertionResult& result);

bool has_fatal_failure();
// How many fatal failures the running test has had on this thread.
int fatal_failures();
bool has_nonfatal_failure();

// The comparisons. Each returns success, or a failure whose message shows the
// source texts and the values.

std::string equality_failure(const char* left_text, const char* right_text, const std::string& left,
                             const std::string& right, bool ignoring_case);
std::string comparison_failure(const char* left_text, const char* right_text, const char* op,
                               const std::string& left, const std::string& right);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wfloat-equal"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"
#pragma GCC diagnostic ignored "-Wenum-compare"
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#pragma GCC diagnostic ignored "-Wdeprecated-enum-float-conversion"
#pragma GCC diagnostic ignored "-Wc++20-compat"

// GoogleTest compares with plain `==`, the usual conversions included.
// NULL and 0 stand for a null pointer beside a pointer.
template <class L, class R>
inline constexpr bool null_beside_pointer = (std::is_integral_v<L> ||
                                             std::is_null_pointer_v<L>)&&std::is_pointer_v<R>;

// An integer or nullptr_t beside a pointer is kept out of this template, since deducing NULL as an
// integer type would make `left == right` an integer-to-pointer comparison that does not compile.
// Such calls go to the nullptr_t overloads below. The macros pass the literal itself, so 0 and
// NULL still convert there, while an integer variable beside a pointer finds no overload.
template <class L, class R>
requires(!null_beside_pointer<L, R> && !null_beside_pointer<R, L>) AssertionResult
    compare_eq(const char* left_text, const char* right_text, const L& left, const R& right) {
    // Pointers compare by address, so two equal C strings in different buffers are unequal here.
    // Comparing their text is the task of compare_strings.
    if (left == right) return AssertionSuccess();
    // The values are turned into text only after the comparison has failed, so passing assertions
    // pay nothing for printing.
    return AssertionFailure() << equality_failure(left_text, right_text, PrintToString(left),
                                                  PrintToString(right), false);
}

// EXPECT_EQ(NULL, pointer): NULL is an integer constant that only a null
// pointer parameter keeps a null pointer.
template <class T>
AssertionResult compare_eq(const char* left_text, const char* right_text, std::nullptr_t,
                           T* right) {
    // With the null cast to T*, both sides are pointers. That satisfies the constraint of the
    // general template, so this call lands there and does not come back here.
    return compare_eq(left_text, right_text, static_cast<T*>(nullptr), right);
}
template <class T>
AssertionResult compare_eq(const char* left_text, const char* right_text, T* left, std::nullptr_t) {
    return compare_eq(left_text, right_text, left, static_cast<T*>(nullptr));
}

// Defines one comparison per operator and applies that operator as written rather than negating
// another. This matters for NaN: both `NaN < 1` and `NaN >= 1` are false, so EXPECT_LT and
// EXPECT_GE both fail, while EXPECT_NE(NaN, NaN) passes. `#op` puts the operator into the failure
// text.
#define TALVO_GTEST_COMPARE_(name, op)                                                       \
    template <class L, class R>                                                              \
    requires(!null_beside_pointer<L, R> && !null_beside_pointer<R, L>) AssertionResult name( \
        const char* left_text, const char* right_text, const L& left, const R& right) {      \
        if (left op right) return AssertionSuccess();                                        \
        return AssertionFailure() << comparison_failure(                                     \
                   left_text, right_text, #op, PrintToString(left), PrintToString(right));   \
    }
// compare_eq is written out by hand above because its failure text comes from equality_failure,
// which takes no operator.
TALVO_GTEST_COMPARE_(compare_ne, !=)
TALVO_GTEST_COMPARE_(compare_lt, <)
TALVO_GTEST_COMPARE_(compare_le, <=)
TALVO_GTEST_COMPARE_(compare_gt, >)
TALVO_GTEST_COMPARE_(compare_ge, >=)
#undef TALVO_GTEST_COMPARE_

template <class T>
AssertionResult compare_ne(const char* left_text, const char* right_text, std::nullptr_t,
                           T* right) {
    // As in compare_eq, the typed null sends the call to the general template. The ordering
    // comparisons have no such overloads, so EXPECT_LT(NULL, pointer) does not compile.
    return compare_ne(left_text, right_text, static_cast<T*>(nullptr), right);
}
template <class T>
AssertionResult compare_ne(const char* left_text, const char* right_text, T* left, std::nullptr_t) {
    return compare_ne(left_text, right_text, left, static_cast<T*>(nullptr));
}

#pragma GCC diagnostic pop

// One function serves the four C-string assertions. `equal_wanted` is false for STRNE and
// STRCASENE, where equal texts are the failure, and `ignoring_case` is true for the two CASE
// forms.
AssertionResult compare_strings(const char* left_text, const char* right_text, const char* left,
                                const char* right, bool equal_wanted, bool ignoring_case);
AssertionResult compare_strings(const char* left_text, const char* right_text, const wchar_t* left,
                                const wchar_t* right, bool equal_wanted, bool ignoring_case);
// Chosen as soon as one side is a std::string. The other side is then converted to std::string as
// well and must not be a null pointer. The comparison goes through c_str(), so text after an
// embedded null character is not compared.
inline AssertionResult compare_strings(const char* left_text, const char* right_text,
                                       const std::string& left, const std::string& right,
                                       bool equal_wanted, bool ignoring_case) {
    return compare_strings(left_text, right_text, left.c_str(), right.c_str(), equal_wanted,
                           ignoring_case);
}

// Within 4 units in the last place; NaN equals nothing.
AssertionResult compare_float(const char* left_text, const char* right_text, float left,
                              float right);
// Arguments are widened to double before they are compared, which does not restore lost digits:
// 0.1f and 0.1 differ by about 1.5e-9 as doubles, far more than 4 units in the last place, so
// EXPECT_DOUBLE_EQ(0.1f, 0.1) fails.
AssertionResult compare_double(const char* left_text, const char* right_text, double left,
                               double right);
// `tolerance_text` is the tolerance as the test spelled it, so that a failure can show the
// expression beside its value. Integer arguments are converted to double first.
AssertionResult compare_near(const char* left_text, const char* right_text,
                             const char* tolerance_text, double left, double right,
                             double tolerance);

std::string predicate_failure(const char* predicate_text,
                              const std::vector<std::pair<const char*, std::string>>& arguments);

// `texts` holds the spelling of each argument, in the same order and number as `arguments`; the
// macros build both from one list. The predicate is called once, and what it returns may be
// anything that an `if` accepts.
template <class Predicate, class... Args>
AssertionResult check_predicate(const char* predicate_text,
                                std::initializer_list<const char*> texts, Predicate&& predicate,
                                const Args&... arguments) {
    if (predicate(arguments...)) return AssertionSuccess();
    std::vector<std::pair<const char*, std::string>> shown;
    // The pointer steps through the texts while the fold below goes through the arguments. A comma
    // fold runs from left to right, so each value is paired with its own spelling. Fewer texts
    // than arguments would read past the list.
    const char* const* text = texts.begin();
    ((shown.emplace_back(*text++, PrintToString(arguments))), ...);
    return AssertionFailure() << predicate_failure(predicate_text, shown);
}

// Death assertions: the statement runs in a forked child; `verdict` judges
// its wait status, and its standard error must match `pattern` (a POSIX
// extended regular expression, searched for).
using StatusPredicate = std::function<bool(int)>;
// The statement comes as a plain function and an untyped pointer, so this function needs no
// template. `verdict` is null when the assertion names no exit predicate, as with EXPECT_DEATH.
AssertionResult check_death(const char* statement_text, void (*thunk)(void*), void* statement,
                            const StatusPredicate* verdict, const std::string& pattern);

// A lambda without captures converts to the function pointer that check_death takes, and it casts
// the untyped pointer back to the statement's real type. F may be deduced as a reference, so the
// reference is removed before the cast. The pointer is to the caller's own object, which lives
// until this call returns.
template <class F>
AssertionResult run_death(const char* statement_text, F&& statement, const StatusPredicate* verdict,
                          const std::string& pattern) {
    return check_death(
        statement_text, [](void* body) { (*static_cast<std::remove_reference_t<F>*>(body))(); },
        static_cast<void*>(std::addressof(statement)), verdict, pattern);
}

// The two overloads let a death assertion take its pattern as a literal or as a std::string.
// Building a std::string from a null pointer is undefined, hence the test.
inline std::string death_pattern(const char* pattern) {
    return pattern == nullptr ? std::string() : std::string(pattern);
}
inline std::string death_pattern(const std::string& pattern) {
    return pattern;
}

// The null arguments carry meaning: the macros pass a null `got` when nothing was thrown, and a
// null `expected` when no exception was wanted.
std::string exception_text(const char* statement_text, const char* expected, const char* got);
// The macros call this inside a `catch` block, the one place where there is a current exception to
// describe.
std::string current_exception_description();

}  // namespace internal

// Exit-status predicates of EXPECT_EXIT.
class ExitedWithCode {
public:
    // EXPECT_EXIT turns this object into a std::function<bool(int)>, which is why the call
    // operator takes the status alone and the expected code is stored beforehand.
    explicit ExitedWithCode(int code) : code_(code) {}
    bool operator()(int status) const;

private:
    int code_;
};

class KilledBySignal {
public:
    // Used like ExitedWithCode, for a child that a signal ended. `signal` is the signal number,
    // such as SIGABRT after abort().
    explicit KilledBySignal(int signal) : signal_(signal) {}
    bool operator()(int status) const;

private:
    int signal_;
};

// ---------------------------------------------------------------- tests

// The base of every test: TEST's own class, or the fixture of TEST_F.
class Test {
public:
    // make_test hands out every test as a `Test*`, so deleting one has to reach the fixture's
    // destructor through this base.
    virtual ~Test();
    // These four hooks are static and cannot be overridden. A fixture hides them by declaring its
    // own under the same name, and SuiteHooks::of notices that by comparing addresses with these
    // defaults.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    static void SetUpTestCase() {}
    static void TearDownTestCase() {}
    // Static, so a helper outside the fixture can ask too. ASSERT_* leaves just the function it
    // stands in, so a test that called such a helper checks `if (HasFatalFailure()) return;` to
    // stop as well.
    static bool HasFatalFailure() { return internal::has_fatal_failure(); }
    static bool HasNonfatalFailure() { return internal::has_nonfatal_failure(); }
    // A skip is neither kind of failure; IsSkipped tells of that.
    static bool HasFailure() { return HasFatalFailure() || HasNonfatalFailure(); }
    static bool IsSkipped();
    static void RecordProperty(const std::string& key, const std::string& value);
    static void RecordProperty(const std::string& key, long long value);

protected:
    Test() = default;
    virtual void SetUp() {}
    virtual void TearDown() {}

private:
    friend struct internal::TestAccess;
    // The body written after TEST and its relatives becomes the override of this function. It is
    // private, so neither a fixture nor a test can call it directly on a Test.
    virtual void TestBody() = 0;
};

using TestFactory = Test* (*)();

// A test as current_test_info() tells of it.
class TestInfo {
public:
    // Both spellings return the same suite name. The pointers handed out by this class are into
    // its own strings, so they last as long as the TestInfo.
    const char* test_suite_name() const { return suite_.c_str(); }
    const char* test_case_name() const { return suite_.c_str(); }
    const char* name() const { return name_.c_str(); }
    // An empty string inside stands for "no type parameter" and is given out as null, so a caller
    // has to check before printing. value_param does the same for the value.
    const char* type_param() const { return type_param_.empty() ? nullptr : type_param_.c_str(); }
    const char* value_param() const {
        return value_param_.empty() ? nullptr : value_param_.c_str();
    }
    const char* file() const { return file_; }
    int line() const { return line_; }
    bool should_run() const { return true; }

private:
    // There are no public setters, so the fields are filled through this friend. Its name belongs
    // to the namespace `testing`, unlike TestAccess, which lives in `internal`.
    friend struct TestInfoAccess;
    std::string suite_;
    std::string name_;
    std::string type_param_;
    std::string value_param_;
    const char* file_ = "";
    int line_ = 0;
};

class UnitTest {
public:
    static UnitTest* GetInstance();
    // The running test of the calling thread; null outside tests.
    const TestInfo* current_test_info() const;
    int random_seed() const { return 0; }

private:
    UnitTest() = default;
};

// Set up before the first test of a process, torn down when it ends.
class Environment {
public:
    // AddGlobalTestEnvironment takes ownership through this base type, so pass it an object made
    // with `new` and not a local or static one.
    virtual ~Environment() = default;
    virtual void SetUp() {}
    virtual void TearDown() {}
};

// Takes ownership of `environment`.
Environment* AddGlobalTestEnvironment(Environment* environment);

void InitGoogleTest(int* argc, char** argv);
void InitGoogleTest(int* argc, wchar_t** argv);
void InitGoogleTest();

// The directory for temporary files, with a trailing '/'.
std::string TempDir();

// The check happens at compile time when the function is instantiated. Placed in a member of a
// class template that nothing instantiates, it checks nothing. The return value just allows its
// use in an expression.
template <class T1, class T2>
constexpr bool StaticAssertTypeEq() noexcept {
    static_assert(std::is_same_v<T1, T2>, "T1 and T2 are not the same type");
    return true;
}

namespace internal {

// Output a test writes, taken while it runs (stdout and stderr alike: the
// runner captures them together).
void CaptureStdout();
void CaptureStderr();
std::string GetCapturedStdout();
std::string GetCapturedStderr();

using SuiteHook = void (*)();

// Registers one test (statically; parameterised ones at RUN_ALL_TESTS).
void register_test(std::string suite, std::string name, std::string type_param,
                   std::string value_param, const char* file, int line, TestFactory factory,
                   SuiteHook set_up_suite, SuiteHook tear_down_suite,
                   std::shared_ptr<const void> param = nullptr);

// The parameter of the running test.
const void* current_param();

int run_all_tests();

// A fixture's SetUpTestSuite and TearDownTestSuite, or the older
// ...TestCase spellings where it overrides those instead. Each test class
// names them in its own scope, where protected ones are in reach.
struct SuiteHooks {
    SuiteHook set_up = nullptr;
    SuiteHook tear_down = nullptr;
    static SuiteHooks of(SuiteHook set_up_suite, SuiteHook set_up_case, SuiteHook tear_down_suite,
                         SuiteHook tear_down_case) {
        // The two hooks are chosen separately. A fixture that declares only SetUpTestCase still
        // has Test's own SetUpTestSuite, so the comparison finds the default and takes the older
        // hook. If it declares both spellings, the newer one wins. If it declares neither, the
        // result is Test's empty SetUpTestCase, never null.
        return {set_up_suite != &Test::SetUpTestSuite ? set_up_suite : set_up_case,
                tear_down_suite != &Test::TearDownTestSuite ? tear_down_suite : tear_down_case};
    }
};

// The address of an instance of this template serves as a test's factory, so the test object is
// built when the factory runs and not at registration. The test class needs a public default
// constructor, and the caller owns the result.
template <class T>
Test* make_test() {
    return new T;
}

template <class TestClass>
bool register_plain(const char* suite, const char* name, const char* file, int line) {
    const SuiteHooks hooks = TestClass::talvo_gtest_suite_hooks();
    register_test(suite, name, "", "", file, line, &make_test<TestClass>, hooks.set_up,
                  hooks.tear_down);
    // The result carries no information. It exists so that registration can be the initialiser of
    // a static bool and thus run during static initialisation.
    return true;
}

}  // namespace internal

// ---------------------------------------------------------------- parameters

template <class T>
class WithParamInterface {
public:
    using ParamType = T;
    virtual ~WithParamInterface() = default;
    // The cast from void is unchecked, so T must be exactly the type that was registered.
    // ParamSuite ensures this by storing the fixture's own ParamType. Being static, it can be used
    // in the fixture's constructor and in helpers, but only while a parameterised test is running.
    static const ParamType& GetParam() {
        return *static_cast<const ParamType*>(internal::current_param());
    }
};

// A fixture that already derives from Test by another path adds WithParamInterface directly, as
// deriving from this class too would give it two Test bases.
template <class T>
class TestWithParam : public Test, public WithParamInterface<T> {};

template <class T>
struct TestParamInfo {
    TestParamInfo(const T& a_param, std::size_t an_index) : param(a_param), index(an_index) {}
    T param;
    std::size_t index;
};

// Passed as the last argument of INSTANTIATE_TEST_SUITE_P, it labels tests by value instead of by
// index: for Values(7, 9) the names end in /7 and /9 rather than /0 and /1.
struct PrintToStringParamName {
    template <class T>
    std::string operator()(const TestParamInfo<T>& info) const {
        return PrintToString(info.param);
    }
};

namespace internal {

// A generator gives its values as a vector of the suite's parameter type.
template <class... T>
class ValueArray {
public:
    // U is separate from T because the argument and the stored type can differ: a literal comes in
    // as an array reference and is stored as a `const char*`.
    template <class... U>
    explicit ValueArray(const U&... values) : values_(values...) {}
    template <class P>
    std::vector<P> values_as() const {
        // The parameter type is not known when Values(...) is written, so the conversion waits
        // until the suite asks for P. Values(1, 2) gives longs to a suite of long, and Values("a",
        // "b") gives std::strings to a suite of std::string. static_cast permits explicit and
        // narrowing conversions too.
        return std::apply([](const auto&... v) { return std::vector<P>{static_cast<P>(v)...}; },
                          values_);
    }

private:
    std::tuple<T...> values_;
};

template <class T>
class ValuesInGenerator {
public:
    // The generator owns its elements, so the container they came from may change or disappear
    // afterwards.
    explicit ValuesInGenerator(std::vector<T> values) : values_(std::move(values)) {}
    template <class P>
    std::vector<P> values_as() const {
        std::vector<P> out;
        out.reserve(values_.size());
        for (const T& value : values_) out.push_back(static_cast<P>(value));
        return out;
    }

private:
    std::vector<T> values_;
};

template <class T, class Step>
class RangeGenerator {
public:
    RangeGenerator(T begin, T end, Step step) : begin_(begin), end_(end), step_(step) {}
    template <class P>
    std::vector<P> values_as() const {
        std::vector<P> out;
        // The end is excluded: Range(0, 10, 3) gives 0, 3, 6, 9, and a begin at or past the end
        // gives nothing. The step has to move the value towards the end, or the loop does not
        // finish. The sum of small types such as char is an int, hence the cast back to T. The
        // value that stops the loop must still fit in T.
        for (T value = begin_; value < end_; value = static_cast<T>(value + step_))
            out.push_back(static_cast<P>(value));
        return out;
    }

private:
    T begin_;
    T end_;
    Step step_;
};

template <class... G>
class CartesianGenerator {
public:
    explicit CartesianGenerator(const G&... generators) : generators_(generators...) {}
    template <class P>
    std::vector<P> values_as() const {
        return product<P>(std::index_sequence_for<G...>{});
    }

private:
    template <class P, std::size_t... I>
    std::vector<P> product(std::index_sequence<I...>) const {
        auto columns = std::make_tuple(
            std::get<I>(generators_).template values_as<std::tuple_element_t<I, P>>()...);
        std::vector<P> out;
        const std::size_t sizes[] = {std::get<I>(columns).size()...};
        // If one of the generators is empty the product is 0 and the loop below does not run, so
        // the remainder is never taken by a size of zero.
        std::size_t total = 1;
        for (std::size_t size : sizes) total *= size;
        out.reserve(total);
        for (std::size_t n = 0; n < total; ++n) {
            // The last generator varies fastest, as GoogleTest's order has it.
            std::size_t index[sizeof...(G)] = {};
            // `n` is read as a number whose digits have the bases `sizes`, starting from the last
            // digit. With sizes {2, 3} and n = 4, the last index is 4 % 3 = 1 and the rest is 4 /
            // 3 = 1, then the first index is 1 % 2 = 1. Row 4 is therefore the second value of
            // both generators.
            std::size_t rest = n;
            // The index is unsigned, so the loop tests before it decrements: `k >= 0` would always
            // hold and the count would wrap around.
            for (std::size_t k = sizeof...(G); k-- > 0;) {
                index[k] = rest % sizes[k];
                rest /= sizes[k];
            }
            out.push_back(P(std::get<I>(columns)[index[I]]...));
        }
        return out;
    }

    std::tuple<G...> generators_;
};

template <class P, class Generator>
std::vector<P> generate(const Generator& generator) {
    return generator.template values_as<P>();
}

// A parameterised suite's tests and instantiations, expanded at RUN_ALL_TESTS.
struct ParamTest {
    std::string name;
    // One factory serves all parameter values of the test. The test object receives no value when
    // it is built and finds it through GetParam.
    TestFactory factory;
    SuiteHooks hooks;
    // The place of the TEST_P, which expand passes on at registration; the place of the
    // instantiation is stored separately.
    const char* file;
    int line;
};

// ParamSuite is a different type for each fixture. This base lets them be kept in one list and
// expanded without knowing those types.
class ParamSuiteBase {
public:
    virtual ~ParamSuiteBase() = default;
    virtual void expand() = 0;
};
void add_param_suite(ParamSuiteBase* suite);

template <class Fixture>
class ParamSuite final : public ParamSuiteBase {
public:
    using ParamType = typename Fixture::ParamType;
    using NameFunction = std::function<std::string(const TestParamInfo<ParamType>&)>;

    static ParamSuite& get(const char* suite) {
        // Created on first use, because TEST_P and INSTANTIATE_TEST_SUITE_P both run during static
        // initialisation, in an order that is not fixed between source files. Whichever comes
        // first makes the suite, and the other finds it. The object is never deleted, so it does
        // not depend on the order of destruction at exit.
        static ParamSuite* const instance = [&] {
            auto* created = new ParamSuite(suite);
            add_param_suite(created);
            return created;
        }();
        return *instance;
    }
    bool add_test(const char* name, TestFactory factory, SuiteHooks hooks, const char* file,
                  int line) {
        tests_.push_back({name, factory, hooks, file, line});
        return true;
    }
    // `values` is a function that expand calls later, so the list of parameters is not built here.
    // An empty `namer` means labels by index.
    bool add_instantiation(const char* prefix, std::function<std::vector<ParamType>()> values,
                           NameFunction namer, const char* file, int line) {
        instantiations_.push_back({prefix, std::move(values), std::move(namer), file, line});
        return true;
    }
    // Registers one test per combination of instantiation, test and value. With prefix "Prefix",
    // suite "Codec", test "RoundTrips" and values 7 and 9, it registers RoundTrips/0 and
    // RoundTrips/1 in the suite Prefix/Codec. Without tests or without instantiations it registers
    // nothing. Each call registers everything again, so it is meant to run once, after static
    // initialisation has collected both lists.
    void expand() override {
        for (const Instantiation& instantiation : instantiations_) {
            // Generated once per instantiation, so the tests of the suite share the same values
            // and indexes.
            const std::vector<ParamType> values = instantiation.values();
            const std::string suite =
                instantiation.prefix.empty() ? suite_ : instantiation.prefix + "/" + suite_;
            for (const ParamTest& test : tests_) {
                for (std::size_t i = 0; i < values.size(); ++i) {
                    // The registered test needs a value that outlives the local vector, so it gets
                    // its own copy under shared ownership. Converting to `shared_ptr<const void>`
                    // keeps the right deleter for ParamType.
                    auto param = std::make_shared<const ParamType>(values[i]);
                    // The label becomes part of the test's name, so a custom namer should give a
                    // different label for each value.
                    const std::string label =
                        instantiation.namer
                            ? instantiation.namer(TestParamInfo<ParamType>(values[i], i))
                            : std::to_string(i);
                    // The printed value is taken from `values[i]` and not from `param`, which is
                    // moved away in the same call, where the order of evaluating arguments is
                    // unspecified.
                    register_test(suite, test.name + "/" + label, "", PrintToString(values[i]),
                                  test.file, test.line, test.factory, test.hooks.set_up,
                                  test.hooks.tear_down, std::move(param));
                }
            }
        }
    }

private:
    explicit ParamSuite(const char* suite) : suite_(suite) {}
    struct Instantiation {
        std::string prefix;
        std::function<std::vector<ParamType>()> values;
        NameFunction namer;
        const char* file;
        int line;
    };
    std::string suite_;
    std::vector<ParamTest> tests_;
    std::vector<Instantiation> instantiations_;
};

// Connects a generator, which does not know its target type, with the fixture that does. `namer`
// is a pack so that the macro's last argument can be left out.
template <class Fixture, class Generator, class... Namer>
bool instantiate(const char* prefix, const char* suite, const char* file, int line,
                 const Generator& generator, Namer... namer) {
    using P = typename Fixture::ParamType;
    typename ParamSuite<Fixture>::NameFunction name_function;
    // A pack cannot be used without expanding it, and a fold over a single element yields that
    // element. With no namer the function stays empty, which expand takes as a request for index
    // labels.
    if constexpr (sizeof...(Namer) == 1) name_function = (namer, ...);
    // The lambda holds a copy of the generator, since the argument is a temporary of the macro's
    // expression and the lambda is not called until expand runs.
    return ParamSuite<Fixture>::get(suite).add_instantiation(
        prefix, [generator] { return generate<P>(generator); }, std::move(name_function), file,
        line);
}

}  // namespace internal

// The stored type decays from `const T&`, not from T. For "ab", T is char[3]: decaying that gives
// `char*`, which a const array cannot convert to, while `const char(&)[3]` decays to `const
// char*`. Just the pointer is stored, so the characters have to outlive the tests, as those of a
// literal do.
template <class... T>
internal::ValueArray<std::decay_t<const T&>...> Values(const T&... values) {
    return internal::ValueArray<std::decay_t<const T&>...>(values...);
}

// Works for arrays as well as containers, through std::begin and std::end. The elements are copied
// when this call runs, which within INSTANTIATE_TEST_SUITE_P is during static initialisation. A
// global container from another source file may not have been constructed by then.
template <class Container>
auto ValuesIn(const Container& container) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*std::begin(container))>>;
    return internal::ValuesInGenerator<T>(
        std::vector<T>(std::begin(container), std::end(container)));
}

// The range is read once, here, so the iterators need not stay valid after the call.
template <class Iterator>
auto ValuesIn(Iterator begin, Iterator end) {
    using T = typename std::iterator_traits<Iterator>::value_type;
    return internal::ValuesInGenerator<T>(std::vector<T>(begin, end));
}

template <class T, class Step>
internal::RangeGenerator<T, Step> Range(T begin, T end, Step step) {
    return internal::RangeGenerator<T, Step>(begin, end, step);
}

template <class T>
internal::RangeGenerator<T, int> Range(T begin, T end) {
    return internal::RangeGenerator<T, int>(begin, end, 1);
}

// The order fixes the labels: index 0 is false and index 1 is true.
inline internal::ValueArray<bool, bool> Bool() {
    return internal::ValueArray<bool, bool>(false, true);
}

// Copies the generators, which may themselves be combined ones if the matching element of the
// suite's parameter is a tuple. Combine(Bool(), Values(1, 2)) gives (false, 1), (false, 2), (true,
// 1), (true, 2).
template <class... G>
internal::CartesianGenerator<G...> Combine(const G&... generators) {
    return internal::CartesianGenerator<G...>(generators...);
}

// ---------------------------------------------------------------- typed tests

template <class... T>
struct Types {};

namespace internal {

// Types lists types, whereas this lists class templates. Typed tests are templates over the type
// under test, so a registered list of them needs its own kind.
template <template <class> class... Tests>
struct Templates {};

// The type names of a typed suite: the default is each type's index.
struct DefaultTypeNames {
    template <class T>
    static std::string GetName(int index) {
        return std::to_string(index);
    }
};

// A suite's own namer has to offer the same static template, GetName<T>(int), as DefaultTypeNames.
// It may ignore the index and answer by type.
template <class Namer, class T>
std::string type_label(int index) {
    return Namer::template GetName<T>(index);
}

// A type list given as Types<...> or as one bare type.
template <class T>
struct AsTypes {
    using type = Types<T>;
};
// The more specialised form leaves an existing list as it is. Without it, Types<int, char> would
// be taken as one bare type and wrapped in a second list.
template <class... T>
struct AsTypes<Types<T...>> {
    using type = Types<T...>;
};

// Registers the test once per type, each type forming a suite of its own. For Types<int, char>,
// suite "Box" and test "Empty" these are Empty in Box/0 and in Box/1, or in My/Box/0 and My/Box/1
// with the prefix "My". The fold runs from left to right and increments `index` after each
// registration, so the labels follow the order of the list.
template <template <class> class TestClass, template <class> class Fixture, class Namer, class... T>
bool register_typed(const char* prefix, const char* suite, const char* name, const char* file,
                    int line, Types<T...>) {
    int index = 0;
    const std::string base =
        prefix[0] == '\0' ? std::string(suite) : std::string(prefix) + "/" + suite;
    ((register_test(base + "/" + type_label<Namer, T>(index), name, type_name<T>(), "", file, line,
                    &make_test<TestClass<T>>, TestClass<T>::talvo_gtest_suite_hooks().set_up,
                    TestClass<T>::talvo_gtest_suite_hooks().tear_down),
      ++index),
     ...);
    return true;
}

// The names of REGISTER_TYPED_TEST_SUITE_P's list, as the preprocessor spelled it.
std::vector<std::string> split_names(const char* list);

// Pairs test templates with their names by position. Both come from the same macro list, so the
// orders agree. Each pair then goes through register_typed, which expands it over the types.
template <template <class> class Fixture, class Namer, class TypeList,
          template <class> class... Tests>
bool register_typed_p(const char* prefix, const char* suite, const char* names, const char* file,
                      int line, Templates<Tests...>) {
    // `split` has to live through the fold below, which passes pointers into its strings. Those
    // pointers are fetched with at(), which throws if the split yields fewer names than there are
    // templates.
    const std::vector<std::string> split = split_names(names);
    std::size_t at = 0;
    ((register_typed<Tests, Fixture, Namer>(prefix, suite, split.at(at++).c_str(), file, line,
                                            TypeList{})),
     ...);
    return true;
}

}  // namespace internal

// ---------------------------------------------------------------- flags

namespace internal {
// The flags whose effect the runner has its own way to ask for: accepted
// and kept, so that a suite that sets them builds and runs.
struct Flags {
    // The field names are the interface: GTEST_FLAG_SET(filter, "A*") expands to an assignment to
    // the field `filter`, so renaming a field breaks the suites that use the flag.
    bool also_run_disabled_tests = false;
    bool break_on_failure = false;
    bool catch_exceptions = true;
    std::string color = "auto";
    std::string death_test_style = "fast";
    bool death_test_use_fork = false;
    bool fail_fast = false;
    std::string filter = "*";
    bool list_tests = false;
    std::string output;
    bool print_time = true;
    bool brief = false;
    int random_seed = 0;
    int repeat = 1;
    bool shuffle = false;
    int stack_trace_depth = 100;
    bool throw_on_failure = false;
};
Flags& flags();
}  // namespace internal

}  // namespace testing

// The cast to void makes this a statement without a result. GTEST_FLAG_GET and GTEST_FLAG give the
// field itself, so GTEST_FLAG can also stand on the left of an assignment.
#define GTEST_FLAG_SET(name, value) (void)(::testing::internal::flags().name = (value))
#define GTEST_FLAG_GET(name) ::testing::internal::flags().name
#define GTEST_FLAG(name) ::testing::internal::flags().name

// GoogleTest's RUN_ALL_TESTS is a function of the global namespace.
inline int RUN_ALL_TESTS() {
    return ::testing::internal::run_all_tests();
}

// ---------------------------------------------------------------- macros

#define TALVO_GTEST_CAT_(a, b) TALVO_GTEST_CAT2_(a, b)
// The second step is needed because `##` pastes its operands unexpanded. Going through the first
// macro turns __LINE__ into its number, where a direct paste would yield the word __LINE__ and the
// same name each time.
#define TALVO_GTEST_CAT2_(a, b) a##b
// TEST(UriSuite, TestParse) gives the class UriSuite_TestParse_Test. Two tests with the same suite
// and name in one namespace therefore fail to compile. So do pairs such as (A_B, C) and (A, B_C),
// which both give A_B_C_Test.
#define TALVO_GTEST_CLASS_(suite, name) suite##_##name##_Test

// `on_failure` finishes the statement with a Reporter that the user's
// `<< message` reaches. The switch keeps a following `else` the caller's.
#define TALVO_GTEST_TEST_BOOLEAN_(result, text, on_failure)                 \
    switch (0)                                                              \
    case 0:                                                                 \
    default:                                                                \
        if (const ::testing::AssertionResult talvo_gtest_result = (result)) \
            ;                                                               \
        else                                                                \
            on_failure(::testing::internal::failure_text(text, talvo_gtest_result))

// For assertions whose result already explains itself, source texts included, so the assertion
// adds no text of its own. The boolean assertions pass their own text instead.
#define TALVO_GTEST_ASSERT_(result, on_failure) TALVO_GTEST_TEST_BOOLEAN_(result, "", on_failure)

// Ends in an open `Message()`, so whatever the test streams after the assertion joins that message
// before the assignment reports it. __FILE__ and __LINE__ are those of the assertion in the test.
#define TALVO_GTEST_REPORTER_(type, text)                                                     \
    ::testing::internal::Reporter(::testing::internal::FailureType::type, __FILE__, __LINE__, \
                                  text) = ::testing::Message()
#define TALVO_GTEST_NONFATAL_(text) TALVO_GTEST_REPORTER_(NonFatal, text)
// The `return` is the whole difference from the nonfatal form. It leaves the innermost function,
// so inside a helper or a lambda the test that called it goes on.
#define TALVO_GTEST_FATAL_(text) return TALVO_GTEST_REPORTER_(Fatal, text)

#define ADD_FAILURE() TALVO_GTEST_NONFATAL_("Failed")
// Builds its Reporter directly, because TALVO_GTEST_REPORTER_ would fill in the location of this
// call instead of the one given.
#define ADD_FAILURE_AT(file, line)                                                        \
    ::testing::internal::Reporter(::testing::internal::FailureType::NonFatal, file, line, \
                                  "Failed") = ::testing::Message()
#define FAIL() TALVO_GTEST_FATAL_("Failed")
#define GTEST_FAIL() FAIL()
#define SUCCEED() TALVO_GTEST_REPORTER_(Success, "Succeeded")
#define GTEST_SUCCEED() SUCCEED()
// Returns like a fatal failure, so the rest of the body does not run. Like those, it can stand
// just where a void `return` can.
#define GTEST_SKIP() return TALVO_GTEST_REPORTER_(Skip, "Skipped")

// Declares a variable, so the trace lasts until the end of the enclosing block. The line number in
// its name allows several traces in one scope, as long as they are on different lines.
#define SCOPED_TRACE(message)                                                              \
    const ::testing::internal::ScopedTrace TALVO_GTEST_CAT_(talvo_gtest_trace_, __LINE__)( \
        __FILE__, __LINE__, (message))

// Booleans.
#define EXPECT_TRUE(condition)                                                             \
    TALVO_GTEST_TEST_BOOLEAN_(::testing::AssertionResult(condition),                       \
                              "Value of: " #condition "\n  Actual: false\nExpected: true", \
                              TALVO_GTEST_NONFATAL_)
// The condition is converted explicitly, so types with an explicit operator bool, such as smart
// pointers, can be used directly. The text can state "Actual: false" as a constant because it is
// used only on that outcome.
#define ASSERT_TRUE(condition)                                                             \
    TALVO_GTEST_TEST_BOOLEAN_(::testing::AssertionResult(condition),                       \
                              "Value of: " #condition "\n  Actual: false\nExpected: true", \
                              TALVO_GTEST_FATAL_)
// The `!` applies to the AssertionResult and not to the bare condition. EXPECT_FALSE(a || b) thus
// negates the whole expression, and an explanation carried by a predicate's result is kept.
#define EXPECT_FALSE(condition)                                                            \
    TALVO_GTEST_TEST_BOOLEAN_(!::testing::AssertionResult(condition),                      \
                              "Value of: " #condition "\n  Actual: true\nExpected: false", \
                              TALVO_GTEST_NONFATAL_)
#define ASSERT_FALSE(condition)                                                            \
    TALVO_GTEST_TEST_BOOLEAN_(!::testing::AssertionResult(condition),                      \
                              "Value of: " #condition "\n  Actual: true\nExpected: false", \
                              TALVO_GTEST_FATAL_)
#define GTEST_EXPECT_TRUE(condition) EXPECT_TRUE(condition)
#define GTEST_ASSERT_TRUE(condition) ASSERT_TRUE(condition)
#define GTEST_EXPECT_FALSE(condition) EXPECT_FALSE(condition)
#define GTEST_ASSERT_FALSE(condition) ASSERT_FALSE(condition)

// Comparisons.
#define TALVO_GTEST_CMP_(helper, left, right, on_failure) \
    TALVO_GTEST_ASSERT_(::testing::internal::helper(#left, #right, left, right), on_failure)
// The operands are passed as function arguments, so each is evaluated once, though in no fixed
// order. `i++` counts once, but two operands should not depend on each other's side effects. An
// operand with a comma outside parentheses, such as `f<a, b>()`, needs parentheses around it.
#define EXPECT_EQ(left, right) TALVO_GTEST_CMP_(compare_eq, left, right, TALVO_GTEST_NONFATAL_)
#define EXPECT_NE(left, right) TALVO_GTEST_CMP_(compare_ne, left, right, TALVO_GTEST_NONFATAL_)
#define EXPECT_LT(left, right) TALVO_GTEST_CMP_(compare_lt, left, right, TALVO_GTEST_NONFATAL_)
#define EXPECT_LE(left, right) TALVO_GTEST_CMP_(compare_le, left, right, TALVO_GTEST_NONFATAL_)
#define EXPECT_GT(left, right) TALVO_GTEST_CMP_(compare_gt, left, right, TALVO_GTEST_NONFATAL_)
#define EXPECT_GE(left, right) TALVO_GTEST_CMP_(compare_ge, left, right, TALVO_GTEST_NONFATAL_)
#define ASSERT_EQ(left, right) TALVO_GTEST_CMP_(compare_eq, left, right, TALVO_GTEST_FATAL_)
#define ASSERT_NE(left, right) TALVO_GTEST_CMP_(compare_ne, left, right, TALVO_GTEST_FATAL_)
#define ASSERT_LT(left, right) TALVO_GTEST_CMP_(compare_lt, left, right, TALVO_GTEST_FATAL_)
#define ASSERT_LE(left, right) TALVO_GTEST_CMP_(compare_le, left, right, TALVO_GTEST_FATAL_)
#define ASSERT_GT(left, right) TALVO_GTEST_CMP_(compare_gt, left, right, TALVO_GTEST_FATAL_)
#define ASSERT_GE(left, right) TALVO_GTEST_CMP_(compare_ge, left, right, TALVO_GTEST_FATAL_)
#define GTEST_ASSERT_EQ(left, right) ASSERT_EQ(left, right)
#define GTEST_ASSERT_NE(left, right) ASSERT_NE(left, right)
#define GTEST_ASSERT_LT(left, right) ASSERT_LT(left, right)
#define GTEST_ASSERT_LE(left, right) ASSERT_LE(left, right)
#define GTEST_ASSERT_GT(left, right) ASSERT_GT(left, right)
#define GTEST_ASSERT_GE(left, right) ASSERT_GE(left, right)

// C strings (and wide ones): by their text; two null pointers are equal.
#define TALVO_GTEST_STR_(left, right, equal, nocase, on_failure)                         \
    TALVO_GTEST_ASSERT_(                                                                 \
        ::testing::internal::compare_strings(#left, #right, left, right, equal, nocase), \
        on_failure)
// The two flags are `equal_wanted` and `ignoring_case`, and the macros from here on cover their
// four combinations, each in a nonfatal and a fatal form.
#define EXPECT_STREQ(left, right) TALVO_GTEST_STR_(left, right, true, false, TALVO_GTEST_NONFATAL_)
#define EXPECT_STRNE(left, right) TALVO_GTEST_STR_(left, right, false, false, TALVO_GTEST_NONFATAL_)
#define EXPECT_STRCASEEQ(left, right) \
    TALVO_GTEST_STR_(left, right, true, true, TALVO_GTEST_NONFATAL_)
#define EXPECT_STRCASENE(left, right) \
    TALVO_GTEST_STR_(left, right, false, true, TALVO_GTEST_NONFATAL_)
#define ASSERT_STREQ(left, right) TALVO_GTEST_STR_(left, right, true, false, TALVO_GTEST_FATAL_)
#define ASSERT_STRNE(left, right) TALVO_GTEST_STR_(left, right, false, false, TALVO_GTEST_FATAL_)
#define ASSERT_STRCASEEQ(left, right) TALVO_GTEST_STR_(left, right, true, true, TALVO_GTEST_FATAL_)
#define ASSERT_STRCASENE(left, right) TALVO_GTEST_STR_(left, right, false, true, TALVO_GTEST_FATAL_)

// Floating point.
#define EXPECT_FLOAT_EQ(left, right) \
    TALVO_GTEST_CMP_(compare_float, left, right, TALVO_GTEST_NONFATAL_)
// The operands are converted to float by the call, so a double operand is rounded before it is
// compared.
#define ASSERT_FLOAT_EQ(left, right) \
    TALVO_GTEST_CMP_(compare_float, left, right, TALVO_GTEST_FATAL_)
#define EXPECT_DOUBLE_EQ(left, right) \
    TALVO_GTEST_CMP_(compare_double, left, right, TALVO_GTEST_NONFATAL_)
#define ASSERT_DOUBLE_EQ(left, right) \
    TALVO_GTEST_CMP_(compare_double, left, right, TALVO_GTEST_FATAL_)
// Separate from TALVO_GTEST_CMP_ because the tolerance is a third operand, whose source text is
// wanted too.
#define TALVO_GTEST_NEAR_(left, right, tolerance, on_failure)                                 \
    TALVO_GTEST_ASSERT_(                                                                      \
        ::testing::internal::compare_near(#left, #right, #tolerance, left, right, tolerance), \
        on_failure)
#define EXPECT_NEAR(left, right, tolerance) \
    TALVO_GTEST_NEAR_(left, right, tolerance, TALVO_GTEST_NONFATAL_)
#define ASSERT_NEAR(left, right, tolerance) \
    TALVO_GTEST_NEAR_(left, right, tolerance, TALVO_GTEST_FATAL_)

// Predicates.
#define TALVO_GTEST_PRED_(on_failure, pred, ...)                                          \
    TALVO_GTEST_ASSERT_(::testing::internal::check_predicate(                             \
                            #pred, {TALVO_GTEST_TEXTS_(__VA_ARGS__)}, pred, __VA_ARGS__), \
                        on_failure)
// Chooses a macro by the number of arguments. For (x, y) the call below receives x, y, 3, 2, 1;
// its fourth parameter is then 2, so TALVO_GTEST_TEXTS_2 is picked and gives "x", "y". With one
// argument the fourth is 1, with three it is 3. Supporting a fourth argument means extending the
// number list, the parameters and the TEXTS_ macros together.
#define TALVO_GTEST_TEXTS_(...) TALVO_GTEST_TEXTS_N_(__VA_ARGS__, 3, 2, 1)(__VA_ARGS__)
#define TALVO_GTEST_TEXTS_N_(a, b, c, n, ...) TALVO_GTEST_TEXTS_##n
#define TALVO_GTEST_TEXTS_1(a) #a
#define TALVO_GTEST_TEXTS_2(a, b) #a, #b
#define TALVO_GTEST_TEXTS_3(a, b, c) #a, #b, #c
#define EXPECT_PRED1(pred, v1) TALVO_GTEST_PRED_(TALVO_GTEST_NONFATAL_, pred, v1)
#define EXPECT_PRED2(pred, v1, v2) TALVO_GTEST_PRED_(TALVO_GTEST_NONFATAL_, pred, v1, v2)
#define EXPECT_PRED3(pred, v1, v2, v3) TALVO_GTEST_PRED_(TALVO_GTEST_NONFATAL_, pred, v1, v2, v3)
#define ASSERT_PRED1(pred, v1) TALVO_GTEST_PRED_(TALVO_GTEST_FATAL_, pred, v1)
#define ASSERT_PRED2(pred, v1, v2) TALVO_GTEST_PRED_(TALVO_GTEST_FATAL_, pred, v1, v2)
#define ASSERT_PRED3(pred, v1, v2, v3) TALVO_GTEST_PRED_(TALVO_GTEST_FATAL_, pred, v1, v2, v3)

// Exceptions, where the code is built with them.
#if GTEST_HAS_EXCEPTIONS
#define TALVO_GTEST_THROW_(statement, exception, on_failure)                                 \
    switch (0)                                                                               \
    case 0:                                                                                  \
    default:                                                                                 \
        if (::std::string talvo_gtest_what = [&]() -> ::std::string {                        \
                try {                                                                        \
                    statement;                                                               \
                } catch (exception const&) {                                                 \
                    return {};                                                               \
                } catch (...) {                                                              \
                    return ::testing::internal::exception_text(                              \
                        #statement, #exception,                                              \
                        ::testing::internal::current_exception_description().c_str());       \
                }                                                                            \
                return ::testing::internal::exception_text(#statement, #exception, nullptr); \
            }();                                                                             \
            talvo_gtest_what.empty())                                                        \
            ;                                                                                \
        else                                                                                 \
            on_failure(talvo_gtest_what)
// The lambda returns the failure text, or an empty string when nothing was thrown. Keeping that
// string in the `if` makes it available in the `else` as well. The statement runs inside a lambda
// that returns a string, so a bare `return;` or a fatal assertion in it does not compile.
#define TALVO_GTEST_NO_THROW_(statement, on_failure)                                   \
    switch (0)                                                                         \
    case 0:                                                                            \
    default:                                                                           \
        if (::std::string talvo_gtest_what = [&]() -> ::std::string {                  \
                try {                                                                  \
                    statement;                                                         \
                } catch (...) {                                                        \
                    return ::testing::internal::exception_text(                        \
                        #statement, nullptr,                                           \
                        ::testing::internal::current_exception_description().c_str()); \
                }                                                                      \
                return {};                                                             \
            }();                                                                       \
            talvo_gtest_what.empty())                                                  \
            ;                                                                          \
        else                                                                           \
            on_failure(talvo_gtest_what)
// Needs a bool and no text from the lambda, since there is one way to fail and its message is a
// constant.
#define TALVO_GTEST_ANY_THROW_(statement, on_failure) \
    switch (0)                                        \
    case 0:                                           \
    default:                                          \
        if ([&]() -> bool {                           \
                try {                                 \
                    statement;                        \
                } catch (...) {                       \
                    return true;                      \
                }                                     \
                return false;                         \
            }())                                      \
            ;                                         \
        else                                          \
            on_failure("Expected: " #statement " throws an exception.\n  Actual: it doesn't.")
// The expected type is caught by const reference, so a derived exception passes: a thrown
// std::out_of_range satisfies an expected std::logic_error. An exception of another type reports
// its description, and a statement that throws nothing is reported through a null `got`.
#define EXPECT_THROW(statement, exception) \
    TALVO_GTEST_THROW_(statement, exception, TALVO_GTEST_NONFATAL_)
#define ASSERT_THROW(statement, exception) \
    TALVO_GTEST_THROW_(statement, exception, TALVO_GTEST_FATAL_)
#define EXPECT_NO_THROW(statement) TALVO_GTEST_NO_THROW_(statement, TALVO_GTEST_NONFATAL_)
#define ASSERT_NO_THROW(statement) TALVO_GTEST_NO_THROW_(statement, TALVO_GTEST_FATAL_)
#define EXPECT_ANY_THROW(statement) TALVO_GTEST_ANY_THROW_(statement, TALVO_GTEST_NONFATAL_)
#define ASSERT_ANY_THROW(statement) TALVO_GTEST_ANY_THROW_(statement, TALVO_GTEST_FATAL_)
#endif

// The statement in a function of its own, where an ASSERT returns from it.
#define TALVO_GTEST_NO_FATAL_(statement, on_failure)                                             \
    switch (0)                                                                                   \
    case 0:                                                                                      \
    default:                                                                                     \
        if (                                                                                     \
            const int talvo_gtest_before = ::testing::internal::fatal_failures();                \
            [&]() { statement; }(), ::testing::internal::fatal_failures() == talvo_gtest_before) \
            ;                                                                                    \
        else                                                                                     \
            on_failure("Expected: " #statement                                                   \
                       " doesn't generate new fatal failures in the current thread.\n"           \
                       "  Actual: it does.")
// Compares the count of fatal failures before and after the statement, so earlier ones do not
// matter: from 1 before to 2 after is a failure, 1 to 1 is not. Nonfatal failures inside the
// statement do not count here. The lambda's return type is void, so ASSERT_* can be used in the
// statement, and it then leaves the lambda alone.
#define EXPECT_NO_FATAL_FAILURE(statement) TALVO_GTEST_NO_FATAL_(statement, TALVO_GTEST_NONFATAL_)
#define ASSERT_NO_FATAL_FAILURE(statement) TALVO_GTEST_NO_FATAL_(statement, TALVO_GTEST_FATAL_)

// Death: the statement runs in a forked child of the test.
#define TALVO_GTEST_DEATH_(statement, verdict, pattern, on_failure)       \
    TALVO_GTEST_ASSERT_(::testing::internal::run_death(                   \
                            #statement, [&]() { statement; }, verdict,    \
                            ::testing::internal::death_pattern(pattern)), \
                        on_failure)
// The predicate is stored in the `if` so that its address stays valid while the death assertion in
// the `else` runs. The condition is the constant `false` so that the `else` is taken. Converting
// to StatusPredicate lets the test pass a function, a lambda or an object such as
// ExitedWithCode(1).
#define TALVO_GTEST_EXIT_(statement, predicate, pattern, on_failure)                             \
    switch (0)                                                                                   \
    case 0:                                                                                      \
    default:                                                                                     \
        if (const ::testing::internal::StatusPredicate talvo_gtest_verdict = (predicate); false) \
            ;                                                                                    \
        else                                                                                     \
            TALVO_GTEST_DEATH_(statement, &talvo_gtest_verdict, pattern, on_failure)
// The statement runs in the child, so changes that it makes to variables are not seen by the test
// afterwards.
#define EXPECT_DEATH(statement, pattern) \
    TALVO_GTEST_DEATH_(statement, nullptr, pattern, TALVO_GTEST_NONFATAL_)
#define ASSERT_DEATH(statement, pattern) \
    TALVO_GTEST_DEATH_(statement, nullptr, pattern, TALVO_GTEST_FATAL_)
#define EXPECT_EXIT(statement, predicate, pattern) \
    TALVO_GTEST_EXIT_(statement, predicate, pattern, TALVO_GTEST_NONFATAL_)
#define ASSERT_EXIT(statement, predicate, pattern) \
    TALVO_GTEST_EXIT_(statement, predicate, pattern, TALVO_GTEST_FATAL_)
// GTEST_HAS_DEATH_TEST is always 1 in this header, so the conditional forms are the plain ones.
#define EXPECT_DEATH_IF_SUPPORTED(statement, pattern) EXPECT_DEATH(statement, pattern)
#define ASSERT_DEATH_IF_SUPPORTED(statement, pattern) ASSERT_DEATH(statement, pattern)
#define EXPECT_DEBUG_DEATH(statement, pattern) EXPECT_DEATH(statement, pattern)
#define ASSERT_DEBUG_DEATH(statement, pattern) ASSERT_DEATH(statement, pattern)

// Tests. TEST and TEST_F name their class as GoogleTest does, for FRIEND_TEST.
#define FRIEND_TEST(suite, name) friend class TALVO_GTEST_CLASS_(suite, name)

// Every test class names its fixture's suite hooks in its own scope, where
// protected ones are in reach.
#define TALVO_GTEST_HOOKS_(test_class)                                      \
public:                                                                     \
    static ::testing::internal::SuiteHooks talvo_gtest_suite_hooks() {      \
        return ::testing::internal::SuiteHooks::of(                         \
            &test_class::SetUpTestSuite, &test_class::SetUpTestCase,        \
            &test_class::TearDownTestSuite, &test_class::TearDownTestCase); \
    }

// Declares the test's class, registers it through the initialiser of a static member and ends with
// the header of TestBody, so that the braces after TEST(...) become its body. The hooks macro
// leaves the access at `public`, which the constructor needs for make_test. Being class and member
// definitions, it has to stand at namespace scope.
#define TALVO_GTEST_DEFINE_(suite, name, parent)                                                  \
    class TALVO_GTEST_CLASS_(suite, name) : public parent {                                       \
        TALVO_GTEST_HOOKS_(TALVO_GTEST_CLASS_(suite, name))                                       \
        TALVO_GTEST_CLASS_(suite, name)() = default;                                              \
                                                                                                  \
    private:                                                                                      \
        void TestBody() override;                                                                 \
        static const bool talvo_gtest_registered_;                                                \
    };                                                                                            \
    const bool TALVO_GTEST_CLASS_(suite, name)::talvo_gtest_registered_ =                         \
        ::testing::internal::register_plain<TALVO_GTEST_CLASS_(suite, name)>(#suite, #name,       \
                                                                             __FILE__, __LINE__); \
    void TALVO_GTEST_CLASS_(suite, name)::TestBody()

#define TEST(suite, name) TALVO_GTEST_DEFINE_(suite, name, ::testing::Test)
#define GTEST_TEST(suite, name) TEST(suite, name)
// The fixture is both the base class and the suite's name, so the tests of one fixture share a
// suite and its set-up hooks.
#define TEST_F(fixture, name) TALVO_GTEST_DEFINE_(fixture, name, fixture)

// Differs from TEST_F in the registration: the test is just added to the fixture's ParamSuite, and
// becomes runnable tests when that is expanded with its instantiations.
#define TEST_P(suite, name)                                                                  \
    class TALVO_GTEST_CLASS_(suite, name) : public suite {                                   \
        TALVO_GTEST_HOOKS_(TALVO_GTEST_CLASS_(suite, name))                                  \
        TALVO_GTEST_CLASS_(suite, name)() = default;                                         \
                                                                                             \
    private:                                                                                 \
        void TestBody() override;                                                            \
        static const bool talvo_gtest_registered_;                                           \
    };                                                                                       \
    const bool TALVO_GTEST_CLASS_(suite, name)::talvo_gtest_registered_ =                    \
        ::testing::internal::ParamSuite<suite>::get(#suite).add_test(                        \
            #name, &::testing::internal::make_test<TALVO_GTEST_CLASS_(suite, name)>,         \
            TALVO_GTEST_CLASS_(suite, name)::talvo_gtest_suite_hooks(), __FILE__, __LINE__); \
    void TALVO_GTEST_CLASS_(suite, name)::TestBody()

// The variable arguments are the generator and, if wanted, a namer. The variable is static and has
// the prefix and line in its name, so several instantiations of a suite can stand in one file. The
// suite is used as a type, so its fixture has to be declared first.
#define INSTANTIATE_TEST_SUITE_P(prefix, suite, ...)                                           \
    [[maybe_unused]] static const bool TALVO_GTEST_CAT_(talvo_gtest_instantiation_##prefix##_, \
                                                        __LINE__) =                            \
        ::testing::internal::instantiate<suite>(#prefix, #suite, __FILE__, __LINE__, __VA_ARGS__)
#define INSTANTIATE_TEST_CASE_P(prefix, suite, ...) \
    INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)

// Stores the types and the namer under names made from the suite, where TYPED_TEST looks them up,
// so this has to come before the tests. A list with several types needs an alias first, since the
// preprocessor would split `Types<int, char>` at its comma.
#define TYPED_TEST_SUITE(suite, types, ...)                                      \
    using talvo_gtest_types_##suite = ::testing::internal::AsTypes<types>::type; \
    using talvo_gtest_namer_##suite = TALVO_GTEST_NAMER_(__VA_ARGS__)
#define TYPED_TEST_CASE(suite, types, ...) TYPED_TEST_SUITE(suite, types, __VA_ARGS__)
// Picks the first element of a tuple that ends with the default. With a namer N the tuple is <N,
// DefaultTypeNames> and gives N. Without one, __VA_OPT__ drops the comma and DefaultTypeNames is
// first.
#define TALVO_GTEST_NAMER_(...) \
    ::std::tuple_element_t<     \
        0, ::std::tuple<__VA_ARGS__ __VA_OPT__(, )::testing::internal::DefaultTypeNames>>

// The registration is a variable outside the class, because a static member of a class template is
// not instantiated until something uses it and the test would not register. The fixture is a base
// that depends on the type parameter, so the body reaches its members through `this->` or
// `TestFixture::`.
#define TYPED_TEST(suite, name)                                                     \
    template <class gtest_TypeParam_>                                               \
    class TALVO_GTEST_CLASS_(suite, name) : public suite<gtest_TypeParam_> {        \
        TALVO_GTEST_HOOKS_(TALVO_GTEST_CLASS_(suite, name))                         \
    private:                                                                        \
        using TestFixture = suite<gtest_TypeParam_>;                                \
        using TypeParam = gtest_TypeParam_;                                         \
        void TestBody() override;                                                   \
    };                                                                              \
    [[maybe_unused]] static const bool talvo_gtest_registered_##suite##_##name =    \
        ::testing::internal::register_typed<TALVO_GTEST_CLASS_(suite, name), suite, \
                                            talvo_gtest_namer_##suite>(             \
            "", #suite, #name, __FILE__, __LINE__, talvo_gtest_types_##suite{});    \
    template <class gtest_TypeParam_>                                               \
    void TALVO_GTEST_CLASS_(suite, name)<gtest_TypeParam_>::TestBody()

// Opens the suite's namespace, empty for now, which the tests and the registration below reopen to
// add to.
#define TYPED_TEST_SUITE_P(suite) \
    namespace talvo_gtest_suite_##suite {}
#define TYPED_TEST_CASE_P(suite) TYPED_TEST_SUITE_P(suite)

// Registers nothing: it defines a class template named exactly as the test, inside the suite's
// namespace. That lets REGISTER_TYPED_TEST_SUITE_P use its plain list of names as a list of
// templates.
#define TYPED_TEST_P(suite, name)                        \
    namespace talvo_gtest_suite_##suite {                \
        template <class gtest_TypeParam_>                \
        class name : public suite<gtest_TypeParam_> {    \
            TALVO_GTEST_HOOKS_(name)                     \
        private:                                         \
            using TestFixture = suite<gtest_TypeParam_>; \
            using TypeParam = gtest_TypeParam_;          \
            void TestBody() override;                    \
        };                                               \
    }                                                    \
    template <class gtest_TypeParam_>                    \
    void talvo_gtest_suite_##suite::name<gtest_TypeParam_>::TestBody()

// Keeps one list in two forms: (Box, Empty, Full) gives Templates<Empty, Full> and the text
// "Empty, Full". register_typed_p matches them by position. The templates must already be
// declared, so this comes after the suite's TYPED_TEST_P tests and before its instantiations.
#define REGISTER_TYPED_TEST_SUITE_P(suite, ...)                                              \
    namespace talvo_gtest_suite_##suite {                                                    \
        using talvo_gtest_all_tests = ::testing::internal::Templates<__VA_ARGS__>;           \
        [[maybe_unused]] inline constexpr const char* talvo_gtest_test_names = #__VA_ARGS__; \
    }
#define REGISTER_TYPED_TEST_CASE_P(suite, ...) REGISTER_TYPED_TEST_SUITE_P(suite, __VA_ARGS__)

// Unlike INSTANTIATE_TEST_SUITE_P, this registers the tests at once during static initialisation,
// since the registered list is already complete. The variable's name is made from prefix and
// suite, so a prefix can be used once per suite in a scope.
#define INSTANTIATE_TYPED_TEST_SUITE_P(prefix, suite, types, ...)                         \
    [[maybe_unused]] static const bool talvo_gtest_typed_##prefix##_##suite =             \
        ::testing::internal::register_typed_p<suite, TALVO_GTEST_NAMER_(__VA_ARGS__),     \
                                              ::testing::internal::AsTypes<types>::type>( \
            #prefix, #suite, talvo_gtest_suite_##suite::talvo_gtest_test_names, __FILE__, \
            __LINE__, talvo_gtest_suite_##suite::talvo_gtest_all_tests{})
#define INSTANTIATE_TYPED_TEST_CASE_P(prefix, suite, types, ...) \
    INSTANTIATE_TYPED_TEST_SUITE_P(prefix, suite, types, __VA_ARGS__)
