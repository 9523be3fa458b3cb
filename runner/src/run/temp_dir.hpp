// A check's private temporary directory: made under the run's root (from
// TEST_TMPDIR, else TMPDIR, else /tmp), removed once the check passed, kept
// when it failed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvo_runner {

// A new directory of its own under `root`: its path, or the errno of the refusal.
std::expected<std::string, int> make_temp_dir(std::string_view root);

// Whether the directory holds anything (false when it cannot be read).
bool holds_anything(const std::string& path);

// Removes `path` and everything under it, as far as it can.
void remove_temp_dir(const std::string& path);

// The line that names a kept directory in the check's report.
std::string kept_temp_dir_note(std::string_view path);

}  // namespace talvo_runner
