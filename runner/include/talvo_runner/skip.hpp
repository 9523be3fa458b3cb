// A skip decided at run time, inside a check or a thread it started:
//
//   if (!std::filesystem::exists("/dev/tile0")) TALVO_SKIP("no tile device");
//
// The check ends there and is reported as ignored, with the reason where the
// report format has room for one. A failure the check raised before, on any
// of its threads, still fails it. On a thread the check started, the skip
// ends that thread, and the check is reported when its own thread is done;
// in an after-result action it ends that action.
#pragma once

#include <string>
#include <string_view>

namespace talvo_runner {

// Thrown by skip(). Not a std::exception, so that a check's own
// `catch (const std::exception&)` does not swallow it.
struct Skipped {
    std::string reason;
};

[[noreturn]] void skip(std::string_view reason);

}  // namespace talvo_runner

#define TALVO_SKIP(reason) ::talvo_runner::skip(reason)
