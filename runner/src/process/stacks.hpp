// The stacks of a hung check's threads, taken when its time limit passes or
// the run is asked to stop. One real-time signal (STACKS_SIGNAL_OFFSET above
// SIGRTMIN) asks a thread for its stack: its handler, on the thread it
// interrupts, walks the return addresses into static storage with
// async-signal-safe calls alone (the unwinder's frame lookup is lock-free)
// and marks them done. A thread that blocks the signal, or does not answer
// within STACKS_BOUND, is named as not reached.
//
// On threads, the scheduler's thread asks each thread of the check and
// symbolises the addresses. A worker cannot be symbolised from inside (it
// may hang holding the allocator's lock): the runner queues the signal to
// the worker's process, and the thread that takes it asks every other
// thread of the worker, then writes all of it, raw, into a `StackDump` in
// the worker's outcome region and ends its process group as the request
// says. The runner reads the dump after the worker's end and symbolises each
// address in its own copy of the module that holds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvo_runner::process {

// The signal taken, SIGRTMIN plus this.
inline constexpr int STACKS_SIGNAL_OFFSET = 5;
int stacks_signal();

// How long the threads asked have, together, to answer; a worker may take
// as long again for a thread caught in the middle of its answer.
inline constexpr auto STACKS_BOUND = std::chrono::seconds(1);
inline constexpr auto STACKS_ANSWER_BOUND = 2 * STACKS_BOUND;

// When the stacks were taken: it heads each thread's block.
enum class StacksMoment : std::uint8_t { TimeLimit = 1, Stop = 2 };

// At process start, with the crash handlers: the signal's handler.
void install_stacks_handler();

// Threads of this process, by the scheduler's thread in normal context:
// asks each of `tids` for its stack and returns the text, one block per
// thread ("\nthread 'NAME' (TID) when the time limit passed:\n" and the
// backtrace, or "\nthread TID could not be reached\n").
std::string thread_stacks(std::span<const pid_t> tids, StacksMoment moment);

// The raw stacks of a worker's threads, as the worker writes them after its
// outcome record. Every field has a fixed size; `magic` is written last, so
// that a dump whose first eight bytes are zero was never written.
inline constexpr std::size_t DUMP_THREADS = 64;
inline constexpr std::size_t DUMP_FRAMES = 64;
inline constexpr std::size_t DUMP_MODULES = 32;
inline constexpr std::size_t DUMP_NAME = 64;
inline constexpr std::size_t DUMP_PATH = 256;
inline constexpr std::uint8_t NO_MODULE = 0xff;
inline constexpr std::uint64_t DUMP_MAGIC = 0x31'6b'63'61'74'73'6c'74;  // "tlstack1", little-endian
inline constexpr std::uint32_t DUMP_VERSION = 1;

struct DumpedThread {
    std::int32_t tid;
    std::uint8_t answered;  // 1: it answered; 0: it could not be reached
    std::uint8_t exact;     // 1: frame 0 is where it was interrupted
    std::uint16_t name_size;
    std::uint32_t frames;
    char name[DUMP_NAME];               // its name in failure reports
    std::uint64_t pcs[DUMP_FRAMES];     // instruction addresses, innermost first
    std::uint8_t modules[DUMP_FRAMES];  // the module of each, or NO_MODULE
};

struct DumpedModule {
    std::uint64_t base;  // its load address in the worker
    std::uint32_t path_size;
    std::uint32_t reserved;
    char path[DUMP_PATH];  // as the dynamic linker names it; empty: the program
};

struct StackDump {
    std::uint64_t magic;
    std::uint32_t version;
    std::uint8_t moment;  // StacksMoment
    std::uint8_t reserved[3];
    std::uint32_t threads;     // entries of `thread` in use
    std::uint32_t modules;     // entries of `module` in use
    std::uint32_t not_listed;  // threads past DUMP_THREADS
    std::uint32_t reserved2;
    DumpedThread thread[DUMP_THREADS];
    DumpedModule module[DUMP_MODULES];
};

// In a worker, before its check starts: a request queued to the process is
// answered into `dump` (in the outcome region), leaving out `runner_thread`
// (the worker's own waiting thread; 0 when the check runs on it).
void answer_stack_requests(StackDump* dump, pid_t runner_thread);

// The runner's side: queues the request to the worker `pid`, which ends its
// process group by `end_signal` once it has written its stacks. False when
// the request could not be sent.
bool request_worker_stacks(pid_t pid, StacksMoment moment, int end_signal);

// The text of `dump`'s threads, in the form `thread_stacks` gives, as
// `moment` heads it. `from_worker`: its addresses are the worker's, each
// mapped to this process's copy of its module; else they are this process's.
std::string describe_stacks(const StackDump& dump, StacksMoment moment, bool from_worker);

// The text of the dump in `bytes` (sizeof(StackDump) of them, or fewer when
// none could be read), in the form `thread_stacks` gives; when none was
// written, a line that no thread of the worker answered.
std::string worker_stacks(std::string_view bytes, StacksMoment asked);

}  // namespace talvo_runner::process
