// The PostgreSQL store's schema, its versions, and its statements. Every write statement also
// keeps the relay's own row of the pending totals, in the same transaction.
#pragma once

#include "relay/store/postgres/pg.h"

namespace relay::pgstore {

// The schema version this relay writes; a database of a later version is refused.
inline constexpr int kSchemaVersion = 3;

// Creates the version table if missing (run in the migration's transaction).
extern const char* const kVersionTableSQL;
// Each version's script, applied in order to a database of a lower version: kMigrations[v - 1]
// brings version v - 1 to v.
extern const char* const kMigrations[kSchemaVersion];

// Statements; $n parameters as each comment says.
extern const pg::Statement kLockMigration;     // none: serialises migrations and folds of all relays
extern const pg::Statement kSchemaVersionNow;  // none -> the highest applied version, or 0
extern const pg::Statement kRecordVersion;     // $1 version
extern const pg::Statement kFoldTotals;        // $1 relay: takes every other relay's totals row into its own
extern const pg::Statement kFoldDaily;         // $1 relay: the same for the daily counters

extern const pg::Statement kEnqueue;        // content type, SOAP action, body, size, remote, signature -> id
extern const pg::Statement kAddTotals;      // $1 relay, $2 pending, $3 bytes
extern const pg::Statement kAddCounters;    // $1 date, $2 relay, $3 received, $4 forwarded, $5 failed
extern const pg::Statement kDeleteMessage;  // $1 id, $2 relay
extern const pg::Statement kMarkFailed;     // $1 error text, $2 id
extern const pg::Statement kMoveAged;    // $1 age in microseconds, $2 relay, $3 date -> (queue id, dead id)
extern const pg::Statement kMoveOldest;  // $1 bytes to free, $2 relay, $3 date -> (queue id, dead id)
// $1 id, $2 relay, $3 date, $4 1 for a rejected attempt else 0, $5 its error, $6 reason -> dead id
extern const pg::Statement kMoveMessage;
// The three moves without their counter, in the same parameters (the date goes unused).
extern const pg::Statement kMoveAgedUncounted;
extern const pg::Statement kMoveOldestUncounted;
extern const pg::Statement kMoveMessageUncounted;
extern const pg::Statement kReplayOne;  // $1 id, $2 relay -> (dead id, queue id)
// $1 0/1 and $2 reason, $3 0/1 and $4 since, $5 0/1 and $6 until (stored time text), $7 relay
// -> (dead id, queue id)
extern const pg::Statement kReplayFiltered;
extern const pg::Statement kReplayAll;   // $1 relay -> count
extern const pg::Statement kDeleteDead;  // $1 id
extern const pg::Statement kPurgeDead;   // none

extern const pg::Statement kPending;  // $1 limit -> the twelve message columns
extern const pg::Statement kStats;    // $1 date -> pending, bytes, dead, oldest, now (µs), forwarded, failed
extern const pg::Statement kDeadLetters;   // $1 limit -> the twelve dead-letter columns
extern const pg::Statement kDeadOne;       // $1 id -> the twelve dead-letter columns
extern const pg::Statement kMovedAtOf;     // $1 id -> moved_at
extern const pg::Statement kDeadAfter;     // $1 moved_at, $2 id, $3 limit -> the dead-letter columns
extern const pg::Statement kDeadAfterId;   // $1 id, $2 limit -> the dead-letter columns
extern const pg::Statement kMessage;       // $1 id -> the twelve message columns
extern const pg::Statement kPendingAfter;  // $1 id, $2 limit -> the twelve message columns
extern const pg::Statement kGetSetting;    // $1 name -> value
extern const pg::Statement kPause;         // none; changes one row when it pauses
extern const pg::Statement kResume;        // none; changes one row when it resumes
extern const pg::Statement kCountPending;  // none -> pending
extern const pg::Statement kPing;          // none

extern const pg::Statement kTryDrainLock;  // none -> whether this session now holds the drain's lock
extern const pg::Statement kLoadCircuit;   // none -> state, failures, last failure, next probe, resets
extern const pg::Statement kSaveCircuit;   // $1 state, $2 failures, $3 last failure, $4 next probe (µs)
extern const pg::Statement kResetCircuit;  // none -> the count of resets

}  // namespace relay::pgstore
