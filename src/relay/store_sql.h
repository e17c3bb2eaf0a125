// The store's SQL: the schema script, the text of every statement it runs, and the set of them
// prepared once on its connection.
#pragma once

#include "relay/sqlite.h"

namespace relay::storage {

// Six statements; each creates only what is missing, so reopening an existing file changes nothing.
extern const char* const kSchema;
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

  // Prepares them all on db; the first failure stops.
  base::Status Prepare(sqlite::Db& db);
};

}  // namespace relay::storage
