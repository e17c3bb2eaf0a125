// The store's SQL texts, whitespace and all, and their preparation on the connection.
#include "relay/store/sqlite/store_sql.h"

#include <iterator>
#include <string>
#include <vector>

namespace relay::storage {

const char* const kEnqueueSQL =
    "\n\t\tINSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature, status)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?, 'pending')\n\t";

namespace {

// Every row of the queue is pending, so the status index selects them all: a query that walks
// the queue in age order ("+status" keeps the planner off that index) reads only the rows it
// returns, instead of every row of the backlog, bodies and all, to sort them.
constexpr const char* kGetPendingSQL =
    "\n\t\tSELECT id, created_at, content_type, soap_action, body, body_size, remote_addr, signature, "
    "status, "
    "attempts, last_attempt, last_error\n\t\tFROM queue\n\t\tWHERE +status = 'pending'\n\t\tORDER BY "
    "created_at ASC, id ASC\n\t\tLIMIT ?\n\t";
constexpr const char* kDeleteMessageSQL = "DELETE FROM queue WHERE id = ?";
constexpr const char* kMarkFailedSQL =
    "\n\t\tUPDATE queue\n\t\tSET status = 'pending', attempts = attempts + 1, last_attempt = "
    "CURRENT_TIMESTAMP, "
    "last_error = ?\n\t\tWHERE id = ?\n\t";
constexpr const char* kCountPendingSQL =
    "SELECT COUNT(*), COALESCE(SUM(body_size), 0) FROM queue WHERE status = 'pending'";
// Readiness needs only the count, which the status index answers without reading the rows.
constexpr const char* kCountPendingOnlySQL = "SELECT COUNT(*) FROM queue WHERE status = 'pending'";
constexpr const char* kCountDeadSQL = "SELECT COUNT(*) FROM dead_letters";
constexpr const char* kOldestSQL = "SELECT MIN(created_at) FROM queue WHERE +status = 'pending'";
constexpr const char* kDailySQL =
    "\n\t\tSELECT COALESCE(forwarded, 0), COALESCE(failed, 0) FROM daily_stats WHERE date = ?\n\t";
constexpr const char* kIncrementTemplate =
    "\n\t\tINSERT INTO daily_stats (date, %s) VALUES (?, ?)\n\t\tON CONFLICT(date) DO UPDATE SET %s = %s + "
    "?\n\t";
constexpr const char* kMoveAgedSQL =
    "\n\t\tINSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
    "remote_addr, attempts, last_error, reason)\n\t\tSELECT id, created_at, content_type, soap_action, body, "
    "body_size, remote_addr, attempts, last_error, 'max_age'\n\t\tFROM queue\n\t\tWHERE created_at < ? AND "
    "+status = 'pending'\n\t";
constexpr const char* kDeleteAgedSQL = "DELETE FROM queue WHERE created_at < ? AND +status = 'pending'";
constexpr const char* kOldestIdsSQL =
    "\n\t\tSELECT id, body_size FROM queue WHERE +status = 'pending' ORDER BY created_at ASC, id ASC\n\t";
constexpr const char* kMoveOneSQL =
    "\n\t\t\tINSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
    "remote_addr, attempts, last_error, reason)\n\t\t\tSELECT id, created_at, content_type, soap_action, "
    "body, "
    "body_size, remote_addr, attempts, last_error, 'max_bytes'\n\t\t\tFROM queue WHERE id = ?\n\t\t";
// The listing's order is the newest move first; the id settles the moves of one second (one
// statement's moves share their moved_at), so that a page can start exactly after a given row.
#define DEAD_COLUMNS                                                                                \
  "id, original_id, created_at, moved_at, content_type, soap_action, body, remote_addr, attempts, " \
  "last_error, reason, body_size"
constexpr const char* kGetDeadSQL =
    "SELECT " DEAD_COLUMNS " FROM dead_letters ORDER BY moved_at DESC, id DESC LIMIT ?";
constexpr const char* kGetDeadOneSQL = "SELECT " DEAD_COLUMNS " FROM dead_letters WHERE id = ?";
constexpr const char* kMovedAtOfSQL = "SELECT moved_at FROM dead_letters WHERE id = ?";
constexpr const char* kDeadAfterSQL = "SELECT " DEAD_COLUMNS
                                      " FROM dead_letters WHERE (moved_at, id) < (?, ?)"
                                      " ORDER BY moved_at DESC, id DESC LIMIT ?";
constexpr const char* kDeadAfterIdSQL = "SELECT " DEAD_COLUMNS
                                        " FROM dead_letters WHERE id < ?"
                                        " ORDER BY moved_at DESC, id DESC LIMIT ?";
#undef DEAD_COLUMNS
#define MESSAGE_COLUMNS                                                                          \
  "id, created_at, content_type, soap_action, body, body_size, remote_addr, signature, status, " \
  "attempts, last_attempt, last_error"
constexpr const char* kGetMessageSQL =
    "SELECT " MESSAGE_COLUMNS " FROM queue WHERE id = ? AND status = 'pending'";
constexpr const char* kCreatedAtOfSQL = "SELECT created_at FROM queue WHERE id = ? AND status = 'pending'";
constexpr const char* kPendingAfterSQL = "SELECT " MESSAGE_COLUMNS
                                         " FROM queue WHERE +status = 'pending' AND (created_at, id) > (?, ?)"
                                         " ORDER BY created_at ASC, id ASC LIMIT ?";
constexpr const char* kPendingAfterIdSQL = "SELECT " MESSAGE_COLUMNS
                                           " FROM queue WHERE +status = 'pending' AND id > ?"
                                           " ORDER BY created_at ASC, id ASC LIMIT ?";
#undef MESSAGE_COLUMNS
// One pending message moved with the reason; a rejected delivery adds its attempt (1) and its
// error (the last error stays when null).
constexpr const char* kMoveMessageSQL =
    "INSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
    "remote_addr, attempts, last_error, reason) SELECT id, created_at, content_type, soap_action, body, "
    "body_size, remote_addr, attempts + ?, COALESCE(?, last_error), ? FROM queue WHERE id = ? AND "
    "status = 'pending'";
constexpr const char* kMaxDeadIdSQL = "SELECT COALESCE(MAX(id), 0) FROM dead_letters";
constexpr const char* kDeadSinceSQL = "SELECT id, original_id FROM dead_letters WHERE id > ? ORDER BY id";
// A null filter matches every row; the times are stored time text.
constexpr const char* kReplayIdsSQL =
    "SELECT id FROM dead_letters WHERE (?1 IS NULL OR reason = ?1) AND (?2 IS NULL OR moved_at >= ?2) "
    "AND (?3 IS NULL OR moved_at < ?3) ORDER BY id";
constexpr const char* kGetSettingSQL = "SELECT value FROM settings WHERE name = ?";
// Pausing stores the flag; resuming changes only a stored pause, so that either tells by its
// count of changed rows whether anything changed.
constexpr const char* kPauseSQL =
    "INSERT INTO settings (name, value) VALUES ('delivery_paused', '1') ON CONFLICT(name) DO UPDATE SET "
    "value = excluded.value WHERE value <> excluded.value";
constexpr const char* kResumeSQL =
    "UPDATE settings SET value = '0' WHERE name = 'delivery_paused' AND value <> '0'";
constexpr const char* kReplayOneSQL =
    "\n\t\tINSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, "
    "signature, "
    "status, attempts)\n\t\tSELECT created_at, content_type, soap_action, body, body_size, remote_addr, '', "
    "'pending', 0\n\t\tFROM dead_letters WHERE id = ?\n\t";
constexpr const char* kDeleteDeadSQL = "DELETE FROM dead_letters WHERE id = ?";
constexpr const char* kReplayAllSQL =
    "\n\t\tINSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, "
    "signature, "
    "status, attempts)\n\t\tSELECT created_at, content_type, soap_action, body, body_size, remote_addr, '', "
    "'pending', 0\n\t\tFROM dead_letters\n\t";
constexpr const char* kDeleteAllDeadSQL = "DELETE FROM dead_letters";
constexpr const char* kPingSQL = "select 1";

}  // namespace

const char* const kSchema = R"(
-- Pending messages awaiting forward
CREATE TABLE IF NOT EXISTS queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    content_type TEXT,
    soap_action TEXT,
    body BLOB NOT NULL,
    body_size INTEGER NOT NULL,
    remote_addr TEXT,
    signature TEXT,
    status TEXT DEFAULT 'pending',
    attempts INTEGER DEFAULT 0,
    last_attempt DATETIME,
    last_error TEXT
);

CREATE INDEX IF NOT EXISTS idx_queue_status ON queue(status);
CREATE INDEX IF NOT EXISTS idx_queue_created ON queue(created_at);

-- Dead letter queue (messages that exceeded limits)
CREATE TABLE IF NOT EXISTS dead_letters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    original_id INTEGER,
    created_at DATETIME,
    moved_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    content_type TEXT,
    soap_action TEXT,
    body BLOB NOT NULL,
    body_size INTEGER NOT NULL,
    remote_addr TEXT,
    attempts INTEGER,
    last_error TEXT,
    reason TEXT
);

CREATE INDEX IF NOT EXISTS idx_dead_moved ON dead_letters(moved_at);

-- Daily stats for metrics
CREATE TABLE IF NOT EXISTS daily_stats (
    date DATE PRIMARY KEY,
    received INTEGER DEFAULT 0,
    forwarded INTEGER DEFAULT 0,
    failed INTEGER DEFAULT 0,
    dead_lettered INTEGER DEFAULT 0
);
)";

namespace {

// The migrations, in order: the one at index i brings a file from version i to version i + 1.
// A migration adds; it never changes a table of the first layout, whose rows the store and the
// row hook of the writer read by column position.
const char* const kMigrations[] = {
    // 1: settings that outlive a restart (the paused delivery).
    R"(
CREATE TABLE IF NOT EXISTS settings (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

base::Result<int64_t> userVersion(sqlite::Db& db) {
  auto st = db.Prepare("PRAGMA user_version");
  if (!st) return base::Fail(st.error());
  int rc = st->Step();
  if (rc != SQLITE_ROW) return base::Fail(db.LastError(rc));
  return st->Int(0);
}

}  // namespace

base::Status Migrate(sqlite::Db& db) {
  auto before = userVersion(db);
  if (!before) return base::Fail(before.error());
  if (*before == kSchemaVersion) return base::Ok();
  if (auto s = db.Exec("BEGIN IMMEDIATE"); !s) return s;
  auto run = [&]() -> base::Status {
    // Read again under the write lock: another process may have migrated meanwhile.
    auto v = userVersion(db);
    if (!v) return base::Fail(v.error());
    if (*v > kSchemaVersion)
      return base::Fail("database schema version " + std::to_string(*v) + " is newer than this relay's (" +
                        std::to_string(kSchemaVersion) + "): it was written by a later quillet");
    if (*v < 0) return base::Fail("database schema version " + std::to_string(*v) + " is unknown");
    if (*v == 0)
      if (auto s = db.Exec(kSchema); !s) return s;
    for (int64_t i = *v; i < kSchemaVersion; ++i)
      if (auto s = db.Exec(kMigrations[i]); !s) return s;
    return db.Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  };
  auto s = run();
  if (s) s = db.Exec("COMMIT");
  if (!s) (void)db.Exec("ROLLBACK");
  return s;
}

const char* const kCounterNames[kCounters] = {"received", "forwarded", "failed", "dead_lettered"};

base::Status Statements::Prepare(sqlite::Db& db) {
  struct Entry {
    sqlite::Stmt* stmt;
    std::string sql;
  };
  std::vector<Entry> entries = {
      {&begin, "BEGIN IMMEDIATE"},
      {&commit, "COMMIT"},
      {&rollback, "ROLLBACK"},
      {&savepoint, "SAVEPOINT op"},
      {&release, "RELEASE op"},
      {&rollbackTo, "ROLLBACK TO op"},
      {&enqueue, kEnqueueSQL},
      {&pending, kGetPendingSQL},
      {&deleteMessage, kDeleteMessageSQL},
      {&markFailed, kMarkFailedSQL},
      {&countPending, kCountPendingSQL},
      {&countPendingOnly, kCountPendingOnlySQL},
      {&countDead, kCountDeadSQL},
      {&oldest, kOldestSQL},
      {&daily, kDailySQL},
      {&moveAged, kMoveAgedSQL},
      {&deleteAged, kDeleteAgedSQL},
      {&oldestIds, kOldestIdsSQL},
      {&moveOne, kMoveOneSQL},
      {&getDead, kGetDeadSQL},
      {&replayOne, kReplayOneSQL},
      {&deleteDead, kDeleteDeadSQL},
      {&replayAll, kReplayAllSQL},
      {&deleteAllDead, kDeleteAllDeadSQL},
      {&ping, kPingSQL},
      {&dataVersion, "PRAGMA data_version"},
      {&getMessage, kGetMessageSQL},
      {&getDeadOne, kGetDeadOneSQL},
      {&createdAtOf, kCreatedAtOfSQL},
      {&pendingAfter, kPendingAfterSQL},
      {&pendingAfterId, kPendingAfterIdSQL},
      {&movedAtOf, kMovedAtOfSQL},
      {&deadAfter, kDeadAfterSQL},
      {&deadAfterId, kDeadAfterIdSQL},
      {&moveMessage, kMoveMessageSQL},
      {&maxDeadId, kMaxDeadIdSQL},
      {&deadSince, kDeadSinceSQL},
      {&replayIds, kReplayIdsSQL},
      {&getSetting, kGetSettingSQL},
      {&pause, kPauseSQL},
      {&resume, kResumeSQL},
  };
  for (int c = 0; c < kCounters; ++c) {
    std::string sql = kIncrementTemplate;
    for (size_t p; (p = sql.find("%s")) != std::string::npos;) sql.replace(p, 2, kCounterNames[c]);
    entries.push_back({&increment[c], std::move(sql)});
  }
  for (auto& e : entries) {
    auto s = db.Prepare(e.sql);
    if (!s) return base::Fail(s.error());
    *e.stmt = std::move(*s);
  }
  return base::Ok();
}

}  // namespace relay::storage
