#include "process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"

namespace talvo_runner::process {
namespace {

constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;

// The calling thread's stack, lowest address first, including the guard area below it.
thread_local std::uintptr_t stack_low = 0;
thread_local std::uintptr_t stack_high = 0;

void write_raw(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void record_stack_bounds() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto low = reinterpret_cast<std::uintptr_t>(address);
    // The initial thread's stack grows on demand; a fault a little below its
    // current limit is still an overflow.
    const std::uintptr_t below = guard > page ? guard : 16 * page;
    stack_low = low > below ? low - below : 0;
    stack_high = low + size;
}

// Runs on the alternate stack: only async-signal-safe work here.
void on_segv(int signal, siginfo_t* info, void*) {
    const auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (stack_high != 0 && fault >= stack_low && fault < stack_high) {
        char tid[24];
        auto end = std::to_chars(tid, tid + sizeof tid, ::gettid()).ptr;
        write_raw("\nthread '");
        write_raw(talvo_base::thread_name());
        write_raw("' (");
        write_raw(std::string_view(tid, static_cast<std::size_t>(end - tid)));
        write_raw(") has overflowed its stack\nfatal runtime error: stack overflow, aborting\n");
        ::signal(SIGABRT, SIG_DFL);
        ::abort();
    }
    // Not ours: fault again with the default action.
    ::signal(signal, SIG_DFL);
}

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opening takes the lowest free number, which is `fd`.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) ::abort();
    }
}

void install_segv_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_segv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
    ::sigaction(SIGBUS, &action, nullptr);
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
// standard error, then the process aborts; on the initial thread outside a
// check the report is already written, and the run fails.
[[noreturn]] void on_terminate() {
    const bool failure = is_failure(std::current_exception());
    const bool captured = talvo_base::thread_capture() != nullptr;
    if (captured) {
        talvo_base::CapturedFailure taken = talvo_base::take_captured_failure();
        talvo_base::set_thread_capture(nullptr);
        (void)talvo_base::write_all(STDOUT_FILENO, taken.output);
        (void)talvo_base::write_all(STDERR_FILENO, taken.report);
    }
    if (failure) {
        if (!captured && ::gettid() == ::getpid()) end(101);
        ::signal(SIGABRT, SIG_DFL);
        std::abort();
    }
    previous_terminate();
    std::abort();
}

// The initial thread keeps its guard for the life of the process.
ThreadGuard* initial_thread_guard = nullptr;

// Before the program's own static initialisers (priority 101 is the first a
// program may use), so that they find the standard descriptors open.
__attribute__((constructor(101))) void start_process() {
    open_standard_descriptors();
    ::signal(SIGPIPE, SIG_IGN);
    talvo_base::set_thread_name("main");
    static ThreadGuard guard;
    initial_thread_guard = &guard;
    install_segv_handler();
    previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace

ThreadGuard::ThreadGuard() {
    // Keep an alternate stack the thread already has (sanitizer runtimes set
    // their own, and unmap what they find there when the thread ends).
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= ALT_STACK_BYTES / 4) {
        record_stack_bounds();
        return;
    }
    void* stack = ::mmap(nullptr, ALT_STACK_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
        stack_t alt{};
        alt.ss_sp = stack;
        alt.ss_size = ALT_STACK_BYTES;
        if (::sigaltstack(&alt, nullptr) == 0) {
            alt_stack_ = stack;
        } else {
            ::munmap(stack, ALT_STACK_BYTES);
        }
    }
    record_stack_bounds();
}

ThreadGuard::~ThreadGuard() {
    if (alt_stack_ == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(alt_stack_, ALT_STACK_BYTES);
}

namespace {

void flush_c_stdio() {
    for (std::FILE* stream : {stdout, stderr}) {
        if (::ftrylockfile(stream) != 0) continue;
        ::fflush_unlocked(stream);
        ::funlockfile(stream);
    }
}

}  // namespace

void end(int status) {
    flush_c_stdio();
    std::_Exit(status);
}

void end_by_signal(int signal) {
    flush_c_stdio();
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached unless the signal's default action is to go on.
    std::_Exit(128 + signal);
}

void ensure_started() {
    (void)initial_thread_guard;
}

}  // namespace talvo_runner::process
