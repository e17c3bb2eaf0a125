// A process killed in the middle of a stream of enqueues loses none of the messages it had
// reported as stored: a forked child enqueues from several threads and reports each id on a pipe.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  for (int64_t id : reported) missing += raw.Int("SELECT COUNT(*) FROM queue WHERE id = " + std::to_string(id)) != 1;
  EXPECT_EQ(missing, 0) << "of " << reported.size() << " reported ids";
  // The ids the store hands out after the restart continue after every id used before.
  auto next = (*s)->Enqueue({}, msg("after"));
  ASSERT_TRUE(next);
  EXPECT_GT(*next, raw.Int("SELECT MAX(id) FROM queue WHERE id <> " + std::to_string(*next)));
}

}  // namespace
