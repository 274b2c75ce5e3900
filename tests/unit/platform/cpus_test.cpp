// The CPUs a cgroup's quota amounts to, and the CPUs this process may use.
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/cpus.hpp"

using namespace ostrivo;

TEST(Cpus, AQuotaAmountsToItsCpusRoundedUp) {
  struct Case {
    const char* cpuMax;
    std::size_t cpus;
  } cases[] = {
      {"max 100000", 0}, {"100000 100000", 1}, {"150000 100000", 2}, {"50000 100000", 1}, {"800000 100000", 8},
      {"", 0},           {"max", 0},           {"x 100000", 0},      {"-1 100000", 0},    {"100000 0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cpusOfQuota(c.cpuMax), c.cpus) << c.cpuMax;
  EXPECT_EQ(cpusOfQuota(-1, 100000), 0u);  // cgroup v1: no quota
  EXPECT_EQ(cpusOfQuota(250000, 100000), 3u);
}

TEST(Cpus, TheAffinityMaskBoundsTheCount) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::size_t before = usableCpus();
  EXPECT_GE(before, 1u);
  EXPECT_LE(before, static_cast<std::size_t>(CPU_COUNT(&saved)));
  // One CPU of the mask alone.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCpus(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usableCpus(), before);
}
