#pragma once

#include <string>

// The CPUs this process may use: its affinity mask (taskset, a batch
// scheduler's binding), capped by a cgroup CPU quota where one is set (a
// container's or an allocation's), rounded up; at least 1. Read from the
// kernel at each call; no environment variable is consulted.
int usableCpus();

// The CPU quota of the cgroup this process is in, and of every cgroup above
// it, as whole CPUs rounded up (at least 1); 0 when none is set or none can
// be read. root prefixes /proc and /sys (empty: the real ones; a test passes
// a folder of fake files). cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us).
int cgroupCpuLimit(const std::string& root);
