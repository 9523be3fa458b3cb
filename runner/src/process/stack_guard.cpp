#include "process/stack_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "support/retry.hpp"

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
        const ssize_t n = retry_interrupted("read", [&] {
                              return ::read(fd, buffer, sizeof buffer);
                          }).value_or(-1);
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

// The initial thread keeps its guard for the life of the process: built in
// static storage and never destroyed, so it guards exit handlers too.
alignas(ThreadGuard) unsigned char initial_thread_guard[sizeof(ThreadGuard)];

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

void guard_initial_thread() {
    new (initial_thread_guard) ThreadGuard(ThreadGuard::InitialThread{});
}

bool is_stack_overflow(std::uintptr_t fault) {
    look_up_stack_bounds();
    return stack_high != 0 && fault >= stack_low && fault < stack_high;
}

}  // namespace talvo_runner::process
