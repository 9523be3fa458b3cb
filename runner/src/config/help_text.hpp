// The runner's help text.
#pragma once

#include <string>
#include <string_view>

namespace talvo_runner {

// The help text; `program` is the first process argument, or "..." when there is none.
std::string help_text(std::string_view program);

}  // namespace talvo_runner
