// The check runner's entry: parses the command line, then writes the help
// text, lists the checks or runs them, and reports.
#pragma once

#include "talvo_runner/check.hpp"

namespace talvo_runner {

// Runs the registry under the process arguments. Returns 0 after help, a
// listing or a run in which no check failed; in every other case, the
// registered checks in error (registry_error()) among them, it ends the
// process itself, with status 101 or by the signal that stopped the run.
int run(Registry registry, int argc, char** argv);

}  // namespace talvo_runner
