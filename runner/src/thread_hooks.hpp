// Actions a check leaves to run on its thread after its result was sent.
#pragma once

namespace talvo_runner::hooks {

// Marks the calling thread as running a check (or no longer).
void set_in_check(bool in_check);

// Runs and forgets the calling thread's after-result actions. False when one
// of them raised a failure.
bool call_after_result_actions();

}  // namespace talvo_runner::hooks
