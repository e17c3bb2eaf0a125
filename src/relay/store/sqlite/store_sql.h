// The store's SQL: the schema script, the text of every statement it runs, and the set of them
// prepared once on its connection.
#pragma once

#include "relay/store/sqlite/sqlite.h"

namespace relay::storage {

// Six statements; each creates only what is missing, so reopening an existing file changes nothing.
// The first layout, which carried no version (user_version 0); migrations build on it.
extern const char* const kSchema;

// The schema version this build writes into PRAGMA user_version.
inline constexpr int kSchemaVersion = 1;

// Brings the database on db to kSchemaVersion: the first layout where tables are missing, then
// each migration after the file's version in order, in one transaction. A file of a newer version
// than this build knows is refused and left as it is.
base::Status Migrate(sqlite::Db& db);
// The insert of one pending message: content type, SOAP action, body, body size, remote address,
// signature.
extern const char* const kEnqueueSQL;

// The counter columns of daily_stats, the only names a counter update accepts.
enum Counter { kReceived, kForwarded, kFailed, kDeadLettered, kCounters };
extern const char* const kCounterNames[kCounters];

// Every statement of the store, prepared once and reused by whoever holds the connection.
struct Statements {
  sqlite::Stmt begin, commit, rollback, savepoint, release, rollbackTo;
  sqlite::Stmt enqueue, pending, deleteMessage, markFailed, countPending, countPendingOnly, countDead, oldest,
      daily;
  sqlite::Stmt increment[kCounters];  // the day's upsert, one per counter column
  sqlite::Stmt moveAged, deleteAged, oldestIds, moveOne, getDead, replayOne, deleteDead, replayAll,
      deleteAllDead;
  sqlite::Stmt ping, dataVersion;
  // One message or dead letter, pages after a given row, and the keys that place that row.
  sqlite::Stmt getMessage, getDeadOne, createdAtOf, pendingAfter, pendingAfterId, movedAtOf, deadAfter,
      deadAfterId;
  // Moves of one message with a reason, and the dead letters a move or a replay takes.
  sqlite::Stmt moveMessage, maxDeadId, deadSince, replayIds;
  sqlite::Stmt getSetting, pause, resume;

  // Prepares them all on db; the first failure stops.
  base::Status Prepare(sqlite::Db& db);
};

}  // namespace relay::storage
