// The store's SQL texts, whitespace and all, and their preparation on the connection.
#include "relay/store_sql.h"

#include <string>
#include <vector>

namespace relay::storage {

// Holds the SQL of the store and turns it into prepared statements. Messages enter queue and leave
// it by deletion, or are copied to dead_letters and back by INSERT ... SELECT. Such a copy leaves
// its source row in place, so a move is a copy followed by the matching delete, and both belong in
// one transaction. Prepare compiles the texts into the Statements members; SQLite resolves table
// names at that point, so kSchema has to run first.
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
// SUM over no rows is NULL, so COALESCE makes an empty queue report 0 bytes.
constexpr const char* kCountPendingSQL =
    "SELECT COUNT(*), COALESCE(SUM(body_size), 0) FROM queue WHERE status = 'pending'";
// Readiness needs only the count, which the status index answers without reading the rows.
constexpr const char* kCountPendingOnlySQL = "SELECT COUNT(*) FROM queue WHERE status = 'pending'";
constexpr const char* kCountDeadSQL = "SELECT COUNT(*) FROM dead_letters";
constexpr const char* kOldestSQL = "SELECT MIN(created_at) FROM queue WHERE +status = 'pending'";
// COALESCE covers NULL columns only: a date without a row yields no row at all, not zeros.
constexpr const char* kDailySQL =
    "\n\t\tSELECT COALESCE(forwarded, 0), COALESCE(failed, 0) FROM daily_stats WHERE date = ?\n\t";
// The amount is bound twice, after the date: once for a new day's row, once for the addition.
// Adding 3 and then 2 on one day inserts 3 and updates it to 5.
constexpr const char* kIncrementTemplate =
    "\n\t\tINSERT INTO daily_stats (date, %s) VALUES (?, ?)\n\t\tON CONFLICT(date) DO UPDATE SET %s = %s + "
    "?\n\t";
// Times compare as text, so the cutoff must be bound in the stored form. The comparison is strict:
// a row exactly at the cutoff stays.
constexpr const char* kMoveAgedSQL =
    "\n\t\tINSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
    "remote_addr, attempts, last_error, reason)\n\t\tSELECT id, created_at, content_type, soap_action, body, "
    "body_size, remote_addr, attempts, last_error, 'max_age'\n\t\tFROM queue\n\t\tWHERE created_at < ? AND "
    "+status = 'pending'\n\t";
// The condition must match kMoveAgedSQL and take the same cutoff; a later one would delete
// messages that were never copied.
constexpr const char* kDeleteAgedSQL = "DELETE FROM queue WHERE created_at < ? AND +status = 'pending'";
constexpr const char* kOldestIdsSQL =
    "\n\t\tSELECT id, body_size FROM queue WHERE +status = 'pending' ORDER BY created_at ASC, id ASC\n\t";
constexpr const char* kMoveOneSQL =
    "\n\t\t\tINSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
    "remote_addr, attempts, last_error, reason)\n\t\t\tSELECT id, created_at, content_type, soap_action, "
    "body, "
    "body_size, remote_addr, attempts, last_error, 'max_bytes'\n\t\t\tFROM queue WHERE id = ?\n\t\t";
constexpr const char* kGetDeadSQL =
    "\n\t\tSELECT id, original_id, created_at, moved_at, content_type, soap_action, body, remote_addr, "
    "attempts, "
    "last_error\n\t\tFROM dead_letters\n\t\tORDER BY moved_at DESC\n\t\tLIMIT ?\n\t";
// The message returns under a new id with attempts back at 0, but keeps created_at and so its age.
// dead_letters has no signature column to copy from.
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
// This has no condition, so a dead letter added after kReplayAllSQL ran would be lost unless one
// transaction covers both.
constexpr const char* kDeleteAllDeadSQL = "DELETE FROM dead_letters";
constexpr const char* kPingSQL = "select 1";

}  // namespace

// AUTOINCREMENT keeps SQLite from giving a deleted row's id to a later one, so original_id stays
// unambiguous. A column added here does not reach a table that already exists.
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

// Indexed by Counter, so the order must follow the enum; a swap would add to the wrong column.
const char* const kCounterNames[kCounters] = {"received", "forwarded", "failed", "dead_lettered"};

base::Status Statements::Prepare(sqlite::Db& db) {
  struct Entry {
    sqlite::Stmt* stmt;
    std::string sql;
  };
  // BEGIN IMMEDIATE takes the write lock at once rather than at the first write. ROLLBACK TO
  // undoes work but leaves the savepoint open, so RELEASE must still follow.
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
  };
  for (int c = 0; c < kCounters; ++c) {
    std::string sql = kIncrementTemplate;
    // A column name cannot be a bound parameter, so it is put into the text. All three marks are
    // replaced, and the loop ends because no counter name contains one.
    for (size_t p; (p = sql.find("%s")) != std::string::npos;) sql.replace(p, 2, kCounterNames[c]);
    entries.push_back({&increment[c], std::move(sql)});
  }
  // On a failure, members already assigned stay prepared and later ones are untouched.
  for (auto& e : entries) {
    auto s = db.Prepare(e.sql);
    if (!s) return base::Fail(s.error());
    *e.stmt = std::move(*s);
  }
  return base::Ok();
}

}  // namespace relay::storage
