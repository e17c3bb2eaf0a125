// Debug capture files: names from a local millisecond stamp, exact contents, permission bits,
// replacement of same-stamp files, and the log records of a capture folder that cannot be written.
#include "relay/debuglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "unit/prom_testing.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets the process time zone for one test and puts the old one back.
class ZoneGuard {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned. tzset makes
  // the C library pick up the new zone for later local time conversions.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ and an empty TZ mean different things, so had_ decides between restoring the text
  // and removing the variable.
  ~ZoneGuard() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

class UmaskGuard {
 public:
  // umask installs the new mask and returns the previous one in a single call, which is what the
  // destructor puts back. The mask belongs to the whole process, so files made by other threads
  // are affected meanwhile.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// 2024-01-31 23:59:59 UTC plus a fraction.
base::SystemTime utc(int64_t unixSeconds, std::chrono::nanoseconds frac) {
  // The fraction may be negative, which gives instants before the given second. The cast is
  // explicit because a system clock coarser than nanoseconds does not convert implicitly.
  return base::SystemTime(
      std::chrono::duration_cast<base::SystemTime::duration>(std::chrono::seconds(unixSeconds) + frac));
}
constexpr int64_t kJan31 = 1706745599;  // 2024-01-31T23:59:59Z

// Log lines collected from a logger.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback holds this, so a Lines object must stay where it is for as long as its logger is
  // used. The lock is needed because a logger may be called from the capture writer's thread as
  // well as from the test.
  base::Logger logger{base::Level::Debug, [this](std::string_view l) {
                        std::lock_guard lk(mu);
                        lines.emplace_back(l);
                      }};
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the lists comparable. The names start
  // with the stamp, so they sort by time.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t permBits(const std::string& path) {
  // Zeroed first, so a failed stat reports the failure and returns 0 instead of reading an unset
  // mode.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission bits together with set-user-ID, set-group-ID and
  // sticky.
  return st.st_mode & 07777;
}

TEST(DebugLog, StampIsLocalTimeWithTruncatedMilliseconds) {
  // In a POSIX zone string the sign runs against common use: "IST-5:30" lies east of Greenwich and
  // "EST5" west. For the first, 18:29:59 UTC plus 5:30 gives 23:59:59 local time. For -500us,
  // rounding down gives -1 ms and so .999 of the last second of 1969, where cutting towards zero
  // would give .000 of 1970.
  struct Case {
    const char* tz;
    base::SystemTime t;
    const char* want;
  } cases[] = {
      {"UTC0", utc(kJan31, 123900us), "20240131-235959.123"},
      {"UTC0", utc(kJan31, 999999999ns), "20240131-235959.999"},
      {"UTC0", utc(kJan31 + 1, 0ns), "20240201-000000.000"},
      // Five and a half hours east: the same local moment from a different instant.
      {"IST-5:30", utc(kJan31 - 5 * 3600 - 1800, 123999us), "20240131-235959.123"},
      {"EST5", utc(kJan31 + 5 * 3600, 500us), "20240131-235959.000"},
      // Before 1970 the milliseconds still truncate towards the earlier millisecond.
      {"UTC0", utc(0, -500us), "19691231-235959.999"},
      {"UTC0", utc(-1, -1ms), "19691231-235958.999"},
  };
  for (const auto& c : cases) {
    // Set anew for each case and undone at the end of the iteration, before the next zone is
    // installed.
    ZoneGuard z(c.tz);
    EXPECT_EQ(relay::DebugLogger::Stamp(c.t), c.want) << c.tz << " " << c.t.time_since_epoch().count();
  }
}

TEST(DebugLog, CaptureAndForwardResultFiles) {
  ZoneGuard z("UTC0");
  testsupport::TempDir tmp;
  base::ManualClock clock(utc(kJan31, 123900us));
  Lines log;
  relay::DebugLogger d(tmp.path(), &log.logger, &clock);

  // The explicit length of 35 is needed because the body holds a zero byte, at which a plain C
  // string would end: 15 bytes of opening tag, 4 odd bytes, 16 of closing tag. It shows that bytes
  // are written unchanged, including the carriage return.
  std::string body("<soap:Envelope>\0\xff\r\n</soap:Envelope>", 35);
  std::string stamp = d.WriteInbound(body);
  EXPECT_EQ(stamp, "20240131-235959.123");
  d.WriteForwardResult(stamp, true, 200, "");

  // 59.1239 s plus 1.5 s crosses midnight and the month: the stamp becomes 1 February,
  // 00:00:00.6239, cut to .623.
  clock.Advance(1500ms);
  std::string stamp2 = d.WriteInbound("second");
  EXPECT_EQ(stamp2, "20240201-000000.623");
  // Both failure results carry stamp2 and so go to one file name; the second call has to replace
  // the first, not append to it.
  d.WriteForwardResult(stamp2, false, 0, "Post \"https://target/\": dial tcp: connection refused");
  d.WriteForwardResult(stamp2, false, 503, "unexpected status 503\nsecond line");

  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{
                                     "webhook_20240131-235959.123-forward-success.txt",
                                     "webhook_20240131-235959.123-inbound.xml",
                                     "webhook_20240201-000000.623-forward-failure.txt",
                                     "webhook_20240201-000000.623-inbound.xml",
                                 }));
  EXPECT_EQ(promtest::ReadFile(tmp.file("webhook_20240131-235959.123-inbound.xml")), body);
  EXPECT_EQ(promtest::ReadFile(tmp.file("webhook_20240131-235959.123-forward-success.txt")),
            "status_code: 200\nerror: \n");
  // The later result of the same stamp replaces the earlier one.
  EXPECT_EQ(promtest::ReadFile(tmp.file("webhook_20240201-000000.623-forward-failure.txt")),
            "status_code: 503\nerror: unexpected status 503\nsecond line\n");
  EXPECT_TRUE(log.lines.empty());
}

// Captures queued from threads that must not wait come out as the same files, stamped when
// queued and written in order by the capture writer; Flush waits for them.
TEST(DebugLog, QueuedCapturesAreWrittenInOrder) {
  ZoneGuard z("UTC0");
  testsupport::TempDir tmp;
  base::ManualClock clock(utc(kJan31, 123900us));
  Lines log;
  relay::DebugLogger d(tmp.path(), &log.logger, &clock);
  std::vector<std::string> want;
  // The clock moves 1 ms per capture, so the fifty stamps run from .123 to .172 and give fifty
  // distinct names already in sorted order. The clock has moved on by the time Flush is called, so
  // a stamp taken at writing time would give other names.
  for (int i = 0; i < 50; ++i) {
    d.QueueInbound("body " + std::to_string(i));
    want.push_back("webhook_" + relay::DebugLogger::Stamp(clock.Now()) + "-inbound.xml");
    clock.Advance(1ms);
  }
  // Same stamp twice: the later body wins, as with WriteInbound.
  clock.Advance(-1ms);
  // Stepping back 1 ms returns to .172, the stamp of "body 49". The number of files stays at fifty
  // and only the content of the last one changes.
  d.QueueInbound("last");
  // Queued captures are written by another thread, so the folder may be read only after this
  // returns.
  d.Flush();
  EXPECT_EQ(entries(tmp.path()), want);
  EXPECT_EQ(promtest::ReadFile(tmp.file(want[0])), "body 0");
  EXPECT_EQ(promtest::ReadFile(tmp.file(want[49])), "last");
  EXPECT_TRUE(log.lines.empty());

  // With an empty directory, queueing and flushing must still be callable and must return.
  relay::DebugLogger off("", &log.logger, &clock);
  off.QueueInbound("nothing");
  off.Flush();
}

TEST(DebugLog, FailedForwardWithoutResponse) {
  testsupport::TempDir tmp;
  base::ManualClock clock(utc(kJan31, 0ns));
  relay::DebugLogger d(tmp.path(), nullptr, &clock);
  std::string stamp = d.WriteInbound("x");
  d.WriteForwardResult(stamp, false, 0, "context deadline exceeded");
  auto name = "webhook_" + stamp + "-forward-failure.txt";
  EXPECT_EQ(promtest::ReadFile(tmp.file(name)), "status_code: 0\nerror: context deadline exceeded\n");
}

TEST(DebugLog, SameMillisecondReplacesAndEmptyBodyGivesEmptyFile) {
  testsupport::TempDir tmp;
  base::ManualClock clock(utc(kJan31, 5ms));
  relay::DebugLogger d(tmp.path(), nullptr, &clock);
  std::string a = d.WriteInbound("a much longer first body");
  // From 5 ms to 5.9 ms: the stamp is cut to whole milliseconds, so both captures are .005. The
  // second body is shorter on purpose, as leftover bytes of the first would show if the file were
  // overwritten without being cut.
  clock.Advance(900us);  // same millisecond
  std::string b = d.WriteInbound("short");
  EXPECT_EQ(a, b);
  EXPECT_EQ(entries(tmp.path()).size(), 1u);
  EXPECT_EQ(promtest::ReadFile(tmp.file("webhook_" + a + "-inbound.xml")), "short");

  clock.Advance(1ms);
  std::string c = d.WriteInbound("");
  std::string path = tmp.file("webhook_" + c + "-inbound.xml");
  ASSERT_TRUE(fs::exists(path));
  // An empty body still leaves a file, so an empty request can be told from one that was not
  // captured.
  EXPECT_EQ(fs::file_size(path), 0u);
}

// Concurrent captures of one stamp: the file holds one whole body, never a mix of two.
TEST(DebugLog, ConcurrentSameStampCapturesStayWhole) {
  testsupport::TempDir tmp;
  base::ManualClock clock(utc(kJan31, 0ns));
  relay::DebugLogger d(tmp.path(), nullptr, &clock);
  // The sizes differ widely so that a short body written over a long one, or the reverse, would
  // give content equal to neither.
  const std::string longBody(128 * 1024, 'L');
  const std::string shortBody(1024, 'S');
  std::string path = tmp.file("webhook_" + relay::DebugLogger::Stamp(clock.Now()) + "-inbound.xml");
  int mixed = 0;
  // A clash depends on timing, so the race is repeated up to 150 times and stops at the first
  // mixed file. The file of the previous round stays in place, which is harmless because it also
  // holds one of the two bodies.
  for (int round = 0; round < 150 && mixed == 0; round++) {
    std::atomic<int> ready{0};
    auto writer = [&](const std::string& body) {
      ready++;
      // Both threads spin until the other has arrived, so that their writes start as close
      // together as possible.
      while (ready.load() < 2) {
      }
      d.WriteInbound(body);
    };
    std::thread t1(writer, std::cref(longBody));
    std::thread t2(writer, std::cref(shortBody));
    t1.join();
    t2.join();
    std::string got = promtest::ReadFile(path);
    if (got != longBody && got != shortBody) mixed++;
  }
  EXPECT_EQ(mixed, 0);
  // Also catches temporary files that a writer forgot to rename or remove.
  EXPECT_EQ(entries(tmp.path()).size(), 1u);  // nothing left behind besides the capture
}

// With a umask of 0 the files still come out as 0644 and the folders as 0755, so these modes are
// asked for by the logger itself. The umask only takes bits away: 0644 without 027 is 0640, and
// 0755 without 027 is 0750.
TEST(DebugLog, PermissionBitsBeforeTheUmask) {
  struct Case {
    mode_t umask;
    mode_t file, dir;
  } cases[] = {{0, 0644, 0755}, {022, 0644, 0755}, {027, 0640, 0750}};
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    // Declared after the temporary folder, so that folder is created under the normal umask and
    // the mask is restored before its removal.
    UmaskGuard um(c.umask);
    std::string dir = tmp.path() + "/a/b/captures";
    relay::DebugLogger d(dir, nullptr);
    std::string stamp = d.WriteInbound("body");
    d.WriteForwardResult(stamp, true, 204, "");
    // A parent folder created on the way gets the same mode as the last one.
    EXPECT_EQ(permBits(tmp.path() + "/a"), c.dir) << c.umask;
    EXPECT_EQ(permBits(dir), c.dir) << c.umask;
    EXPECT_EQ(permBits(dir + "/webhook_" + stamp + "-inbound.xml"), c.file) << c.umask;
    EXPECT_EQ(permBits(dir + "/webhook_" + stamp + "-forward-success.txt"), c.file) << c.umask;
  }
}

TEST(DebugLog, ExistingDirectoryIsFineAndRelativePathsWork) {
  testsupport::TempDir tmp;
  Lines log;
  std::string cwd = fs::current_path().string();
  // Relative paths are resolved against the working directory, which belongs to the process, so it
  // is switched here and put back after the loggers are gone.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  {
    relay::DebugLogger first("rel/captures/", &log.logger);
    relay::DebugLogger second("rel/captures", &log.logger);
    second.WriteInbound("x");
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(entries(tmp.path() + "/rel/captures").size(), 1u);
}

TEST(DebugLog, EmptyDirectoryWritesNothing) {
  testsupport::TempDir tmp;
  std::string cwd = fs::current_path().string();
  // Working inside the temporary folder makes a stray file visible: a name built from an empty
  // directory would land here and show up in entries.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  Lines log;
  relay::DebugLogger d("", &log.logger);
  std::string stamp = d.WriteInbound("body");
  d.WriteForwardResult(stamp, false, 500, "boom");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // The stamp is still returned in its usual form, so callers need not know whether capturing is
  // on.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{8}-\d{6}\.\d{3})"))) << stamp;
  EXPECT_TRUE(entries(tmp.path()).empty());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(relay::NewDebugLogger("", nullptr)->Dir(), "");
}

// A capture folder that cannot be created: one record at start, one per write, and the calls
// otherwise behave as usual.
TEST(DebugLog, UnwritableLocationLogsOnceAtStartAndOncePerWrite) {
  testsupport::TempDir tmp;
  promtest::WriteFile(tmp.file("plainfile"), "not a directory");
  std::string readOnly = tmp.file("readonly");
  ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
  // Root writes into a 0555 directory anyway; the location below a plain file fails for anyone.
  bool permissionsApply = ::access(readOnly.c_str(), W_OK) != 0;

  struct Case {
    std::string dir;     // as configured
    std::string joined;  // the normalised directory in the failure paths
    bool run;
  } cases[] = {
      {tmp.path() + "/plainfile/./captures/", tmp.path() + "/plainfile/captures", true},
      {readOnly + "/captures", readOnly + "/captures", permissionsApply},
  };
  for (const auto& c : cases) {
    if (!c.run) continue;
    Lines log;
    base::ManualClock clock(utc(kJan31, 0ns));
    relay::DebugLogger d(c.dir, &log.logger, &clock);
    // Dir returns the configured text unchanged, while the failure records below use the
    // normalised path, without the "./" and the trailing slash.
    EXPECT_EQ(d.Dir(), c.dir);
    ASSERT_EQ(log.lines.size(), 1u);
    std::string json = "\"dir\":\"" + c.dir + "\",\"error\":\"";
    EXPECT_NE(log.lines[0].find(R"("level":"WARN","msg":"failed to create debug log directory",)" + json),
              std::string::npos)
        << log.lines[0];

    std::string stamp = d.WriteInbound("body");
    EXPECT_EQ(stamp, "20240131-235959.000");
    d.WriteForwardResult(stamp, true, 200, "");
    clock.Advance(2ms);
    d.WriteInbound("again");
    // One record from construction and one for each of the three writes.
    ASSERT_EQ(log.lines.size(), 4u);
    const char* names[] = {"webhook_20240131-235959.000-inbound.xml",
                           "webhook_20240131-235959.000-forward-success.txt",
                           "webhook_20240131-235959.002-inbound.xml"};
    for (int i = 0; i < 3; i++) {
      std::string want = R"("level":"WARN","msg":"failed to write debug file","path":")" + c.joined + "/" +
                         names[i] + "\",\"error\":\"";
      // Index 0 holds the start record, so write i is found at i + 1.
      EXPECT_NE(log.lines[size_t(i) + 1].find(want), std::string::npos) << log.lines[size_t(i) + 1];
    }
    // No logger: the same failures are silent.
    relay::DebugLogger quiet(c.dir, nullptr, &clock);
    EXPECT_EQ(quiet.WriteInbound("x"), "20240131-235959.002");
  }
  EXPECT_TRUE(entries(readOnly).empty());
  if (!permissionsApply)
    GTEST_LOG_(INFO) << "running with permission override: read-only directory case skipped";
}

}  // namespace
