// How many CPUs this process may really use: the ones its affinity mask
// allows (taskset, a container's cpuset), capped by its cgroup's CPU quota
// (a container's or a unit's CPU limit).
#pragma once
#include <cstddef>
#include <string>

namespace ostrivo {

// The CPUs of the affinity mask, capped by the quota of the cgroup and each
// of its ancestors; at least 1.
std::size_t usableCpus();

// The CPUs a quota amounts to, rounded up: cgroup v2's cpu.max
// ("150000 100000" is 2, "max 100000" none) or cgroup v1's quota and period
// in microseconds (-1 for none). 0 when there is no quota or the text is
// not one.
std::size_t cpusOfQuota(const std::string& cpuMax);
std::size_t cpusOfQuota(long long quotaMicros, long long periodMicros);

}  // namespace ostrivo
