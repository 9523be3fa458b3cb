// The control-group quota, over the layouts machines and containers mount.
#include "config/processors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace talvo_runner {
namespace {

using Files = std::map<std::string, std::string>;

// The returned callable keeps a reference to the map, so the map must outlive it; a temporary
// bound here would dangle. A path missing from the map reads as nullopt, which is how the rows
// stand for a file that is not there.
FileReader reader(const Files& files) {
    return [&files](const std::string& path) -> std::optional<std::string> {
        auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
    };
}

// The name cpu is also the start of cpuacct and cpuset, so only a match on the whole controller
// name finds the right mount. The cgroup2 line carries no cpu controller here.
constexpr const char* V1_CPU_ALONE =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The comma belongs to the directory name, while in the last field it separates two controllers.
// The shared:9 tag shifts the fields after it, so the file system type must be found from the lone
// dash.
constexpr const char* V1_CPU_CPUACCT =
    "25 24 0:22 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "26 24 0:23 / /sys/fs/cgroup/cpuset rw shared:10 - cgroup cgroup rw,cpuset\n";
constexpr const char* V2 = "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The fourth field is the part of the hierarchy that is mounted. A group path of /docker/abc is
// therefore the mount point itself, not a directory beneath it.
constexpr const char* V2_CONTAINER =
    "29 23 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n";

TEST(CgroupQuota, FindsTheCpuControllerWhereverItIsMounted) {
    struct Row {
        const char* what;
        const char* mountinfo;
        const char* cgroup;
        Files files;
        std::optional<std::size_t> quota;
    };
    // Each result is quota over period, rounded down: 150000 / 100000 gives 1. Ancestors count
    // too: 800000 at /a/b allows 8, but 200000 at /a allows 2, so 2 wins. A limit of "max" or -1
    // sets no bound, which leaves the parent's 400000 / 100000 = 4 in the version 2 row.
    const std::vector<Row> rows = {
        {"version 1, cpu alone",
         V1_CPU_ALONE,
         "3:cpuset:/\n2:cpuacct:/\n1:cpu:/a/b\n0::/\n",
         {{"/sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"}},
         3},
        {"version 1, cpu with cpuacct",
         V1_CPU_CPUACCT,
         "4:cpu,cpuacct:/job\n3:cpuset:/\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         1},
        {"version 1, no quota (-1)",
         V1_CPU_ALONE,
         "1:cpu:/\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"version 1, the smallest on the way up",
         V1_CPU_ALONE,
         "1:cpu:/a/b\n",
         {{"/sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "800000"},
          {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000"},
          {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "200000"},
          {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000"}},
         2},
        {"version 2",
         V2,
         "0::/user.slice/job\n",
         {{"/sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/user.slice/cpu.max", "400000 100000\n"}},
         4},
        {"version 2 at the root", V2, "0::/\n", {{"/sys/fs/cgroup/cpu.max", "250000 100000\n"}}, 2},
        {"version 2 in a container, its root mounted",
         V2_CONTAINER,
         "0::/docker/abc\n",
         {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         1},
        {"nothing mounted", "", "0::/\n", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(cgroup_quota(row.mountinfo, row.cgroup, reader(row.files)), row.quota);
    }
}

TEST(AvailableParallelism, IsAtLeastOne) {
    // The real count depends on the machine running the test, so only the lower bound can be
    // checked.
    EXPECT_GE(available_parallelism(), 1u);
}

}  // namespace
}  // namespace talvo_runner
