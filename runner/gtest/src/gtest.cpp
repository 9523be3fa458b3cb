// GoogleTest's registry, test lifecycle and failure reports on the runner:
// every test is a check whose function looks itself up by the name the
// runner gives the check's thread, then runs the fixture's SetUp, body and
// TearDown as GoogleTest orders them.
#include "gtest/gtest.h"

#include <fcntl.h>
#include <regex.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cwctype>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "talvo_base/death_child.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "talvo_runner/check.hpp"
#include "talvo_runner/runner.hpp"
#include "talvo_runner/skip.hpp"

namespace testing {

// Builds a TestInfo by setting its underscore fields directly, so that register_test need not
// touch them itself.
struct TestInfoAccess {
    static TestInfo make(std::string suite, std::string name, std::string type_param,
                         std::string value_param, const char* file, int line) {
        TestInfo info;
        info.suite_ = std::move(suite);
        info.name_ = std::move(name);
        info.type_param_ = std::move(type_param);
        info.value_param_ = std::move(value_param);
        info.file_ = file;
        info.line_ = line;
        return info;
    }
};

namespace internal {

// A suite built without RTTI has vtables without type information, which
// the sanitizer's check of a virtual call cannot read: these calls skip it.
#define TALVO_GTEST_VIRTUAL_CALL __attribute__((no_sanitize("vptr")))

// Gathers the virtual calls made on Test and Environment, so the attribute covers just these
// one-line functions and the sanitizer still checks their callers.
struct TestAccess {
    TALVO_GTEST_VIRTUAL_CALL static void set_up(Test& test) { test.SetUp(); }
    TALVO_GTEST_VIRTUAL_CALL static void body(Test& test) { test.TestBody(); }
    TALVO_GTEST_VIRTUAL_CALL static void tear_down(Test& test) { test.TearDown(); }
    TALVO_GTEST_VIRTUAL_CALL static void destroy(Test* test) { delete test; }
    TALVO_GTEST_VIRTUAL_CALL static void set_up(Environment& environment) { environment.SetUp(); }
    TALVO_GTEST_VIRTUAL_CALL static void tear_down(Environment& environment) {
        environment.TearDown();
    }
};

namespace {

// SetUpTestSuite runs once per process, before the suite's first test there.
struct SuiteState {
    std::once_flag set_up;
    // Stays null until the suite's set-up hook has returned, and also when the suite has no
    // tear-down hook; tear_down_at_exit skips a null one.
    SuiteHook tear_down = nullptr;
};

// One registered test. Registry::by_name and the RunningTest of a live test hold its address, so
// an Entry must never be moved or removed once added.
struct Entry {
    TestInfo info;
    std::string check_name;
    TestFactory factory = nullptr;
    SuiteHook set_up_suite = nullptr;
    SuiteHook tear_down_suite = nullptr;
    // Type-erased shared ownership of the parameter; current_param hands out the bare pointer,
    // which stays valid because the entry keeps this reference.
    std::shared_ptr<const void> param;
    SuiteState* suite = nullptr;
};

struct Registry {
    std::mutex mutex;  // registration and the at-exit teardowns
    // A deque, because emplace_back leaves the elements already there in place; a vector would
    // move them on growth and leave the pointers in by_name dangling.
    std::deque<Entry> entries;
    // The keys are views into each entry's own check_name, so that string must not change after
    // the entry is added.
    std::unordered_map<std::string_view, Entry*> by_name;
    // Keyed by suite name, so tests of the same suite share one state. Map nodes do not move,
    // which lets Entry::suite and set_up_order keep plain pointers.
    std::map<std::string, SuiteState> suites;
    std::vector<ParamSuiteBase*> param_suites;
    std::vector<SuiteState*> set_up_order;
    std::vector<std::unique_ptr<Environment>> environments;
    std::once_flag environments_set_up;
    bool expanded = false;
    // Holds the pointers given to InitGoogleTest, not copies of the strings, so the strings must
    // still exist when run_all_tests is called.
    std::vector<char*> argv;
};

// Created on the first call, so a registration made during static initialization finds a complete
// registry whatever order the translation units start in.
Registry& registry() {
    static Registry* const instance = new Registry;  // outlives the at-exit teardowns
    return *instance;
}

// The test running on this thread, while its fixture lives.
struct RunningTest {
    Entry* entry = nullptr;
    // Set by a fatal report and by a raised failure that guarded catches; it keeps the test body
    // from running after SetUp.
    bool fatal = false;
    // Counts fatal calls to report only; a raised failure caught by guarded sets the flag above
    // and leaves this number as it was.
    int fatal_count = 0;
    bool nonfatal = false;
    bool skipped = false;
    std::string skip_message;
    // What the thread was capturing into before the test began its own capture; end_capture puts
    // it back.
    talvo_base::CaptureBuffer* saved_capture = nullptr;
    std::unique_ptr<talvo_base::CaptureBuffer> capture;
};

// Points at a local of run_registered, and is null on other threads. A failure reported from a
// thread the test started still reaches the runner, but marks no RunningTest.
thread_local RunningTest* running = nullptr;
thread_local std::vector<std::string> traces;

// Matches the prefix at the start or right after a slash: "DISABLED_Adds" and "Inst/DISABLED_Adds"
// count, "AddsDISABLED_" does not.
bool is_disabled(std::string_view name) {
    return name.starts_with("DISABLED_") || name.find("/DISABLED_") != std::string_view::npos;
}

// The process that set the suites up; a death test's child, which exits
// through the same handlers, tears nothing down.
pid_t set_up_process = 0;

void tear_down_at_exit() {
    if (::getpid() != set_up_process) return;
    Registry& r = registry();
    std::vector<SuiteState*> suites;
    {
        // The list is swapped out under the lock and the hooks run after it is released, so a hook
        // that comes back to the registry does not deadlock on the mutex.
        std::lock_guard lock(r.mutex);
        suites.swap(r.set_up_order);
    }
    // Reverse order of set-up: the suite set up last goes first, and the environments follow once
    // the suites that were set up after them are done.
    for (auto it = suites.rbegin(); it != suites.rend(); ++it)
        if ((*it)->tear_down) (*it)->tear_down();
    for (auto it = r.environments.rbegin(); it != r.environments.rend(); ++it)
        TestAccess::tear_down(**it);
}

void set_up_environments() {
    Registry& r = registry();
    // Checks on other threads wait here until the first one has set up each environment, so no
    // test starts with only some of them ready.
    std::call_once(r.environments_set_up, [&] {
        set_up_process = ::getpid();
        // Registered before the SetUp loop, so the teardowns still run if a SetUp ends the process
        // through exit.
        std::atexit(tear_down_at_exit);
        for (const auto& environment : r.environments) TestAccess::set_up(*environment);
    });
}

void set_up_suite(Entry& entry) {
    // The first test of a suite to arrive brings the hooks and the others wait for it. If the hook
    // throws, the flag stays unset and nothing is queued for teardown, so the suite's next test
    // tries again.
    std::call_once(entry.suite->set_up, [&] {
        // Called before the mutex is taken, so a slow hook does not hold up other suites and a
        // hook may itself use the registry.
        if (entry.set_up_suite) entry.set_up_suite();
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        entry.suite->tear_down = entry.tear_down_suite;
        r.set_up_order.push_back(entry.suite);
    });
}

std::string escaped(std::string_view text) {
    return talvo_base::rendered(text);
}

// Runs one phase of the test; an exception ends the phase as GoogleTest's
// do, and the runner's own (a raised failure, a skip) is kept to go on after TearDown.
template <class Phase>
void guarded(RunningTest& state, const char* where, std::exception_ptr& kept, Phase phase) {
    // The handlers for the runner's own two exceptions must stay above the general ones; the
    // catch-all would otherwise report a failed assertion or a skip as a stray exception.
    try {
        phase();
    } catch (const talvo_base::Failure&) {
        state.fatal = true;
        // The first failure wins: if the body fails and TearDown fails too, the body's is the one
        // run_registered rethrows.
        if (!kept) kept = std::current_exception();
    } catch (const talvo_runner::Skipped& skip) {
        // Only the reason is kept, not the exception; run_registered raises a new skip at the end,
        // once it knows that nothing failed.
        state.skipped = true;
        state.skip_message = skip.reason;
    } catch (const std::exception& error) {
        // Reported at the place where the test was registered, since the exception does not tell
        // where it was thrown.
        report(FailureType::NonFatal, state.entry->info.file(), state.entry->info.line(),
               std::string("C++ exception with description ") + escaped(error.what()) +
                   " thrown in " + where + ".",
               "");
    } catch (...) {
        report(FailureType::NonFatal, state.entry->info.file(), state.entry->info.line(),
               std::string("Unknown C++ exception thrown in ") + where + ".", "");
    }
}

// Does nothing when no capture is on, so it serves both take_capture and a test that ends without
// fetching its output.
void end_capture(RunningTest& state) {
    if (!state.capture) return;
    // The old capture goes back before the buffer is destroyed, so the thread never writes into a
    // dead one.
    talvo_base::set_thread_capture(state.saved_capture);
    state.capture.reset();
}

// The one function behind each registered check. It finds its entry by thread name, makes sure the
// environments and the suite are set up, runs the fixture's phases through guarded, and only after
// cleaning up the thread's state lets a kept failure or a skip leave.
talvo_runner::CheckResult run_registered() {
    Registry& r = registry();
    const auto found = r.by_name.find(talvo_base::thread_name());
    if (found == r.by_name.end())
        return std::unexpected("no GoogleTest test is registered under this check's name");
    Entry& entry = *found->second;
    set_up_environments();
    set_up_suite(entry);

    RunningTest state;
    state.entry = &entry;
    // Set after the environment and suite hooks, so what those report is not put down to this
    // test, and before the factory, so a fixture's constructor can already read its parameter.
    running = &state;
    std::exception_ptr kept;
    {
        Test* test = nullptr;
        // If the constructor throws, test stays null and the remaining phases are passed over,
        // TearDown included, as there is no object to call them on.
        guarded(state, "the test fixture's constructor", kept, [&] { test = entry.factory(); });
        if (test) {
            guarded(state, "SetUp()", kept, [&] { TestAccess::set_up(*test); });
            // A fatal failure or a skip so far leaves out the body only; TearDown and the
            // destructor still run for any fixture that was built.
            if (!state.fatal && !state.skipped)
                guarded(state, "the test body", kept, [&] { TestAccess::body(*test); });
            guarded(state, "TearDown()", kept, [&] { TestAccess::tear_down(*test); });
            // The pointer is cleared before the delete starts, so nothing after this phase can
            // reach the object.
            guarded(state, "the test fixture's destructor", kept,
                    [&] { TestAccess::destroy(std::exchange(test, nullptr)); });
        }
    }
    // This and the next two steps must come before the rethrow and the skip below, which leave the
    // function: the thread would otherwise keep pointers into state, which dies with this frame.
    end_capture(state);
    traces.clear();
    running = nullptr;
    if (kept) std::rethrow_exception(kept);
    // A failure outranks a skip: if the body skips and TearDown then reports a nonfatal failure,
    // the check does not end as skipped.
    if (state.skipped && !state.fatal && !state.nonfatal) talvo_runner::skip(state.skip_message);
    // Also reached after failures that were only reported; report has already passed them to the
    // runner, so they need no error value here.
    return {};
}

}  // namespace

void register_test(std::string suite, std::string name, std::string type_param,
                   std::string value_param, const char* file, int line, TestFactory factory,
                   SuiteHook set_up_suite_hook, SuiteHook tear_down_suite_hook,
                   std::shared_ptr<const void> param) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Entry& entry = r.entries.emplace_back();
    // Worked out here, like the check name and the suite state below, because suite and name are
    // moved from a few lines on.
    const bool disabled = is_disabled(suite) || is_disabled(name);
    // Suite "Math" and test "Adds" give "Math::Adds", the name run_registered later looks up
    // through the thread's name.
    entry.check_name = suite + "::" + name;
    entry.suite = &r.suites[suite];
    entry.info = TestInfoAccess::make(std::move(suite), std::move(name), std::move(type_param),
                                      std::move(value_param), file, line);
    entry.factory = factory;
    entry.set_up_suite = set_up_suite_hook;
    entry.tear_down_suite = tear_down_suite_hook;
    entry.param = std::move(param);
    // Done after check_name has its final value, since the key is a view of it. For a repeated
    // name emplace keeps the first entry.
    r.by_name.emplace(entry.check_name, &entry);

    const auto at = static_cast<std::size_t>(line);
    talvo_runner::CheckDescriptor check =
        talvo_runner::describe(entry.check_name, &run_registered, {file, at, 1, at, 1});
    // A disabled test is still registered and still in by_name, so a run that includes ignored
    // checks can find and run it.
    if (disabled) check = talvo_runner::ignored(check);
    talvo_runner::register_check(check);
}

// Only collects the suite, without taking ownership. The tests are made when run_all_tests first
// expands the list, so a suite added after that is not expanded.
void add_param_suite(ParamSuiteBase* suite) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.param_suites.push_back(suite);
}

const void* current_param() {
    return running != nullptr ? running->entry->param.get() : nullptr;
}

// False on a thread that is not running a test, as are the other queries here; the count is then
// 0.
bool has_fatal_failure() {
    return running != nullptr && running->fatal;
}

// A count lets a caller compare two readings and see whether a fatal failure was reported in
// between, which the flag cannot show once it is set.
int fatal_failures() {
    return running != nullptr ? running->fatal_count : 0;
}

bool has_nonfatal_failure() {
    return running != nullptr && running->nonfatal;
}

// The common end of failed assertions, stray exceptions and skips. It records the outcome in the
// running test and hands failures on to the runner. Fatal and nonfatal ones take the same path and
// differ only in the flag and count kept, so leaving the test function is up to the caller.
void report(FailureType type, const char* file, int line, const std::string& text,
            const std::string& message) {
    switch (type) {
        case FailureType::Success:
            return;
        case FailureType::Skip:
            if (running != nullptr) {
                // Only noted, without leaving the test here; run_registered turns it into the
                // runner's skip at the end.
                running->skipped = true;
                running->skip_message = message;
            }
            return;
        case FailureType::Fatal:
        case FailureType::NonFatal:
            break;
    }
    std::string full = text;
    // The newline goes in only between two non-empty parts: "A" and "B" give "A\nB", while an
    // empty text gives just "B".
    if (!message.empty()) full += (full.empty() ? "" : "\n") + message;
    if (!traces.empty()) {
        full += "\nGoogle Test trace:";
        // Innermost scope first, as the newest trace is at the back.
        for (auto it = traces.rbegin(); it != traces.rend(); ++it) full += "\n" + *it;
    }
    if (running != nullptr) {
        (type == FailureType::Fatal ? running->fatal : running->nonfatal) = true;
        if (type == FailureType::Fatal) ++running->fatal_count;
    }
    talvo_base::fail_nonfatal(
        full, talvo_base::SourcePosition{file, static_cast<std::uint_least32_t>(line), 1});
}

std::string failure_text(const char* text, const AssertionResult& result) {
    std::string out = text;
    if (*result.message() != '\0') {
        if (!out.empty()) out += '\n';
        out += result.message();
    }
    return out;
}

void ScopedTrace::push(const char* file, int line, const std::string& message) {
    // Gives lines such as "a.cpp:12: round 3". The list belongs to the thread, so traces do not
    // show up in failures reported from other threads.
    traces.push_back(std::string(file) + ":" + std::to_string(line) + ": " + message);
}

// Removes the newest trace, whichever it is, so scopes must end in reverse order and on the thread
// that pushed them.
ScopedTrace::~ScopedTrace() {
    if (!traces.empty()) traces.pop_back();
}

int run_all_tests() {
    Registry& r = registry();
    {
        // Copied under the lock and expanded after it is released: register_test takes the same
        // non-recursive mutex, so an expand that registers tests would otherwise deadlock.
        std::vector<ParamSuiteBase*> suites;
        {
            std::lock_guard lock(r.mutex);
            if (!r.expanded) suites = r.param_suites;
            // Set on the first call, so a second run does not register the parameterized tests
            // again.
            r.expanded = true;
        }
        for (ParamSuiteBase* suite : suites) suite->expand();
    }
    static char program[] = "gtest";
    // Without arguments from InitGoogleTest, a program name has to stand in argv[0] so that the
    // options added below are not taken for it.
    if (r.argv.empty()) r.argv.push_back(program);
    static char include_ignored[] = "--include-ignored";
    static char list[] = "--list";
    // A copy, so the options added for this run do not pile up in the registry when tests are run
    // again.
    std::vector<char*> argv = r.argv;
    if (flags().also_run_disabled_tests) argv.push_back(include_ignored);
    if (flags().list_tests) argv.push_back(list);
    argv.push_back(nullptr);
    // The count leaves out the closing null pointer: program, "--list" and null make a size of 3
    // and an argc of 2.
    return talvo_runner::run(talvo_runner::registered_checks(), static_cast<int>(argv.size() - 1),
                             argv.data());
}

Flags& flags() {
    static Flags instance;
    return instance;
}

// Splits at commas and trims white space: "a, b," gives "a" and "b", since nothing is left after
// the last comma. An empty item before a comma is kept, so "a,,b" gives three names, and an empty
// list gives none.
std::vector<std::string> split_names(const char* list) {
    std::vector<std::string> names;
    std::string_view rest = list;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        // The cast matters because isspace is undefined for negative values, which a plain char
        // above 0x7F can have.
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
            name.remove_prefix(1);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.remove_suffix(1);
        names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

// ---------------------------------------------------------------- printing

namespace {
void escape_code(unsigned code, char quote, std::ostream* os) {
    switch (code) {
        case '\\':
            *os << "\\\\";
            return;
        case '\n':
            *os << "\\n";
            return;
        case '\r':
            *os << "\\r";
            return;
        case '\t':
            *os << "\\t";
            return;
        case '\0':
            *os << "\\0";
            return;
        default:
            break;
    }
    // Only the quote in use is escaped, so an apostrophe stays bare inside double quotes. Control
    // codes come out as hex, 0x1B as \x1B. Codes from 0x80 depend on the quote: 0xE9 becomes \xE9
    // in a character literal but stays a raw byte in a string, which keeps multibyte text
    // readable.
    if (code == static_cast<unsigned>(quote)) {
        *os << '\\' << quote;
    } else if (code < 0x20 || code == 0x7F || (code >= 0x80 && quote == '\'')) {
        *os << "\\x" << std::hex << std::uppercase << code << std::dec << std::nouppercase;
    } else if (code < 0x80 || quote == '"') {
        *os << static_cast<char>(code);
    }
}
}  // namespace

void print_wide_string(const wchar_t* text, std::ostream* os) {
    if (text == nullptr) {
        *os << "NULL";
        return;
    }
    *os << "L\"";
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        // Going through the unsigned type of the same width keeps a negative wchar_t from being
        // sign-extended into a longer code.
        const auto code = static_cast<unsigned>(static_cast<std::make_unsigned_t<wchar_t>>(*c));
        // Beyond ASCII the code is written as hex, so the character 0xE9 prints as \xE9 whatever
        // the locale.
        if (code < 0x80) {
            escape_code(code, '"', os);
        } else {
            *os << "\\x" << std::hex << std::uppercase << code << std::dec << std::nouppercase;
        }
    }
    *os << '"';
}

// ---------------------------------------------------------------- comparisons

std::string equality_failure(const char* left_text, const char* right_text, const std::string& left,
                             const std::string& right, bool ignoring_case) {
    std::string out = "Expected equality of these values:\n  ";
    out += left_text;
    // Left out when the value prints just like its source text. Comparing 5 with n, where n is 7,
    // shows "5" alone but "n" followed by "Which is: 7".
    if (left != left_text) out += "\n    Which is: " + left;
    out += "\n  ";
    out += right_text;
    if (right != right_text) out += "\n    Which is: " + right;
    if (ignoring_case) out += "\nIgnoring case";
    return out;
}

// For a < b with 3 and 2 this gives "Expected: (a) < (b), actual: 3 vs 2".
std::string comparison_failure(const char* left_text, const char* right_text, const char* op,
                               const std::string& left, const std::string& right) {
    return std::string("Expected: (") + left_text + ") " + op + " (" + right_text +
           "), actual: " + left + " vs " + right;
}

AssertionResult compare_strings(const char* left_text, const char* right_text, const char* left,
                                const char* right, bool equal_wanted, bool ignoring_case) {
    // Null pointers are compared as pointers, which keeps them away from strcmp: null equals only
    // null, and differs from an empty string.
    bool equal = left == nullptr || right == nullptr
                     ? left == right
                     : (ignoring_case ? strcasecmp(left, right) : std::strcmp(left, right)) == 0;
    // Serves both the equal and the not-equal assertions: two different strings with equal_wanted
    // false pass here.
    if (equal == equal_wanted) return AssertionSuccess();
    if (equal_wanted)
        return AssertionFailure() << equality_failure(left_text, right_text, PrintToString(left),
                                                      PrintToString(right), ignoring_case);
    return AssertionFailure() << "Expected: (" << left_text << ") != (" << right_text << ")"
                              << (ignoring_case ? " (ignoring case)" : "")
                              << ", actual: " << PrintToString(left) << " vs "
                              << PrintToString(right);
}

AssertionResult compare_strings(const char* left_text, const char* right_text, const wchar_t* left,
                                const wchar_t* right, bool equal_wanted, bool ignoring_case) {
    bool equal = false;
    // Same null rule as in the narrow overload: two nulls are equal, and one null equals nothing
    // else.
    if (left == nullptr || right == nullptr) {
        equal = left == right;
    } else if (ignoring_case) {
        equal = wcscasecmp(left, right) == 0;
    } else {
        equal = std::wcscmp(left, right) == 0;
    }
    if (equal == equal_wanted) return AssertionSuccess();
    if (equal_wanted)
        return AssertionFailure() << equality_failure(left_text, right_text, PrintToString(left),
                                                      PrintToString(right), ignoring_case);
    return AssertionFailure() << "Expected: (" << left_text << ") != (" << right_text
                              << "), actual: " << PrintToString(left) << " vs "
                              << PrintToString(right);
}

namespace {
// Distance in units in the last place, on the biased integer line where
// adjacent floating-point values are adjacent integers.
template <class Float, class Bits>
bool almost_equal(Float left, Float right) {
    // NaN equals nothing, itself included; without this line two NaNs with the same bits would be
    // at distance 0.
    if (std::isnan(left) || std::isnan(right)) return false;
    auto biased = [](Float value) {
        Bits bits;
        std::memcpy(&bits, &value, sizeof bits);
        constexpr Bits SIGN = Bits{1} << (sizeof(Bits) * 8 - 1);
        // Negative values are mirrored below the sign bit and positive ones placed above it. For
        // float, 0.0 (bits 0) and -0.0 (bits 0x80000000) both map to 0x80000000 and so are equal,
        // while 1.0 maps to 0xBF800000 and the next float up to 0xBF800001, a distance of 1.
        return (bits & SIGN) != 0 ? ~bits + 1 : bits | SIGN;
    };
    const Bits a = biased(left);
    const Bits b = biased(right);
    // Subtracting the smaller from the larger avoids unsigned wrap-around. A distance of 4 still
    // passes and 5 fails; infinity is one step from the largest finite value, so those two count
    // as equal.
    return (a >= b ? a - b : b - a) <= 4;
}

template <class Float>
std::string precise(Float value) {
    std::ostringstream os;
    // max_digits10 is enough to tell any two different values apart, so a failure does not show
    // the same digits on both sides.
    os << std::setprecision(std::numeric_limits<Float>::max_digits10) << value;
    return os.str();
}
}  // namespace

AssertionResult compare_float(const char* left_text, const char* right_text, float left,
                              float right) {
    if (almost_equal<float, std::uint32_t>(left, right)) return AssertionSuccess();
    return AssertionFailure() << equality_failure(left_text, right_text, precise(left),
                                                  precise(right), false);
}

AssertionResult compare_double(const char* left_text, const char* right_text, double left,
                               double right) {
    if (almost_equal<double, std::uint64_t>(left, right)) return AssertionSuccess();
    return AssertionFailure() << equality_failure(left_text, right_text, precise(left),
                                                  precise(right), false);
}

AssertionResult compare_near(const char* left_text, const char* right_text,
                             const char* tolerance_text, double left, double right,
                             double tolerance) {
    // Needed because infinity minus infinity is NaN, which would fail the test below.
    if (left == right) return AssertionSuccess();  // the same infinity
    const double difference = std::fabs(left - right);
    // The bound is inclusive: 1.0 and 1.5 pass with a tolerance of 0.5. If an operand or the
    // tolerance is NaN the comparison is false and the assertion fails.
    if (difference <= tolerance) return AssertionSuccess();
    return AssertionFailure() << "The difference between " << left_text << " and " << right_text
                              << " is " << precise(difference) << ", which exceeds "
                              << tolerance_text << ", where\n"
                              << left_text << " evaluates to " << precise(left) << ",\n"
                              << right_text << " evaluates to " << precise(right) << ", and\n"
                              << tolerance_text << " evaluates to " << precise(tolerance) << ".";
}

// For IsEven(n) with n at 3, the result is "IsEven(n) evaluates to false, where" and then "n
// evaluates to 3" on its own line.
std::string predicate_failure(const char* predicate_text,
                              const std::vector<std::pair<const char*, std::string>>& arguments) {
    std::string out = predicate_text;
    out += '(';
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0) out += ", ";
        out += arguments[i].first;
    }
    out += ") evaluates to false, where";
    for (const auto& [text, value] : arguments) {
        out += '\n';
        out += text;
        out += " evaluates to ";
        out += value;
    }
    return out;
}

// A null expected means that no exception was wanted, and then got must not be null. With a type
// expected, a null got means that nothing was thrown.
std::string exception_text(const char* statement_text, const char* expected, const char* got) {
    std::string out = "Expected: ";
    out += statement_text;
    if (expected != nullptr) {
        out += std::string(" throws an exception of type ") + expected + ".\n  Actual: ";
        out += got == nullptr ? std::string("it throws nothing.")
                              : std::string("it throws ") + got + ".";
    } else {
        out += std::string(" doesn't throw an exception.\n  Actual: it throws ") + got + ".";
    }
    return out;
}

std::string current_exception_description() {
    try {
        // Rethrows the exception now being handled to learn its type, so this may be called only
        // from within a catch handler; with none active, a bare throw ends the program.
        throw;
    } catch (const std::exception& error) {
        return std::string("std::exception-derived exception with description \"") + error.what() +
               "\"";
    } catch (...) {
        return "an exception of an unknown type";
    }
}

// ---------------------------------------------------------------- death

namespace {

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "Exited with exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "Terminated by signal " + std::to_string(WTERMSIG(status));
    return "Ended with wait status " + std::to_string(status);
}

}  // namespace

// Runs the statement in a child process and judges in order: whether it started, whether the
// statement ended the process at all, how it ended, and last whether its standard error matches
// the pattern. The first step that fails decides the message.
AssertionResult check_death(const char* statement_text, void (*thunk)(void*), void* statement,
                            const StatusPredicate* verdict, const std::string& pattern) {
    const std::string heading = std::string("Death test: ") + statement_text + "\n";
    regex_t regex;
    // Compiled before the child starts, so a bad pattern fails the assertion without running the
    // statement.
    if (const int error = regcomp(&regex, pattern.c_str(), REG_EXTENDED | REG_NOSUB)) {
        char text[256];
        regerror(error, &regex, text, sizeof text);
        return AssertionFailure() << heading << "    Result: the pattern " << escaped(pattern)
                                  << " is not a regular expression: " << text;
    }
    // Takes over only after regcomp has succeeded, so each later return frees the expression and
    // the error return above does not.
    std::unique_ptr<regex_t, void (*)(regex_t*)> owned(&regex, regfree);

    const auto ended = talvo_base::detail::run_death_child(thunk, statement);
    if (!ended) {
        if (std::strcmp(ended.error().step, "pipe") == 0)
            return AssertionFailure() << heading << "    Result: pipe failed";
        return AssertionFailure() << heading << "    Result: fork failed: "
                                  << std::strerror(ended.error().error);
    }
    using How = talvo_base::detail::ChildEnd::How;
    const int status = ended->status;
    const std::string& error_text = ended->standard_error;

    const std::string shown = "\n Error msg:\n[  DEATH   ] " + error_text;
    // This and the next check come before the verdict: a statement that returned or threw has not
    // died, whatever status its child ended with.
    if (ended->how == How::Returned)
        return AssertionFailure() << heading << "    Result: failed to die." << shown;
    if (ended->how == How::Threw || ended->how == How::Failed)
        return AssertionFailure() << heading << "    Result: threw an exception." << shown;
    // Without a verdict, any end but a plain exit with 0 counts as death: exit status 1 or a
    // signal passes, exit status 0 does not.
    const bool died =
        verdict != nullptr ? (*verdict)(status) : !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!died)
        return AssertionFailure()
               << heading << "    Result: died but not with expected exit code:\n            "
               << describe_status(status) << "\nActual msg:\n[  DEATH   ] " << error_text;
    // The pattern may match anywhere in the error text, unless it carries its own anchors.
    if (regexec(&regex, error_text.c_str(), 0, nullptr, 0) != 0)
        return AssertionFailure() << heading
                                  << "    Result: died but not with expected error.\n  Expected: "
                                  << pattern << "\nActual msg:\n[  DEATH   ] " << error_text;
    return AssertionSuccess();
}

// ---------------------------------------------------------------- output

namespace {
void start_capture() {
    // Starting again while a capture is on keeps the buffer and what it holds. Without a running
    // test there is nowhere to keep one, so the call does nothing.
    if (running == nullptr || running->capture) return;
    running->saved_capture = talvo_base::thread_capture();
    running->capture = std::make_unique<talvo_base::CaptureBuffer>();
    talvo_base::set_thread_capture(running->capture.get());
}

// Returns the text and ends the capture, so a second call gives an empty string until a new
// capture is started.
std::string take_capture() {
    if (running == nullptr || !running->capture) return {};
    std::string out;
    // The pieces must be copied out before end_capture, which destroys the buffer.
    running->capture->take().for_each_piece([&](std::string_view piece) { out += piece; });
    end_capture(*running);
    return out;
}
}  // namespace

void CaptureStdout() {
    start_capture();
}
void CaptureStderr() {
    start_capture();
}
std::string GetCapturedStdout() {
    return take_capture();
}
std::string GetCapturedStderr() {
    return take_capture();
}

}  // namespace internal

// ---------------------------------------------------------------- public API

Message& Message::operator<<(const wchar_t* text) {
    if (text == nullptr) {
        stream_ << "(null)";
        return *this;
    }
    // Kept across the whole string, because in some encodings one character's bytes depend on
    // those before it.
    std::mbstate_t state{};
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        char bytes[MB_LEN_MAX];
        const std::size_t length = std::wcrtomb(bytes, *c, &state);
        if (length == static_cast<std::size_t>(-1)) {
            stream_ << '?';
            // A character the locale cannot encode becomes a question mark. The state is
            // unspecified after such an error, so it starts afresh for the next character.
            state = {};
        } else {
            stream_.write(bytes, static_cast<std::streamsize>(length));
        }
    }
    return *this;
}

bool ExitedWithCode::operator()(int status) const {
    // The status is a raw wait status: the exit code in it has a meaning only when the process
    // exited, so that is tested first.
    return WIFEXITED(status) && WEXITSTATUS(status) == code_;
}

bool KilledBySignal::operator()(int status) const {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal_;
}

Test::~Test() = default;

bool Test::IsSkipped() {
    return internal::running != nullptr && internal::running->skipped;
}

void Test::RecordProperty(const std::string&, const std::string&) {}
void Test::RecordProperty(const std::string&, long long) {}

UnitTest* UnitTest::GetInstance() {
    static UnitTest instance;
    return &instance;
}

// While environment and suite hooks run, no RunningTest is set yet; the thread's name then finds
// the entry, just as in run_registered. On a thread that bears no test's name the result is null.
const TestInfo* UnitTest::current_test_info() const {
    if (internal::running != nullptr) return &internal::running->entry->info;
    const auto& by_name = internal::registry().by_name;
    const auto found = by_name.find(talvo_base::thread_name());
    return found == by_name.end() ? nullptr : &found->second->info;
}

// The registry takes ownership, so the caller must not delete the environment; the returned
// pointer is only for use. Add it before the first test runs, as set_up_environments goes through
// the list once, in the order of adding.
Environment* AddGlobalTestEnvironment(Environment* environment) {
    internal::Registry& r = internal::registry();
    std::lock_guard lock(r.mutex);
    r.environments.emplace_back(environment);
    return environment;
}

void InitGoogleTest(int* argc, char** argv) {
    internal::Registry& r = internal::registry();
    // Replaces the arguments of an earlier call and leaves argc and argv as they are; the options
    // are passed on to the runner later.
    r.argv.assign(argv, argv + *argc);
}

// Neither this overload nor the next stores any arguments, so run_all_tests falls back to its own
// program name.
void InitGoogleTest(int*, wchar_t**) {}

void InitGoogleTest() {}

std::string TempDir() {
    std::error_code error;
    std::string directory = std::filesystem::temp_directory_path(error).string();
    // The error_code overload does not throw, so a missing temporary directory ends up here. The
    // fallback also makes sure that back() below is not called on an empty string.
    if (error || directory.empty()) directory = "/tmp";
    // The result always ends in a slash, so a file name can be appended directly.
    if (directory.back() != '/') directory += '/';
    return directory;
}

}  // namespace testing
