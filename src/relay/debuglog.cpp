// Debug capture files. Each call writes its own file and renames it into place; no lock.
#include "relay/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/fs.h"

namespace relay {

DebugLogger::DebugLogger(std::string dir, base::Logger* logger, const base::Clock* clock)
    : dir_(std::move(dir)), logger_(logger), clock_(clock ? clock : &base::Clock::System()) {
  if (dir_.empty()) return;
  if (auto s = base::MakeDirs(dir_); !s && logger_)
    logger_->Warn("failed to create debug log directory", {{"dir", dir_}, {"error", s.error()}});
}

std::string DebugLogger::Stamp(base::SystemTime t) {
  // floor, not a cast: a cast rounds toward zero, which before 1970 would step forward a millisecond.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ms / 1000);
  long frac = long(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string DebugLogger::WriteInbound(std::string_view body) const {
  std::string stamp = Stamp(clock_->Now());
  if (!dir_.empty()) writeFile("webhook_" + stamp + "-inbound.xml", body);
  return stamp;
}

void DebugLogger::WriteForwardResult(std::string_view stamp, bool success, int statusCode,
                                     std::string_view errorText) const {
  if (dir_.empty()) return;
  std::string name =
      "webhook_" + std::string(stamp) + "-forward-" + (success ? "success" : "failure") + ".txt";
  std::string content =
      "status_code: " + std::to_string(statusCode) + "\nerror: " + std::string(errorText) + "\n";
  writeFile(name, content);
}

void DebugLogger::writeFile(std::string_view name, std::string_view data) const {
  std::string path = (std::filesystem::path(dir_) / std::filesystem::path(name)).lexically_normal().string();
  // Two captures in the same millisecond share a name. Writing through O_TRUNC would let their
  // bytes interleave in one file; a private temporary renamed over the name leaves one whole body.
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    std::string tmpName(".");
    tmpName.append(name).append(".tmp-").append(std::to_string(::getpid()));
    tmpName.append("-").append(std::to_string(seq++));
    tmp = (std::filesystem::path(path).parent_path() / tmpName).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  std::string err;
  if (fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
  } else {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = "write " + path + ": " + std::strerror(errno);
        break;
      }
      data.remove_prefix(size_t(n));
    }
    if (::close(fd) != 0 && err.empty()) err = "close " + path + ": " + std::strerror(errno);
    if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
      err = "rename " + path + ": " + std::strerror(errno);
    if (!err.empty()) ::unlink(tmp.c_str());
  }
  if (!err.empty() && logger_) logger_->Warn("failed to write debug file", {{"path", path}, {"error", err}});
}

std::unique_ptr<DebugLogger> NewDebugLogger(std::string dir, base::Logger* logger) {
  return std::make_unique<DebugLogger>(std::move(dir), logger);
}

}  // namespace relay
