// What a running check may ask of the run about itself, from its own thread
// or any thread it started.
#pragma once

#include <cstddef>

namespace talvo_runner {

// Which run of the check this is: 1, then 2 for its first retry, and so on
// (TALVO_TEST_RETRIES, or the retries it registered with). 1 outside checks.
std::size_t attempt();

}  // namespace talvo_runner
