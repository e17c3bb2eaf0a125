// Durability of the store's writes, seen from below SQLite: a VFS shim counts the syncs of the
// write-ahead log, can hold one and can cut the power, which proves that a write operation
// reports success only once a sync that covers its commit has finished, while the next group
// runs meanwhile, and that a power cut loses no write that was answered. A killed process cannot
// show this (the page cache survives it). The same shim counts what the store reads.
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/sync_vfs.h"
#include "unit/store_support.h"

namespace {

using namespace std::chrono_literals;
using namespace storetest;
using testsupport::SyncVfs;

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    vfs = &SyncVfs::InstallAsDefault();
    // No clock of its own: the store's VFS forwards to the default one, the shim.
    auto s = relay::NewSQLiteStore(dir.file("queue.db"));
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
  }
  void TearDown() override {
    if (vfs) vfs->Release();
  }

  testsupport::TempDir dir;
  SyncVfs* vfs = nullptr;
  std::unique_ptr<relay::SQLiteStore> store;
  base::Context ctx;
};

TEST_F(Durability, EveryCommitSyncsTheLog) {
  ASSERT_TRUE(store->Enqueue(ctx, msg("first")));
  EXPECT_GT(vfs->Writes(SyncVfs::kWal), 0u) << "the log's writes do not go through the shim";
  EXPECT_GT(vfs->ShmCalls(), 0u) << "the log's shared memory does not go through the shim";

  // One at a time: each enqueue is a commit of its own, and each commit syncs.
  for (int i = 0; i < 20; ++i) {
    uint64_t syncs = vfs->Syncs(SyncVfs::kWal);
    uint64_t commits = store->Commits();
    auto id = store->Enqueue(ctx, msg("one " + std::to_string(i)));
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(store->Commits(), commits + 1);
    EXPECT_GE(vfs->Syncs(SyncVfs::kWal), syncs + 1) << "enqueue " << i << " returned without a sync";
  }

  // Many at once share commits, and every one of those commits syncs.
  uint64_t syncs = vfs->Syncs(SyncVfs::kWal);
  uint64_t commits = store->Commits();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      base::Context c;
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(store->Enqueue(c, msg(std::to_string(t) + "/" + std::to_string(i))));
    });
  for (auto& t : ts) t.join();
  // One sync covers every commit made before it began; no caller went without one.
  uint64_t newCommits = store->Commits() - commits;
  EXPECT_GT(newCommits, 0u);
  EXPECT_GT(vfs->Syncs(SyncVfs::kWal) - syncs, 0u);
  EXPECT_LE(vfs->Syncs(SyncVfs::kWal) - syncs, newCommits);
}

// SQLite writes a log frame as a header and a page, two writes; the store's VFS gathers a
// commit's frames and writes them in one go before the sync. A reader on a connection of its own,
// like another process, sees every row as soon as its enqueue has returned, so the frames reached
// the file before the commit was published.
TEST_F(Durability, ACommitReachesTheLogInOneWrite) {
  ASSERT_TRUE(store->Enqueue(ctx, msg("first")));
  Raw raw(dir.file("queue.db"));
  uint64_t writes = vfs->Writes(SyncVfs::kWal);
  uint64_t commits = store->Commits();
  for (int i = 0; i < 20; ++i) {
    // 6 KiB: a row with an overflow page, so that a commit writes several frames.
    std::string body = std::to_string(i) + std::string(6 << 10, char('a' + i));
    auto id = store->Enqueue(ctx, msg(body));
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(raw.Text("SELECT body FROM queue WHERE id = " + std::to_string(*id)), body) << "enqueue " << i;
  }
  uint64_t newCommits = store->Commits() - commits;
  EXPECT_EQ(newCommits, 20u);
  EXPECT_LE(vfs->Writes(SyncVfs::kWal) - writes, newCommits) << "a commit's frames took several writes";
}

// While the sync of its commit is held, a write operation has not reported success; once the
// sync is let go, it does.
TEST_F(Durability, WritesReturnOnlyAfterTheirCommitIsSynced) {
  auto seeded = store->Enqueue(ctx, msg("seed"));
  ASSERT_TRUE(seeded);
  int64_t id = *seeded;
  const struct {
    const char* name;
    std::function<bool()> run;
  } cases[] = {
      {"Enqueue", [&] { return bool(store->Enqueue(ctx, msg("held"))); }},
      {"EnqueueAsync",
       [&] {
         std::promise<bool> done;
         store->EnqueueAsync(ctx, msg("held async"),
                             [&](base::Result<int64_t> r) { done.set_value(bool(r)); });
         return done.get_future().get();
       }},
      {"MarkFailed", [&] { return bool(store->MarkFailed(ctx, id, base::Error("timeout"))); }},
      {"MarkSuccess", [&] { return bool(store->MarkSuccess(ctx, id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vfs->Hold(SyncVfs::kWal);
    auto result = std::async(std::launch::async, c.run);
    bool held = vfs->WaitHeld(5s);
    if (held) {
      EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "reported success before its sync";
    }
    vfs->Release();
    ASSERT_TRUE(held) << "the commit never synced the log";
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
  }
}

// The commit pipeline: while a commit's sync is held, none of its callers hears back, and the
// writes that arrive meanwhile are taken into the next group, whose statements run at once (its
// transaction holds the write lock); it commits once the disk is free, with one sync of its own.
TEST_F(Durability, TheNextGroupRunsWhileACommitIsBeingSynced) {
  std::mutex mu;
  std::condition_variable cv;
  int ok = 0, failed = 0;
  auto done = [&](base::Result<int64_t> r) {
    std::lock_guard lk(mu);
    ++(r ? ok : failed);
    cv.notify_all();
  };
  auto answered = [&] {
    std::lock_guard lk(mu);
    return ok + failed;
  };
  uint64_t commits = store->Commits();
  uint64_t syncs = vfs->Syncs(SyncVfs::kWal);
  vfs->Hold(SyncVfs::kWal);
  store->EnqueueAsync(ctx, msg("first"), done);
  ASSERT_TRUE(vfs->WaitHeld(5s));
  EXPECT_EQ(store->Commits(), commits + 1);
  constexpr int kLate = 50;
  for (int i = 0; i < kLate; ++i) store->EnqueueAsync(ctx, msg("late " + std::to_string(i)), done);
  for (int i = 0; i < 2000 && store->QueuedWrites() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store->QueuedWrites(), 0u) << "the writes that came during the sync wait for it to end";
  // Another connection finds the write lock taken: the next group's transaction is open.
  Raw raw(dir.file("queue.db"));
  sqlite3_busy_timeout(raw.get(), 0);
  EXPECT_EQ(sqlite3_exec(raw.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answered(), 0) << "a write was answered before the sync of its commit";
  EXPECT_EQ(store->Commits(), commits + 1);
  vfs->Release();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ok + failed == kLate + 1; }));
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(store->Commits() - commits, 2u);
  EXPECT_EQ(vfs->Syncs(SyncVfs::kWal) - syncs, 2u);
  EXPECT_EQ(raw.Int("SELECT SUM(received) FROM daily_stats"), kLate + 1);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM queue"), kLate + 1);
}

// A power cut in the middle of a stream of writes, checkpoints included: every write that was
// answered is in the file afterwards, and the file is whole.
TEST_F(Durability, APowerCutLosesNoAnsweredWrite) {
  ASSERT_TRUE(store->Close());
  store.reset();
  vfs->TrackDurability(dir.path());
  auto s = relay::NewSQLiteStore(dir.file("queue.db"));
  ASSERT_TRUE(s) << s.error().Message();
  store = std::move(*s);

  std::mutex mu;
  std::map<int64_t, std::string> answered;  // guarded by mu
  std::atomic<int> failed{0};
  std::atomic<int> submitted{0};
  std::atomic<bool> cut{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      base::Context c;
      for (int i = 0; !cut && i < 5000; ++i) {
        // 8 KiB: a few thousand of them take the log past the point where checkpoints start.
        std::string body = std::to_string(t) + "/" + std::to_string(i) + std::string(8 << 10, char('a' + t));
        auto back = std::make_shared<std::promise<void>>();
        ++submitted;
        store->EnqueueAsync(c, msg(body), [&, body, back](base::Result<int64_t> r) {
          std::lock_guard lk(mu);
          if (r)
            answered[*r] = body;
          else
            ++failed;
          back->set_value();
        });
        if (i % 4 == 3) back->get_future().wait();  // a few in flight per thread
      }
    });
  auto count = [&] {
    std::lock_guard lk(mu);
    return answered.size();
  };
  for (int i = 0; i < 3000 && count() < 2500; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(vfs->Syncs(SyncVfs::kMainDb), 0u) << "no checkpoint ran before the cut";
  // The cut comes while a sync of the log waits to begin, so that it meets writes in flight
  // however fast or slow the machine: their commits are in the log but not yet on the disk.
  vfs->Hold(SyncVfs::kWal);
  ASSERT_TRUE(vfs->WaitHeld(10s));
  int inFlight = 0;  // asked for and not yet answered when the power went
  {
    std::lock_guard lk(mu);  // no answer is taken in between
    inFlight = submitted - int(answered.size()) - failed;
    vfs->CutPower();
  }
  vfs->Release();
  cut = true;
  for (auto& t : ts) t.join();
  (void)store->Close();
  store.reset();
  vfs->RestoreAfterPowerLoss();

  Raw raw(dir.file("queue.db"));
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  std::lock_guard lk(mu);
  ASSERT_GT(answered.size(), 1000u);
  int missing = 0;
  for (const auto& [id, body] : answered) {
    std::string got = raw.Text("SELECT body FROM queue WHERE id = " + std::to_string(id));
    if (got != body && ++missing <= 5) ADD_FAILURE() << "answered write " << id << " lost";
  }
  EXPECT_EQ(missing, 0);
  EXPECT_GT(inFlight, 0) << "the cut met no write in flight";
  std::cout << inFlight << " in flight at the cut, " << answered.size() << " answered, " << failed
            << " failed, " << raw.Int("SELECT COUNT(*) FROM queue") << " rows after the cut\n";
}

// A sync of the log that fails fails the writes of its commits, and every write after it: the
// disk may have dropped any write made before the failure, and a later sync would not tell.
TEST_F(Durability, AFailedSyncFailsItsWritesAndEveryLaterOne) {
  ASSERT_TRUE(store->Enqueue(ctx, msg("before")));
  vfs->FailNextSync(SyncVfs::kWal);
  auto e = store->Enqueue(ctx, msg("failed"));
  ASSERT_FALSE(e);
  EXPECT_TRUE(
      e.error().Message().starts_with("failed to enqueue message: failed to sync the write-ahead log: "))
      << e.error().Message();
  auto later = store->Enqueue(ctx, msg("later"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), e.error().Message());
  EXPECT_FALSE(store->MarkSuccess(ctx, 1));
  EXPECT_FALSE(store->Ping(ctx));
  EXPECT_FALSE(store->CheckReady(ctx).Reachable);
  // A new start reads the file as the disk has it.
  (void)store->Close();
  auto s = relay::NewSQLiteStore(dir.file("queue.db"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE((*s)->Enqueue(ctx, msg("after")));
}

// Copying the log into the database (a checkpoint, which syncs the database file) is the
// checkpoint thread's work, never a commit's: an Enqueue, whose caller leads its own group and so
// commits on its own thread, never syncs the database file, while the log grows well past the
// point where the background copy starts.
TEST_F(Durability, CommitsLeaveTheCheckpointsToTheirOwnThread) {
  const std::string body(32 << 10, 'x');
  const uint64_t opened = SyncVfs::SyncsOnThisThread(SyncVfs::kMainDb);  // creating the file
  const uint64_t dbWrites = vfs->Writes(SyncVfs::kMainDb);               // other tests' files count too
  for (int i = 0; i < 600; ++i) {
    auto id = store->Enqueue(ctx, msg(body));
    ASSERT_TRUE(id) << id.error().Message();
  }
  EXPECT_EQ(SyncVfs::SyncsOnThisThread(SyncVfs::kMainDb), opened) << "a commit ran a checkpoint";
  // The log went past the mark: the background copy ran and synced the database file.
  for (int i = 0; i < 500 && vfs->Syncs(SyncVfs::kMainDb) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(vfs->Syncs(SyncVfs::kMainDb), 0u);
  // Whatever the log still holds is copied when the store closes.
  ASSERT_TRUE(store->Close());
  Raw raw(dir.file("queue.db"));
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM queue"), 600);
  // The copies went to the database file in runs of neighbouring pages: fewer writes than the
  // file has pages, each of which was copied at least once (a write per page made about 6,400).
  int64_t pages = raw.Int("PRAGMA page_count");
  EXPECT_GT(pages, 4000);
  EXPECT_LT(int64_t(vfs->Writes(SyncVfs::kMainDb) - dbWrites), pages);
}

// Delivery and the dead-letter rules read the queue from its oldest end: what they read follows
// what they return, not the length of the backlog. 4,000 queued rows of 8 KiB are 32 MiB; reading
// them all to sort them (what the status index leads the planner to) shows up here.
TEST_F(Durability, TheOldestEndIsReadWithoutReadingTheBacklog) {
  {
    Raw raw(dir.file("queue.db"));
    raw.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000)"
        " INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature)"
        " SELECT 't', 'a', randomblob(8192), 8192, 'r', '' FROM n");
  }
  // Another process's rows are counted into the store's totals once, at its next write.
  ASSERT_TRUE(store->DeleteMessage(ctx, 0));
  auto readSoFar = [&] { return vfs->ReadBytes(SyncVfs::kMainDb) + vfs->ReadBytes(SyncVfs::kWal); };
  constexpr uint64_t kBound = 1 << 20;

  uint64_t before = readSoFar();
  auto pending = store->GetPending(ctx, 10);
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->size(), 10u);
  EXPECT_EQ((*pending)[0].ID, 1);
  EXPECT_LT(readSoFar() - before, kBound) << "the ten oldest cost a read of the whole queue";

  // Nothing is an hour old: the age rule finds that out from the index.
  before = readSoFar();
  auto moved = store->MoveAgedToDead(ctx, std::chrono::hours(1));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, 0);
  EXPECT_LT(readSoFar() - before, kBound) << "the age rule read the whole queue";

  // The byte rule walks from the oldest end only as far as it frees.
  before = readSoFar();
  auto freed = store->MoveOldestToDead(ctx, 3 * 8192);
  ASSERT_TRUE(freed) << freed.error().Message();
  EXPECT_EQ(*freed, 3);
  EXPECT_LT(readSoFar() - before, kBound) << "the byte rule read the whole queue";
}

}  // namespace
