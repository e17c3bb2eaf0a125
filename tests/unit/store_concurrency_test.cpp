// The SQLite store's writer under many threads: writers sharing commits yet returning only once
// committed, and one failing or interrupted operation in a group failing nothing else. Races of
// moves, replays and Close are held to the contract in store_contract_test.cpp.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "relay/store/sqlite/store_writer.h"
#include "unit/store_support.h"

namespace {

using namespace storetest;
using namespace std::chrono_literals;

using StoreConcurrency = StoreTest;

// Waits, with a bound, until the store has n write operations queued behind a held lock.
void awaitQueued(relay::SQLiteStore& s, size_t n) {
  for (int i = 0; i < 5000 && s.QueuedWrites() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.QueuedWrites(), n);
}

// Writers that arrive together share a commit, and each returns only once its row is committed:
// another connection sees it the moment the call returns.
TEST_F(StoreConcurrency, ConcurrentWritersShareCommitsAndReturnOnlyWhenCommitted) {
  constexpr int kThreads = 32, kEach = 10;
  uint64_t before = store->Commits();
  std::atomic<int> invisible{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      Raw reader(path());
      for (int i = 0; i < kEach; ++i) {
        auto id = store->Enqueue(ctx, msg("x"));
        if (!id) {
          ++failed;
          continue;
        }
        if (reader.Int("SELECT COUNT(*) FROM queue WHERE id = " + std::to_string(*id)) != 1) ++invisible;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(invisible.load(), 0);
  uint64_t commits = store->Commits() - before;
  EXPECT_LT(commits, uint64_t(kThreads * kEach));
  EXPECT_GE(commits, 1u);
  Raw raw(path());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM queue"), kThreads * kEach);
  EXPECT_EQ(counter(raw, "received", "2025-03-01"), kThreads * kEach);
}

// Operations queued behind another process's lock are committed together; the two that fail
// (a refused insert, a move whose delete is refused) fail alone and leave no trace.
TEST_F(StoreConcurrency, OneFailingOperationInAGroupFailsOnlyItself) {
  Raw raw(path());
  raw.Exec(
      "INSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, signature)"
      " VALUES ('2025-03-01 09:00:00', '', '', x'737475636b', 5, '', '')");  // "stuck"
  raw.Exec(
      "CREATE TRIGGER poison BEFORE INSERT ON queue WHEN NEW.body = x'706f69736f6e'"
      " BEGIN SELECT RAISE(ABORT, 'poison'); END;"
      "CREATE TRIGGER stuck BEFORE DELETE ON queue WHEN OLD.body = x'737475636b'"
      " BEGIN SELECT RAISE(ABORT, 'stuck'); END;");
  uint64_t before = store->Commits();
  raw.Exec("BEGIN IMMEDIATE");
  base::Result<int64_t> a, p, m, b;
  std::thread ta([&] { a = store->Enqueue(ctx, msg("a")); });
  awaitQueued(*store, 1);
  std::thread tp([&] { p = store->Enqueue(ctx, msg("poison")); });
  awaitQueued(*store, 2);
  std::thread tm([&] { m = store->MoveAgedToDead(ctx, 1h); });
  awaitQueued(*store, 3);
  std::thread tb([&] { b = store->Enqueue(ctx, msg("b")); });
  awaitQueued(*store, 4);
  raw.Exec("COMMIT");
  for (auto* t : {&ta, &tp, &tm, &tb}) t->join();

  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "failed to enqueue message: constraint failed: poison (1811)");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "failed to delete moved messages: constraint failed: stuck (1811)");
  EXPECT_EQ(store->Commits() - before, 1u);
  EXPECT_EQ(raw.Text("SELECT group_concat(CAST(body AS TEXT)) FROM (SELECT body FROM queue ORDER BY id)"),
            "stuck,a,b");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM dead_letters"), 0);
  EXPECT_EQ(counter(raw, "received", "2025-03-01"), 2);
  EXPECT_EQ(counter(raw, "dead_lettered", "2025-03-01"), 0);
}

// An operation interrupted mid-write makes SQLite drop the whole transaction; the others of its
// group run again and are committed once, counters included.
TEST_F(StoreConcurrency, AnInterruptedWriteCostsItsGroupNothing) {
  Raw raw(path());
  raw.Exec(
      "CREATE TABLE big(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      " INSERT INTO big SELECT i FROM n;"
      "CREATE TRIGGER slow BEFORE INSERT ON queue WHEN NEW.body = x'736c6f77'"
      " BEGIN SELECT COUNT(*) FROM big a, big b, big c; END;");
  uint64_t before = store->Commits();
  raw.Exec("BEGIN IMMEDIATE");
  base::Result<int64_t> a, s, b;
  base::Context slowCtx = base::Context::WithTimeout(ctx, 1500ms);
  std::thread ta([&] { a = store->Enqueue(ctx, msg("a")); });
  awaitQueued(*store, 1);
  std::thread ts([&] { s = store->Enqueue(slowCtx, msg("slow")); });
  awaitQueued(*store, 2);
  std::thread tb([&] { b = store->Enqueue(ctx, msg("b")); });
  awaitQueued(*store, 3);
  raw.Exec("COMMIT");
  for (auto* t : {&ta, &ts, &tb}) t->join();

  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to enqueue message: context deadline exceeded");
  EXPECT_EQ(store->Commits() - before, 1u);
  EXPECT_EQ(raw.Text("SELECT group_concat(CAST(body AS TEXT)) FROM (SELECT body FROM queue ORDER BY id)"),
            "a,b");
  EXPECT_EQ(counter(raw, "received", "2025-03-01"), 2);
}

}  // namespace

namespace {

// The outcomes of asynchronous enqueues, awaited with a bound.
struct AsyncResults {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Result<int64_t>> results;
  std::atomic<int> invisible{0};

  relay::Store::EnqueueDone collect(const std::string& dbPath) {
    return [this, dbPath](base::Result<int64_t> r) {
      // Called once the row is committed: another connection must see it already.
      if (r && Raw(dbPath).Int("SELECT COUNT(*) FROM queue WHERE id = " + std::to_string(*r)) != 1)
        ++invisible;
      std::lock_guard lk(mu);
      results.push_back(std::move(r));
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return results.size() >= n; });
  }
};

}  // namespace

TEST_F(StoreConcurrency, AsyncEnqueuesShareCommitsWithWaitingWritersAndAreVisibleWhenCalledBack) {
  constexpr int kAsync = 200, kThreads = 8, kEach = 10;
  AsyncResults got;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(store->Enqueue(ctx, msg("sync")));
    });
  for (int i = 0; i < kAsync; ++i) store->EnqueueAsync(ctx, msg("async"), got.collect(path()));
  for (auto& t : ts) t.join();
  ASSERT_TRUE(got.waitFor(kAsync));
  std::set<int64_t> ids;
  for (auto& r : got.results) {
    ASSERT_TRUE(r) << r.error().Message();
    ids.insert(*r);
  }
  EXPECT_EQ(ids.size(), size_t(kAsync));
  EXPECT_EQ(got.invisible.load(), 0);
  Raw raw(path());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM queue WHERE body_size = 5"), kAsync);
  EXPECT_EQ(counter(raw, "received", "2025-03-01"), kAsync + kThreads * kEach);
}

// The deletes of delivered messages come one at a time from the drain, a delivery apart; they
// gather into a commit (and a sync of the log) per moment the writer lets them gather, rather than
// one each, and a write whose caller waits, arriving meanwhile, is committed without them.
TEST_F(StoreConcurrency, DeletesOfDeliveredMessagesShareCommits) {
  constexpr int kN = 40;
  std::vector<int64_t> ids;
  for (int i = 0; i < kN; ++i) ids.push_back(store->Enqueue(ctx, msg("m")).value());
  uint64_t before = store->Commits();
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, failed = 0;
  auto started = std::chrono::steady_clock::now();
  for (int64_t id : ids) {
    store->MarkSuccessAsync(ctx, id, [&](base::Status s) {
      std::lock_guard lk(mu);
      ++done;
      if (!s) ++failed;
      cv.notify_all();
    });
    std::this_thread::sleep_for(150us);  // about what a delivery on loopback takes
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto late = store->Enqueue(ctx, msg("late"));
  ASSERT_TRUE(late) << late.error().Message();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return done == kN; }));
  }
  EXPECT_EQ(failed, 0);
  // One commit per gathering moment while they came, one for the late write, one to spare.
  uint64_t bound = uint64_t(elapsed / relay::storage::Writer::kLazyGather) + 3;
  EXPECT_LE(store->Commits() - before, bound) << "over " << elapsed / 1us << " us";
  Raw raw(path());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM queue"), 1);
  EXPECT_EQ(counter(raw, "forwarded", "2025-03-01"), kN);
}
