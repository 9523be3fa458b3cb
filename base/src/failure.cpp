#include "talvo_base/failure.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "talvo_base/output.hpp"

namespace talvo_base {
namespace {

enum class BacktraceStyle { Off, Short, Full };

BacktraceStyle backtrace_style() {
    static const BacktraceStyle style = [] {
        const char* value = std::getenv(std::string(BACKTRACE_SETTING).c_str());
        if (value == nullptr || std::strcmp(value, "0") == 0) return BacktraceStyle::Off;
        if (std::strcmp(value, "full") == 0) return BacktraceStyle::Full;
        return BacktraceStyle::Short;
    }();
    return style;
}

// Exactly one report of the process carries the note, whichever thread writes it first.
std::atomic<bool> note_pending{true};

// Reports from several threads must not interleave.
std::mutex report_mutex;

thread_local std::string name_of_thread;
thread_local bool thread_named = false;

void append_number(std::string& out, unsigned long long value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// "   3: symbol", demangled where possible. The short form leaves out the
// frames of the reporter itself.
void append_backtrace(std::string& out, BacktraceStyle style) {
    void* frames[128];
    int count = ::backtrace(frames, 128);
    const int skip = style == BacktraceStyle::Full ? 0 : 3;
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                         &std::free);
    out += "stack backtrace:\n";
    for (int i = skip; i < count; ++i) {
        out += "  ";
        append_number(out, static_cast<unsigned long long>(i - skip));
        out += ": ";
        std::string_view symbol = symbols ? symbols.get()[i] : "<unknown>";
        // glibc writes "path(mangled+0x1f) [0xaddr]".
        auto open = symbol.find('(');
        auto plus = symbol.find('+', open == std::string_view::npos ? 0 : open);
        if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
            std::string mangled(symbol.substr(open + 1, plus - open - 1));
            int status = 0;
            std::unique_ptr<char, decltype(&std::free)> demangled(
                abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
            out += status == 0 ? std::string_view(demangled.get()) : std::string_view(mangled);
        } else {
            out += symbol;
        }
        out += '\n';
    }
}

std::string format_report(std::string_view message, const std::source_location& where) {
    std::string report;
    report.reserve(256 + message.size());
    report += "\nthread '";
    report += thread_name();
    report += "' (";
    append_number(report, static_cast<unsigned long long>(::gettid()));
    report += ") panicked at ";
    report += where.file_name();
    report += ':';
    append_number(report, where.line());
    report += ':';
    append_number(report, where.column());
    report += ":\n";
    report += message;
    report += '\n';
    BacktraceStyle style = backtrace_style();
    if (style == BacktraceStyle::Off) {
        if (note_pending.exchange(false)) {
            report += "note: run with `";
            report += BACKTRACE_SETTING;
            report += "=1` environment variable to display a backtrace\n";
        }
    } else {
        append_backtrace(report, style);
    }
    return report;
}

}  // namespace

void set_thread_name(std::string_view name) {
    name_of_thread.assign(name);
    thread_named = true;
}

std::string_view thread_name() {
    return thread_named ? std::string_view(name_of_thread) : std::string_view("<unnamed>");
}

void report_failure(std::string_view message, std::source_location where) {
    std::string report = format_report(message, where);
    std::lock_guard lock(report_mutex);
    if (const auto& capture = thread_capture()) {
        capture->append(report);
    } else {
        (void)write_all(STDERR_FILENO, report);
    }
}

void fail(std::string_view message, std::source_location where) {
    if (std::uncaught_exceptions() > 0) {
        // Raised while another failure unwinds: this one cannot unwind. Hand
        // what the thread captured to standard output first, so none of it is lost.
        if (auto capture = thread_capture()) {
            set_thread_capture(nullptr);
            (void)write_all(STDOUT_FILENO, capture->take());
        }
        report_failure(message, where);
        std::abort();
    }
    report_failure(message, where);
    throw Failure{std::string(message)};
}

}  // namespace talvo_base
