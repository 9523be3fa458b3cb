// Choosing the checks of a run or listing from the registry.
#pragma once

#include <vector>

#include "options.hpp"
#include "talvo_runner/check.hpp"

namespace talvo_runner {

// The run list: copies of the selected descriptors in registry order, with
// `ignore` adjusted by the ignored mode.
std::vector<CheckDescriptor> select_checks(Registry registry, const RunOptions& options);

}  // namespace talvo_runner
