// The process collector against what the kernel reports through other means: descriptor counts,
// resource limits, CPU time, memory and loopback traffic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "prom/metrics.h"
#include "prom/process_collector.h"

namespace {

// One family flattened to a single sample, which fits because collect() expects one metric without
// labels per family.
struct Series {
  std::string help;
  prom::MetricType type;
  double value;
};

// Every call builds a new collector and reads it once, so two calls give two separate readings
// that a test can subtract. The map is keyed by family name, so a name reported twice would keep
// only its last entry.
std::map<std::string, Series> collect() {
  std::vector<prom::MetricFamily> fams;
  prom::NewProcessCollector()->Collect(fams);
  std::map<std::string, Series> out;
  for (const auto& f : fams) {
    EXPECT_EQ(f.metrics.size(), 1u) << f.name;
    EXPECT_TRUE(f.metrics[0].labels.empty()) << f.name;
    out[f.name] = {f.help, f.type, f.metrics[0].value};
  }
  return out;
}

// Reads the CPU time of the whole process, all threads included, from a clock rather than from the
// collector, so it can serve as an independent reference. Seconds and nanoseconds are joined into
// one number: 1 s and 250000000 ns give 1.25.
double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TEST(PromProcess, NineSeriesWithTheirNamesHelpAndTypes) {
  struct Want {
    const char* name;
    const char* help;
    prom::MetricType type;
  } want[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
       prom::MetricType::Counter},
      {"process_open_fds", "Number of open file descriptors.", prom::MetricType::Gauge},
      {"process_max_fds", "Maximum number of open file descriptors.", prom::MetricType::Gauge},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", prom::MetricType::Gauge},
      {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
       prom::MetricType::Gauge},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", prom::MetricType::Gauge},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       prom::MetricType::Gauge},
      {"process_network_receive_bytes_total", "Number of bytes received by the process over the network.",
       prom::MetricType::Counter},
      {"process_network_transmit_bytes_total", "Number of bytes sent by the process over the network.",
       prom::MetricType::Counter},
  };
  auto got = collect();
  // The table holds nine distinct names, so this size together with the lookups below rules out
  // any extra family.
  EXPECT_EQ(got.size(), 9u);
  auto descs = prom::NewProcessCollector()->Describe();
  EXPECT_EQ(descs.size(), 9u);
  for (const auto& w : want) {
    // Must stop the test here, because operator[] on a missing name would insert an empty Series
    // and the checks below would compare against that.
    ASSERT_TRUE(got.contains(w.name)) << w.name;
    EXPECT_EQ(got[w.name].help, w.help);
    EXPECT_EQ(got[w.name].type, w.type) << w.name;
    EXPECT_GE(got[w.name].value, 0) << w.name;
  }
}

// Compares differences, not absolute counts, since the number of descriptors already open depends
// on how the test was started. A descriptor that the reading itself needs would appear in each
// count and cancel out.
TEST(PromProcess, OpenDescriptorsFollowTheProcess) {
  double before = collect()["process_open_fds"].value;
  std::vector<int> fds;
  for (int i = 0; i < 10; i++) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  double during = collect()["process_open_fds"].value;
  for (int fd : fds) ::close(fd);
  double after = collect()["process_open_fds"].value;
  EXPECT_EQ(during - before, 10);
  EXPECT_EQ(after, before);
}

TEST(PromProcess, LimitsAreTheSoftLimits) {
  rlimit nofile{}, as{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
  auto got = collect();
  // rlim_cur is the soft limit; the hard limit in rlim_max is not what the gauge reports.
  EXPECT_EQ(got["process_max_fds"].value, double(nofile.rlim_cur));
  // "unlimited" reads as the largest 64-bit value, as getrlimit reports it.
  EXPECT_EQ(got["process_virtual_memory_max_bytes"].value, double(as.rlim_cur));

  // A finite address-space limit and a lowered descriptor limit are read as they are.
  rlimit lowered = as;
  lowered.rlim_cur = rlim_t(1) << 50;
  // The limit must be finite yet roomy enough for the process to keep running, hence 2^50 bytes. A
  // soft limit already below that is lowered by 4096 instead, so the call never tries to raise it
  // and the value still changes.
  if (as.rlim_cur != RLIM_INFINITY && as.rlim_cur < lowered.rlim_cur) lowered.rlim_cur = as.rlim_cur - 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
  rlimit fewer = nofile;
  // Lowering by one is enough to tell a fresh reading from the earlier one, and it closes no
  // descriptor that is already open.
  fewer.rlim_cur = nofile.rlim_cur - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fewer), 0);
  // Read while the lowered limits hold; both are restored before the checks so later tests in this
  // process are unaffected. Only the soft values changed, so restoring them needs no privilege.
  got = collect();
  ::setrlimit(RLIMIT_AS, &as);
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  EXPECT_EQ(got["process_virtual_memory_max_bytes"].value, double(lowered.rlim_cur));
  EXPECT_EQ(got["process_max_fds"].value, double(fewer.rlim_cur));
}

TEST(PromProcess, CpuTimeGrowsWithWork) {
  double before = collect()["process_cpu_seconds_total"].value;
  double start = cpuSeconds();
  // volatile forces each addition to be carried out; otherwise the compiler could drop the work.
  volatile uint64_t x = 0;
  // Bounded by CPU time, not wall time, so a busy machine makes the loop take longer without
  // reducing the work measured.
  while (cpuSeconds() - start < 0.2) {
    for (int i = 0; i < 100000; i++) x = x + uint64_t(i);
  }
  double after = collect()["process_cpu_seconds_total"].value;
  // Clock ticks are coarse (10 ms); 0.2 s of work shows as at least 0.15 s.
  EXPECT_GE(after - before, 0.15);
  // The reference is read after the collector, so only rounding could put the collector ahead;
  // 0.02 s allows two ticks of 10 ms.
  EXPECT_LE(after, cpuSeconds() + 0.02);
}

TEST(PromProcess, MemoryAndStartTime) {
  auto got = collect();
  EXPECT_GT(got["process_resident_memory_bytes"].value, 0);
  EXPECT_GT(got["process_virtual_memory_bytes"].value, got["process_resident_memory_bytes"].value);

  // Writing to all 64 MiB makes the pages resident, whereas merely reserving them would raise only
  // the virtual size.
  std::vector<char> block(64 << 20);
  std::memset(block.data(), 1, block.size());
  double grown = collect()["process_resident_memory_bytes"].value;
  // Half the block is enough, which leaves room for other memory being reused or released between
  // the two readings.
  EXPECT_GE(grown - got["process_resident_memory_bytes"].value, double(32 << 20));
  EXPECT_EQ(block[block.size() - 1], 1);

  double now = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count()) /
               1000;
  double start = got["process_start_time_seconds"].value;
  // One second of slack covers rounding in the reported start time.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 600);  // this test program started moments ago
  EXPECT_EQ(collect()["process_start_time_seconds"].value, start);
}

TEST(PromProcess, NetworkCountersSeeLoopbackTraffic) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one; getsockname below writes it
  // back into addr for connect to use.
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto before = collect();
  constexpr size_t kBytes = 4 << 20;
  // The reader needs its own thread: 4 MiB can exceed the socket buffers, and a blocking write
  // would then wait forever for someone to read.
  std::thread reader([&] {
    int c = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(65536);
    size_t total = 0;
    while (total < kBytes) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      total += size_t(n);
    }
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<char> data(kBytes, 'x');
  size_t sent = 0;
  while (sent < kBytes) {
    // A write may take fewer bytes than offered, so the loop continues from the offset reached so
    // far.
    ssize_t n = ::write(s, data.data() + sent, kBytes - sent);
    ASSERT_GT(n, 0);
    sent += size_t(n);
  }
  // Once the reader has finished, the data has crossed loopback in full, so the second reading
  // cannot come too early.
  reader.join();
  ::close(s);
  ::close(ls);
  auto after = collect();
  // Counted for the whole network namespace, so other traffic may add to it, never take away.
  EXPECT_GE(after["process_network_transmit_bytes_total"].value -
                before["process_network_transmit_bytes_total"].value,
            double(kBytes));
  // Loopback traffic is both sent and received on the same interface, so the one transfer must
  // raise both counters.
  EXPECT_GE(after["process_network_receive_bytes_total"].value -
                before["process_network_receive_bytes_total"].value,
            double(kBytes));
}

}  // namespace
