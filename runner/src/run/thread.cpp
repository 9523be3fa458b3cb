#include "talvo_runner/thread.hpp"

#include <memory>
#include <utility>

#include "process/stack_guard.hpp"
#include "run/check_scope.hpp"
#include "talvo_base/failure.hpp"

namespace talvo_runner {

Thread::Thread(std::function<void()> body) {
    // Inside a check, the new thread enters the check's scope as every
    // thread a check starts does; outside one, it is guarded here.
    thread_ = std::thread([body = std::move(body)] {
        process::ThreadGuard guard;
        try {
            body();
        } catch (const talvo_base::Failure& failure) {
            // Already reported, unless it was raised on a thread of no
            // running check; the thread just ends.
            check_scope::receive(failure);
        }
    });
}

Thread::~Thread() {
    if (thread_.joinable()) thread_.join();
}

void Thread::join() {
    thread_.join();
}

void after_result(std::function<void()> action) {
    ScopeEntry* entry = check_scope::current();
    if (entry != nullptr && entry->role() == ScopeEntry::Role::Own)
        entry->scope().add_after_result(std::move(action));
}

}  // namespace talvo_runner
