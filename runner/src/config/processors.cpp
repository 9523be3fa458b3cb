#include "config/processors.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "support/decimal.hpp"
#include "support/retry.hpp"

namespace talvo_runner {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t cut = text.find(separator);
        parts.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return parts;
        text.remove_prefix(cut + 1);
    }
}

bool has_token(std::string_view list, std::string_view token) {
    const std::vector<std::string_view> tokens = split(list, ',');
    return std::ranges::find(tokens, token) != tokens.end();
}

// Where a hierarchy is mounted: the mount point, and the hierarchy's
// directory that appears there (not "/" inside some containers).
struct Mount {
    std::string point;
    std::string root;
};

// The cpu controller's mount: version 1 (a "cgroup" mount whose options name
// "cpu") wins over the unified hierarchy, which only has it when version 1
// does not.
std::optional<std::pair<Mount, bool>> cpu_mount(std::string_view mountinfo) {
    std::optional<Mount> unified;
    for (std::string_view line : split(mountinfo, '\n')) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::ranges::find(fields, std::string_view("-"));
        if (fields.size() < 5 || fields.end() - dash < 4) continue;
        const std::string_view type = *(dash + 1);
        const Mount mount{std::string(fields[4]), std::string(fields[3])};
        if (type == "cgroup" && has_token(*(dash + 3), "cpu")) return std::pair{mount, true};
        if (type == "cgroup2" && !unified) unified = mount;
    }
    if (unified) return std::pair{*unified, false};
    return std::nullopt;
}

// The process's group in the cpu hierarchy: "ID:CONTROLLERS:PATH" lines.
std::optional<std::string> group_path(std::string_view cgroup, bool version1) {
    for (std::string_view line : split(cgroup, '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const bool wanted = version1 ? has_token(controllers, "cpu") : controllers.empty();
        if (wanted) return std::string(line.substr(second + 1));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> number_in(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    auto value = parse_unsigned<std::uint64_t>(text);
    if (!value) return std::nullopt;
    return *value;
}

std::size_t whole_processors(std::uint64_t quota, std::uint64_t period) {
    return std::max<std::size_t>(static_cast<std::size_t>(quota / period), 1);
}

// The quota one group directory sets, if any.
std::optional<std::size_t> quota_in(const std::string& directory, bool version1,
                                    const FileReader& read) {
    if (version1) {
        // cpu.cfs_quota_us is -1 without a quota: not a number here.
        const auto quota = read(directory + "/cpu.cfs_quota_us").and_then(number_in);
        const auto period = read(directory + "/cpu.cfs_period_us").and_then(number_in);
        if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
        return whole_processors(*quota, *period);
    }
    // "QUOTA PERIOD", QUOTA "max" without a quota.
    const std::optional<std::string> max = read(directory + "/cpu.max");
    if (!max) return std::nullopt;
    const std::vector<std::string_view> parts = split(*max, ' ');
    if (parts.size() != 2) return std::nullopt;
    const auto quota = number_in(parts[0]);
    const auto period = number_in(parts[1]);
    if (!quota || !period || *period == 0) return std::nullopt;
    return whole_processors(*quota, *period);
}

// Plain reads: the files are small, and streams cost more to set up than the reading.
std::optional<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = retry_interrupted("read", [&] {
                              return ::read(fd, buffer, sizeof buffer);
                          }).value_or(-1);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<std::size_t> cgroup_quota(std::string_view mountinfo, std::string_view cgroup,
                                        const FileReader& read) {
    const auto mount = cpu_mount(mountinfo);
    if (!mount) return std::nullopt;
    const auto& [where, version1] = *mount;
    std::optional<std::string> path = group_path(cgroup, version1);
    if (!path) return std::nullopt;
    // The path is relative to the hierarchy's root; the mount shows `where.root`.
    if (where.root != "/") {
        if (!path->starts_with(where.root)) return std::nullopt;
        path->erase(0, where.root.size());
    }
    std::optional<std::size_t> lowest;
    while (true) {
        const auto quota = quota_in(where.point + (*path == "/" ? "" : *path), version1, read);
        if (quota && (!lowest || *quota < *lowest)) lowest = quota;
        const std::size_t slash = path->rfind('/');
        if (path->empty() || *path == "/" || slash == std::string::npos) break;
        path->resize(slash == 0 ? 1 : slash);
    }
    return lowest;
}

std::size_t available_parallelism() {
    std::size_t count = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<std::size_t>(CPU_COUNT(&set));
    } else {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<std::size_t>(online) : 0;
    }
    if (count == 0) return 1;
    const auto mountinfo = read_file("/proc/self/mountinfo");
    const auto cgroup = read_file("/proc/self/cgroup");
    if (mountinfo && cgroup) {
        if (auto quota = cgroup_quota(*mountinfo, *cgroup, read_file))
            count = std::min(count, *quota);
    }
    return std::max<std::size_t>(count, 1);
}

}  // namespace talvo_runner
