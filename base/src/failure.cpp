#include "talvo_base/failure.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "failure_internal.hpp"
#include "talvo_base/output.hpp"

// GCC's libbacktrace (libbacktrace.a beside libgcc). Its header lives in
// GCC's private include directory, which other compilers do not search, so
// the few functions used are declared here, as that header declares them.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* message, int error);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* file, int line,
                                        const char* function);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symbol,
                                            std::uintptr_t value, std::uintptr_t size);
backtrace_state* backtrace_create_state(const char* file, int threaded,
                                        backtrace_error_callback on_error, void* data);
int backtrace_full(backtrace_state* state, int skip, backtrace_full_callback callback,
                   backtrace_error_callback on_error, void* data);
int backtrace_pcinfo(backtrace_state* state, std::uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback on_error, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t pc,
                      backtrace_syminfo_callback callback, backtrace_error_callback on_error,
                      void* data);
}

namespace talvo_base {
namespace {

// Until the runner sets a style, a program that reports failures without it
// reads the setting itself, on its first report.
constexpr int STYLE_UNSET = -1;
std::atomic<int> chosen_style{STYLE_UNSET};

// The note goes with the first report of the process, whichever thread
// writes it: guarded by `report_mutex`, so the report that takes it is the
// one written first.
bool note_pending = true;

std::atomic<FailureObserver> failure_observer{nullptr};
std::atomic<FailureHold> failure_hold{nullptr};

// The last report the thread wrote into its capture.
thread_local std::string last_captured_report;

// Reports from several threads must not interleave.
std::mutex report_mutex;

thread_local std::string_view name_of_thread;  // no data: unnamed

// A forked child keeps only the thread that forked: the fork waits until no
// thread is writing a report, so that the child finds the lock free.
[[maybe_unused]] const bool fork_waits_for_reports = [] {
    ::pthread_atfork([] { report_mutex.lock(); }, [] { report_mutex.unlock(); },
                     [] { report_mutex.unlock(); });
    return true;
}();

void append_number(std::string& out, unsigned long long value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// The program's own symbols and debug information, read once, for all threads.
backtrace_state* symbol_state() {
    static backtrace_state* const state = backtrace_create_state(
        nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
    return state;
}

struct Frame {
    std::string function;  // demangled; empty when unknown
    std::string location;  // "file:line"; empty without debug information
};

std::string demangle(const char* name) {
    if (name == nullptr) return {};
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 ? std::string(demangled.get()) : std::string(name);
}

// Adds the frame of one call of libbacktrace's callback.
void add_frame(std::vector<Frame>& list, std::uintptr_t pc, const char* file, int line,
               const char* function) {
    Frame frame;
    if (function != nullptr) {
        frame.function = demangle(function);
    } else {
        // No debug information: the symbol table may still name it.
        backtrace_syminfo(
            symbol_state(), pc,
            [](void* out, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
                *static_cast<std::string*>(out) = demangle(symbol);
            },
            [](void*, const char*, int) {}, &frame.function);
    }
    if (file != nullptr) frame.location = std::string(file) + ":" + std::to_string(line);
    list.push_back(std::move(frame));
}

int add_frame_callback(void* data, std::uintptr_t pc, const char* file, int line,
                       const char* function) {
    add_frame(*static_cast<std::vector<Frame>*>(data), pc, file, line, function);
    return 0;
}

std::vector<Frame> capture_frames() {
    std::vector<Frame> frames;
    backtrace_full(
        symbol_state(), /*skip=*/0, add_frame_callback, [](void*, const char*, int) {}, &frames);
    return frames;
}

// Every frame at `addresses`, inlined calls included, innermost first.
std::vector<Frame> frames_at(std::span<const std::uintptr_t> addresses) {
    std::vector<Frame> frames;
    for (const std::uintptr_t pc : addresses)
        backtrace_pcinfo(
            symbol_state(), pc, add_frame_callback, [](void*, const char*, int) {}, &frames);
    return frames;
}

// The Short form's end: the thread's entry, included.
std::size_t short_end(const std::vector<Frame>& frames, std::size_t first) {
    for (std::size_t i = first; i < frames.size(); ++i) {
        if (frames[i].function == "main" || frames[i].function == "start_thread") return i + 1;
    }
    return frames.size();
}

// "stack backtrace:", then "  3: function" and "             at file:line".
void append_frames(std::string& out, const std::vector<Frame>& frames, std::size_t first,
                   std::size_t last) {
    out += "stack backtrace:\n";
    for (std::size_t i = first; i < last; ++i) {
        out += "  ";
        append_number(out, i - first);
        out += ": ";
        out += frames[i].function.empty() ? "<unknown>" : frames[i].function;
        out += '\n';
        if (!frames[i].location.empty()) {
            out += "             at ";
            out += frames[i].location;
            out += '\n';
        }
    }
}

// Frames of the failure machinery itself: ours, or helpers without a
// qualified name (this file's own).
bool is_reporter_frame(const Frame& frame) {
    return frame.function.starts_with("talvo_base::") ||
           frame.function.find("::") == std::string::npos;
}

// The short form leaves out the frames of the failure machinery and ends at
// the thread's entry.
void append_backtrace(std::string& out, BacktraceStyle style) {
    std::vector<Frame> frames = capture_frames();
    std::size_t first = 0;
    std::size_t last = frames.size();
    if (style == BacktraceStyle::Short) {
        for (std::size_t i = 0; i < last && is_reporter_frame(frames[i]); ++i) {
            if (frames[i].function.starts_with("talvo_base::")) first = i + 1;
        }
        last = short_end(frames, first);
    }
    append_frames(out, frames, first, last);
}

std::string format_report(std::string_view message, const SourcePosition& where,
                          BacktraceStyle style) {
    std::string report;
    report.reserve(256 + message.size());
    report += "\nthread '";
    report += thread_name();
    report += "' (";
    append_number(report, static_cast<unsigned long long>(::gettid()));
    report += ") panicked at ";
    report += where.file;
    report += ':';
    append_number(report, where.line);
    report += ':';
    append_number(report, where.column);
    report += ":\n";
    report += message;
    report += '\n';
    if (style != BacktraceStyle::Off) append_backtrace(report, style);
    return report;
}

}  // namespace

namespace detail {
std::mutex& report_lock() {
    return report_mutex;
}

void rearm_backtrace_note() {
    std::lock_guard lock(report_mutex);
    note_pending = true;
}
}  // namespace detail

std::string current_exception_type() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "an unknown type";
    return demangle(type->name());
}

BacktraceStyle backtrace_style_from_setting(std::optional<std::string_view> value) {
    if (!value || *value == "0") return BacktraceStyle::Off;
    if (*value == "full") return BacktraceStyle::Full;
    return BacktraceStyle::Short;
}

void set_backtrace_style(BacktraceStyle style) {
    chosen_style.store(static_cast<int>(style), std::memory_order_relaxed);
}

void append_backtrace_of(std::string& out, std::span<const std::uintptr_t> addresses,
                         BacktraceStyle style, bool (*skip_leading)(std::string_view)) {
    // One stack at a time: libbacktrace's own synchronisation is not
    // instrumented, so ThreadSanitizer would take concurrent lookups for
    // races, and these stacks (of hung checks) are few.
    static std::mutex symbolising;
    std::unique_lock lock(symbolising);
    const std::vector<Frame> frames = frames_at(addresses);
    lock.unlock();
    std::size_t first = 0;
    if (skip_leading != nullptr) {
        while (first < frames.size() && skip_leading(frames[first].function)) ++first;
    }
    const std::size_t last =
        style == BacktraceStyle::Short ? short_end(frames, first) : frames.size();
    append_frames(out, frames, first, last);
}

BacktraceStyle backtrace_style() {
    int style = chosen_style.load(std::memory_order_relaxed);
    if (style == STYLE_UNSET) {
        const char* value = std::getenv(std::string(BACKTRACE_SETTING).c_str());
        const int read = static_cast<int>(backtrace_style_from_setting(
            value == nullptr ? std::nullopt : std::optional<std::string_view>(value)));
        // A style set meanwhile wins over the one read here.
        if (chosen_style.compare_exchange_strong(style, read, std::memory_order_relaxed))
            style = read;
    }
    return static_cast<BacktraceStyle>(style);
}

void set_thread_name(std::string_view name) {
    name_of_thread = name.data() != nullptr ? name : std::string_view("");
}

std::string_view thread_name() {
    return name_of_thread.data() != nullptr ? name_of_thread : std::string_view("<unnamed>");
}

void report_failure(std::string_view message, std::source_location where) {
    report_failure(message, SourcePosition{where.file_name(), where.line(), where.column()});
}

void set_failure_observer(FailureObserver observer) {
    failure_observer.store(observer);
}

void set_failure_hold(FailureHold hold) {
    failure_hold.store(hold);
}

CapturedFailure take_captured_failure() {
    CapturedFailure taken;
    if (CaptureBuffer* capture = thread_capture()) taken.output = capture->take();
    if (!last_captured_report.empty() && taken.output.ends_with(last_captured_report)) {
        taken.output.remove_suffix(last_captured_report.size());
        taken.report = std::move(last_captured_report);
    }
    last_captured_report.clear();
    return taken;
}

namespace {

// With `report_mutex` held.
void add_note_if_first(std::string& report, BacktraceStyle style) {
    if (style == BacktraceStyle::Off && std::exchange(note_pending, false)) {
        report += "note: run with `";
        report += BACKTRACE_SETTING;
        report += "=1` environment variable to display a backtrace\n";
    }
}

// With `report_mutex` held.
void write_report_locked(std::string report) {
    CaptureBuffer* capture = thread_capture();
    if (capture != nullptr && capture->append(report)) {
        last_captured_report = std::move(report);
    } else {
        (void)write_all(stderr_descriptor(), report);
    }
}

}  // namespace

void report_failure(std::string_view message, const SourcePosition& where) {
    const BacktraceStyle style = backtrace_style();
    std::string report = format_report(message, where, style);
    std::lock_guard lock(report_mutex);
    add_note_if_first(report, style);
    write_report_locked(std::move(report));
}

void write_report(std::string report) {
    std::lock_guard lock(report_mutex);
    write_report_locked(std::move(report));
}

namespace {
SourcePosition position_of(const std::source_location& where) {
    return SourcePosition{where.file_name(), where.line(), where.column()};
}
}  // namespace

void fail(std::string_view message, std::source_location where) {
    fail(message, position_of(where));
}

void fail_nonfatal(std::string_view message, std::source_location where) {
    fail_nonfatal(message, position_of(where));
}

void fail_nonfatal(std::string_view message, const SourcePosition& where) {
    // Nothing unwinds, so it is safe while another failure does.
    report_failure(message, where);
    if (FailureObserver observer = failure_observer.load())
        observer(message, FailureKind::NonFatal);
}

void fail(std::string_view message, const SourcePosition& where) {
    if (std::uncaught_exceptions() > 0) {
        // Raised while another failure unwinds: this one cannot unwind. Hand
        // what the thread captured to standard output first, so none of it is lost.
        if (CaptureBuffer* capture = thread_capture()) {
            set_thread_capture(nullptr);
            (void)capture->take().write_to(stdout_descriptor());
        }
        report_failure(message, where);
        std::abort();
    }
    if (FailureHold hold = failure_hold.load()) {
        if (std::shared_ptr<HeldReport> held = hold()) {
            const BacktraceStyle style = backtrace_style();
            held->report = format_report(message, where, style);
            {
                std::lock_guard lock(report_mutex);
                add_note_if_first(held->report, style);
            }
            held->message = message;
            throw Failure{std::string(message), std::move(held)};
        }
    }
    report_failure(message, where);
    if (FailureObserver observer = failure_observer.load()) observer(message, FailureKind::Fatal);
    throw Failure{std::string(message), nullptr};
}

}  // namespace talvo_base
