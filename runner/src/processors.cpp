/*
 * Finds how much CPU this process may use from the scheduler's affinity mask and the quotas of its
 * control groups. available_parallelism starts from the first; cgroup_quota then walks the group's
 * path upwards, asks quota_of about each directory and keeps the lowest answer. The files are read
 * afresh on every call and nothing is kept between calls.
 */
#include "processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace talvo_runner {
namespace {

// The quota of one cgroup directory in whole processors, if it sets one.
std::optional<std::size_t> quota_of(const std::string& v2_dir, const std::string& v1_dir) {
    std::ifstream max_file(v2_dir + "/cpu.max");
    if (max_file) {
        std::string quota;
        unsigned long long period = 0;
        // The file holds a quota and a period: "250000 100000" gives 2, and "50000 100000" gives
        // 0, raised to 1 so that a small quota still leaves one processor. The word "max" sets no
        // limit.
        if (max_file >> quota >> period && quota != "max" && period != 0) {
            unsigned long long limit = 0;
            auto [end, error] = std::from_chars(quota.data(), quota.data() + quota.size(), limit);
            if (error == std::errc{}) return std::max<std::size_t>(limit / period, 1);
        }
        return std::nullopt;
    }
    std::ifstream quota_file(v1_dir + "/cpu.cfs_quota_us");
    std::ifstream period_file(v1_dir + "/cpu.cfs_period_us");
    long long quota = -1;
    long long period = 0;
    // In version 1 a quota of -1 means no limit, so only positive values count.
    if (quota_file >> quota && period_file >> period && quota > 0 && period > 0)
        return std::max<std::size_t>(static_cast<std::size_t>(quota / period), 1);
    return std::nullopt;
}

// The smallest quota on the way from this process's cgroup up to the root.
std::optional<std::size_t> cgroup_quota() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    std::string v2_path;
    std::string v1_path;
    while (std::getline(cgroups, line)) {
        // "ID:CONTROLLERS:PATH"
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string_view controllers(line.data() + first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (controllers.empty()) v2_path = path;
        // "cpuset" contains "cpu" too, so a plain search would also take the path of a cpuset
        // hierarchy.
        if (controllers.find("cpu") != std::string_view::npos &&
            controllers.find("cpuset") == std::string_view::npos)
            v1_path = path;
        if (controllers == "cpu,cpuacct" || controllers == "cpuacct,cpu") v1_path = path;
    }
    std::optional<std::size_t> lowest;
    auto consider = [&](std::optional<std::size_t> quota) {
        if (quota && (!lowest || *quota < *lowest)) lowest = quota;
    };
    // A parent's quota binds its children, so every level counts: "/a/b" is tried, then "/a", then
    // "/". With no path found, the root is tried once.
    for (std::string path = v2_path.empty() ? v1_path : v2_path;;) {
        consider(quota_of("/sys/fs/cgroup" + path, "/sys/fs/cgroup/cpu,cpuacct" + path));
        if (path.empty() || path == "/") break;
        auto slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
        if (slash == std::string::npos) break;
    }
    return lowest;
}

}  // namespace

std::size_t available_parallelism() {
    std::size_t count = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<std::size_t>(CPU_COUNT(&set));
    } else {
        long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<std::size_t>(online) : 0;
    }
    if (count == 0) return 1;
    if (auto quota = cgroup_quota()) count = std::min(count, *quota);
    return std::max<std::size_t>(count, 1);
}

}  // namespace talvo_runner
