// A check's private temporary directory: made under the run's root (from
// TEST_TMPDIR, else TMPDIR, else /tmp), removed once the check passed, kept
// when it failed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace talvo_runner {

// A new directory of its own under `root`: its path, or the errno of the refusal.
std::expected<std::string, int> make_temp_dir(std::string_view root);

// After an attempt: the directory goes, unless the attempt failed and left
// something in it (a worker's is made whether its check uses it or not);
// then it is kept, and named in the attempt's output.
void settle_temp_dir(const std::string& path, CheckOutcome& outcome);

}  // namespace talvo_runner
