#include "process/crash.hpp"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include "capture/raw_output.hpp"
#include "process/end.hpp"
#include "process/stack_guard.hpp"
#include "run/check_scope.hpp"
#include "support/retry.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"

// Defined by a sanitizer runtime, when one is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace talvo_runner::process {
namespace {

void write_raw(std::string_view text) {
    while (!text.empty()) {
        const auto n = retry_interrupted("write", [&] {
            return ::write(talvo_base::stderr_descriptor(), text.data(), text.size());
        });
        if (!n) return;
        text.remove_prefix(static_cast<std::size_t>(*n));
    }
}

// The temporary JUnit file, to remove when a crash ends the run; empty when none.
char crash_removes[4096];
std::atomic<bool> crash_removes_set{false};

std::atomic<bool> crash_reported{false};
// The process that set the handlers up: a forked child inherits them, and
// the captures of its parent's checks, which are not its to write.
pid_t crash_handler_owner = 0;

// What a crash writes before the process ends by its signal, as a failure
// that cannot unwind does: the captured output of every running check,
// under its name, to standard output. The engines' temporary JUnit file
// goes; the early-exit marker stays. Async-signal-safe as far as can be:
// locks are only tried (write_live_captures), and what a lock held by
// another thread guards is left out. A second crash on another thread
// waits for the first one's end.
void report_crash() {
    if (::getpid() != crash_handler_owner) return;
    if (crash_reported.exchange(true)) {
        while (true) ::pause();
    }
    if (crash_removes_set.load(std::memory_order_acquire)) ::unlink(crash_removes);
    talvo_base::write_live_captures(talvo_base::stdout_descriptor());
}

// Runs on the alternate stack: only async-signal-safe work here.
void on_crash(int signal, siginfo_t*, void*) {
    report_crash();
    end_on_return_from_handler(signal);
}

// Runs on the alternate stack: only async-signal-safe work here.
void on_segv(int signal, siginfo_t* info, void*) {
    const auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (is_stack_overflow(fault)) {
        report_crash();
        char tid[24];
        auto end = std::to_chars(tid, tid + sizeof tid, ::gettid()).ptr;
        write_raw("\nthread '");
        write_raw(talvo_base::thread_name());
        write_raw("' (");
        write_raw(std::string_view(tid, static_cast<std::size_t>(end - tid)));
        write_raw(") has overflowed its stack\nfatal runtime error: stack overflow, aborting\n");
        end_by_abort();
    }
    report_crash();
    end_on_return_from_handler(signal);
}

// A sanitizer runtime that ends the process for a finding it reported
// (UBSan's, among others) raises no signal; each runtime in the process
// (ASan's, UBSan's... each has its own) is told what to do first. A runtime
// linked into the executable is the weak definition.
using SetDeathCallback = void (*)(void (*)());

// What a crash writes. The runtime's report went to descriptor 2, which is
// the raw-output channel while a run captures: it is drained first, into the
// running check's output or to standard error. (Pointing a runtime's reports
// at the runner's own descriptor does not hold: some close it on first use.)
void on_sanitizer_death() {
    raw_output::drain_before_exit();
    report_crash();
}

void find_sanitizer_runtimes() {
    std::array<SetDeathCallback, 4> found{};
    std::size_t count = 0;
    auto add = [&](SetDeathCallback setter) {
        if (setter == nullptr || count == found.size() ||
            std::find(found.begin(), found.begin() + count, setter) != found.begin() + count)
            return;
        found[count++] = setter;
        setter(on_sanitizer_death);
    };
    // Without it, no runtime is in the process, and the start costs nothing more.
    if (__sanitizer_set_death_callback == nullptr) return;
    add(__sanitizer_set_death_callback);
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const std::string_view name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
            if (name.find("san.so") == std::string_view::npos) return 0;
            void* handle = ::dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
            if (handle == nullptr) return 0;
            (*static_cast<decltype(add)*>(data))(reinterpret_cast<SetDeathCallback>(
                ::dlsym(handle, "__sanitizer_set_death_callback")));
            ::dlclose(handle);
            return 0;
        },
        static_cast<void*>(&add));
}

std::terminate_handler previous_terminate = nullptr;

bool is_failure(const std::exception_ptr& exception) {
    if (!exception) return false;
    try {
        std::rethrow_exception(exception);
    } catch (const talvo_base::Failure&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A failure that could not unwind (raised in a destructor or a noexcept
// function) or that nothing caught (before the runner's entry). A check's
// captured output goes to standard output first, then the report to
// standard error, then the process aborts, whichever thread runs the check
// (a worker's initial thread among them); on the initial thread outside a
// check the report is already written, and the run fails. Any other
// exception that reaches here is a crash like an abort.
[[noreturn]] void on_terminate() {
    const bool failure = is_failure(std::current_exception());
    if (!failure) {
        // Any other cause: the runtime's message, into the running check's
        // capture, then an abort that ends the process as any crash does.
        previous_terminate();
        std::abort();
    }
    const std::optional<talvo_base::CapturedFailure> taken = check_scope::take_for_abort();
    const bool captured = taken.has_value();
    if (captured) {
        (void)taken->output.write_to(talvo_base::stdout_descriptor());
        (void)talvo_base::write_all(talvo_base::stderr_descriptor(), taken->report);
    }
    if (!captured && ::gettid() == ::getpid() && check_scope::current() == nullptr)
        end(FAILED_STATUS);
    end_by_abort();
}

}  // namespace

void install_crash_handlers() {
    // Once: the owner is the process that started, not a later one.
    if (crash_handler_owner != 0) end_by_abort();
    crash_handler_owner = ::getpid();
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : CRASH_SIGNALS) {
        action.sa_sigaction = signal == SIGSEGV || signal == SIGBUS ? on_segv : on_crash;
        ::sigaction(signal, &action, nullptr);
    }
}

void watch_sanitizer_runtimes() {
    find_sanitizer_runtimes();
}

void handle_terminate() {
    // Once: a second would keep on_terminate as the handler it defers to.
    if (previous_terminate != nullptr) end_by_abort();
    previous_terminate = std::set_terminate(on_terminate);
}

void remove_on_crash(std::string_view path) {
    crash_removes_set.store(false, std::memory_order_release);
    if (path.empty() || path.size() >= sizeof crash_removes) return;
    path.copy(crash_removes, path.size());
    crash_removes[path.size()] = '\0';
    crash_removes_set.store(true, std::memory_order_release);
}

}  // namespace talvo_runner::process
