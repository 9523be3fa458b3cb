/*
 * Runs a body on a new thread that shares its creator's output capture, and keeps a per-thread
 * list of actions to run later. A thread accepts actions while it is marked as in a check;
 * call_after_result_actions ends that state and runs them in the order they were added.
 */
#include "talvo_runner/thread.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "process.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"
#include "thread_hooks.hpp"

namespace talvo_runner {
namespace {
thread_local bool thread_in_check = false;
thread_local std::vector<std::function<void()>> after_result_actions;
}  // namespace

Thread::Thread(std::function<void()> body) {
    // The capture is read here, on the creating thread, because the new thread must be given it
    // explicitly.
    thread_ = std::thread([capture = talvo_base::thread_capture(), body = std::move(body)] {
        process::ThreadGuard guard;
        talvo_base::set_thread_capture(capture);
        try {
            body();
        } catch (const talvo_base::Failure&) {
            // Already reported; the thread just ends.
        }
        talvo_base::set_thread_capture(nullptr);
    });
}

Thread::~Thread() {
    if (thread_.joinable()) thread_.join();
}

void Thread::join() {
    thread_.join();
}

void after_result(std::function<void()> action) {
    if (thread_in_check) after_result_actions.push_back(std::move(action));
}

namespace hooks {

void set_in_check(bool in_check) {
    thread_in_check = in_check;
}

bool call_after_result_actions() {
    // Cleared first, so an action that itself calls after_result adds nothing.
    thread_in_check = false;
    auto actions = std::exchange(after_result_actions, {});
    bool all_passed = true;
    for (auto& action : actions) {
        try {
            action();
        } catch (const talvo_base::Failure&) {
            all_passed = false;
        }
    }
    return all_passed;
}

}  // namespace hooks
}  // namespace talvo_runner
