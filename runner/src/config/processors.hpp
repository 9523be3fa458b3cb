// How many processors this process may use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvo_runner {

// Processors this process may run on: its affinity mask lowered to its
// control group's quota; the online count when that is unknown; at least 1.
std::size_t available_parallelism();

// Reads a whole file; nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The processor quota of the control group in `cgroup` (the text of
// /proc/self/cgroup) and of each group above it, in whole processors (at
// least 1): the smallest one set. The cpu controller is found through
// `mountinfo` (the text of /proc/self/mountinfo) wherever it is mounted,
// alone or with other controllers (version 1), or in the unified hierarchy
// (version 2).
std::optional<std::size_t> cgroup_quota(std::string_view mountinfo, std::string_view cgroup,
                                        const FileReader& read);

}  // namespace talvo_runner
