// The writer threads of the log and of standard error on real pipes: records of each thread in
// order and whole, a stalled reader that costs the logging threads nothing, drop lines, flushing.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <regex>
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
  int readFd() const { return r_; }
  int writeFd() const { return w_; }
  // Shrinks the pipe to one page so that a few records fill it.
  void shrink() { ::fcntl(w_, F_SETPIPE_SZ, 4096); }
  void closeWrite() {
    if (w_ >= 0) ::close(w_);
    w_ = -1;
  }
  // Leaves the write end without a reader: writes fail with EPIPE.
  void closeRead() {
    if (r_ >= 0) ::close(r_);
    r_ = -1;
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

// The count of a log record "log records dropped", or -1 when the line is not one.
long long recordDrops(const std::string& line) {
  long long count = -1;
  auto p = line.find("\"level\":\"WARN\",\"msg\":\"log records dropped\",\"count\":");
  if (p == std::string::npos ||
      std::sscanf(line.c_str() + p, "\"level\":\"WARN\",\"msg\":\"log records dropped\",\"count\":%lld}",
                  &count) != 1)
    return -1;
  return count;
}

struct Sequence {
  int expected = 0;  // records accounted for: written or counted by a drop line
  int kept = 0;      // records written
  int notices = 0;   // drop lines
};

// Walks lines of records of thread 0 numbered from 0 (seq reads thread and number) and drop
// lines (drops reads their count, -1 for any other line): each drop line must stand where its
// records are missing, so that the numbers go on after it by exactly the count it gives.
template <typename Seq, typename Drops>
Sequence checkSequence(const std::vector<std::string>& lines, Seq seq, Drops drops) {
  Sequence s;
  for (size_t i = 0; i < lines.size(); ++i) {
    int t = -1, n = -1;
    if (seq(lines[i], t, n)) {
      EXPECT_EQ(t, 0) << "line " << i;
      EXPECT_EQ(n, s.expected) << "line " << i << ": " << lines[i];
      s.expected = n + 1;
      ++s.kept;
      continue;
    }
    long long count = drops(lines[i]);
    EXPECT_GT(count, 0) << "line " << i << ": " << lines[i];
    s.expected += int(count);
    ++s.notices;
  }
  return s;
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

  auto lines = pipe.lines();
  ASSERT_GE(lines.size(), 3u);
  lines.pop_back();  // the record of thread 1, checked below
  auto seq = checkSequence(lines, seqOf, recordDrops);
  EXPECT_EQ(seq.expected, kRecords);
  EXPECT_GT(seq.kept, 0);
  EXPECT_LT(seq.kept, kRecords / 2) << "a 16 KiB buffer and a one-page pipe cannot hold that many records";
  // Where the notices stand depends on when the writer took the queue: records logged after its
  // last take may still fit and follow the last notice. checkSequence holds each notice to its gap.
  EXPECT_GE(seq.notices, 1);
  lines = pipe.lines();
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

// An output that fails (here a pipe whose reader is gone: EPIPE) loses its records, but the
// logger counts them, flushing does not wait for it, and once writes succeed again a drop
// record stands where the lost records were.
TEST(AsyncLogger, FailedWritesAreCountedAndLoggingGoesOn) {
  Pipe broken, good;
  broken.closeRead();
  good.startReading();
  int fd = ::dup(broken.writeFd());
  ASSERT_GE(fd, 0);
  constexpr int kLost = 100, kRecords = 200;
  {
    base::Logger log(base::Level::Info, fd, 1 << 20);
    for (int n = 0; n < kLost; ++n) log.Info("r", {{"t", 0}, {"n", n}});
    ASSERT_TRUE(log.Flush(2s)) << "a failed output is not waited for";
    // The same descriptor now leads to a reader.
    ASSERT_EQ(::dup2(good.writeFd(), fd), fd);
    for (int n = kLost; n < kRecords; ++n) log.Info("r", {{"t", 0}, {"n", n}});
    ASSERT_TRUE(log.Flush(10s));
  }
  ::close(fd);
  good.closeWrite();
  good.stopReading();
  auto lines = good.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(recordDrops(lines.front()), kLost) << lines.front();
  auto seq = checkSequence(lines, seqOf, recordDrops);
  EXPECT_EQ(seq.expected, kRecords);
  EXPECT_EQ(seq.kept, kRecords - kLost);
}

// The number of a standard error line "<date> <time> line N".
bool stderrSeqOf(const std::string& line, int& t, int& n) {
  static const std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} line (\d+))");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return false;
  t = 0;
  n = std::stoi(m[1]);
  return true;
}

long long stderrDrops(const std::string& line) {
  static const std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} standard error lines dropped: (\d+))");
  std::smatch m;
  return std::regex_match(line, m, re) ? std::stoll(m[1]) : -1;
}

// The HTTP server writes its diagnostics from I/O threads, which must never wait: with a
// standard error that nobody reads, lines go on at full speed, memory stays bounded, and what
// did not fit is counted in a line of its own once standard error moves again.
TEST(StderrLines, StalledStandardErrorDropsAndCountsWithoutBlocking) {
  Pipe err, status;
  err.shrink();
  // Enough lines to fill the pipe and the writer's buffer several times over.
  constexpr int kLines = 40000;
  // Standard error is the process's own, so a child owns this one; it is forked before this
  // process starts a thread (see FlushWritesEverythingBeforeExit).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err.writeFd(), 2);
    for (int n = 0; n < kLines; ++n) base::WriteStderrLine("line " + std::to_string(n));
    char stalled = base::FlushStderr(0ms) ? 'n' : 'y';
    if (::write(status.writeFd(), &stalled, 1) != 1) std::_Exit(4);
    std::_Exit(base::FlushStderr(10s) ? 0 : 3);
  }
  err.closeWrite();
  status.closeWrite();
  pollfd p{status.readFd(), POLLIN, 0};
  bool finished = ::poll(&p, 1, 10000) == 1;
  char stalled = 0;
  finished = finished && ::read(status.readFd(), &stalled, 1) == 1;
  err.startReading();  // lets a blocked child finish, so the test can end either way
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  err.stopReading();
  ASSERT_TRUE(finished) << "writing to standard error waited for a stalled reader";
  EXPECT_EQ(stalled, 'y') << "standard error is stalled";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  auto lines = err.lines();
  ASSERT_GE(lines.size(), 2u);
  auto seq = checkSequence(lines, stderrSeqOf, stderrDrops);
  EXPECT_EQ(seq.expected, kLines);
  EXPECT_GT(seq.kept, 0);
  EXPECT_LT(seq.kept, kLines / 2) << "the writer's buffer and a one-page pipe cannot hold that many lines";
  EXPECT_GE(seq.notices, 1);  // each in its place; the last may have lines after it (see above)
}

}  // namespace

namespace {

// A child made by fork has none of its parent's threads: its standard error lines go through a
// writer of its own, so that a line written just before abort still gets out.
TEST(StderrLinesDeathTest, ForkedChildWritesThroughAWriterOfItsOwn) {
  base::WriteStderrLine("log_test: the parent's writer is running");
  ASSERT_TRUE(base::FlushStderr(5s));
  EXPECT_DEATH(base::AbortWithStderrLine("the child's last line"), "the child's last line");
}

}  // namespace
