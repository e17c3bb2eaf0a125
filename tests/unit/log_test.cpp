// The logger's writer thread on a real pipe: records of each thread in order and whole, a
// stalled reader that costs the logging threads nothing, the drop record, and flushing.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A pipe whose read end a test drains when it chooses to.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r_ = fds[0];
      w_ = fds[1];
    }
  }
  ~Pipe() {
    closeWrite();
    stopReading();
    if (r_ >= 0) ::close(r_);
  }
  int writeFd() const { return w_; }
  // Shrinks the pipe to one page so that a few records fill it.
  void shrink() { ::fcntl(w_, F_SETPIPE_SZ, 4096); }
  void closeWrite() {
    if (w_ >= 0) ::close(w_);
    w_ = -1;
  }
  // Reads on a thread of its own until the write end is closed.
  void startReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(r_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        data_.append(buf, size_t(n));
      }
    });
  }
  void stopReading() {
    if (reader_.joinable()) reader_.join();
  }
  std::string data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string d = data();
    size_t pos = 0;
    for (size_t nl; (nl = d.find('\n', pos)) != std::string::npos; pos = nl + 1)
      out.push_back(d.substr(pos, nl - pos));
    EXPECT_EQ(pos, d.size()) << "a record without its line end";
    return out;
  }

 private:
  int r_ = -1, w_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string data_;
};

// The "t" and "n" attributes of a record logged as {"t": thread, "n": sequence}.
bool seqOf(const std::string& line, int& t, int& n) {
  auto p = line.find("\"msg\":\"r\",");
  return p != std::string::npos &&
         std::sscanf(line.c_str() + p, "\"msg\":\"r\",\"t\":%d,\"n\":%d}", &t, &n) == 2;
}

TEST(AsyncLogger, EachThreadsRecordsArriveWholeAndInOrder) {
  Pipe pipe;
  pipe.startReading();
  constexpr int kThreads = 4, kEach = 5000;
  {
    // Room for everything: this test is about order, not about dropping.
    base::Logger log(base::Level::Info, pipe.writeFd(), 64 << 20);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int n = 0; n < kEach; ++n) log.Info("r", {{"t", t}, {"n", n}});
      });
    for (auto& th : ts) th.join();
    EXPECT_TRUE(log.Flush(10s));
  }
  pipe.closeWrite();
  pipe.stopReading();
  std::map<int, int> next;
  int records = 0;
  for (const auto& line : pipe.lines()) {
    int t = -1, n = -1;
    ASSERT_TRUE(seqOf(line, t, n)) << line;
    ASSERT_TRUE(line.starts_with("{\"time\":\"") && line.ends_with("}")) << line;
    EXPECT_EQ(n, next[t]) << "thread " << t;
    next[t] = n + 1;
    ++records;
  }
  EXPECT_EQ(records, kThreads * kEach);
}

// With nobody reading, logging goes on at full speed; what does not fit is counted, and once
// the output moves again one WARN record says how many records were lost, right where they were.
TEST(AsyncLogger, StalledOutputDropsAndCountsWithoutBlocking) {
  Pipe pipe;
  pipe.shrink();
  constexpr int kRecords = 3000;
  base::Logger log(base::Level::Info, pipe.writeFd(), 16 << 10);
  auto logging = std::async(std::launch::async, [&] {
    for (int n = 0; n < kRecords; ++n) log.Info("r", {{"t", 0}, {"n", n}});
  });
  bool finished = logging.wait_for(10s) == std::future_status::ready;
  if (finished) {
    EXPECT_FALSE(log.Flush(0ms)) << "the output is stalled";
  }
  pipe.startReading();  // lets a blocked logger finish, so the test can end either way
  ASSERT_TRUE(finished) << "logging waited for a stalled output";
  ASSERT_TRUE(log.Flush(10s));
  log.Info("r", {{"t", 1}, {"n", 0}});
  ASSERT_TRUE(log.Flush(10s));
  pipe.closeWrite();
  pipe.stopReading();

  // Each drop record stands where its records are missing: the sequence goes on after it by
  // exactly the count it gives. The records at the end, logged while nothing was read, are lost.
  auto lines = pipe.lines();
  ASSERT_GE(lines.size(), 3u);
  int expected = 0, kept = 0, notices = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    if (seqOf(lines[i], t, n)) {
      EXPECT_EQ(t, 0);
      EXPECT_EQ(n, expected) << "line " << i;
      expected = n + 1;
      ++kept;
      continue;
    }
    long long count = 0;
    auto p = lines[i].find("\"level\":\"WARN\",\"msg\":\"log records dropped\",\"count\":");
    ASSERT_NE(p, std::string::npos) << lines[i];
    ASSERT_EQ(std::sscanf(lines[i].c_str() + p,
                          "\"level\":\"WARN\",\"msg\":\"log records dropped\",\"count\":%lld}", &count),
              1);
    EXPECT_GT(count, 0);
    expected += int(count);
    ++notices;
  }
  EXPECT_EQ(expected, kRecords);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kRecords / 2) << "a 16 KiB buffer and a one-page pipe cannot hold that many records";
  EXPECT_GE(notices, 1);
  EXPECT_NE(lines[lines.size() - 2].find("log records dropped"), std::string::npos);
  int t = -1, n = -1;
  EXPECT_TRUE(seqOf(lines.back(), t, n) && t == 1) << lines.back();
}

// The process ends with _Exit, which runs no destructors: Flush alone must get every record out.
TEST(AsyncLogger, FlushWritesEverythingBeforeExit) {
  Pipe pipe;
  constexpr int kRecords = 20000;
  // Forked before this process starts a thread (the reader), as a child of a threaded process
  // may not start threads of its own under ThreadSanitizer.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    base::Logger log(base::Level::Info, pipe.writeFd(), 64 << 20);
    for (int n = 0; n < kRecords; ++n) log.Info("r", {{"t", 0}, {"n", n}});
    std::_Exit(log.Flush(10s) ? 0 : 3);
  }
  pipe.startReading();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pipe.closeWrite();
  pipe.stopReading();
  auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), size_t(kRecords));
  int t = -1, n = -1;
  EXPECT_TRUE(seqOf(lines.back(), t, n) && n == kRecords - 1) << lines.back();
}

}  // namespace
