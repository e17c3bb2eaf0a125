// The SQLite store against real database files in temporary folders: opening and the schema, the
// lock file, the queue's order by creation time, time texts in several zones, the time reader, the
// busy file and interrupted statements. What every store does is in store_contract_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "relay/store/sqlite/sqlite.h"
#include "unit/store_support.h"

namespace {

using namespace storetest;
using namespace std::chrono_literals;

// Counts the entries of the process's descriptor folder. "." and "..", and the descriptor opendir
// holds during the walk, are in the number too, so a single result means little; two results can
// be compared, because the surplus is the same in both.
int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// --- opening ---------------------------------------------------------------------------------------

TEST(StoreOpen, CreatesMissingDirectoriesWithMode0755) {
  testsupport::TempDir dir;
  mode_t old = umask(0);  // so the mode asked for shows unchanged
  auto s = relay::NewSQLiteStore(dir.file("a/b/queue.db"));
  // The mask belongs to the whole process, so it goes back before the first ASSERT, which would
  // leave the test body at once on failure.
  umask(old);
  ASSERT_TRUE(s) << s.error().Message();
  for (auto d : {"a", "a/b"}) {
    struct stat sb;
    ASSERT_EQ(stat(dir.file(d).c_str(), &sb), 0);
    // The mask 07777 strips the file type bits from st_mode and keeps the permission bits along
    // with setuid, setgid and sticky, so a stray special bit would fail the comparison as well.
    // Both the outer and the inner folder are checked, since both had to be created.
    EXPECT_EQ(sb.st_mode & 07777, 0755u) << d;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("a/b/queue.db")));
}

TEST(StoreOpen, BareFileNameLandsInWorkingDirectory) {
  testsupport::TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto s = relay::NewSQLiteStore("queue.db");
  // The working directory is shared by the whole process. It is restored before the assertions,
  // because a failing ASSERT would otherwise leave later tests running inside a folder that is
  // about to be removed.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir.file("queue.db")));
}

TEST(StoreOpen, FileNamePrefixIsNoURI) {
  testsupport::TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Read as a URI, this name would mean a file called queue.db opened read-only, and the open
  // would fail because no such file exists. Taken literally, it is an ordinary file name with a
  // colon and a question mark in it.
  auto s = relay::NewSQLiteStore("file:queue.db?mode=ro");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s) << s.error().Message();
  // This write comes after the working directory was changed back, so it also shows that the store
  // stays bound to the file it opened and does not resolve the relative name again.
  EXPECT_TRUE((*s)->Enqueue({}, msg("x")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("file:queue.db?mode=ro")));
}

TEST(StoreOpen, SchemaTablesIndexesAndModes) {
  testsupport::TempDir dir;
  auto s = relay::NewSQLiteStore(dir.file("queue.db"));
  ASSERT_TRUE(s) << s.error().Message();
  Raw raw(dir.file("queue.db"));
  struct Table {
    const char* name;
    std::vector<const char*> columns;
  };
  std::vector<Table> tables = {
      {"queue",
       {"id INTEGER PRIMARY KEY AUTOINCREMENT", "created_at DATETIME DEFAULT CURRENT_TIMESTAMP",
        "content_type TEXT", "soap_action TEXT", "body BLOB NOT NULL", "body_size INTEGER NOT NULL",
        "remote_addr TEXT", "signature TEXT", "status TEXT DEFAULT 'pending'", "attempts INTEGER DEFAULT 0",
        "last_attempt DATETIME", "last_error TEXT"}},
      {"dead_letters",
       {"id INTEGER PRIMARY KEY AUTOINCREMENT", "original_id INTEGER", "created_at DATETIME",
        "moved_at DATETIME DEFAULT CURRENT_TIMESTAMP", "content_type TEXT", "soap_action TEXT",
        "body BLOB NOT NULL", "body_size INTEGER NOT NULL", "remote_addr TEXT", "attempts INTEGER",
        "last_error TEXT", "reason TEXT"}},
      {"daily_stats",
       {"date DATE PRIMARY KEY", "received INTEGER DEFAULT 0", "forwarded INTEGER DEFAULT 0",
        "failed INTEGER DEFAULT 0", "dead_lettered INTEGER DEFAULT 0"}},
  };
  for (const auto& t : tables) {
    std::string sql =
        raw.Text(std::string("SELECT sql FROM sqlite_master WHERE type='table' AND name='") + t.name + "'");
    size_t pos = 0;
    // Each search starts where the previous match ended, so a column that is present but in the
    // wrong place counts as missing. After a miss pos stays put, and one absent column does not
    // drag the ones behind it into failure.
    for (const char* c : t.columns) {
      size_t at = sql.find(c, pos);
      EXPECT_NE(at, std::string::npos) << t.name << ": " << c << " missing or out of order in " << sql;
      if (at != std::string::npos) pos = at + std::strlen(c);
    }
    EXPECT_EQ(raw.Int(std::string("SELECT COUNT(*) FROM pragma_table_info('") + t.name + "')"),
              int64_t(t.columns.size()));
  }
  EXPECT_EQ(raw.Text("SELECT sql FROM sqlite_master WHERE name='idx_queue_status'"),
            "CREATE INDEX idx_queue_status ON queue(status)");
  EXPECT_EQ(raw.Text("SELECT sql FROM sqlite_master WHERE name='idx_queue_created'"),
            "CREATE INDEX idx_queue_created ON queue(created_at)");
  EXPECT_EQ(raw.Text("SELECT sql FROM sqlite_master WHERE name='idx_dead_moved'"),
            "CREATE INDEX idx_dead_moved ON dead_letters(moved_at)");
  // WAL mode is recorded in the database file itself, which is why this second connection can see
  // what the store's connection chose.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
}

// Opening fails with the wrapped cause and leaves nothing open behind.
TEST(StoreOpen, BadPathsFailWithWrappedCause) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.file("adir"));
  std::ofstream(dir.file("plain")) << "not a directory";
  // The file is long enough to hold a full SQLite header but has the wrong bytes in it, so SQLite
  // rejects it as foreign instead of treating it as a new, empty database.
  std::ofstream(dir.file("garbage.db")) << std::string(8192, 'x');
  struct Case {
    std::string path;
    std::string want;
  };
  // The expected prefix tells which step noticed the problem. A folder and a garbage file get past
  // opening and fail at the migration, where the file is first really used; a plain file in the
  // middle of the path already fails when the folders are created.
  std::vector<Case> cases = {
      {dir.file("adir"), "failed to migrate database: unable to open database file (14)"},
      {dir.file("plain/sub/queue.db"),
       "failed to create database directory: mkdir " + dir.file("plain") + ": not a directory"},
      {dir.file("garbage.db"), "failed to migrate database: file is not a database (26)"},
      {"", "failed to open database: empty database path"},
  };
  for (const auto& c : cases) {
    int before = openFds();
    auto s = relay::NewSQLiteStore(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().Message(), c.want);
    ASSERT_NE(s.error().Cause(), nullptr);
    // Equal counts before and after mean that the failed open released its database handle and
    // files. The error object in s is still alive here, so it may not keep a descriptor either.
    EXPECT_EQ(openFds(), before) << c.path;
  }
  // A rejected file must keep its contents: the store may not overwrite or truncate something that
  // is not its own database.
  std::ifstream in(dir.file("garbage.db"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(8192, 'x'));
}

// Runs as an unprivileged user in a child, since root may write anywhere.
TEST(StoreOpen, UnwritableDirectoryFails) {
  testsupport::TempDir dir;
  std::string ro = dir.file("ro");
  std::filesystem::create_directory(ro);
  chmod(ro.c_str(), 0555);
  chmod(dir.path().c_str(), 0755);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    auto c = relay::CheckSQLiteStore(ro + "/queue.db");
    auto s = relay::NewSQLiteStore(ro + "/queue.db");
    std::string out = (c ? "ok" : c.error().Message()) + "\n" + (s ? "opened" : s.error().Message());
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string want = "failed to lock database: open " + ro + "/queue.db.lock: permission denied";
  EXPECT_EQ(got, want + "\n" + want);
}

// --- one process per file ----------------------------------------------------------------------------

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StoreLock, SecondStoreOnTheFileIsRefusedUntilTheFirstCloses) {
  testsupport::TempDir dir;
  std::string path = dir.file("queue.db");
  auto first = relay::NewSQLiteStore(path);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE((*first)->Enqueue({}, msg("a")));

  struct stat sb;
  ASSERT_EQ(stat((path + ".lock").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(readAll(path + ".lock"), std::to_string(getpid()) + "\n");

  // Refused although it is the same process: the lock belongs to the open file, not the pid.
  std::string want =
      "database " + path + " is in use by another process (pid " + std::to_string(getpid()) + ")";
  int fdsBefore = openFds();
  auto second = relay::NewSQLiteStore(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), want);
  EXPECT_EQ(openFds(), fdsBefore);
  auto check = relay::CheckSQLiteStore(path);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), want);
  // The refused store wrote nothing, and the first one goes on.
  ASSERT_TRUE((*first)->Enqueue({}, msg("b")));
  auto pending = (*first)->GetPending({}, 10);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);

  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(relay::CheckSQLiteStore(path));
  auto third = relay::NewSQLiteStore(path);
  ASSERT_TRUE(third) << third.error().Message();
  pending = (*third)->GetPending({}, 10);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
}

// Another holder of the lock, with whatever its file says: the pid is named only when the
// file holds one, and the holder's text is left as it was.
TEST(StoreLock, HolderPidComesFromTheLockFile) {
  const struct {
    std::string content;
    std::string suffix;
  } cases[] = {
      {"4242\n", " (pid 4242)"}, {"", ""},     {"4242", ""},  // the holder is still writing it
      {"garbage\n", ""},         {"-5\n", ""},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    std::string path = dir.file("queue.db");
    std::ofstream(path + ".lock") << c.content;
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    std::string want = "database " + path + " is in use by another process" + c.suffix;
    auto s = relay::NewSQLiteStore(path);
    ASSERT_FALSE(s) << c.content;
    EXPECT_EQ(s.error().Message(), want);
    auto check = relay::CheckSQLiteStore(path);
    ASSERT_FALSE(check) << c.content;
    EXPECT_EQ(check.error().Message(), want);
    EXPECT_EQ(readAll(path + ".lock"), c.content);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the database was created behind a held lock";
    ::close(fd);
  }
}

// A program the relay starts must not inherit the lock: once the store closes, the file is free
// although the program still runs.
TEST(StoreLock, AChildProgramDoesNotKeepTheFileLocked) {
  testsupport::TempDir dir;
  std::string path = dir.file("queue.db");
  auto store = relay::NewSQLiteStore(path);
  ASSERT_TRUE(store) << store.error().Message();
  int execed[2];
  ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(execed[1]);
  char b;
  // End of file once the child has exec'd (the pipe is close-on-exec too).
  while (read(execed[0], &b, 1) < 0 && errno == EINTR) {
  }
  close(execed[0]);
  ASSERT_TRUE((*store)->Close());
  auto again = relay::NewSQLiteStore(path);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(again) << again.error().Message();
}

// What --check relies on: the store's answer without a file made, locked or changed, and the
// same text as opening would give where both can tell.
TEST(StoreLock, CheckCreatesNothingAndAnswersAsOpeningWould) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("plain")) << "not a directory";
  std::ofstream(dir.file("garbage.db")) << std::string(100, 'x');
  std::ofstream(dir.file("empty.db"));
  std::filesystem::create_directory(dir.file("adir"));
  ASSERT_TRUE(relay::NewSQLiteStore(dir.file("existing.db")));  // made and closed again
  const struct {
    std::string path;
    std::string want;  // empty: no error
    bool openAgrees;   // NewSQLiteStore fails with the same text (or opens when want is empty)
  } cases[] = {
      {dir.file("new/sub/queue.db"), "", true},
      {dir.file("fresh.db"), "", true},
      {dir.file("existing.db"), "", true},
      {dir.file("empty.db"), "", true},
      {dir.file("plain/sub/queue.db"),
       "failed to create database directory: mkdir " + dir.file("plain") + ": not a directory", true},
      {dir.file("garbage.db"), "failed to migrate database: file is not a database (26)", true},
      {dir.file("adir"), "failed to migrate database: open " + dir.file("adir") + ": is a directory", false},
      {"", "failed to open database: empty database path", true},
  };
  for (const auto& c : cases) {
    auto before = entries(dir.path());
    std::string existing = readAll(dir.file("existing.db"));
    auto s = relay::CheckSQLiteStore(c.path);
    EXPECT_EQ(s ? "" : s.error().Message(), c.want) << c.path;
    EXPECT_EQ(entries(dir.path()), before) << c.path;
    EXPECT_EQ(readAll(dir.file("existing.db")), existing) << c.path;
    if (!c.openAgrees) continue;
    auto opened = relay::NewSQLiteStore(c.path);
    EXPECT_EQ(opened ? "" : opened.error().Message(), c.want) << c.path;
  }
}

TEST(SQLiteError, TextForm) {
  struct Case {
    int rc;
    const char* detail;
    const char* want;
  };
  // A detail equal to SQLite's general text for the code is printed once; a different detail
  // follows that general text after a colon. The number is the full extended code while the name
  // is that of the primary code: 517 is 5 + 2 * 256, so it still reads SQLITE_BUSY. In the same
  // way 1299 is 19 + 5 * 256, a constraint error, and it carries no name.
  Case cases[] = {
      {SQLITE_BUSY, "database is locked", "database is locked (5) (SQLITE_BUSY)"},
      {SQLITE_BUSY_SNAPSHOT, "database is locked", "database is locked (517) (SQLITE_BUSY)"},
      {SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed: queue.body",
       "constraint failed: NOT NULL constraint failed: queue.body (1299)"},
      {SQLITE_ERROR, "no such table: nothing", "SQL logic error: no such table: nothing (1)"},
      {SQLITE_NOTADB, "file is not a database", "file is not a database (26)"},
  };
  for (const auto& c : cases) {
    base::Error e = relay::sqlite::MakeError(c.rc, c.detail);
    EXPECT_EQ(e.Message(), c.want);
    // Code() returns the extended code unchanged, so a caller that wants the primary code has to
    // take the low byte itself.
    EXPECT_EQ(e.Code(), c.rc);
  }
}

// --- queue operations --------------------------------------------------------------------------------

TEST_F(StoreTest, GetPendingIsOldestFirstWithinLimit) {
  EXPECT_TRUE(store->GetPending(ctx, 10).value().empty());
  int64_t a = enqueue("a");
  clock.Advance(1s);
  int64_t b = enqueue("b");
  int64_t c = enqueue("c");  // same second as b
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // An outside writer's older row comes first; one with another status is never listed.
  Raw raw(path());
  raw.Exec(
      "INSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, signature)"
      " VALUES ('2025-03-01 11:00:00', '', '', x'00', 1, '', '')");
  raw.Exec(
      "INSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, signature, "
      "status)"
      " VALUES ('2025-03-01 10:00:00', '', '', x'00', 1, '', '', 'sent')");
  auto pending = store->GetPending(ctx, 3);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0].Body, std::string(1, '\0'));
  EXPECT_EQ((*pending)[1].ID, a);
  EXPECT_EQ((*pending)[2].ID, b);
  // The store keeps its counts as running totals; another process's rows count from the store's
  // next write on (here one that changes nothing).
  ASSERT_TRUE(store->DeleteMessage(ctx, 0));
  auto stats = store->GetStats(ctx);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Pending, 4);
}

// A replayed message keeps its first creation time, and with it its place ahead of younger ones.
TEST_F(StoreTest, AReplayedMessageTakesItsPlaceByItsFirstCreationTime) {
  int64_t a = enqueue("a");
  clock.Advance(2h);
  ASSERT_EQ(store->MoveAgedToDead(ctx, 1h).value(), 1);
  int64_t later = enqueue("later");
  auto id = store->ReplayDeadLetter(ctx, store->GetDeadLetters(ctx, 1).value().at(0).ID);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_GT(*id, later);
  auto pending = store->GetPending(ctx, 10);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].ID, *id);
  EXPECT_EQ((*pending)[0].CreatedAt, utc(2025, 3, 1, 12, 0, 0));
  EXPECT_EQ((*pending)[1].ID, later);
  (void)a;
}

// Times are UTC in the file whatever the host's zone; the day's counters follow the local date.
TEST_F(StoreTest, TimeTextsAndDateKeyInZonesAheadAndBehindUTC) {
  struct Case {
    const char* tz;
    base::SystemTime now;
    const char* createdAt;
    const char* dateKey;
  };
  // POSIX zone strings count westward, so JST-9 lies nine hours ahead of UTC and EST5 five hours
  // behind. At 23:59:59 UTC on March 1 it is 08:59:59 on March 2 in the first and 18:59:59 on
  // March 1 in the second. The last case uses daylight time, four hours behind: 03:59:59 UTC on
  // July 2 is 23:59:59 on July 1.
  Case cases[] = {
      {"UTC0", utc(2025, 3, 1, 23, 59, 59), "2025-03-01 23:59:59", "2025-03-01"},
      {"JST-9", utc(2025, 3, 1, 23, 59, 59), "2025-03-01 23:59:59", "2025-03-02"},
      {"EST5", utc(2025, 3, 1, 23, 59, 59), "2025-03-01 23:59:59", "2025-03-01"},
      // Just after local midnight ahead of UTC: a new local day, still the old UTC date.
      {"JST-9", utc(2025, 3, 1, 15, 0, 30), "2025-03-01 15:00:30", "2025-03-02"},
      {"JST-9", utc(2025, 3, 1, 14, 59, 59), "2025-03-01 14:59:59", "2025-03-01"},
      // Just before local midnight behind UTC: the old local day, already the new UTC date.
      {"EST5", utc(2025, 3, 2, 4, 59, 59), "2025-03-02 04:59:59", "2025-03-01"},
      {"EST5", utc(2025, 3, 2, 5, 0, 0), "2025-03-02 05:00:00", "2025-03-02"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 7, 2, 3, 59, 59), "2025-07-02 03:59:59", "2025-07-01"},
  };
  Raw raw(path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.createdAt);
    ScopedTZ tz(c.tz);
    // The queries below read the first row they find, so each case has to start from empty tables.
    // The clock also jumps backwards between some cases.
    raw.Exec("DELETE FROM queue; DELETE FROM daily_stats;");
    clock.Set(c.now);
    int64_t id = enqueue("x");
    EXPECT_EQ(raw.Text("SELECT created_at FROM queue WHERE id = " + std::to_string(id)), c.createdAt);
    // The digits are the four counters in order: one received, nothing forwarded, failed or
    // dead-lettered.
    EXPECT_EQ(
        raw.Text("SELECT date || ' ' || received || forwarded || failed || dead_lettered FROM daily_stats"),
        std::string(c.dateKey) + " 1000");
    auto pending = store->GetPending(ctx, 1);
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)[0].CreatedAt, c.now);
    ASSERT_TRUE(store->MarkSuccess(ctx, id));
    clock.Advance(90s);
    auto s = store->GetStats(ctx);
    ASSERT_TRUE(s);
    // Success was counted under dateKey, but the 90 seconds may have carried the clock into the
    // next local day, whose forwarded count is 0. For EST5 at 04:59:59 UTC, the local time becomes
    // 00:01:29 on March 2, so 0 is expected; for JST-9 at 15:00:30 UTC the day stays the same and
    // 1 is expected.
    EXPECT_EQ(s->TodayForwarded, base::FormatLocalDate(clock.Now()) == c.dateKey ? 1 : 0);
  }
}

// Rows written by others in the time forms SQLite and its clients use are read; others fail the read.
TEST_F(StoreTest, TimeReaderAcceptsTheKnownFormsOnly) {
  struct Case {
    const char* text;
    std::optional<base::SystemTime> want;
  };
  using std::chrono::milliseconds;
  // An offset is subtracted to get UTC: 01:30 at +02:00 is 23:30 the day before, and 20:00:00.5 at
  // -04:30 is 00:30:00.5 the day after. Refused are dates that do not exist (2025 is no leap
  // year), hour 24, second 60, trailing blanks, an offset without seconds before it or without its
  // colon, and single-digit fields.
  Case cases[] = {
      {"2025-03-01 23:59:59", utc(2025, 3, 1, 23, 59, 59)},
      {"2025-03-01 23:59:59.25", utc(2025, 3, 1, 23, 59, 59) + milliseconds(250)},
      {"2025-03-01T23:59:59", utc(2025, 3, 1, 23, 59, 59)},
      {"2025-03-01T23:59:59.123456789Z", utc(2025, 3, 1, 23, 59, 59) + std::chrono::nanoseconds(123456789)},
      {"2025-03-01 23:59:59Z", utc(2025, 3, 1, 23, 59, 59)},
      {"2025-03-01 23:59", utc(2025, 3, 1, 23, 59, 0)},
      {"2025-03-01T23:59", utc(2025, 3, 1, 23, 59, 0)},
      {"2025-03-01", utc(2025, 3, 1)},
      {"2025-03-02 01:30:00+02:00", utc(2025, 3, 1, 23, 30, 0)},
      {"2025-03-01T20:00:00.5-04:30", utc(2025, 3, 2, 0, 30, 0) + milliseconds(500)},
      {"2025-02-29 00:00:00", std::nullopt},
      {"2025-03-01 24:00:00", std::nullopt},
      {"2025-03-01 23:59:60", std::nullopt},
      {"2025-03-01 23:59:59 ", std::nullopt},
      {"2025-03-01 23:59+01:00", std::nullopt},
      {"2025-03-01 23:59:59+0100", std::nullopt},
      {"2025-3-1 1:2:3", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  Raw raw(path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    raw.Exec("DELETE FROM queue");
    // The text goes into last_attempt beside a valid created_at, so the sort column stays good and
    // an error can come from the tested text alone.
    raw.Exec(
        std::string("INSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr,"
                    " signature, last_attempt) VALUES ('2025-01-01 00:00:00', '', '', x'', 0, '', '', '") +
        c.text + "')");
    auto pending = store->GetPending(ctx, 5);
    if (c.want) {
      ASSERT_TRUE(pending) << pending.error().Message();
      ASSERT_EQ(pending->size(), 1u);
      ASSERT_TRUE((*pending)[0].LastAttempt);
      EXPECT_EQ(*(*pending)[0].LastAttempt, *c.want);
    } else {
      // One unreadable value fails the whole listing; the row is not skipped, and the message
      // names the column and quotes the text.
      ASSERT_FALSE(pending);
      EXPECT_EQ(pending.error().Message(), "failed to scan message: column last_attempt: cannot read " +
                                               base::QuoteForError(c.text) + " as time");
    }
  }
}

TEST_F(StoreTest, UnreadableRowsFailTheListingWithTheScanError) {
  Raw raw(path());
  raw.Exec(
      "INSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, signature)"
      " VALUES (NULL, '', '', x'', 0, '', '')");
  auto p = store->GetPending(ctx, 5);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "failed to scan message: column created_at: cannot read NULL as time");
  // The first fault is repaired in the same statement that plants the next one, so the following
  // error must come from content_type.
  raw.Exec("UPDATE queue SET created_at = '2025-01-01 00:00:00', content_type = NULL");
  p = store->GetPending(ctx, 5);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "failed to scan message: column content_type: cannot read NULL as text");
  // The statistics convert the oldest time themselves: an odd text gives no age, not an error.
  raw.Exec("UPDATE queue SET content_type = '', created_at = '2025-03-01T11:00:00'");
  auto s = store->GetStats(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->OldestAge, base::Duration(0));
  raw.Exec("UPDATE queue SET created_at = '2025-03-01 11:59:00.5'");
  // A fraction in the usual form is understood: from 11:59:00.5 to the clock's 12:00:00 is 59.5
  // seconds.
  EXPECT_EQ(store->GetStats(ctx).value().OldestAge, 59500ms);
}

// A row dated beyond what an age can span (more than 292 years back) is as old as an age gets,
// not a negative age.
TEST_F(StoreTest, TheAgeOfARowCenturiesOldSaturates) {
  Raw raw(path());
  enqueue("x");
  raw.Exec("UPDATE queue SET created_at = '1700-01-01 00:00:00'");  // 325 years before the clock
  EXPECT_EQ(store->GetStats(ctx).value().OldestAge, base::Duration::max());
}

// --- dead letters --------------------------------------------------------------------------------------

TEST_F(StoreTest, MoveAgedCutOffEdges) {
  enqueue("a");
  clock.Advance(1s);
  enqueue("b");
  clock.Advance(400ms);  // b is of this second
  // The cut-off is compared in whole seconds and a message must be strictly older. Now is
  // 12:00:01.4, so the cut-off text is 12:00:01: a from 12:00:00 goes, and b from 12:00:01 stays.
  EXPECT_EQ(store->MoveAgedToDead(ctx, 0s).value(), 1);
  // A negative age puts the cut-off in the future, here at 13:00:01, so b is now older than it.
  EXPECT_EQ(store->MoveAgedToDead(ctx, -1h).value(), 1);
  enqueue("c");
  // Subtracting the extreme durations from now must not wrap around. The largest puts the cut-off
  // far in the past and nothing moves; the smallest puts it far in the future and c moves. That
  // makes 1 + 1 + 0 + 1 = 3 in the counter below.
  EXPECT_EQ(store->MoveAgedToDead(ctx, base::Duration::max()).value(), 0);
  EXPECT_EQ(store->MoveAgedToDead(ctx, base::Duration::min()).value(), 1);
  Raw raw(path());
  EXPECT_EQ(counter(raw, "dead_lettered", "2025-03-01"), 3);
}

// --- contexts, locks and Close ---------------------------------------------------------------------------

// Another process holds the write lock: a write waits up to five seconds, or until its context
// ends; meanwhile reads answer at once from the last commit.
TEST_F(StoreTest, ALockHeldElsewhereFailsWritesWithBusyOrTheContextError) {
  Raw other(path());
  // IMMEDIATE takes the write lock right away, without changing anything; a plain BEGIN would take
  // no lock until the first statement.
  other.Exec("BEGIN IMMEDIATE");

  auto start = std::chrono::steady_clock::now();
  auto quick = store->Enqueue(base::Context::WithTimeout(ctx, 200ms), msg("quick"));
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error().Message(), "failed to enqueue message: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // it gave up with its context, not after 5 s

  // This context has no deadline, so the call sits out the full busy wait and ends with SQLite's
  // own error. It accounts for most of this test's running time.
  auto busy = store->Enqueue(ctx, msg("busy"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "failed to enqueue message: database is locked (5) (SQLITE_BUSY)");

  // A writer waiting for the lock holds the writer's connection; reads have their own.
  other.Exec("COMMIT");
  int64_t first = enqueue("first");
  other.Exec("BEGIN IMMEDIATE");
  std::optional<base::Result<int64_t>> waited;
  std::thread writer([&] { waited = store->Enqueue(ctx, msg("waited")); });
  // Gives the thread up to about two seconds to get its write under way. Without the wait, the
  // reads below might run before the writer holds its connection and would then prove nothing.
  for (int i = 0; i < 2000 && store->QueuedWrites() == 0; ++i) std::this_thread::sleep_for(1ms);
  // One second is shorter than the writer's wait for the lock, so a read that had to queue behind
  // the writer would run into this deadline and fail.
  base::Context quickCtx = base::Context::WithTimeout(ctx, 1s);
  auto stats = store->GetStats(quickCtx);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->Pending, 1);
  auto pending = store->GetPending(quickCtx, 10);
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, first);
  EXPECT_TRUE(store->GetDeadLetters(quickCtx, 10));
  // Releasing the lock must come before the join, so that the writer can finish with success
  // within its busy wait. The join in turn has to come before waited is read, because the other
  // thread assigns it.
  other.Exec("COMMIT");
  writer.join();
  ASSERT_TRUE(*waited) << waited->error().Message();
  EXPECT_EQ(other.Text("SELECT group_concat(body) FROM queue"), "first,waited");
}

TEST_F(StoreTest, AContextEndingMidStatementInterruptsIt) {
  Raw raw(path());
  raw.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)"
      " INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature)"
      " SELECT 't', 'a', randomblob(64), 64, 'r', '' FROM n");
  // The limit is larger than the 300000 rows, so the query has to sort and read them all, far more
  // than 20 ms allows. The context therefore ends while the statement is running, not before it
  // starts.
  auto p = store->GetPending(base::Context::WithTimeout(ctx, 20ms), 1000000);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().IsDeadlineExceeded()) << p.error().Message();
  // A write stuck in a statement that would run for hours gives up when its context ends.
  raw.Exec(
      "CREATE TABLE big(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      " INSERT INTO big SELECT i FROM n;"
      "CREATE TRIGGER slow BEFORE INSERT ON queue WHEN NEW.body = x'736c6f77'"
      " BEGIN SELECT COUNT(*) FROM big a, big b, big c; END;");
  // The body "slow" is the bytes 73 6c 6f 77 the trigger waits for. It then counts a triple join
  // of 3000 rows each, 27 billion combinations, inside the insert, so the deadline has to break
  // into a running statement.
  auto e = store->Enqueue(base::Context::WithTimeout(ctx, 100ms), msg("slow"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "failed to enqueue message: context deadline exceeded");
  // The interruption may hit just the statement it was meant for. The connections must be usable
  // right afterwards, and the next write, whose body does not match the trigger, must go through.
  EXPECT_TRUE(store->Ping(ctx));
  EXPECT_TRUE(store->Enqueue(ctx, msg("fast")));
}

// Readiness takes the connection once for both answers; each failure lands on its own side.
TEST_F(StoreTest, CheckReadyTellsAnUnreachableDatabaseFromAFailedCount) {
  enqueue("a");
  enqueue("b");
  relay::Readiness r = store->CheckReady(ctx);
  ASSERT_TRUE(r.Reachable) << r.Reachable.error().Message();
  ASSERT_TRUE(r.Pending) << r.Pending.error().Message();
  EXPECT_EQ(*r.Pending, 2);

  base::Context c = base::Context::WithCancel(ctx);
  c.Cancel();
  EXPECT_EQ(store->CheckReady(c).Reachable.error().Message(), "context canceled");

  // A writer waiting for a lock held elsewhere holds the store's connection; readiness reads on
  // a connection of its own and answers at once, with the count as of the last commit.
  Raw other(path());
  other.Exec("BEGIN IMMEDIATE");
  std::optional<base::Result<int64_t>> waited;
  std::thread writer([&] { waited = store->Enqueue(ctx, msg("waited")); });
  // As in the lock test above, the check should start once the writer is under way, and the wait
  // is bounded so that a missing writer cannot hang the test.
  for (int i = 0; i < 2000 && store->QueuedWrites() == 0; ++i) std::this_thread::sleep_for(1ms);
  r = store->CheckReady(base::Context::WithTimeout(ctx, 1s));
  ASSERT_TRUE(r.Reachable) << r.Reachable.error().Message();
  ASSERT_TRUE(r.Pending) << r.Pending.error().Message();
  // The waiting message is not committed yet, so it is not part of the count.
  EXPECT_EQ(*r.Pending, 2);
  other.Exec("COMMIT");
  writer.join();
  ASSERT_TRUE(*waited) << waited->error().Message();

  // The database answers, but the count does not.
  other.Exec("DROP TABLE queue");
  // Dropping the table breaks the count but not the connection, so Reachable succeeds while
  // Pending carries the error. Callers have to look at both results.
  r = store->CheckReady(ctx);
  ASSERT_TRUE(r.Reachable) << r.Reachable.error().Message();
  ASSERT_FALSE(r.Pending);
  EXPECT_TRUE(r.Pending.error().Message().starts_with("failed to count pending: "))
      << r.Pending.error().Message();

  ASSERT_TRUE(store->Close());
  // After Close the failure is on the Reachable side, with the same text as a Ping gives.
  EXPECT_EQ(store->CheckReady(ctx).Reachable.error().Message(), "database is closed");
}

}  // namespace
