// The store's operations for operators, against real database files: the schema version and its
// migrations, the paused delivery, single messages and dead letters, pages after a given row,
// moves of one message, filtered replays and online backups (under writes, on a full disk).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "relay/store/sqlite/store_sql.h"
#include "unit/store_support.h"

namespace {

using namespace storetest;
using namespace std::chrono_literals;

// Names in the directory other than the database's own files.
std::vector<std::string> strayFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n == "queue.db" || n == "queue.db-wal" || n == "queue.db-shm" ||
        n == "queue.db.lock")
      continue;
    out.push_back(n);
  }
  closedir(d);
  return out;
}

// The backup's bytes in a file of their own, for another connection to open.
std::string saveBackup(const relay::BackupFile& f, const std::string& path) {
  std::string bytes(size_t(f.Size()), '\0');
  EXPECT_EQ(pread(f.Fd(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// --- schema version ----------------------------------------------------------------------------

TEST(StoreSchema, AFreshFileGetsTheCurrentVersion) {
  testsupport::TempDir dir;
  ASSERT_TRUE(relay::NewSQLiteStore(dir.file("queue.db")));
  Raw raw(dir.file("queue.db"));
  EXPECT_EQ(raw.Int("PRAGMA user_version"), relay::storage::kSchemaVersion);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                    "('queue', 'dead_letters', 'daily_stats', 'settings')"),
            4);
}

// A file of the first layout, as earlier relays left it: version 0, rows in every table.
TEST(StoreSchema, AFileOfTheFirstLayoutIsMigratedInPlace) {
  testsupport::TempDir dir;
  {
    std::ofstream(dir.file("queue.db"));  // an empty file is a new database
    Raw raw(dir.file("queue.db"));
    raw.Exec(relay::storage::kSchema);
    raw.Exec(
        "INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature) VALUES "
        "('text/xml', '', CAST('<old/>' AS BLOB), 6, '192.0.2.1', 'sig')");
    raw.Exec(
        "INSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
        "remote_addr, attempts, last_error, reason) VALUES (7, '2025-03-01 10:00:00', 'text/xml', '', "
        "CAST('<d/>' AS BLOB), 4, '192.0.2.2', 3, 'HTTP 503', 'max_age')");
    raw.Exec("INSERT INTO daily_stats (date, received) VALUES ('2025-03-01', 5)");
    ASSERT_EQ(raw.Int("PRAGMA user_version"), 0);
  }
  auto s = relay::NewSQLiteStore(dir.file("queue.db"));
  ASSERT_TRUE(s) << s.error().Message();
  Raw raw(dir.file("queue.db"));
  EXPECT_EQ(raw.Int("PRAGMA user_version"), relay::storage::kSchemaVersion);
  auto pending = (*s)->GetPending({}, 10);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].Body, "<old/>");
  EXPECT_EQ((*pending)[0].Signature, "sig");
  auto dead = (*s)->GetDeadLetters({}, 10);
  ASSERT_TRUE(dead);
  ASSERT_EQ(dead->size(), 1u);
  EXPECT_EQ((*dead)[0].Reason, "max_age");
  EXPECT_EQ(raw.Int("SELECT received FROM daily_stats"), 5);
  // The settings the migration added work, and the ids go on after the old ones.
  EXPECT_FALSE((*s)->DeliveryPaused());
  ASSERT_TRUE((*s)->SetDeliveryPaused({}, true));
  auto id = (*s)->Enqueue({}, msg("new"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 2);
}

TEST(StoreSchema, AFileOfANewerVersionIsRefusedAndLeftAsItIs) {
  testsupport::TempDir dir;
  ASSERT_TRUE(relay::NewSQLiteStore(dir.file("queue.db")));
  {
    Raw raw(dir.file("queue.db"));
    raw.Exec("DROP TABLE settings; PRAGMA user_version = 9");
  }
  auto s = relay::NewSQLiteStore(dir.file("queue.db"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "failed to migrate database: database schema version 9 is newer than this relay's (1): it was "
            "written by a later quillet");
  Raw raw(dir.file("queue.db"));
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 9);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'settings'"), 0);
}

// --- the paused delivery -----------------------------------------------------------------------

TEST_F(StoreTest, ThePauseOutlivesAReopenAndTellsWhetherItChangedAnything) {
  EXPECT_FALSE(store->DeliveryPaused());
  EXPECT_EQ(store->SetDeliveryPaused(ctx, false).value(), false);  // never paused: no change
  EXPECT_EQ(store->SetDeliveryPaused(ctx, true).value(), true);
  EXPECT_TRUE(store->DeliveryPaused());
  EXPECT_EQ(store->SetDeliveryPaused(ctx, true).value(), false);
  ASSERT_TRUE(store->Close());
  open();
  EXPECT_TRUE(store->DeliveryPaused());
  EXPECT_EQ(store->SetDeliveryPaused(ctx, false).value(), true);
  EXPECT_FALSE(store->DeliveryPaused());
  EXPECT_EQ(store->SetDeliveryPaused(ctx, false).value(), false);
  ASSERT_TRUE(store->Close());
  open();
  EXPECT_FALSE(store->DeliveryPaused());
}

// --- one message, one dead letter ----------------------------------------------------------------

TEST_F(StoreTest, OneMessageAndOneDeadLetterWithEveryField) {
  int64_t a = enqueue(std::string("bin\0ary\xff", 8));
  clock.Advance(5s);
  ASSERT_TRUE(store->MarkFailed(ctx, a, base::Error("target returned 503: busy")));
  auto m = store->GetMessage(ctx, a);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->ID, a);
  EXPECT_EQ((*m)->Body, std::string("bin\0ary\xff", 8));
  EXPECT_EQ((*m)->BodySize, 8);
  EXPECT_EQ((*m)->Signature, "sha256=abc");
  EXPECT_EQ((*m)->Attempts, 1);
  ASSERT_TRUE((*m)->LastAttempt);
  EXPECT_EQ(*(*m)->LastAttempt, utc(2025, 3, 1, 12, 0, 5));
  EXPECT_EQ((*m)->LastError, "target returned 503: busy");
  EXPECT_FALSE(store->GetMessage(ctx, a + 1).value());

  auto dead = store->MoveMessageToDead(ctx, a, "manual", std::nullopt);
  ASSERT_TRUE(dead && *dead);
  EXPECT_FALSE(store->GetMessage(ctx, a).value());
  auto d = store->GetDeadLetter(ctx, **dead);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->OriginalID, a);
  EXPECT_EQ((*d)->Reason, "manual");
  EXPECT_EQ((*d)->BodySize, 8);
  EXPECT_EQ((*d)->Body, std::string("bin\0ary\xff", 8));
  EXPECT_EQ((*d)->Attempts, 1);
  EXPECT_EQ((*d)->LastError, "target returned 503: busy");
  EXPECT_FALSE(store->GetDeadLetter(ctx, **dead + 1).value());
}

// --- moving one message ----------------------------------------------------------------------------

TEST_F(StoreTest, MovingOneMessageCountsItAndKeepsTheTotals) {
  int64_t a = enqueue("aaaa");
  int64_t b = enqueue("bbbbbb");
  int64_t c = enqueue("cc");
  ASSERT_TRUE(store->MarkFailed(ctx, b, base::Error("earlier")));
  Raw raw(path());
  const int64_t failedBefore = counter(raw, "failed", "2025-03-01");

  // By hand: the row as it stands.
  auto manual = store->MoveMessageToDead(ctx, a, "manual", std::nullopt);
  ASSERT_TRUE(manual && *manual);
  // After a rejected attempt: that attempt and its error on top.
  auto rejected = store->MoveMessageToDead(ctx, b, "rejected", base::Error("target returned 400: bad order"));
  ASSERT_TRUE(rejected && *rejected);
  auto d = store->GetDeadLetter(ctx, **rejected).value();
  EXPECT_EQ(d->Attempts, 2);
  EXPECT_EQ(d->LastError, "target returned 400: bad order");
  EXPECT_EQ(d->Reason, "rejected");
  EXPECT_EQ(store->GetDeadLetter(ctx, **manual).value()->Attempts, 0);

  // Gone already, or never there: nothing happens.
  for (int64_t id : {a, b, int64_t(999), int64_t(-1)}) {
    auto again = store->MoveMessageToDead(ctx, id, "manual", std::nullopt);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(*again) << id;
  }
  EXPECT_EQ(counter(raw, "dead_lettered", "2025-03-01"), 2);
  EXPECT_EQ(counter(raw, "failed", "2025-03-01"), failedBefore + 1);
  auto stats = store->GetStats(ctx).value();
  EXPECT_EQ(stats.Pending, 1);
  EXPECT_EQ(stats.QueueBytes, 2);
  EXPECT_EQ(stats.Dead, 2);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM queue"), 1);
  EXPECT_EQ(store->GetPending(ctx, 10).value()[0].ID, c);
}

TEST_F(StoreTest, PolicyMovesTellWhichMessagesTheyTook) {
  int64_t a = enqueue("old-a"), b = enqueue("old-b");
  clock.Advance(2h);
  int64_t c = enqueue("young-c"), d = enqueue("young-d");
  std::vector<relay::MovedMessage> moved;
  ASSERT_EQ(store->MoveAgedToDead(ctx, 1h, &moved).value(), 2);
  ASSERT_EQ(moved.size(), 2u);
  std::set<int64_t> queueIds;
  for (const auto& m : moved) {
    queueIds.insert(m.QueueID);
    EXPECT_EQ(store->GetDeadLetter(ctx, m.DeadLetterID).value()->OriginalID, m.QueueID);
  }
  EXPECT_EQ(queueIds, (std::set<int64_t>{a, b}));
  ASSERT_EQ(store->MoveOldestToDead(ctx, 1, &moved).value(), 1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].QueueID, c);
  EXPECT_EQ(store->GetDeadLetter(ctx, moved[0].DeadLetterID).value()->Reason, "max_bytes");
  // Nothing to move: nothing reported.
  ASSERT_EQ(store->MoveAgedToDead(ctx, 1h, &moved).value(), 0);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(store->GetPending(ctx, 10).value()[0].ID, d);
}

// --- pages -----------------------------------------------------------------------------------------

// Pages of `limit` after the last id of the page before, until one comes back short.
template <typename Row, typename First, typename After>
std::vector<int64_t> pageThrough(int64_t limit, First first, After after) {
  std::vector<int64_t> ids;
  auto page = first(limit);
  for (;;) {
    EXPECT_TRUE(page) << page.error().Message();
    if (!page) return ids;
    for (const Row& r : *page) ids.push_back(r.ID);
    if (int64_t(page->size()) < limit) return ids;
    page = after(page->back().ID, limit);
  }
}

TEST_F(StoreTest, PagesOfPendingMessagesFollowTheQueuesOrder) {
  // Several per second, and a replayed message that keeps its early creation time.
  std::vector<int64_t> ids;
  for (int i = 0; i < 23; i++) {
    ids.push_back(enqueue(std::string("m") + char('a' + i)));
    if (i % 4 == 3) clock.Advance(1s);
  }
  clock.Advance(3h);
  ASSERT_EQ(store->MoveAgedToDead(ctx, 2h).value(), 23);
  auto dead = store->GetDeadLetters(ctx, 1).value();
  ASSERT_TRUE(store->ReplayDeadLetter(ctx, dead[0].ID));
  ASSERT_TRUE(store->ReplayAllDeadLetters(ctx));
  for (const char* late : {"late-a", "late-b", "late-c", "late-d", "late-e"}) enqueue(late);

  std::vector<int64_t> all;
  auto listed = store->GetPending(ctx, 1000).value();
  for (const auto& m : listed) all.push_back(m.ID);
  ASSERT_EQ(all.size(), 28u);
  for (int64_t limit : {1, 4, 7, 28, 50}) {
    auto paged = pageThrough<relay::Message>(
        limit, [&](int64_t n) { return store->GetPending(ctx, n); },
        [&](int64_t after, int64_t n) { return store->GetPendingAfter(ctx, after, n); });
    EXPECT_EQ(paged, all) << limit;
  }
  // A message delivered since the page was shown: the next page starts after its id.
  ASSERT_TRUE(store->MarkSuccess(ctx, all[27]));
  ASSERT_TRUE(store->MarkSuccess(ctx, all[25]));
  auto next = store->GetPendingAfter(ctx, all[25], 10).value();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].ID, all[26]);
  EXPECT_TRUE(store->GetPendingAfter(ctx, all[26], 10).value().empty());
}

TEST_F(StoreTest, PagesOfTwentyFiveHundredDeadLettersMissNoneAndRepeatNone) {
  Raw raw(path());
  // Moved in runs that share their second, and one run moved before an older one's ids.
  raw.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO dead_letters (original_id, created_at, moved_at, content_type, soap_action, body, "
      "body_size, remote_addr, attempts, last_error, reason) SELECT i, '2025-03-01 10:00:00', "
      "printf('2025-03-01 11:%02d:00', (i / 300) % 60), 'text/xml', '', CAST('<d/>' AS BLOB), 4, "
      "'192.0.2.2', 1, '', CASE WHEN i % 2 THEN 'max_age' ELSE 'manual' END FROM n");
  raw.Exec("UPDATE dead_letters SET moved_at = '2025-03-01 09:00:00' WHERE id > 2400");
  std::vector<int64_t> all;
  auto listed = store->GetDeadLetters(ctx, 5000).value();
  for (const auto& d : listed) all.push_back(d.ID);
  ASSERT_EQ(all.size(), 2500u);
  EXPECT_EQ(all.back(), 2401);  // moved first, though its id is high
  for (int64_t limit : {1000, 7}) {
    auto paged = pageThrough<relay::DeadLetter>(
        limit, [&](int64_t n) { return store->GetDeadLetters(ctx, n); },
        [&](int64_t after, int64_t n) { return store->GetDeadLettersAfter(ctx, after, n); });
    EXPECT_EQ(paged, all) << limit;
    EXPECT_EQ(std::set<int64_t>(paged.begin(), paged.end()).size(), 2500u);
  }
  // The last row of a page replayed meanwhile: the next page goes on below its id.
  ASSERT_TRUE(store->ReplayDeadLetter(ctx, all[999]));
  auto next = store->GetDeadLettersAfter(ctx, all[999], 3).value();
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].ID, all[1000]);
}

// --- filtered replays ------------------------------------------------------------------------------

TEST(StoreReplay, ByReasonAndByTimeOfTheMove) {
  auto t = [](int h, int mi, int s, int ms = 0) {
    return utc(2025, 3, 1, h, mi, s) + std::chrono::milliseconds(ms);
  };
  using T = std::optional<base::SystemTime>;
  const struct {
    const char* name;
    const char* reason;  // nullptr: any
    T since, until;
    std::set<std::string> bodies;
  } cases[] = {
      {"no filter", nullptr, {}, {}, {"one", "two", "three"}},
      {"reason manual", "manual", {}, {}, {"one", "three"}},
      {"reason unknown", "nope", {}, {}, {}},
      {"since, inclusive", nullptr, t(12, 30, 0), {}, {"two", "three"}},
      {"since within the second before", nullptr, t(12, 29, 59, 500), {}, {"two", "three"}},
      {"since within the second of the move", nullptr, t(12, 30, 0, 1), {}, {"three"}},
      {"until, exclusive", nullptr, {}, t(12, 30, 0), {"one"}},
      {"until within the second of the move", nullptr, {}, t(12, 30, 0, 1), {"one", "two"}},
      {"both", nullptr, t(12, 0, 1), t(13, 0, 1), {"two", "three"}},
      {"reason and time", "manual", t(12, 0, 1), {}, {"three"}},
      {"an empty window", nullptr, t(13, 0, 0), t(12, 0, 0), {}},
  };
  for (const auto& c : cases) {
    // Dead letters moved at 12:00:00 (manual), 12:30:00 (max_age) and 13:00:00 (manual).
    testsupport::TempDir dir;
    base::ManualClock clock{t(12, 0, 0)};
    auto s = relay::NewSQLiteStore(dir.file("queue.db"), &clock);
    ASSERT_TRUE(s);
    relay::SQLiteStore& store = **s;
    const std::pair<const char*, const char*> moves[] = {
        {"one", "manual"}, {"two", "max_age"}, {"three", "manual"}};
    for (auto [body, reason] : moves) {
      int64_t id = store.Enqueue({}, msg(body)).value();
      ASSERT_TRUE(store.MoveMessageToDead({}, id, reason, std::nullopt).value());
      clock.Advance(30min);
    }
    relay::ReplayFilter filter;
    if (c.reason) filter.Reason = c.reason;
    filter.Since = c.since;
    filter.Until = c.until;
    std::vector<relay::MovedMessage> replayed;
    auto n = store.ReplayDeadLetters({}, filter, &replayed);
    ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
    EXPECT_EQ(*n, int64_t(c.bodies.size())) << c.name;
    ASSERT_EQ(replayed.size(), c.bodies.size()) << c.name;
    std::set<std::string> got;
    for (size_t i = 0; i < replayed.size(); i++) {
      auto m = store.GetMessage({}, replayed[i].QueueID).value();
      ASSERT_TRUE(m) << c.name;
      got.insert(m->Body);
      EXPECT_FALSE(store.GetDeadLetter({}, replayed[i].DeadLetterID).value()) << c.name;
      // Oldest dead letter first, and the new ids in the same order.
      if (i > 0) {
        EXPECT_GT(replayed[i].DeadLetterID, replayed[i - 1].DeadLetterID) << c.name;
        EXPECT_GT(replayed[i].QueueID, replayed[i - 1].QueueID) << c.name;
      }
    }
    EXPECT_EQ(got, c.bodies) << c.name;
    auto stats = store.GetStats({}).value();
    EXPECT_EQ(stats.Pending, int64_t(c.bodies.size())) << c.name;
    EXPECT_EQ(stats.Dead, 3 - int64_t(c.bodies.size())) << c.name;
    int64_t bytes = 0;
    for (const auto& b : c.bodies) bytes += int64_t(b.size());
    EXPECT_EQ(stats.QueueBytes, bytes) << c.name;
  }
}

TEST_F(StoreTest, AReplayOfOneTellsTheNewId) {
  int64_t a = enqueue("a");
  int64_t dead = store->MoveMessageToDead(ctx, a, "manual", std::nullopt).value().value();
  auto id = store->ReplayDeadLetter(ctx, dead);
  ASSERT_TRUE(id);
  EXPECT_GT(*id, a);
  EXPECT_EQ(store->GetMessage(ctx, *id).value()->Body, "a");
  EXPECT_EQ(store->ReplayDeadLetter(ctx, dead).value(), 0);  // gone: no error, no id
}

// --- backups -----------------------------------------------------------------------------------------

TEST_F(StoreTest, ABackupTakenDuringWritesHoldsEverythingCommittedBeforeIt) {
  for (int i = 0; i < 300; i++) enqueue(std::string(2000, char('a' + i % 26)));
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int64_t> committed;
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      auto id = store->Enqueue(ctx, msg("during-" + std::to_string(i)));
      ASSERT_TRUE(id);
      std::lock_guard lk(mu);
      committed.push_back(*id);
    }
  });
  while (true) {
    std::lock_guard lk(mu);
    if (committed.size() >= 50) break;
  }
  std::vector<int64_t> before;
  {
    std::lock_guard lk(mu);
    before = committed;
  }
  auto b = store->Backup(ctx);
  stop = true;
  writer.join();
  ASSERT_TRUE(b) << b.error().Message();
  struct stat st {};
  ASSERT_EQ(fstat(b->Fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);  // nameless already
  EXPECT_TRUE(strayFiles(dir.path()).empty());

  testsupport::TempDir out;
  Raw copy(saveBackup(*b, out.file("copy.db")));
  EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(copy.Int("PRAGMA user_version"), relay::storage::kSchemaVersion);
  int missing = 0;
  for (int64_t id : before)
    missing += copy.Int("SELECT COUNT(*) FROM queue WHERE id = " + std::to_string(id)) != 1;
  EXPECT_EQ(missing, 0);
  EXPECT_GE(copy.Int("SELECT COUNT(*) FROM queue"), 300 + int64_t(before.size()));
}

TEST_F(StoreTest, ABackupWhoseContextEndsLeavesNoFile) {
  for (int i = 0; i < 50; i++) enqueue(std::string(4000, 'x'));
  base::Context done = base::Context::WithCancel(ctx);
  done.Cancel();
  auto b = store->Backup(done);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "context canceled");
  EXPECT_TRUE(strayFiles(dir.path()).empty());
}

TEST_F(StoreTest, BackupFilesLeftByAKilledProcessGoAtOpen) {
  std::ofstream(dir.file("queue.db.backup-Ab12Cd")) << "partial";
  std::ofstream(dir.file("other.txt")) << "kept";
  ASSERT_TRUE(store->Close());
  open();
  EXPECT_EQ(strayFiles(dir.path()), std::vector<std::string>{"other.txt"});
}

// The file may not grow past a limit (as on a full disk): the backup fails and its partial copy
// is gone. The database is larger than the limit before it starts, and the backup needs as much.
TEST(StoreBackup, AFullDiskFailsTheBackupAndRemovesThePartialFile) {
  testsupport::TempDir dir;
  std::string path = dir.file("queue.db");
  {
    auto s = relay::NewSQLiteStore(path);
    ASSERT_TRUE(s);
    for (int i = 0; i < 200; i++) ASSERT_TRUE((*s)->Enqueue({}, msg(std::string(4000, 'f'))));
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 512 * 1024);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {512 * 1024, 512 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    auto s = relay::NewSQLiteStore(path);
    if (!s) _exit(3);
    auto b = (*s)->Backup({});
    if (b) _exit(4);
    if (!strayFiles(dir.path()).empty()) _exit(5);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(strayFiles(dir.path()).empty());
}

}  // namespace
