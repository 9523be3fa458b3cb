// talvo_info's command line: parse with CLI11, check every value, then run
// one command. Nothing reaches the output before the whole line is checked.
#pragma once

#include <iosfwd>

#include "output.hpp"

namespace talvo_info {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_WRITE_FAILED = 1;
inline constexpr int EXIT_BAD_INPUT = 2;

// Runs the command line `argv`, writing results to `out` and messages to
// `errors`; returns the exit status.
int run(int argc, const char* const* argv, Output& out, std::ostream& errors);

}  // namespace talvo_info
