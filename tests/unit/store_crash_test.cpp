// A process killed in the middle of a stream of enqueues loses none of the messages it had
// reported as stored, and a disk that refuses to grow fails writes without leaving half a row:
// a forked child enqueues and reports each outcome on a pipe.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "unit/store_support.h"

namespace {

using namespace storetest;

[[noreturn]] void child(const std::string& path, int out) {
  auto s = relay::NewSQLiteStore(path);
  if (!s) _exit(2);
  relay::SQLiteStore* store = s->get();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([store, out, t] {
      base::Context ctx;
      for (int i = 0;; ++i) {
        auto id = store->Enqueue(ctx, msg("child-" + std::to_string(t) + "-" + std::to_string(i)));
        if (!id) _exit(3);
        int64_t v = *id;
        if (write(out, &v, sizeof v) != sizeof v) _exit(4);
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

TEST(StoreCrash, KilledMidStreamKeepsEveryReportedRow) {
  testsupport::TempDir dir;
  std::string path = dir.file("queue.db");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    child(path, fds[1]);
  }
  close(fds[1]);

  std::vector<int64_t> reported;
  int64_t v;
  bool killed = false;
  for (;;) {
    ssize_t n = read(fds[0], &v, sizeof v);
    if (n != sizeof v) break;  // the child is gone and the pipe drained
    reported.push_back(v);
    if (!killed && reported.size() >= 400) {
      kill(pid, SIGKILL);  // ids already in the pipe are still read above
      killed = true;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended by itself: " << status;

  auto s = relay::NewSQLiteStore(path);
  ASSERT_TRUE(s) << s.error().Message();
  Raw raw(path);
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  int64_t rows = raw.Int("SELECT COUNT(*) FROM queue");
  EXPECT_GE(rows, int64_t(reported.size()));
  int missing = 0;
  for (int64_t id : reported)
    missing += raw.Int("SELECT COUNT(*) FROM queue WHERE id = " + std::to_string(id)) != 1;
  EXPECT_EQ(missing, 0) << "of " << reported.size() << " reported ids";
  // The ids the store hands out after the restart continue after every id used before.
  auto next = (*s)->Enqueue({}, msg("after"));
  ASSERT_TRUE(next);
  EXPECT_GT(*next, raw.Int("SELECT MAX(id) FROM queue WHERE id <> " + std::to_string(*next)));
}

// The file may not grow past a limit (as on a full disk): every enqueue the child saw succeed is
// in the file after a restart, and none it saw fail is.
TEST(StoreCrash, WritesRefusedByTheDiskFailWholly) {
  testsupport::TempDir dir;
  std::string path = dir.file("queue.db");
  ASSERT_TRUE(relay::NewSQLiteStore(path));  // created at full size, before the limit
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {512 * 1024, 512 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    auto s = relay::NewSQLiteStore(path);
    if (!s) _exit(3);
    int failures = 0;
    for (int i = 0; i < 2000 && failures < 3; ++i) {
      auto id = (*s)->Enqueue({}, msg("body-" + std::to_string(i) + std::string(3000, '.')));
      std::string line = id ? "ok " + std::to_string(i) + "\n"
                            : "fail " + std::to_string(i) + " " + id.error().Message() + "\n";
      failures += !id;
      if (write(fds[1], line.data(), line.size()) != ssize_t(line.size())) _exit(4);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::set<std::string> ok, failed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string what, i, rest;
    f >> what >> i;
    std::getline(f, rest);
    if (what == "ok") {
      ok.insert(i);
    } else {
      failed.insert(i);
      EXPECT_TRUE(rest.starts_with(" failed to enqueue message: ")) << rest;
    }
  }
  ASSERT_FALSE(ok.empty());
  ASSERT_FALSE(failed.empty()) << "the limit was never reached";

  auto s = relay::NewSQLiteStore(path);
  ASSERT_TRUE(s) << s.error().Message();
  Raw raw(path);
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  std::set<std::string> stored;
  auto pending = (*s)->GetPending({}, 100000);
  ASSERT_TRUE(pending) << pending.error().Message();
  for (const auto& m : *pending) stored.insert(m.Body.substr(5, m.Body.find('.') - 5));
  EXPECT_TRUE(stored == ok) << stored.size() << " stored, " << ok.size() << " reported";
  EXPECT_EQ(raw.Int("SELECT received FROM daily_stats"), int64_t(ok.size()));
}

}  // namespace
