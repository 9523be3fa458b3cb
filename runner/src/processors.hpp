// How many processors this process may use.
#pragma once

#include <cstddef>

namespace talvo_runner {

// Processors this process may run on: its affinity mask lowered to its
// control group's quota; the online count when that is unknown; at least 1.
std::size_t available_parallelism();

}  // namespace talvo_runner
