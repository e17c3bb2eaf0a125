// What the SQLite store alone does for operators, against real database files: the schema version
// and its migrations, and online backups (under writes, on a full disk). The operations both
// stores share are held to the contract in store_contract_test.cpp.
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
