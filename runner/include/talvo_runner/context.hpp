// What a running check may ask of the run about itself, from its own thread
// or any thread it started.
#pragma once

#include <cstddef>
#include <filesystem>

namespace talvo_runner {

// Which run of the check this is: 1, then 2 for its first retry, and so on
// (TALVO_TEST_RETRIES, or the retries it registered with). 1 outside checks.
std::size_t attempt();

// The calling check's own temporary directory, made on first use under
// TEST_TMPDIR (else TMPDIR, else /tmp): every attempt of every check has its
// own. It is removed once the check passed, and kept, and named in its
// report, when it failed. In a worker process it is made before the check
// starts, and TMPDIR and TEST_TMPDIR name it. Outside a check, a failure.
std::filesystem::path temp_dir();

}  // namespace talvo_runner
