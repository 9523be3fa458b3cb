// The child a death statement runs in, shared by every death assertion: they
// differ only in how they judge and word the way it ended.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace talvo_base::detail {

struct ChildEnd {
    enum class How : std::uint8_t {
        Returned,  // the statement came back
        Threw,     // it threw something other than a failure
        Failed,    // a failure, reported already, as any failure is
        Ended,     // the child ended inside it: `status` says how
    };
    How how = How::Ended;
    int status = 0;  // the wait status; 0 once it returned, 101 once it threw or failed
    std::string standard_error;
};

struct ChildNotStarted {
    const char* step;  // "pipe" or "fork"
    int error;         // its errno
};

// Runs `run(context)` in a forked child of the calling thread and waits for
// it. The child's standard error comes back through a pipe, its standard
// output goes to descriptor 1, the stop signals (SIGINT, SIGTERM, SIGHUP)
// have their default action, an exit in the statement ends it at once with
// its status, and it never outlives the calling thread.
std::expected<ChildEnd, ChildNotStarted> run_death_child(void (*run)(void*), void* context);

}  // namespace talvo_base::detail
