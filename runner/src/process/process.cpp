#include "process/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "capture/raw_output.hpp"
#include "process/stop_signals.hpp"
#include "run/check_scope.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"

// Defined by a sanitizer runtime, when one is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace talvo_runner::process {
namespace {

constexpr std::size_t ALT_STACK_BYTES = std::size_t{64} * 1024;

// The calling thread's stack, lowest address first, including the guard area below it.
thread_local std::uintptr_t stack_low = 0;
thread_local std::uintptr_t stack_high = 0;
// Where the bounds are not recorded yet: how the overflow handler finds them.
enum class Lookup : unsigned char { None, InitialThread, Mapping };
thread_local Lookup stack_lookup = Lookup::None;
thread_local std::uintptr_t stack_inside = 0;  // an address in the thread's stack

void write_raw(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(talvo_base::stderr_descriptor(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Below a stack's lowest address, a fault this far down is still an
// overflow: the guard, or for the initial thread, whose stack grows on
// demand, a little below its current limit.
std::uintptr_t overflow_margin(std::size_t guard, std::uintptr_t page) {
    return guard > page ? guard : 16 * page;
}

// One line of /proc/self/maps: "FROM-TO PERMS ...".
struct Mapping {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    bool accessible = false;  // PERMS is not "---"
};

// Reads /proc/self/maps with async-signal-safe calls alone, up to the
// mapping that holds `inside`; `below` is the line before it.
bool find_mapping(std::uintptr_t inside, Mapping& found, Mapping& below) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Mapping line;
    int field = 0;  // 0: FROM, 1: TO, 2: PERMS, 3: the rest of the line
    int perm = 0;
    bool done = false;
    char buffer[512];
    while (!done) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !done; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                if (line.from <= inside && inside < line.to) {
                    found = line;
                    done = true;
                } else {
                    below = line;
                    line = Mapping{};
                    field = 0;
                    perm = 0;
                }
                continue;
            }
            if (field == 0 || field == 1) {
                std::uintptr_t& value = field == 0 ? line.from : line.to;
                if (c >= '0' && c <= '9') {
                    value = value * 16 + static_cast<std::uintptr_t>(c - '0');
                } else if (c >= 'a' && c <= 'f') {
                    value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
                } else {
                    ++field;
                }
            } else if (field == 2) {
                if (c == ' ') {
                    field = 3;
                } else if (perm++ < 3 && c != '-') {
                    line.accessible = true;
                }
            }
        }
    }
    ::close(fd);
    return done;
}

// The initial thread's stack as the C library describes it: the mapping
// that holds `stack_inside`, as far down as the stack's limit allows, but
// not into the mapping below.
bool initial_thread_bounds(std::uintptr_t page) {
    Mapping found;
    Mapping below;
    if (!find_mapping(stack_inside, found, below)) return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) return false;
    const std::uintptr_t high = found.to;
    std::uintptr_t size = static_cast<std::uintptr_t>(limit.rlim_cur) & ~(page - 1);
    if (size > high - below.to) size = high - below.to;
    const std::uintptr_t low = high - size;
    const std::uintptr_t margin = overflow_margin(0, page);
    stack_low = low > margin ? low - margin : 0;
    stack_high = high;
    return true;
}

// A thread stack from the C library: the mapping that holds `stack_inside`,
// its guard the inaccessible mapping right below.
bool mapped_thread_bounds(std::uintptr_t page) {
    Mapping found;
    Mapping below;
    if (!find_mapping(stack_inside, found, below)) return false;
    const std::size_t guard =
        below.to == found.from && !below.accessible ? below.to - below.from : 0;
    const std::uintptr_t margin = overflow_margin(guard, page);
    stack_low = found.from > margin ? found.from - margin : 0;
    stack_high = found.to;
    return true;
}

// The bounds a thread left to the overflow handler.
void look_up_stack_bounds() {
    const Lookup lookup = std::exchange(stack_lookup, Lookup::None);
    if (lookup == Lookup::None) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (lookup == Lookup::InitialThread) {
        (void)initial_thread_bounds(page);
    } else {
        (void)mapped_thread_bounds(page);
    }
}

// The signals whose default action is a crash, and that a crash sends.
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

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

// Ends the process by `signal` from its handler: with the default action
// and the signal pending (it is blocked while its handler runs), returning
// delivers it, whether it came from a fault, abort or another process.
void end_from_handler(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Runs on the alternate stack: only async-signal-safe work here.
void on_crash(int signal, siginfo_t*, void*) {
    report_crash();
    end_from_handler(signal);
}

// Runs on the alternate stack: only async-signal-safe work here.
void on_segv(int signal, siginfo_t* info, void*) {
    const auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
    look_up_stack_bounds();
    if (stack_high != 0 && fault >= stack_low && fault < stack_high) {
        report_crash();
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
    report_crash();
    end_from_handler(signal);
}

void open_standard_descriptors() {
    // One call tells which of the three are closed: those poll reports invalid.
    pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    int polled;
    do {
        polled = ::poll(fds, 3, 0);
    } while (polled < 0 && errno == EINTR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (polled >= 0 ? (fds[fd].revents & POLLNVAL) == 0
                        : ::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Opening takes the lowest free number, which is `fd`.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) ::abort();
    }
}

// The runner's own copies of standard output and error, which every report
// and message goes through: while a run captures, 1 and 2 are its channel
// for raw output. Numbered high, so that the first files a program opens get
// the numbers they would get anyway; close-on-exec, so no child holds them.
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

void keep_private_descriptors() {
    constexpr int FIRST_PRIVATE = 100;
    const auto private_copy = [](int fd) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, FIRST_PRIVATE);
        if (copy < 0) copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        return copy < 0 ? fd : copy;
    };
    talvo_base::set_output_descriptors(private_copy(STDOUT_FILENO), private_copy(STDERR_FILENO));
}

// A write to a closed pipe fails with EPIPE instead of ending the runner. A
// handler rather than SIG_IGN: exec resets a handled signal to its default
// action, and an ignored one stays ignored in every program a check starts.
void on_broken_pipe(int) {}

void handle_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

// A forked child (without exec) of a check is a program of its own: what it
// writes goes to its descriptors 1 and 2, which are the raw channel while the
// run captures, and it starts with the default broken-pipe action, as an
// executed one does (unless the check chose another). Its thread leaves the
// check's scope by the scope's own handler.
void on_fork_child() {
    talvo_base::set_output_descriptors(STDOUT_FILENO, STDERR_FILENO);
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == on_broken_pipe)
        ::signal(SIGPIPE, SIG_DFL);
}

void install_crash_handlers() {
    crash_handler_owner = ::getpid();
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : CRASH_SIGNALS) {
        action.sa_sigaction = signal == SIGSEGV || signal == SIGBUS ? on_segv : on_crash;
        ::sigaction(signal, &action, nullptr);
    }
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
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// The initial thread keeps its guard for the life of the process: built in
// static storage and never destroyed, so it guards exit handlers too.
alignas(ThreadGuard) unsigned char initial_thread_guard[sizeof(ThreadGuard)];

// Before the program's own static initialisers (priority 101 is the first a
// program may use), so that they find the standard descriptors open.
__attribute__((constructor(101))) void start_process() {
    open_standard_descriptors();
    prepare_capture();
    keep_private_descriptors();
    handle_broken_pipes();
    ::pthread_atfork(nullptr, nullptr, on_fork_child);
    check_scope::start_process();
    new (initial_thread_guard) ThreadGuard(ThreadGuard::InitialThread{});
    install_crash_handlers();
    find_sanitizer_runtimes();
    previous_terminate = std::set_terminate(on_terminate);
}

// True when the calling thread has an alternate signal stack big enough
// already: sanitizer runtimes set their own, and unmap what they find there
// when the thread ends.
bool has_alt_stack() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
           current.ss_size >= ALT_STACK_BYTES / 4;
}

// Seen on the initial thread at process start: a sanitizer's runtime gives
// every thread an alternate signal stack of its own. Without one, a check
// thread need not ask whether it has one.
bool runtime_gives_alt_stacks = false;

// True while a guard of the calling thread lives.
bool guarded() {
    return stack_lookup != Lookup::None || stack_high != 0;
}

bool install_alt_stack(void* alt_stack) {
    stack_t alt{};
    alt.ss_sp = alt_stack;
    alt.ss_size = ALT_STACK_BYTES;
    return ::sigaltstack(&alt, nullptr) == 0;
}

void remove_alt_stack() {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
}

void* map_alt_stack() {
    void* stack = ::mmap(nullptr, ALT_STACK_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    if (install_alt_stack(stack)) return stack;
    ::munmap(stack, ALT_STACK_BYTES);
    return nullptr;
}

}  // namespace

ThreadGuard::ThreadGuard(void* alt_stack) : active_(!guarded()) {
    // A thread started through talvo_runner::Thread inside a check is guarded already.
    if (!active_) return;
    if (alt_stack != nullptr && !runtime_gives_alt_stacks) {
        // Stays with the stack, which is reused only after the thread has ended.
        (void)install_alt_stack(alt_stack);
    } else if (!has_alt_stack()) {
        if (alt_stack != nullptr) {
            // Stays with the stack, which is reused only after the thread has ended.
            (void)install_alt_stack(alt_stack);
        } else {
            mapped_ = map_alt_stack();
        }
    }
    stack_inside = reinterpret_cast<std::uintptr_t>(this);
    stack_lookup = Lookup::Mapping;
}

ThreadGuard::ThreadGuard(InitialThread) : active_(true) {
    runtime_gives_alt_stacks = has_alt_stack();
    if (!runtime_gives_alt_stacks) mapped_ = map_alt_stack();
    // Reading the bounds costs the start-up a parse of /proc/self/maps.
    const char on_this_stack = 0;
    stack_inside = reinterpret_cast<std::uintptr_t>(&on_this_stack);
    stack_lookup = Lookup::InitialThread;
}

ThreadGuard::~ThreadGuard() {
    if (!active_) return;
    stack_lookup = Lookup::None;
    stack_low = 0;
    stack_high = 0;
    if (mapped_ == nullptr) return;
    remove_alt_stack();
    ::munmap(mapped_, ALT_STACK_BYTES);
}

namespace {

std::mutex spare_stacks_mutex;
std::vector<ThreadStack> spare_stacks;

}  // namespace

ThreadStack take_thread_stack(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = (bytes + page - 1) & ~(page - 1);
    {
        std::lock_guard lock(spare_stacks_mutex);
        const auto spare = std::ranges::find(spare_stacks, size, &ThreadStack::size);
        if (spare != spare_stacks.end()) {
            const ThreadStack stack = *spare;
            spare_stacks.erase(spare);
            return stack;
        }
    }
    const std::size_t mapped = page + size + ALT_STACK_BYTES;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return {};
    if (::mprotect(mapping, page, PROT_NONE) != 0) {
        ::munmap(mapping, mapped);
        return {};
    }
    std::byte* low = static_cast<std::byte*>(mapping) + page;
    return {low, size};
}

void return_thread_stack(ThreadStack stack) {
    if (stack.low == nullptr) return;
    std::lock_guard lock(spare_stacks_mutex);
    spare_stacks.push_back(stack);
}

namespace {

void flush_c_stdio() {
    for (std::FILE* stream : {stdout, stderr}) {
        if (::ftrylockfile(stream) != 0) continue;
        ::fflush_unlocked(stream);
        ::funlockfile(stream);
    }
}

std::atomic<bool> threads_abandoned{false};

sigset_t program_mask;
bool program_mask_kept = false;

}  // namespace

void keep_signals_for_checks() {
    if (!std::exchange(program_mask_kept, true))
        ::pthread_sigmask(SIG_BLOCK, nullptr, &program_mask);
    block_runner_signals(true);
}

void restore_program_signal_mask() {
    if (program_mask_kept) ::pthread_sigmask(SIG_SETMASK, &program_mask, nullptr);
}

const sigset_t& check_signal_mask() {
    if (!program_mask_kept) {
        ::pthread_sigmask(SIG_BLOCK, nullptr, &program_mask);
        program_mask_kept = true;
    }
    return program_mask;
}

void block_runner_signals(bool stop_signals) {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int signal : CRASH_SIGNALS) sigdelset(&blocked, signal);
    if (stop_signals)
        for (int signal : STOP_SIGNALS) sigdelset(&blocked, signal);
    ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

void abandon_thread(pthread_t thread) {
    threads_abandoned = true;
    ::pthread_detach(thread);
}

void abandon_thread(std::thread& thread) {
    threads_abandoned = true;
    thread.detach();
}

bool must_end_at_once() {
    return threads_abandoned || check_scope::started_threads_running() > 0;
}

void end(int status) {
    flush_c_stdio();
    std::_Exit(status);
}

void finish(int status) {
    if (must_end_at_once()) end(status);
    std::exit(status);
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

void remove_on_crash(std::string_view path) {
    crash_removes_set.store(false, std::memory_order_release);
    if (path.empty() || path.size() >= sizeof crash_removes) return;
    path.copy(crash_removes, path.size());
    crash_removes[path.size()] = '\0';
    crash_removes_set.store(true, std::memory_order_release);
}

void ensure_started() {
    (void)initial_thread_guard;
}

}  // namespace talvo_runner::process
