// Process series from /proc/self: stat (CPU, memory, start), fd, limits, net/netstat, and the
// boot time from /proc/stat.
#include "prom/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prom {

namespace {

// These names are the link between the descriptions in the constructor and the values in Collect.
// A value emitted under a name that has no description is dropped silently.
constexpr const char* kCpu = "process_cpu_seconds_total";
constexpr const char* kOpenFds = "process_open_fds";
constexpr const char* kMaxFds = "process_max_fds";
constexpr const char* kVirtual = "process_virtual_memory_bytes";
constexpr const char* kVirtualMax = "process_virtual_memory_max_bytes";
constexpr const char* kResident = "process_resident_memory_bytes";
constexpr const char* kStart = "process_start_time_seconds";
constexpr const char* kNetIn = "process_network_receive_bytes_total";
constexpr const char* kNetOut = "process_network_transmit_bytes_total";

// Reads to the end in pieces, because files in /proc report no useful size beforehand. An error
// midway discards what was read, so callers get the whole text or nothing.
std::optional<std::string> readFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// The pieces are views into s, so the text must outlive them. Runs of blanks count as one
// separator and give no empty fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') j++;
    // Blanks at the end leave j equal to i, which must not become a field.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<uint64_t> toU64(std::string_view s) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number in range: "12kB", "-1", an empty string and anything above
  // 2^64 - 1 give no value.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns the first matching line without its line feed, or an empty view. The result points into
// text, and ipExt relies on that to work out where the line ends.
std::string_view lineStarting(std::string_view text, std::string_view prefix) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) return line;
    pos = end + 1;
  }
  return {};
}

// The soft limit of a /proc/self/limits row; "unlimited" is the largest value, as getrlimit reports it.
std::optional<double> softLimit(std::string_view limits, std::string_view row) {
  std::string_view line = lineStarting(limits, row);
  if (line.empty()) return std::nullopt;
  // Row names contain spaces, so the name is cut off before splitting. What follows starts with
  // the soft limit: "Max open files 1024 4096 files" gives f[0] = "1024".
  auto f = fields(line.substr(row.size()));
  if (f.empty()) return std::nullopt;
  if (f[0] == "unlimited") return double(UINT64_MAX);
  auto v = toU64(f[0]);
  if (!v) return std::nullopt;
  return double(*v);
}

// A column of the "IpExt:" pair of rows (names, then values) in /proc/self/net/netstat.
std::optional<double> ipExt(std::string_view netstat, std::string_view column) {
  std::string_view names = lineStarting(netstat, "IpExt: ");
  if (names.empty()) return std::nullopt;
  // The offset just past the line feed of the names row, so the next search finds the values row
  // and not the names again.
  size_t next = size_t(names.data() + names.size() - netstat.data()) + 1;
  if (next >= netstat.size()) return std::nullopt;
  std::string_view values = lineStarting(netstat.substr(next), "IpExt: ");
  auto n = fields(names), v = fields(values);
  // Field 0 is the "IpExt:" label in both rows, so a name and its value share an index. The loop
  // stops at the shorter row.
  for (size_t i = 1; i < n.size() && i < v.size(); i++) {
    if (n[i] == column) {
      auto x = toU64(v[i]);
      if (x) return double(*x);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  // Opening the directory adds a descriptor of its own, which is listed too and must be left out
  // of the count.
  int own = ::dirfd(d);
  std::string ownName = std::to_string(own);
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", which are no descriptors.
    if (e->d_name[0] == '.') continue;
    if (ownName == e->d_name) continue;  // the descriptor this count is read through
    n++;
  }
  ::closedir(d);
  return n;
}

// Everything stored is set in the constructor and only read in Collect, so scrapes can run side by
// side without a lock.
class ProcessCollector : public Collector {
 public:
  ProcessCollector()
      : descs_{
            {kCpu, "Total user and system CPU time spent in seconds.", MetricType::Counter, {}, {}},
            {kOpenFds, "Number of open file descriptors.", MetricType::Gauge, {}, {}},
            {kMaxFds, "Maximum number of open file descriptors.", MetricType::Gauge, {}, {}},
            {kVirtual, "Virtual memory size in bytes.", MetricType::Gauge, {}, {}},
            {kVirtualMax, "Maximum amount of virtual memory available in bytes.", MetricType::Gauge, {}, {}},
            {kResident, "Resident memory size in bytes.", MetricType::Gauge, {}, {}},
            {kStart, "Start time of the process since unix epoch in seconds.", MetricType::Gauge, {}, {}},
            {kNetIn,
             "Number of bytes received by the process over the network.",
             MetricType::Counter,
             {},
             {}},
            {kNetOut, "Number of bytes sent by the process over the network.", MetricType::Counter, {}, {}},
        } {
    long tck = ::sysconf(_SC_CLK_TCK);
    // Tick rate and page size do not change while the process runs, so they are asked for once,
    // with common values as fallback.
    ticks_ = tck > 0 ? double(tck) : 100.0;
    long page = ::sysconf(_SC_PAGESIZE);
    pageSize_ = page > 0 ? double(page) : 4096.0;
    // The boot time is also read once. If it cannot be found, bootTime_ stays empty and the start
    // time is not exposed.
    if (auto stat = readFile("/proc/stat")) {
      auto line = lineStarting(*stat, "btime ");
      if (!line.empty()) {
        auto f = fields(line);
        if (f.size() >= 2) {
          if (auto v = toU64(f[1])) bootTime_ = double(*v);
        }
      }
    }
  }

  std::vector<Desc> Describe() const override { return descs_; }

  void Collect(std::vector<MetricFamily>& out) const override {
    // A figure that could not be read leaves its family out, instead of showing a misleading 0.
    // Each figure stands alone, so one failure does not stop the others.
    auto emit = [&](const char* name, std::optional<double> v) {
      if (!v) return;
      for (const Desc& d : descs_) {
        if (d.name != name) continue;
        MetricFamily f{d.name, d.help, d.type, {}};
        f.metrics.emplace_back().value = *v;
        out.push_back(std::move(f));
        return;
      }
    };

    if (auto stat = readFile("/proc/self/stat")) {
      // Fields after the command name, which is in parentheses and may itself hold spaces.
      size_t close = stat->rfind(')');
      // The parenthesis is searched from the right, since the command name may contain one as
      // well. Without any, f is empty and the size check below skips these series.
      auto f = close == std::string::npos ? std::vector<std::string_view>{}
                                          : fields(std::string_view(*stat).substr(close + 1));
      // f[0] is the state (field 3 of the stat line), so field k is f[k - 3].
      if (f.size() > 21) {
        // By the k - 3 rule, field 14 is f[11] and field 24 is f[21], the highest one used, hence
        // the need for 22 fields.
        auto utime = toU64(f[11]), stime = toU64(f[12]), start = toU64(f[19]), vsize = toU64(f[20]),
             rss = toU64(f[21]);
        // Both times are in clock ticks: 250 user and 50 system ticks at 100 a second make 3
        // seconds.
        if (utime && stime) emit(kCpu, double(*utime + *stime) / ticks_);
        if (vsize) emit(kVirtual, double(*vsize));
        // The resident size is counted in pages, unlike the virtual size, which is already in
        // bytes: 1000 pages of 4096 are 4096000 bytes.
        if (rss) emit(kResident, double(*rss) * pageSize_);
        // The kernel gives the start in ticks since boot, so the boot time is added to get seconds
        // since the epoch.
        if (start && bootTime_) emit(kStart, *bootTime_ + double(*start) / ticks_);
      }
    }
    emit(kOpenFds, openFds());
    if (auto limits = readFile("/proc/self/limits")) {
      emit(kMaxFds, softLimit(*limits, "Max open files"));
      emit(kVirtualMax, softLimit(*limits, "Max address space"));
    }
    if (auto netstat = readFile("/proc/self/net/netstat")) {
      emit(kNetIn, ipExt(*netstat, "InOctets"));
      emit(kNetOut, ipExt(*netstat, "OutOctets"));
    }
  }

 private:
  std::vector<Desc> descs_;
  double ticks_ = 100;
  double pageSize_ = 4096;
  std::optional<double> bootTime_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() {
  return std::make_shared<ProcessCollector>();
}

}  // namespace prom
