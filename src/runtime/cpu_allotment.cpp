#include "runtime/cpu_allotment.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> fields(const std::string& line, char separator) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, separator);) out.push_back(field);
    return out;
}

bool listed(const std::string& commaList, const std::string& name) {
    const std::vector<std::string> names = fields(commaList, ',');
    return std::find(names.begin(), names.end(), name) != names.end();
}

// quota / period rounded up, at least 1; 0 for no quota (negative or unread).
int wholeCpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return int(std::max(1LL, (quota + period - 1) / period));
}

// The limit set on one cgroup folder itself; 0 for none.
int folderLimit(const std::string& folder, bool v2) {
    if (v2) {
        const std::vector<std::string> max = lines(folder + "/cpu.max");  // "max 100000" or "150000 100000"
        if (max.empty()) return 0;
        std::istringstream in(max[0]);
        std::string quota;
        long long period = 0;
        if (!(in >> quota >> period) || quota == "max") return 0;
        try {
            return wholeCpus(std::stoll(quota), period);
        } catch (...) {
            return 0;
        }
    }
    const std::vector<std::string> quota = lines(folder + "/cpu.cfs_quota_us");  // -1: none
    const std::vector<std::string> period = lines(folder + "/cpu.cfs_period_us");
    if (quota.empty() || period.empty()) return 0;
    try {
        return wholeCpus(std::stoll(quota[0]), std::stoll(period[0]));
    } catch (...) {
        return 0;
    }
}

}  // namespace

int cgroupCpuLimit(const std::string& root) {
    // The cpu controller's mount: its root within the hierarchy and its place
    // (/proc/self/mountinfo: "id parent dev root mountpoint options ... - type source superoptions").
    for (const bool v2 : {true, false}) {
        std::string mountRoot, mountPoint;
        for (const std::string& line : lines(root + "/proc/self/mountinfo")) {
            const std::size_t dash = line.find(" - ");
            if (dash == std::string::npos) continue;
            const std::vector<std::string> before = fields(line.substr(0, dash), ' ');
            const std::vector<std::string> after = fields(line.substr(dash + 3), ' ');
            if (before.size() < 5 || after.size() < 3) continue;
            if (v2 ? after[0] == "cgroup2" : after[0] == "cgroup" && listed(after[2], "cpu")) {
                mountRoot = before[3];
                mountPoint = before[4];
                break;
            }
        }
        if (mountPoint.empty()) continue;
        // This process's cgroup in that hierarchy (/proc/self/cgroup: "id:controllers:path";
        // v2 is the line "0::path").
        std::string path;
        bool found = false;
        for (const std::string& line : lines(root + "/proc/self/cgroup")) {
            const std::size_t first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            if (v2 ? line.compare(0, first, "0") == 0 && controllers.empty() : listed(controllers, "cpu")) {
                path = line.substr(second + 1);
                found = true;
                break;
            }
        }
        if (!found) continue;
        // A mount of a sub-tree (a container's) shows the path from the
        // hierarchy's root; outside the mounted sub-tree only the mount
        // point itself can be read.
        if (mountRoot != "/") {
            if (path.compare(0, mountRoot.size(), mountRoot) == 0 &&
                (path.size() == mountRoot.size() || path[mountRoot.size()] == '/'))
                path = path.substr(mountRoot.size());
            else
                path.clear();
        }
        while (!path.empty() && path.back() == '/') path.pop_back();
        // The tightest quota on the way up to the mount point.
        int limit = 0;
        for (;;) {
            const int here = folderLimit(root + mountPoint + path, v2);
            if (here > 0) limit = limit == 0 ? here : std::min(limit, here);
            if (path.empty()) break;
            const std::size_t slash = path.rfind('/');
            path.erase(slash == std::string::npos ? 0 : slash);
        }
        if (limit > 0) return limit;
    }
    return 0;
}

int usableCpus() {
    int cpus = 0;
#if defined(__linux__)
    // A set big enough for the machine: grown until the kernel takes it.
    for (int size = 1024; size <= (1 << 20) && cpus == 0; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set) == 0) cpus = CPU_COUNT_S(bytes, set);
        CPU_FREE(set);
    }
    const int quota = cgroupCpuLimit("");
    if (quota > 0 && (cpus == 0 || quota < cpus)) cpus = quota;
#endif
    if (cpus <= 0) cpus = int(std::thread::hardware_concurrency());
    return cpus < 1 ? 1 : cpus;
}
