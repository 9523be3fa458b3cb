// Choosing the checks of a run or listing from the registry.
#pragma once

#include <vector>

#include "options.hpp"
#include "settings.hpp"
#include "talvo_runner/check.hpp"

namespace talvo_runner {

// The run list: copies of the selected descriptors in registry order, with
// `ignore` adjusted by the ignored mode.
std::vector<CheckDescriptor> select_checks(Registry registry, const RunOptions& options);

// Keeps the checks of `shard`: position i of the name-sorted list belongs to
// shard i mod total. Applied before any shuffle, so that every shard of one
// run agrees on the split whatever the seed.
void keep_shard(std::vector<CheckDescriptor>& list, Shard shard);

}  // namespace talvo_runner
