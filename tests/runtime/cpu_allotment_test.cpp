// The CPU allotment read from fake /proc and /sys trees: the cgroup layouts
// of a plain machine, a container and a batch job.
#include "runtime/cpu_allotment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Writes a map of absolute paths to file contents as a real tree under a temporary root. The
// root's name contains the running test's name, so an object can be made only inside a test, and
// two in the same test would share one tree.
struct FakeRoot {
    fs::path root;
    explicit FakeRoot(const std::map<std::string, std::string>& files) {
        root = fs::temp_directory_path() / ("durables-cpus-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run may have left if it ended before the destructor.
        fs::remove_all(root);
        for (const auto& [name, text] : files) {
            // The leading slash has to go: joining a path with an absolute one discards the left
            // side, so the file would land in the real /proc or /sys.
            const fs::path file = root / name.substr(1);
            fs::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
    }
    ~FakeRoot() { fs::remove_all(root); }
};

// In a mountinfo line the fourth field is the directory of the file system that is mounted and the
// fifth is where it is mounted; the type follows the dash.
const std::string v2Mount = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
// A mixed layout: the cpu controller sits in a v1 hierarchy while a v2 mount exists beside it, so
// finding cgroup2 alone does not settle where the quota is.
const std::string v1Mount =
    "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";

}  // namespace

// The expected number is quota divided by period, rounded up, and 0 stands for no limit. 125000 /
// 50000 is 2.5 and gives 3; 20000 / 100000 is 0.2 and gives 1. With nested groups the smallest
// counts: 8 and 3 give 3.
TEST(CpuAllotment, CgroupQuotas) {
    const struct {
        const char* what;
        std::map<std::string, std::string> files;
        int expected;
    } cases[] = {
        {"no cgroup files at all", {}, 0},
        {"v2 without a quota",
         {{"/proc/self/mountinfo", v2Mount}, {"/proc/self/cgroup", "0::/user.slice\n"},
          {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         0},
        {"v2 quota of 1.5 CPUs rounds up",
         {{"/proc/self/mountinfo", v2Mount}, {"/proc/self/cgroup", "0::/job\n"},
          {"/sys/fs/cgroup/job/cpu.max", "150000 100000\n"}},
         2},
        {"v2 quota below one CPU is one",
         {{"/proc/self/mountinfo", v2Mount}, {"/proc/self/cgroup", "0::/job\n"},
          {"/sys/fs/cgroup/job/cpu.max", "20000 100000\n"}},
         1},
        {"v2 the tightest quota above the process",
         {{"/proc/self/mountinfo", v2Mount}, {"/proc/self/cgroup", "0::/slurm/job7/step0\n"},
          {"/sys/fs/cgroup/slurm/cpu.max", "800000 100000\n"},
          {"/sys/fs/cgroup/slurm/job7/cpu.max", "300000 100000\n"},
          {"/sys/fs/cgroup/slurm/job7/step0/cpu.max", "max 100000\n"}},
         3},
        {"v2 container: the mount's root is the process's cgroup",
         {{"/proc/self/mountinfo", "30 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"/proc/self/cgroup", "0::/docker/abc\n"}, {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
         4},
        {"v2 container with a cgroup namespace",
         {{"/proc/self/mountinfo", v2Mount}, {"/proc/self/cgroup", "0::/\n"},
          {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"v1 without a quota",
         {{"/proc/self/mountinfo", v1Mount}, {"/proc/self/cgroup", "4:cpu,cpuacct:/\n0::/\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 quota of 2.5 CPUs",
         {{"/proc/self/mountinfo", v1Mount}, {"/proc/self/cgroup", "5:memory:/m\n4:cpu,cpuacct:/job\n0::/\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "125000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "50000\n"}},
         3},
        {"garbage in the files",
         {{"/proc/self/mountinfo", v2Mount + "nonsense\n"}, {"/proc/self/cgroup", "0::/job\n::\n"},
          {"/sys/fs/cgroup/job/cpu.max", "lots 100000\n"}},
         0},
    };
    for (const auto& c : cases) {
        // Lives for one case, so its files are gone before the next case writes to the same root.
        const FakeRoot fake(c.files);
        EXPECT_EQ(cgroupCpuLimit(fake.root.string()), c.expected) << c.what;
    }
}

// This asks the real machine, so only bounds can be checked.
TEST(CpuAllotment, AtLeastOneAndNoMoreThanTheMachine) {
    const int cpus = usableCpus();
    EXPECT_GE(cpus, 1);
    const unsigned machine = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown, and then there is no upper
    // bound to test.
    if (machine > 0) {
        EXPECT_LE(cpus, int(machine));
    }
}
