// Renderings of every kind of value, and the assertion family's reports.
// Built with the project's warnings as errors: comparing any of these kinds
// must compile cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "talvo_base/assert.hpp"
#include "talvo_base/output.hpp"
#include "talvo_base/render.hpp"

namespace values_test {

struct Custom {
    int n;
};
// Lives in the same namespace as `Custom`, so argument-dependent lookup can find it from a
// template in another namespace.
void talvo_render(std::string& out, const Custom& custom) {
    out += "Custom#" + std::to_string(custom.n);
}
// Its own rendering wins over its stream output.
std::ostream& operator<<(std::ostream& os, const Custom&) {
    // This word appears in none of the expected texts. If it turned up in the `Custom` row, the
    // order of preference between the two renderings would have changed.
    return os << "streamed";
}

// Equality is needed by the equality assertion on records, and the stream operator below supplies
// the text that its report prints.
struct Record {
    std::int32_t x;
    bool on;
    friend bool operator==(const Record&, const Record&) = default;
};
std::ostream& operator<<(std::ostream& os, const Record& record) {
    talvo_base::RecordForm(os, "Record").field("x", record.x).field("on", record.on);
    return os;
}

// Written on several lines.
struct Lines {
    // Text with a newline makes a report put the operand on indented lines under its label,
    // instead of beside it as for single-line values.
    std::string text;
    friend bool operator==(const Lines&, const Lines&) = default;
};
std::ostream& operator<<(std::ostream& os, const Lines& lines) {
    return os << lines.text;
}

// Has equality but no rendering of its own, so it is shown as raw bytes. Two 32-bit members leave
// no padding, which keeps the dump predictable. The expected bytes assume little-endian order:
// `Plain{2, 3}` begins with 02 00 00 00.
struct Plain {
    std::int32_t a;
    std::int32_t b;
    friend bool operator==(const Plain&, const Plain&) = default;
};
// Big enough that the byte dump is cut short: the text still gives the full size of 40 but ends in
// `...`.
struct Large {
    unsigned char bytes[40];
};

// With no rendering of their own, enumerations print as the number beneath: `Blue` is the third
// enumerator, so it gives 2.
enum class Colour { Red, Green, Blue };
// The underlying type is `char`, yet the expected text is 65 and not a quoted 'A', so the renderer
// must not pass the underlying value on as a character.
enum class Letter : char { A = 'A' };
enum Unscoped { First, Second };

}  // namespace values_test

namespace talvo_base {
namespace {

using namespace values_test;

// The comparisons are constant expressions: this table is checked as it compiles.
using detail::Relation;
using detail::relation_holds;
using detail::within_ulps;
// The built-in `==` would convert -1 to 0xFFFFFFFF and find the two equal. Here the mathematical
// values are compared, so the relation is false and its opposite, on the next line, is true.
static_assert(!relation_holds<Relation::Eq>(-1, 0xFFFFFFFFU));
static_assert(relation_holds<Relation::Ne>(-1, 0xFFFFFFFFU));
static_assert(relation_holds<Relation::Lt>(-1, 0U));
static_assert(!relation_holds<Relation::Gt>(-1, 0U));
static_assert(relation_holds<Relation::Eq>(std::uint8_t{255}, 255));
static_assert(relation_holds<Relation::Ge>(std::int64_t{-1}, std::int8_t{-1}));
static_assert(relation_holds<Relation::Le>(std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::uint64_t>::max()));
// Characters and booleans are checked apart from the mixed integer cases because the standard's
// `std::cmp_equal` family does not accept those types.
static_assert(relation_holds<Relation::Eq>('a', 'a') && !relation_holds<Relation::Eq>(true, false));
static_assert(relation_holds<Relation::Eq>("ab", "ab"));  // by text, not address
static_assert(relation_holds<Relation::Lt>("ab", "b"));
// A null pointer sorts before an empty string, so ordering is defined for null and must not read
// through it.
static_assert(relation_holds<Relation::Lt>(static_cast<const char*>(nullptr), ""));
static_assert(relation_holds<Relation::Eq>(std::string_view("x"), "x"));
// Adding to the bit pattern of a positive finite float steps through its neighbours. The pattern
// of 1.0F is 0x3F800000, so adding 4 gives the fourth float above it, 1 + 4 * 2^-23.
constexpr float ONE_PLUS_4_ULPS = std::bit_cast<float>(std::bit_cast<std::uint32_t>(1.0F) + 4);
constexpr float ONE_PLUS_5_ULPS = std::bit_cast<float>(std::bit_cast<std::uint32_t>(1.0F) + 5);
// The limit is inclusive: a distance of 4 passes and 5 fails.
static_assert(within_ulps(1.0F, ONE_PLUS_4_ULPS, 4) && !within_ulps(1.0F, ONE_PLUS_5_ULPS, 4));
// The two zeros differ in their sign bit but must count as the same point, at distance 0.
static_assert(within_ulps(-0.0, 0.0, 0));
// Distance is counted across zero: one step from the smallest negative denormal up to zero and one
// more to the smallest positive, 2 in all.
static_assert(within_ulps(-std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::denorm_min(), 2));
// NaN is near nothing, itself included, even when the bit patterns are identical.
static_assert(!within_ulps(std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::quiet_NaN(), 4));

TEST(Render, EveryKindOfValue) {
    struct Row {
        // Owns its text, because each row is rendered while the table is being built and compared
        // only later.
        std::string rendered;
        const char* expected;
    };
    // Typed as a character pointer so that the null case of C strings is exercised. The literal
    // `nullptr` has its own row.
    const char* null_text = nullptr;
    // Larger than its text on purpose: rendering has to stop at the first NUL and not print the
    // unused tail. A `std::string` built with length 3 from "a\0b" keeps its inner NUL and shows
    // it as an escape.
    char buffer[8] = "ab";
    // Floating values use the shortest text that reads back the same, so 0.1 + 0.2 needs 17 digits
    // while 0.3 stays short, and a whole number keeps ".0" to differ from an integer. Valid UTF-8
    // passes through unchanged, whereas bytes of a truncated, overlong or surrogate sequence are
    // escaped one by one. Signed and unsigned char print as numbers, plain `char` as a quoted
    // character. The unordered set has a single element because the order of several would be
    // unspecified.
    const Row rows[] = {
        {rendered(Custom{7}), "Custom#7"},
        {rendered(-3), "-3"},
        {rendered(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {rendered(true), "true"},
        {rendered(static_cast<signed char>(-1)), "-1"},
        {rendered(std::uint8_t{200}), "200"},
        {rendered(u8'a'), "97"},
        {rendered(U'\u00e9'), "233"},
        {rendered('a'), "'a'"},
        {rendered('\n'), "'\\n'"},
        {rendered('\''), "'\\''"},
        {rendered('"'), "'\"'"},
        {rendered('\\'), "'\\\\'"},
        {rendered('\0'), "'\\0'"},
        {rendered('\x01'), "'\\x01'"},
        {rendered('\x7f'), "'\\x7f'"},
        {rendered('\xff'), "'\\xff'"},
        {rendered(0.1 + 0.2), "0.30000000000000004"},
        {rendered(0.3), "0.3"},
        {rendered(1.0), "1.0"},
        {rendered(-0.0), "-0.0"},
        {rendered(123456789.0), "123456789.0"},
        {rendered(1e100), "1e+100"},
        {rendered(1e-7), "1e-07"},
        {rendered(0.1F), "0.1"},
        {rendered(0.5L), "0.5"},
        {rendered(std::numeric_limits<double>::infinity()), "inf"},
        {rendered(-std::numeric_limits<float>::infinity()), "-inf"},
        {rendered(std::nan("")), "NaN"},
        {rendered(std::string("ab ")), "\"ab \""},
        {rendered(std::string_view("ab \"x\"\n")), "\"ab \\\"x\\\"\\n\""},
        {rendered("it's\t"), "\"it's\\t\""},
        {rendered(null_text), "nullptr"},
        {rendered(buffer), "\"ab\""},
        {rendered(std::string("a\0b", 3)), "\"a\\0b\""},
        {rendered("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
        {rendered("bad \xff\xfe"), "\"bad \\xff\\xfe\""},
        {rendered("cut \xc3"), "\"cut \\xc3\""},
        {rendered("overlong \xc0\xaf"), "\"overlong \\xc0\\xaf\""},
        {rendered("surrogate \xed\xa0\x80"), "\"surrogate \\xed\\xa0\\x80\""},
        {rendered("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
        {rendered(std::optional<int>(3)), "Some(3)"},
        {rendered(std::optional<int>()), "None"},
        {rendered(std::nullopt), "None"},
        {rendered(std::optional<std::string>("x")), "Some(\"x\")"},
        {rendered(std::variant<int, std::string>("a")), "\"a\""},
        {rendered(std::variant<int, std::string>(2)), "2"},
        {rendered(std::pair(1, "a")), "(1, \"a\")"},
        {rendered(std::tuple<>()), "()"},
        {rendered(std::tuple(1, 'b', 2.5)), "(1, 'b', 2.5)"},
        {rendered(std::map<int, std::string>{{2, "b"}, {1, "a"}}), "{1: \"a\", 2: \"b\"}"},
        {rendered(std::map<int, int>{}), "{}"},
        {rendered(std::set<int>{2, 1}), "{1, 2}"},
        {rendered(std::unordered_set<int>{7}), "{7}"},
        {rendered(std::vector<int>{1, 2, 3}), "[1, 2, 3]"},
        {rendered(std::vector<int>{}), "[]"},
        {rendered(std::array<int, 2>{4, 5}), "[4, 5]"},
        {rendered(std::vector<std::vector<int>>{{1}, {}}), "[[1], []]"},
        {rendered(std::list<char>{'x'}), "['x']"},
        {rendered(std::vector<bool>{true, false}), "[true, false]"},
        {rendered(std::optional<std::vector<std::pair<int, std::string>>>({{1, "a"}})),
         "Some([(1, \"a\")])"},
        {rendered(static_cast<int*>(nullptr)), "nullptr"},
        {rendered(reinterpret_cast<const int*>(std::uintptr_t{0x1000})), "0x1000"},
        {rendered(nullptr), "nullptr"},
        {rendered(Record{-3, true}), "Record { x: -3, on: true }"},
        {rendered(std::set<Plain*>{}), "{}"},
        {rendered(std::filesystem::path("a/b")), "\"a/b\""},
        {rendered(Colour::Blue), "2"},
        {rendered(Letter::A), "65"},
        {rendered(Second), "1"},
        {rendered(Plain{2, 3}), "<8 bytes: 02 00 00 00 03 00 00 00>"},
        {rendered(Large{}),
         "<40 bytes: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 ...>"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.rendered, row.expected);
    // A function's address, in lowercase hex.
    const std::string function = rendered(&std::abort);
    // The address differs between builds and runs, so only its form is checked: the prefix, and no
    // character outside lowercase hex digits and `x`.
    EXPECT_TRUE(function.starts_with("0x") &&
                function.find_first_not_of("0123456789abcdefx") == std::string::npos)
        << function;
}

// The failures `action` raised, in order, each with whether it ended the action.
struct Raised {
    // A copy of the text, since the observer receives only a view and the entry is read after the
    // failure has been handled.
    std::string message;
    FailureKind kind;
    friend bool operator==(const Raised&, const Raised&) = default;
};
// Where the observer puts what it sees. Being thread-local, it is null on every thread that is not
// inside `raised_by`, and failures raised there are passed over.
thread_local std::vector<Raised>* raised_here = nullptr;

// Runs the action with an observer installed and returns what the observer recorded. Calls must
// not nest, because an inner call would clear the observer and the pointer that the outer one
// still needs.
std::vector<Raised> raised_by(const std::function<void()>& action) {
    std::vector<Raised> raised;
    // Kept alive by this local until the function returns, which is after the thread's capture has
    // been reset below, so the raw pointer handed over never outlives the buffer.
    auto silent = std::make_shared<CaptureBuffer>();
    set_thread_capture(silent.get());
    raised_here = &raised;
    set_failure_observer([](std::string_view message, FailureKind kind) {
        if (raised_here != nullptr) raised_here->push_back({std::string(message), kind});
    });
    try {
        // May end normally or by throwing `Failure`, which is how a fatal assertion stops it. The
        // observer has already recorded that failure, so the handler has nothing to do. No other
        // exception may leave the action, as the resets below run only after these two endings.
        action();
    } catch (const Failure&) {
    }
    set_failure_observer(nullptr);
    // Must be cleared before returning, since it points at a local of this call.
    raised_here = nullptr;
    set_thread_capture(nullptr);
    return raised;
}

// An assertion and its twin: the same report, fatal and not.
struct Forms {
    std::function<void()> assertion;
    std::function<void()> expectation;
};
// Pastes the name onto both macro prefixes: `FORMS(LT, 2, 1)` yields lambdas running
// `TALVO_ASSERT_LT(2, 1)` and `TALVO_EXPECT_LT(2, 1)`. The lambdas capture nothing, so arguments
// cannot use a test's local variables. A braced value containing a comma needs its own
// parentheses, as in `(Plain{1, 0})`, or the preprocessor splits it in two.
#define FORMS(NAME, ...)                                                                   \
    Forms {                                                                                \
        [] { TALVO_ASSERT_##NAME(__VA_ARGS__); }, [] { TALVO_EXPECT_##NAME(__VA_ARGS__); } \
    }

// At namespace scope so that the captureless lambdas made by `FORMS` can name it.
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(AssertionForms, EachReportsItsFirstLineAndItsTwinTheSame) {
    struct Row {
        const char* what;
        Forms forms;
        const char* message;  // empty: it passes
    };
    const Row rows[] = {
        {"condition",
         {[] { TALVO_ASSERT(1 + 1 == 3); }, [] { TALVO_EXPECT(1 + 1 == 3); }},
         "assertion failed: 1 + 1 == 3"},
        {"condition, message",
         {[] { TALVO_ASSERT(false, "why"); }, [] { TALVO_EXPECT(false, "why"); }},
         "assertion failed: false: why"},
        {"eq", FORMS(EQ, 1, 2), "assertion `left == right` failed\n  left: 1\n right: 2"},
        {"eq, message", FORMS(EQ, 1, 2, "values differ"),
         "assertion `left == right` failed: values differ\n  left: 1\n right: 2"},
        {"eq, by value", FORMS(EQ, -1, 0xFFFFFFFFU),
         "assertion `left == right` failed\n  left: -1\n right: 4294967295"},
        {"eq, floating", FORMS(EQ, 0.1 + 0.2, 0.3),
         "assertion `left == right` failed\n  left: 0.30000000000000004\n right: 0.3"},
        {"eq, chars", FORMS(EQ, 'a', 'b'),
         "assertion `left == right` failed\n  left: 'a'\n right: 'b'"},
        {"eq, strings", FORMS(EQ, std::string("ab "), "ab"),
         "assertion `left == right` failed\n  left: \"ab \"\n right: \"ab\"\n"
         "  diff: first difference at index 2 (line 1, column 3)"},
        {"eq, lines", FORMS(EQ, std::string_view("one\ntwo!"), std::string("one\ntwo?")),
         "assertion `left == right` failed\n  left: \"one\\ntwo!\"\n right: \"one\\ntwo?\"\n"
         "  diff: first difference at index 7 (line 2, column 4)"},
        {"eq, C strings by text", FORMS(EQ, std::string("x").c_str(), "x"), ""},
        {"eq, C strings", FORMS(EQ, static_cast<const char*>(nullptr), "x"),
         "assertion `left == right` failed\n  left: nullptr\n right: \"x\""},
        {"eq, records", FORMS(EQ, (Record{1, true}), (Record{1, false})),
         "assertion `left == right` failed\n  left: Record { x: 1, on: true }\n"
         " right: Record { x: 1, on: false }"},
        {"eq, several lines", FORMS(EQ, Lines{"a\nb"}, Lines{"a\nc"}),
         "assertion `left == right` failed\n  left:\n    a\n    b\n right:\n    a\n    c"},
        {"eq, containers", FORMS(EQ, (std::vector<int>{1, 2}), (std::vector<int>{1})),
         "assertion `left == right` failed\n  left: [1, 2]\n right: [1]"},
        {"eq, optionals", FORMS(EQ, std::optional<int>(), std::optional<int>(0)),
         "assertion `left == right` failed\n  left: None\n right: Some(0)"},
        {"eq, enumerations", FORMS(EQ, Colour::Red, Colour::Blue),
         "assertion `left == right` failed\n  left: 0\n right: 2"},
        {"eq, bytes", FORMS(EQ, (Plain{1, 0}), (Plain{0, 1})),
         "assertion `left == right` failed\n  left: <8 bytes: 01 00 00 00 00 00 00 00>\n"
         " right: <8 bytes: 00 00 00 00 01 00 00 00>"},
        {"ne", FORMS(NE, 5, 5), "assertion `left != right` failed\n  left: 5\n right: 5"},
        {"ne, C strings", FORMS(NE, std::string("x").c_str(), "x"),
         "assertion `left != right` failed\n  left: \"x\"\n right: \"x\""},
        {"lt", FORMS(LT, 2, 1), "assertion `left < right` failed\n  left: 2\n right: 1"},
        {"lt, by value", FORMS(LT, -1, 0U), ""},
        {"le", FORMS(LE, 2, 1), "assertion `left <= right` failed\n  left: 2\n right: 1"},
        {"le, equal", FORMS(LE, 1, 1), ""},
        {"gt", FORMS(GT, -1, 0U), "assertion `left > right` failed\n  left: -1\n right: 0"},
        {"ge", FORMS(GE, std::string("a"), "b"),
         "assertion `left >= right` failed\n  left: \"a\"\n right: \"b\"\n"
         "  diff: first difference at index 0 (line 1, column 1)"},
        {"near", FORMS(NEAR, 1.0, 1.5, 0.25),
         "assertion `|left - right| <= tolerance` failed\n  left: 1.0\n right: 1.5\n"
         " tolerance: 0.25"},
        {"near, within", FORMS(NEAR, 1.0, 1.25, 0.25), ""},
        {"near, infinities", FORMS(NEAR, inf, inf, 0.0), ""},
        {"near, NaN", FORMS(NEAR, std::nan(""), 0.0, inf),
         "assertion `|left - right| <= tolerance` failed\n  left: NaN\n right: 0.0\n"
         " tolerance: inf"},
        {"near, integers", FORMS(NEAR, 10, 13, 2),
         "assertion `|left - right| <= tolerance` failed\n  left: 10\n right: 13\n tolerance: 2"},
        {"float eq", FORMS(FLOAT_EQ, 0.1 + 0.2, 0.3), ""},
        {"float eq, zeros", FORMS(FLOAT_EQ, -0.0F, 0.0F), ""},
        {"float eq, apart", FORMS(FLOAT_EQ, 1.0, 1.0001),
         "assertion `left == right` (within 4 ULPs) failed\n  left: 1.0\n right: 1.0001"},
        {"float eq, NaN", FORMS(FLOAT_EQ, std::nanf(""), std::nanf("")),
         "assertion `left == right` (within 4 ULPs) failed\n  left: NaN\n right: NaN"},
        {"throws", FORMS(THROWS, throw std::runtime_error("x"), std::runtime_error), ""},
        {"throws, a base", FORMS(THROWS, throw std::out_of_range("x"), std::exception), ""},
        {"throws, nothing", FORMS(THROWS, (void)0, std::runtime_error),
         "assertion failed: `(void)0` throws `std::runtime_error`; it threw nothing"},
        {"throws, other", FORMS(THROWS, throw std::logic_error("bad"), std::runtime_error),
         "assertion failed: `throw std::logic_error(\"bad\")` throws `std::runtime_error`; it "
         "threw `std::logic_error`: bad"},
        {"throws, no exception class", FORMS(THROWS, throw 7, std::exception),
         "assertion failed: `throw 7` throws `std::exception`; it threw `int`"},
        {"throws, message", FORMS(THROWS, (void)0, std::exception, "why"),
         "assertion failed: `(void)0` throws `std::exception`; it threw nothing: why"},
        {"no throw", FORMS(NO_THROW, (void)0), ""},
        {"no throw, threw", FORMS(NO_THROW, throw std::out_of_range("far")),
         "assertion failed: `throw std::out_of_range(\"far\")` throws nothing; it threw "
         "`std::out_of_range`: far"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each form runs in its own call, so its failures are collected separately and the two
        // lists can be held against the same message.
        const std::vector<Raised> fatal = raised_by(row.forms.assertion);
        const std::vector<Raised> nonfatal = raised_by(row.forms.expectation);
        // An empty expected message marks a row where neither form may raise anything.
        if (*row.message == '\0') {
            EXPECT_TRUE(fatal.empty() && nonfatal.empty());
            continue;
        }
        // Comparing whole vectors also proves that exactly one failure was raised, not merely that
        // the right one is among them.
        EXPECT_EQ(fatal, std::vector<Raised>({{row.message, FailureKind::Fatal}}));
        EXPECT_EQ(nonfatal, std::vector<Raised>({{row.message, FailureKind::NonFatal}}));
    }
}

TEST(AssertionForms, AnExpectationGoesOnAndAnAssertionStops) {
    // The two expectations record their failures and let the lambda continue. 3 < 3 is false, so
    // the assertion then throws and the last line is skipped, leaving three entries and not four.
    const std::vector<Raised> raised = raised_by([] {
        TALVO_EXPECT_EQ(1, 2);
        TALVO_EXPECT(false);
        TALVO_ASSERT_LT(3, 3);
        TALVO_EXPECT(false, "not reached");
    });
    const std::vector<Raised> expected = {
        {"assertion `left == right` failed\n  left: 1\n right: 2", FailureKind::NonFatal},
        {"assertion failed: false", FailureKind::NonFatal},
        {"assertion `left < right` failed\n  left: 3\n right: 3", FailureKind::Fatal},
    };
    EXPECT_EQ(raised, expected);
}

TEST(AssertionForms, AFailureInsideAThrowsStatementGoesOn) {
    // The statement's own assertion is not an exception it threw.
    const std::vector<Raised> raised =
        raised_by([] { TALVO_EXPECT_THROWS(TALVO_ASSERT(false), std::runtime_error); });
    // One entry, and a fatal one although the outer macro is the non-fatal form: the inner
    // assertion's failure passes through, and the outer macro adds no report about a wrong
    // exception type.
    EXPECT_EQ(raised, std::vector<Raised>({{"assertion failed: false", FailureKind::Fatal}}));
}

// Takes a statement, the pattern its standard error has to match and, optionally, a message. The
// statement is run later, when one of the two lambdas is called.
#define DIES_FORMS(...)                                                                \
    Forms {                                                                            \
        [] { TALVO_ASSERT_DIES(__VA_ARGS__); }, [] { TALVO_EXPECT_DIES(__VA_ARGS__); } \
    }

// Writes straight to the descriptor and leaves through `_exit`, so no stdio buffer has to be
// flushed and no exit handler can change the output or the status. The `!` before the cast uses
// the result of `write`, which keeps compilers that warn about ignored results quiet.
void say_and_exit(const char* text, int status) {
    (void)!::write(STDERR_FILENO, text, std::char_traits<char>::length(text));
    ::_exit(status);
}

// SIGKILL can be neither caught nor ignored, so this ends the process whatever signal handling is
// in place.
void kill_self() {
    ::raise(SIGKILL);
}

// Ends the process only where SIGTERM has its default action. The test ignores that signal in the
// parent, so the expected "terminated by signal 15" requires the child to have the default back.
void terminate_self() {
    ::raise(SIGTERM);
}

// An exit handler the process had before the fork, armed only by the
// statement that exits.
bool exit_handler_armed = false;
// The variable exists only so that registration happens during static initialisation, before any
// test runs. Should the handler run in the dying child, it would write its line and turn the
// status into 0. The expected status 6 with empty standard error shows that it did not.
[[maybe_unused]] const int exit_handler_registered = std::atexit([] {
    if (exit_handler_armed) say_and_exit("the exit handler ran\n", 0);
});

void exit_armed(int status) {
    // Set only in the process that runs the statement. The parent's copy stays false, so its own
    // normal exit is not disturbed by the handler.
    exit_handler_armed = true;
    std::exit(status);
}

// The stop signals as a run's handlers leave them: they do not end it.
struct StopSignalsIgnored {
    // Earlier dispositions, index for index with `signals`, so that the destructor gives each
    // signal back its own.
    struct sigaction saved[3] = {};
    static constexpr int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    StopSignalsIgnored() {
        // Zeroed first so that flags and mask are empty before the handler is set.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &ignore, &saved[i]);
    }
    ~StopSignalsIgnored() {
        for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
    }
    // A copy would restore the same signals a second time, possibly while the first object still
    // needs them ignored.
    StopSignalsIgnored(const StopSignalsIgnored&) = delete;
    StopSignalsIgnored& operator=(const StopSignalsIgnored&) = delete;
};

TEST(DeathAssertion, PassesWhenTheChildDiesAsAskedAndSaysHowItDidNot) {
    struct Row {
        const char* what;
        Forms forms;
        const char* message;  // empty: it passes
    };
    const std::string head = "assertion failed: `";
    // Has to live until the loop below is done, because the statements run there and not while the
    // table is built.
    const StopSignalsIgnored ignored;
    // A child counts as dead as asked if it ends by a signal or a nonzero status and its standard
    // error matches. Exiting with 0 fails even though "fine" matches the pattern, and returning
    // from the statement fails as well. A failed assertion or an uncaught exception inside the
    // child also counts, with its report as the text to match.
    const Row rows[] = {
        {"aborts", DIES_FORMS(std::abort(), ""), ""},
        {"exits, matched", DIES_FORMS(say_and_exit("it broke: 42\n", 3), "^it broke: [0-9]+\n$"),
         ""},
        {"a failure", DIES_FORMS(TALVO_ASSERT_EQ(1, 2), "left: 1\n right: 2"), ""},
        {"an exception",
         DIES_FORMS(throw std::runtime_error("thrown"),
                    "uncaught exception of type `std::runtime_error`: thrown"),
         ""},
        {"returns", DIES_FORMS((void)0, ""),
         "assertion failed: `(void)0` dies with standard error matching ``; it returned"},
        {"exits with 0", DIES_FORMS(say_and_exit("fine", 0), "fine"),
         "assertion failed: `say_and_exit(\"fine\", 0)` dies with standard error matching "
         "`fine`; it exited with status 0 and standard error: \"fine\""},
        {"not matched", DIES_FORMS(say_and_exit("other\n", 2), "^boom", "why"),
         "assertion failed: `say_and_exit(\"other\\n\", 2)` dies with standard error matching "
         "`^boom`; it exited with status 2 and standard error: \"other\\n\": why"},
        {"killed, not matched", DIES_FORMS(kill_self(), "x"),
         "assertion failed: `kill_self()` dies with standard error matching `x`; it was "
         "terminated by signal 9 (SIGKILL) and standard error: \"\""},
        {"a stop signal the run ignores", DIES_FORMS(terminate_self(), "x"),
         "assertion failed: `terminate_self()` dies with standard error matching `x`; it was "
         "terminated by signal 15 (SIGTERM) and standard error: \"\""},
        {"an exit, without the exit handlers", DIES_FORMS(exit_armed(6), "handler"),
         "assertion failed: `exit_armed(6)` dies with standard error matching `handler`; it "
         "exited with status 6 and standard error: \"\""},
        {"bad pattern", DIES_FORMS(std::abort(), "a{"),
         "assertion failed: `std::abort()` dies with standard error matching `a{`; the pattern "
         "is not a valid POSIX extended regular expression: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<Raised> fatal = raised_by(row.forms.assertion);
        const std::vector<Raised> nonfatal = raised_by(row.forms.expectation);
        if (*row.message == '\0') {
            EXPECT_TRUE(fatal.empty() && nonfatal.empty())
                << (fatal.empty() ? "" : fatal[0].message);
            continue;
        }
        // Checked with the fatal macros because the lines below index element 0 of both lists.
        ASSERT_EQ(fatal.size(), 1U);
        ASSERT_EQ(nonfatal.size(), 1U);
        EXPECT_EQ(fatal[0].kind, FailureKind::Fatal);
        EXPECT_EQ(nonfatal[0].kind, FailureKind::NonFatal);
        // The twins must word the failure identically and differ only in kind.
        EXPECT_EQ(fatal[0].message, nonfatal[0].message);
        // A prefix test first, because the bad pattern's message ends in the regex library's own
        // explanation, which differs between platforms. The other rows are then compared in full.
        EXPECT_TRUE(fatal[0].message.starts_with(row.message)) << fatal[0].message;
        if (std::string_view(row.what) != "bad pattern") {
            EXPECT_EQ(fatal[0].message, row.message);
        }
    }
}

}  // namespace
}  // namespace talvo_base
