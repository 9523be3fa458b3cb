// A worker: a child process of the runner's own executable that runs one
// check and hands back how it ended on a private channel, so that whatever
// the check does to its process ends only the worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "settings.hpp"
#include "talvo_runner/check.hpp"

namespace talvo_runner {

// How a check ended, as bytes on the channel. The captured output is not
// part of it: it travels on the worker's standard output and error.
std::string encode_outcome(const CheckEnd& end);
// Nothing when `bytes` is not one whole encoded outcome.
std::optional<CheckEnd> decode_outcome(std::string_view bytes);

// Runs the check named `name` of `registry` as the worker `marker` describes
// and returns the status the worker ends with.
int run_worker(Registry registry, const WorkerMarker& marker, const Settings& settings,
               std::string_view name);

}  // namespace talvo_runner
