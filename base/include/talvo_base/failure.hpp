// Failures: how a check, the library or the runner gives up.
//
// A failure is raised by `fail`: the report ("thread 'NAME' (TID) panicked at
// FILE:LINE:COL:" and the message) is written at once, on the failing thread,
// then the stack unwinds by throwing `Failure`, which the runner catches for
// the one check that raised it. A failure raised while another unwinds cannot
// unwind: it is reported and the process aborts.
//
//   if (divisor == 0) talvo_base::fail("attempt to divide by zero");
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace talvo_base {

// Thrown once the report has been written. Not a std::exception, so that a
// check's own `catch (const std::exception&)` cannot swallow it.
struct Failure {
    std::string message;
};

// Reports `message` at `where` and throws `Failure`.
[[noreturn]] void fail(std::string_view message,
                       std::source_location where = std::source_location::current());

// Writes the failure report without throwing: for a failure that the caller
// turns into an exit status itself (a bad setting in the runner's main thread).
void report_failure(std::string_view message, std::source_location where);

// The name that failure reports show for the calling thread; "<unnamed>" until set.
void set_thread_name(std::string_view name);
std::string_view thread_name();

// Name of the environment setting that asks for stack traces.
inline constexpr std::string_view BACKTRACE_SETTING = "TALVO_BACKTRACE";

// What follows each failure report: nothing but, for the first report of the
// process, a note naming the setting (Off); a stack trace without the
// failure machinery's own frames (Short); every frame (Full).
enum class BacktraceStyle { Off, Short, Full };

// The style a value of the backtrace setting selects: absent or "0" is Off,
// "full" is Full, any other value Short.
BacktraceStyle backtrace_style_from_setting(std::optional<std::string_view> value);

// Sets the style of every later report. The runner sets it once at start;
// until then the style comes from the setting in the environment.
void set_backtrace_style(BacktraceStyle style);
BacktraceStyle backtrace_style();

}  // namespace talvo_base
