#include "process/stacks.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "talvo_base/failure.hpp"

namespace talvo_runner::process {
namespace {

static_assert(std::is_trivially_copyable_v<StackDump>);

int stacks_signal_number = 0;

// A thread's place in an ask: claimed by the asker, asked, then written by
// the thread's handler, and free again once the asker has taken it. One the
// asker gave up on while its handler wrote is abandoned: the handler frees
// it when done. Only a free slot is claimed: a done one still waits for its
// asker, who may not have come to it yet.
enum SlotState : std::uint32_t { Free, Claimed, Asked, Writing, Done, Abandoned };

struct Slot {
    std::atomic<std::uint32_t> state{Free};
    std::atomic<pid_t> tid{0};
    DumpedThread stack{};
};

// One ask at a time in a process: the scheduler's on threads, the request
// handler's in a worker.
Slot slots[DUMP_THREADS];
std::atomic<bool> asking{false};

StackDump* worker_dump = nullptr;
pid_t worker_runner_thread = 0;

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* wait) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, wait, nullptr,
                     0);
}

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::uintptr_t interrupted_pc(const void* context) {
    const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.pc);
#else
    (void)user;
    return 0;
#endif
}

// The walk of one stack: every frame's instruction address, as an unwinder
// reports it (a return address less one, an interrupted one as it is).
struct Walk {
    static constexpr std::size_t MAX = DUMP_FRAMES + 32;  // room for the handler's own
    std::uintptr_t pcs[MAX];
    std::size_t count = 0;
};

_Unwind_Reason_Code walk_frame(_Unwind_Context* context, void* data) {
    auto& walk = *static_cast<Walk*>(data);
    int before_instruction = 0;
    std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
    if (pc == 0) return _URC_END_OF_STACK;
    if (before_instruction == 0) --pc;
    walk.pcs[walk.count++] = pc;
    return walk.count == Walk::MAX ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// On the thread itself, in its handler: its stack from where it was
// interrupted, its tid and its name. Where no frame is the interrupted one
// (a runtime that delivers signals later, from its own frames), all are kept
// and the handler's are left out by name when symbolised.
void take_own_stack(DumpedThread& into, const void* context) {
    Walk walk;
    _Unwind_Backtrace(walk_frame, &walk);
    const std::uintptr_t interrupted = interrupted_pc(context);
    std::size_t first = 0;
    while (first < walk.count && walk.pcs[first] != interrupted) ++first;
    into.exact = first < walk.count && interrupted != 0 ? 1 : 0;
    if (into.exact == 0) first = 0;
    into.frames = static_cast<std::uint32_t>(std::min(walk.count - first, DUMP_FRAMES));
    for (std::size_t i = 0; i < into.frames; ++i) into.pcs[i] = walk.pcs[first + i];
    const std::string_view name = talvo_base::thread_name();
    into.name_size = static_cast<std::uint16_t>(std::min(name.size(), DUMP_NAME));
    std::memcpy(into.name, name.data(), into.name_size);
    into.tid = static_cast<std::int32_t>(::gettid());
    into.answered = 1;
}

// A thread asked for its stack: the slot that names it, if any, gets it.
void answer(const void* context) {
    const pid_t me = ::gettid();
    for (Slot& slot : slots) {
        // The tid is written before the slot is marked asked.
        std::uint32_t asked = Asked;
        if (slot.state.load(std::memory_order_acquire) != Asked ||
            slot.tid.load(std::memory_order_relaxed) != me ||
            !slot.state.compare_exchange_strong(asked, Writing, std::memory_order_acquire))
            continue;
        take_own_stack(slot.stack, context);
        std::uint32_t writing = Writing;
        if (!slot.state.compare_exchange_strong(writing, Done, std::memory_order_release))
            slot.state.store(Free, std::memory_order_release);  // its asker gave up
        futex(slot.state, FUTEX_WAKE_PRIVATE, 1, nullptr);
        return;
    }
}

// Claims a slot for `tid` and asks it; null when none is free or the thread is gone.
Slot* ask(pid_t tid) {
    for (Slot& slot : slots) {
        std::uint32_t state = Free;
        if (!slot.state.compare_exchange_strong(state, Claimed, std::memory_order_relaxed))
            continue;
        slot.stack = DumpedThread{};
        slot.tid.store(tid, std::memory_order_relaxed);
        slot.state.store(Asked, std::memory_order_release);
        if (::syscall(SYS_tgkill, ::getpid(), tid, stacks_signal_number) == 0) return &slot;
        slot.state.store(Free, std::memory_order_relaxed);
        return nullptr;
    }
    return nullptr;
}

// Waits until `slot` is written or `deadline` (CLOCK_MONOTONIC) passes;
// copies its stack into `into`, or marks it not reached. Frees the slot.
void collect(Slot& slot, std::int64_t deadline, pid_t tid, DumpedThread& into) {
    while (true) {
        const std::uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == Done) break;
        const std::int64_t left = deadline - now_ns();
        if (left <= 0) {
            std::uint32_t asked = Asked;
            if (state == Asked && slot.state.compare_exchange_strong(asked, Free)) break;
            // It is writing: a little longer, then it is left to finish alone,
            // unless it is done meanwhile.
            std::uint32_t writing = Writing;
            if (left < -std::chrono::nanoseconds(STACKS_BOUND).count() &&
                slot.state.compare_exchange_strong(writing, Abandoned))
                break;
        }
        const std::int64_t wait_ns = std::max<std::int64_t>(left, 1'000'000);
        const timespec wait{static_cast<time_t>(wait_ns / 1'000'000'000), wait_ns % 1'000'000'000};
        futex(slot.state, FUTEX_WAIT_PRIVATE, state, &wait);
    }
    if (slot.state.load(std::memory_order_acquire) == Done) {
        into = slot.stack;
        slot.state.store(Free, std::memory_order_relaxed);
        return;
    }
    into = DumpedThread{};
    into.tid = static_cast<std::int32_t>(tid);
}

// Asks every thread of `tids` at once and collects each, within one bound.
void ask_all(std::span<const pid_t> tids, DumpedThread* into) {
    Slot* asked[DUMP_THREADS] = {};
    for (std::size_t i = 0; i < tids.size(); ++i) asked[i] = ask(tids[i]);
    const std::int64_t deadline = now_ns() + std::chrono::nanoseconds(STACKS_BOUND).count();
    for (std::size_t i = 0; i < tids.size(); ++i) {
        if (asked[i] != nullptr) {
            collect(*asked[i], deadline, tids[i], into[i]);
        } else {
            into[i] = DumpedThread{};
            into[i].tid = static_cast<std::int32_t>(tids[i]);
        }
    }
}

// The threads of this process, by /proc/self/task, with the calling one;
// how many there are, even past `capacity`.
std::size_t list_threads(pid_t* tids, std::size_t capacity) {
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    std::size_t count = 0;
    alignas(dirent64) char buffer[4096];
    while (true) {
        const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            pid_t tid = 0;
            const char* digit = entry->d_name;
            for (; *digit >= '0' && *digit <= '9'; ++digit) tid = tid * 10 + (*digit - '0');
            if (*digit != '\0' || tid <= 0) continue;
            if (count < capacity) tids[count] = tid;
            ++count;
        }
    }
    ::close(dir);
    return count;
}

// Where each address of `thread` was loaded from, added to `dump`'s modules.
void name_modules(StackDump& dump, DumpedThread& thread, const link_map** maps) {
    for (std::size_t i = 0; i < thread.frames; ++i) {
        thread.modules[i] = NO_MODULE;
        dl_find_object found{};
        // NOLINTNEXTLINE(performance-no-int-to-ptr): an address the unwinder gave.
        if (_dl_find_object(reinterpret_cast<void*>(thread.pcs[i]), &found) != 0 ||
            found.dlfo_link_map == nullptr)
            continue;
        std::size_t index = 0;
        while (index < dump.modules && maps[index] != found.dlfo_link_map) ++index;
        if (index == dump.modules) {
            const char* path =
                found.dlfo_link_map->l_name != nullptr ? found.dlfo_link_map->l_name : "";
            const std::size_t size = std::strlen(path);
            if (index == DUMP_MODULES || size >= DUMP_PATH) continue;
            DumpedModule& module = dump.module[index];
            module.base = found.dlfo_link_map->l_addr;
            module.path_size = static_cast<std::uint32_t>(size);
            std::memcpy(module.path, path, size);
            maps[index] = found.dlfo_link_map;
            ++dump.modules;
        }
        thread.modules[i] = static_cast<std::uint8_t>(index);
    }
}

// In a worker, on the thread that took the request: every thread's stack
// into the dump, its own among them, then the end the request asks for.
void answer_request(int value, const void* context) {
    StackDump& dump = *worker_dump;
    pid_t tids[DUMP_THREADS];
    const std::size_t listed = list_threads(tids, DUMP_THREADS);
    const pid_t me = ::gettid();
    std::size_t count = 0;
    for (std::size_t i = 0; i < std::min(listed, DUMP_THREADS); ++i)
        if (tids[i] != me && tids[i] != worker_runner_thread) tids[count++] = tids[i];
    DumpedThread* threads = dump.thread;
    // Its own first: the thread the signal found.
    take_own_stack(threads[0], context);
    ask_all(std::span<const pid_t>(tids, std::min(count, DUMP_THREADS - 1)), threads + 1);
    dump.threads = static_cast<std::uint32_t>(1 + std::min(count, DUMP_THREADS - 1));
    dump.not_listed = static_cast<std::uint32_t>(listed > DUMP_THREADS ? listed - DUMP_THREADS : 0);
    const link_map* maps[DUMP_MODULES] = {};
    for (std::size_t i = 0; i < dump.threads; ++i) name_modules(dump, threads[i], maps);
    dump.version = DUMP_VERSION;
    dump.moment = static_cast<std::uint8_t>(value >> 8);
    std::atomic_ref<std::uint64_t>(dump.magic).store(DUMP_MAGIC, std::memory_order_release);
    const int end_signal = value & 0xff;
    if (::kill(-::getpid(), end_signal) != 0) ::kill(::getpid(), end_signal);
}

// Async-signal-safe all through: a request from the runner (queued to a
// worker), or an ask for this thread's stack (sent to the thread).
void on_stacks_signal(int, siginfo_t* info, void* context) {
    const int saved = errno;
    if (info->si_code == SI_QUEUE) {
        // Only what request_worker_stacks queues, from another process.
        const int value = info->si_value.sival_int;
        const int moment = value >> 8;
        const int end_signal = value & 0xff;
        const bool requested = info->si_pid != ::getpid() &&
                               (end_signal == SIGTERM || end_signal == SIGKILL) &&
                               (moment == static_cast<int>(StacksMoment::TimeLimit) ||
                                moment == static_cast<int>(StacksMoment::Stop));
        if (requested && worker_dump != nullptr && !asking.exchange(true))
            answer_request(value, context);
    } else if (info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
        answer(context);
    }
    errno = saved;
}

}  // namespace

int stacks_signal() {
    return stacks_signal_number;
}

void install_stacks_handler() {
    stacks_signal_number = SIGRTMIN + STACKS_SIGNAL_OFFSET;
    struct sigaction action {};
    action.sa_sigaction = on_stacks_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(stacks_signal_number, &action, nullptr);
}

void answer_stack_requests(StackDump* dump, pid_t runner_thread) {
    worker_runner_thread = runner_thread;
    worker_dump = dump;
}

bool request_worker_stacks(pid_t pid, StacksMoment moment, int end_signal) {
    sigval value{};
    value.sival_int = (static_cast<int>(moment) << 8) | end_signal;
    return ::sigqueue(pid, stacks_signal_number, value) == 0;
}

std::string thread_stacks(std::span<const pid_t> tids, StacksMoment moment) {
    if (tids.empty() || asking.exchange(true)) return {};
    StackDump dump{};
    const std::size_t count = std::min(tids.size(), DUMP_THREADS);
    ask_all(tids.first(count), dump.thread);
    dump.threads = static_cast<std::uint32_t>(count);
    dump.not_listed = static_cast<std::uint32_t>(tids.size() - count);
    asking = false;
    return describe_stacks(dump, moment, /*from_worker=*/false);
}

}  // namespace talvo_runner::process
