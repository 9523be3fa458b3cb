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

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "talvo_base/captured_output.hpp"

namespace talvo_base {

// A report its failing thread held back (see `set_failure_hold`): it goes
// with the failure, to be written where the failure is received.
class HeldReport {
public:
    HeldReport() = default;
    HeldReport(const HeldReport&) = delete;
    HeldReport& operator=(const HeldReport&) = delete;
    virtual ~HeldReport() = default;

    std::string report;   // as it would have been written, note included
    std::string message;  // the failure's message
};

// Thrown once the report has been written, or held back. Not a
// std::exception, so that a check's own `catch (const std::exception&)`
// cannot swallow it.
struct Failure {
    std::string message;
    std::shared_ptr<HeldReport> held = nullptr;  // null: the report was written
};

// A place in a source file, as failure reports name it.
struct SourcePosition {
    std::string_view file;
    std::uint_least32_t line = 0;
    std::uint_least32_t column = 0;
};

// Reports `message` at `where` and throws `Failure`.
[[noreturn]] void fail(std::string_view message,
                       std::source_location where = std::source_location::current());
[[noreturn]] void fail(std::string_view message, const SourcePosition& where);

// Reports `message` at `where` as `fail` does and marks the running check
// failed, then returns: the check goes on, and fails at its end.
void fail_nonfatal(std::string_view message,
                   std::source_location where = std::source_location::current());
void fail_nonfatal(std::string_view message, const SourcePosition& where);

// Writes the failure report without throwing: for a failure that the caller
// turns into an exit status itself, or reports at a place of its choosing
// (an exception that escaped a check, at the check's own position).
void report_failure(std::string_view message, std::source_location where);
void report_failure(std::string_view message, const SourcePosition& where);

// The type of the exception being handled, as the source names it
// ("std::runtime_error"), for reports of exceptions.
std::string current_exception_type();

// Whether a failure ends what raised it (`fail`) or lets it go on
// (`fail_nonfatal`).
enum class FailureKind { Fatal, NonFatal };

// Called on the failing thread by `fail` and `fail_nonfatal` with the
// failure's message, after the report (and before the throw); the runner uses
// it to fail a check from any of its threads.
using FailureObserver = void (*)(std::string_view message, FailureKind kind);
void set_failure_observer(FailureObserver observer);

// Asked on the failing thread before its report is written: a record to hold
// the report back in (`fail` fills it; no observer is called then), or null
// to write it as usual. The runner holds the reports of threads that work for
// no running check, for the check that receives the failure.
using FailureHold = std::shared_ptr<HeldReport> (*)();
void set_failure_hold(FailureHold hold);

// Writes a failure report as the calling thread's own: into its capture, or
// to standard error.
void write_report(std::string report);

// What the calling thread captured, moved out of its capture and split at the
// last failure report it wrote there: for a failure that cannot unwind, whose
// output and report must still be written before the process aborts.
struct CapturedFailure {
    CapturedOutput output;
    std::string report;  // empty when the capture does not end with one
};
CapturedFailure take_captured_failure();

// The name that failure reports show for the calling thread; "<unnamed>" until
// set. Not copied: its characters must stay while the thread may use them
// (a literal, or a name its setter keeps), so that naming a thread costs
// neither an allocation nor a thread-exit handler.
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

// Appends, in a report's backtrace form, the stack that `addresses` give
// (innermost first, each the address of an instruction: a return address
// less one), taken elsewhere, on another thread or at another moment. The
// innermost frames whose function `skip_leading` accepts are left out, up
// to the first it does not; Short also ends at the thread's entry. Reads
// the program's symbols: not for a signal handler.
void append_backtrace_of(std::string& out, std::span<const std::uintptr_t> addresses,
                         BacktraceStyle style, bool (*skip_leading)(std::string_view) = nullptr);

}  // namespace talvo_base
