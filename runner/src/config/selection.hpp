// Choosing the checks of a run or listing from the registry.
#pragma once

#include <functional>
#include <vector>

#include "config/options.hpp"
#include "config/settings.hpp"
#include "talvo_runner/check.hpp"

namespace talvo_runner {

// Hands each selected check of the registry to `visit`, in registry order,
// until `visit` returns other than 0; returns that, or 0.
int for_each_selected(Registry registry, const RunOptions& options,
                      const std::function<int(const CheckDescriptor&)>& visit);

// A selected check as the run sees it: `ignore` adjusted by the ignored mode.
CheckDescriptor as_selected(const CheckDescriptor& check, IgnoredMode mode);

// The run list: copies of the selected descriptors in registry order, as_selected.
std::vector<CheckDescriptor> select_checks(Registry registry, const RunOptions& options);

// Keeps the checks of `shard`: position i of the name-sorted list belongs to
// shard i mod total. Applied before any shuffle, so that every shard of one
// run agrees on the split whatever the seed.
void keep_shard(std::vector<CheckDescriptor>& list, Shard shard);

}  // namespace talvo_runner
