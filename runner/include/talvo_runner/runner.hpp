// The check runner's entry: parses the command line, then writes the help
// text, lists the checks or runs them, and reports.
#pragma once

#include "talvo_runner/check.hpp"

namespace talvo_runner {

// Runs the registry under the process arguments. Returns 0 after help, a
// listing or a run in which no check failed, and 101 when the registered
// checks are in error (registry_error()); in every other case it ends the
// process itself with status 101.
int run(Registry registry, int argc, char** argv);

}  // namespace talvo_runner
