// The real binary's I/O threads follow the CPUs it may run on: started as taskset starts it (an
// affinity mask set before exec), it runs one I/O thread per CPU of the mask, not per CPU of
// the machine.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "harness.h"
#include "net/server_runtime.h"
#include "support/temp_dir.h"

namespace {

size_t ioThreads(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == "quillet-io") ++n;
  }
  return n;
}

// The quota of this process's cgroup, which the relay started from here shares.
std::optional<size_t> cgroupQuota() {
  std::ifstream in("/proc/self/cgroup");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto path = net::detail::CgroupV2Path(text);
  return path ? net::detail::CgroupCpuQuota("/sys/fs/cgroup", *path) : std::nullopt;
}

TEST(IoThreads, OnePerCpuOfTheAffinityMask) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &own)) cpus.push_back(i);
  ASSERT_GE(cpus.size(), 2u) << "the test needs a machine with two CPUs or more, to tell a mask from all";
  // Masks smaller than the machine's: two CPUs where there are more, and one.
  std::vector<size_t> wants;
  if (cpus.size() > 2) wants.push_back(2);
  wants.push_back(1);

  for (size_t want : wants) {
    SCOPED_TRACE(testing::Message() << want << " CPUs in the mask");
    testsupport::TempDir dir;
    e2e::RelayEnv env(dir.file("queue.db"));
    env.vars["DRAIN_INTERVAL"] = "1h";
    // As `taskset -c <first CPUs>`: the child inherits the forking thread's mask through exec.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &mask);
    ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    e2e::Relay relay(env.vars);
    ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);

    // Once a listener answers, the pool has started all its threads.
    std::string health = "http://127.0.0.1:" + std::to_string(env.adminPort) + "/health";
    ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(health).status == 200; })) << relay.Stderr();
    size_t expected = net::detail::CombineCpuLimits(want, cgroupQuota());
    ASSERT_TRUE(e2e::Eventually([&] { return ioThreads(relay.Pid()) >= expected; }));
    EXPECT_EQ(ioThreads(relay.Pid()), expected);

    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0) << relay.Stderr();
  }
}

}  // namespace
