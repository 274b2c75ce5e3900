/*
 * Counts the CPUs of the affinity mask and lowers that count to the CPU quota of the process's
 * cgroup when the quota is smaller. The cgroup paths come from /proc/self/cgroup, and each is
 * walked up to its mount root, keeping the tightest limit on the way. Throughout, 0 means "no
 * quota", so files that cannot be read or parsed leave the count uncapped.
 */
#include "platform/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrivo {

namespace {

// A file that cannot be opened gives an empty string, which the callers take as no quota.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The smallest quota from the cgroup at `dir` up to `root`; 0 for none.
template <class QuotaAt>
std::size_t smallestQuota(std::string root, std::string path, QuotaAt quotaAt) {
  std::size_t smallest = 0;
  while (true) {
    std::size_t cpus = quotaAt(root + path);
    if (cpus && (!smallest || cpus < smallest)) smallest = cpus;
    if (path.empty() || path == "/") break;
    std::size_t slash = path.find_last_of('/');
    // "/a/b" becomes "/a", then empty, so the last round reads the root itself and the loop ends.
    path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
  }
  return smallest;
}

// The quota of this process's cgroup (v2, else v1's cpu controller); 0 for none.
std::size_t cgroupQuota() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::size_t v2 = 0, v1 = 0;
  while (std::getline(in, line)) {
    // "hierarchy:controllers:path"
    std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
    if (path == "/") path.clear();
    // The v2 entry has hierarchy 0 and an empty controller list.
    if (line.starts_with("0::")) {
      v2 = smallestQuota("/sys/fs/cgroup", path,
                         [](const std::string& dir) { return cpusOfQuota(firstLine(dir + "/cpu.max")); });
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        v1 = smallestQuota(mount, path, [](const std::string& dir) {
          std::string quota = firstLine(dir + "/cpu.cfs_quota_us"), period = firstLine(dir + "/cpu.cfs_period_us");
          if (quota.empty() || period.empty()) return std::size_t{0};
          return cpusOfQuota(std::atoll(quota.c_str()), std::atoll(period.c_str()));
        });
        if (v1) break;
      }
    }
  }
  // A v2 quota wins even when v1 has a smaller one.
  return v2 ? v2 : v1;
}

}  // namespace

std::size_t cpusOfQuota(long long quotaMicros, long long periodMicros) {
  if (quotaMicros <= 0 || periodMicros <= 0) return 0;
  // Rounding up keeps a fraction of a CPU from becoming 0, which would read as no quota: 50000 of
  // 100000 gives 149999 / 100000 = 1.
  return static_cast<std::size_t>((quotaMicros + periodMicros - 1) / periodMicros);
}

std::size_t cpusOfQuota(const std::string& cpuMax) {
  std::istringstream in(cpuMax);
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return 0;
  char* end = nullptr;
  long long q = std::strtoll(quota.c_str(), &end, 10);
  // Characters left after the number make the whole text count as no quota.
  if (*end) return 0;
  long long p = std::strtoll(period.c_str(), &end, 10);
  if (*end) return 0;
  return cpusOfQuota(q, p);
}

std::size_t usableCpus() {
  std::size_t cpus = 0;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&mask));
  // Reached when the affinity call fails; hardware_concurrency may return 0 too, hence the floor
  // of 1 below.
  if (!cpus) cpus = std::thread::hardware_concurrency();
  if (std::size_t quota = cgroupQuota(); quota && quota < cpus) cpus = quota;
  return std::max<std::size_t>(cpus, 1);
}

}  // namespace ostrivo
