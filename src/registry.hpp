// The registry of the library's self-checks, sorted byte-wise by name.
#pragma once

#include "talvo_runner/check.hpp"

namespace talvo_target {
talvo_runner::Registry self_checks();
}
