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

bool holds_anything(const std::string& path) {
    std::error_code error;
    const bool empty = std::filesystem::is_empty(path, error);
    return !error && !empty;
}

void remove_temp_dir(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string kept_temp_dir_note(std::string_view path) {
    return "note: its temporary directory is kept: " + std::string(path) + "\n";
}

}  // namespace talvo_runner
