// What the runner says of an exception that escaped the code that threw it.
#pragma once

#include <string>

namespace talvo_runner {

// The type of the exception being handled, as the source names it. Called
// in a handler.
std::string current_exception_type();

}  // namespace talvo_runner
