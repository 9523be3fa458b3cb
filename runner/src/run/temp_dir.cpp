#include "run/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace talvo_runner {

std::expected<std::string, int> make_temp_dir(std::string_view root) {
    std::string path(root.empty() ? std::string_view("/tmp") : root);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path += "/talvo-check-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return std::unexpected(errno);
    return path;
}

namespace {

// Whether the directory holds anything (false when it cannot be read).
bool holds_anything(const std::string& path) {
    std::error_code error;
    const bool empty = std::filesystem::is_empty(path, error);
    return !error && !empty;
}

// Removes `path` and everything under it, as far as it can.
void remove_temp_dir(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

void settle_temp_dir(const std::string& path, CheckOutcome& outcome) {
    if (is_failure(outcome.result) && holds_anything(path)) {
        outcome.output.append("note: its temporary directory is kept: " + path + "\n");
    } else {
        remove_temp_dir(path);
    }
}

}  // namespace talvo_runner
