// Runs code that should raise a talvo_base failure, with the calling thread's
// output captured, and hands back the failure's message and its report.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"

namespace talvo_test {

struct CapturedFailure {
    std::string message;  // as carried by talvo_base::Failure
    std::string report;   // everything the thread wrote while `action` ran
};

// The failure that `action` raised, or none when it returned normally.
template <class Action>
std::optional<CapturedFailure> capture_failure(Action&& action) {
    struct Restore {
        ~Restore() { talvo_base::set_thread_capture(nullptr); }
    } restore;
    auto buffer = std::make_shared<talvo_base::CaptureBuffer>();
    talvo_base::set_thread_capture(buffer.get());
    try {
        std::forward<Action>(action)();
    } catch (const talvo_base::Failure& failure) {
        return CapturedFailure{failure.message, buffer->take().to_string()};
    }
    return std::nullopt;
}

}  // namespace talvo_test
