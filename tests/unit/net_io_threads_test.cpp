// How many I/O threads the server runs: the cgroup v2 cpu.max text, the cgroup path in
// /proc/self/cgroup, the quota along a real tree of cgroup files, and the affinity count capped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "net/server_runtime.h"
#include "support/temp_dir.h"

namespace {

using net::detail::CgroupCpuQuota;
using net::detail::CgroupV2Path;
using net::detail::CombineCpuLimits;
using net::detail::ParseCpuMax;

TEST(IoThreads, CpuMaxText) {
  const struct {
    const char* text;
    std::optional<size_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"max 100000", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // 1.5 CPUs: rounded up
      {"100001 100000\n", 2},
      {"50000 100000\n", 1},  // half a CPU still needs a thread
      {"1000 100000\n", 1},
      {"400000 50000\n", 8},
      {"", std::nullopt},
      {"100000", std::nullopt},  // no period
      {"abc 100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"-5 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000 100000 7", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(tc.text)));
    EXPECT_EQ(ParseCpuMax(tc.text), tc.cpus);
  }
}

TEST(IoThreads, CgroupPathFromProcSelfCgroup) {
  const struct {
    const char* text;
    std::optional<std::string> path;
  } cases[] = {
      {"0::/system.slice/quillet.service\n", "/system.slice/quillet.service"},
      {"0::/\n", "/"},
      // A hybrid host lists the version 1 hierarchies first.
      {"12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n0::/user.slice/session-2.scope\n",
       "/user.slice/session-2.scope"},
      {"4:memory:/docker/abc\n1:cpu:/docker/abc\n", std::nullopt},  // version 1 only
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(tc.text)));
    EXPECT_EQ(CgroupV2Path(tc.text), tc.path);
  }
}

// A cgroup tree in a temp dir, as /sys/fs/cgroup shows it: a quota may sit on the service's own
// cgroup or on any cgroup above it, and the smallest one binds.
TEST(IoThreads, QuotaAlongTheCgroupTree) {
  testsupport::TempDir dir;
  auto put = [&](const std::string& cgroup, const std::string& cpuMax) {
    std::filesystem::create_directories(dir.path() + cgroup);
    std::ofstream(dir.path() + cgroup + "/cpu.max") << cpuMax;
  };
  std::filesystem::create_directories(dir.path() + "/plain.slice/free.service");
  put("/plain.slice", "max 100000\n");
  put("/plain.slice/free.service", "max 100000\n");
  put("/tight.slice", "300000 100000\n");
  put("/tight.slice/quillet.service", "max 100000\n");
  put("/tight.slice/capped.service", "100000 100000\n");
  put("/wide.slice", "800000 100000\n");
  put("/wide.slice/quillet.service", "250000 100000\n");

  const struct {
    const char* path;
    std::optional<size_t> cpus;
  } cases[] = {
      {"/plain.slice/free.service", std::nullopt}, {"/", std::nullopt},  // the root has no cpu.max
      {"/tight.slice/quillet.service", 3},                               // the slice's quota
      {"/tight.slice/capped.service", 1},                                // its own, smaller than the slice's
      {"/wide.slice/quillet.service", 3},                                // its own, smaller than the slice's
      {"/wide.slice/quillet.service/", 3},         {"/gone.slice/x.service", std::nullopt},  // no such cgroup
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(CgroupCpuQuota(dir.path(), tc.path), tc.cpus);
  }
}

TEST(IoThreads, AffinityCappedByQuota) {
  const struct {
    size_t affinity;
    std::optional<size_t> quota;
    size_t threads;
  } cases[] = {
      {15, std::nullopt, 15}, {2, std::nullopt, 2}, {15, 4, 4}, {2, 4, 2}, {4, 4, 4}, {0, std::nullopt, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.affinity << " CPUs, quota " << tc.quota.value_or(0));
    EXPECT_EQ(CombineCpuLimits(tc.affinity, tc.quota), tc.threads);
  }
}

}  // namespace
